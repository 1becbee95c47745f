/*
 * Carries the helpers the server's engine, store and administrator commands share: a levelled log
 * on standard error guarded by one mutex, a file reader with a size cap that feeds the INI parser,
 * the boolean and number parsers the configuration reader builds on, the shared-key loader, and
 * text and time helpers. The log level is a process-wide atomic read on each Log call, so
 * SetLogLevel takes effect at once from any thread. The GBK and UTF-8 conversions skip the agent's
 * converters for pure ASCII text, which IsAscii detects eight bytes at a time.
 */
#include "SrvCommon.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "CfgFile.h"
#include "TavroUtility.h"
#include "VykAgentUtil.h"

namespace vyksrv {

namespace {
// Default level 2: failures, key events and milestones are logged; each exchange and detail are
// not.
std::atomic<int> s_level{2};
std::mutex s_logLock;

// Trims spaces, tabs, CR and LF at both ends; all-blank text becomes empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

void SetLogLevel(int level) { s_level.store(level); }
int LogLevel() { return s_level.load(); }

// Formats into a 2048-byte buffer; when vsnprintf reports a longer message the line is cut and
// marked " [cut]". Control characters are replaced after formatting, and the lock is taken only
// around the write, so threads format in parallel.
void Log(int level, const char* fmt, ...) {
  if (level > s_level.load()) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  for (char* p = buf; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20) *p = ' ';
  }
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);
  std::lock_guard<std::mutex> guard(s_logLock);
  fprintf(stderr, "%s vyk-server: L%d %s%s\n", stamp, level, buf,
          static_cast<size_t>(n) >= sizeof(buf) ? " [cut]" : "");
  fflush(stderr);
}

// Reads 8192 bytes at a time and stops as soon as the text passes maxBytes, so a file of exactly
// maxBytes is taken; out is changed only on success.
bool ReadTextFile(const std::string& path, std::string& out, std::string& err, size_t maxBytes) {
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    err = path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    text.append(buf, n);
    if (text.size() > maxBytes) {
      fclose(fp);
      err = path + ": larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
  }
  bool bad = ferror(fp) != 0;
  fclose(fp);
  if (bad) {
    err = path + ": read error";
    return false;
  }
  out.swap(text);
  return true;
}

bool ParseIni(const std::string& text, std::vector<IniEntry>& out, std::string& err) {
  std::vector<IniEntry> entries;
  std::string section;
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = Trim(raw);
    // Only on the first line, a UTF-8 byte-order mark is dropped and the rest trimmed again.
    if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = Trim(line.substr(3));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // "[]" is refused as too short; "[ ]" passes and gives an empty section name.
      if (line.back() != ']' || line.size() < 3) {
        err = "line " + std::to_string(lineNo) + ": bad section header";
        return false;
      }
      section = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    // The first '=' splits the line, so values may themselves hold '='; a line starting with '='
    // has no key and is refused.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      err = "line " + std::to_string(lineNo) + ": expected key = value";
      return false;
    }
    IniEntry e;
    e.section = section;
    e.key = Trim(line.substr(0, eq));
    e.value = Trim(line.substr(eq + 1));
    e.line = lineNo;
    if (e.key.empty()) {
      err = "line " + std::to_string(lineNo) + ": empty key";
      return false;
    }
    entries.push_back(std::move(e));
  }
  out.swap(entries);
  return true;
}

// Case and surrounding blanks are ignored, so " YES " is true; any other word leaves out unchanged
// and returns false.
bool ParseBool(const std::string& text, bool& out) {
  std::string t = ToLower(Trim(text));
  if (t == "true" || t == "yes" || t == "on" || t == "1") {
    out = true;
    return true;
  }
  if (t == "false" || t == "no" || t == "off" || t == "0") {
    out = false;
    return true;
  }
  return false;
}

// Only digits are accepted, so signs strtoul would take ("-1" wrapping to a huge value) are
// refused; the 20-character cap and errno catch overflow, and max is checked last, e.g. "0100"
// with max 99 gives 100 and fails.
bool ParseUInt(const std::string& text, unsigned long max, unsigned long& out) {
  std::string t = Trim(text);
  if (t.empty() || t.size() > 20) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// A load ending in CFG_ERR_CAPACITY still goes on to read the two keys. keys is assigned only when
// both pass, so a failure leaves the caller's keys as they were.
bool LoadSharedKeys(const std::string& path, SharedKeys& keys, std::string& err) {
  CCfgFile cfg(64);
  int rc = cfg.LoadCfgFile(path.c_str());
  if (rc != CFG_OK && rc != CFG_ERR_CAPACITY) {
    err = cfg.GetError();
    return false;
  }
  std::string keyText, suffix;
  if (cfg.GetValue("PACKET_KEY", keyText) != CFG_OK) {
    err = path + ": PACKET_KEY missing";
    return false;
  }
  if (cfg.GetValue("CHECKSUM_SUFFIX", suffix) != CFG_OK || suffix.size() != vykwire::kSuffixLen) {
    err = path + ": CHECKSUM_SUFFIX missing or not 28 characters";
    return false;
  }
  std::vector<std::string> words;
  SplitString(keyText, words, ",");
  if (words.size() != 4) {
    err = path + ": PACKET_KEY must be four hex words separated by commas";
    return false;
  }
  SharedKeys k;
  for (size_t i = 0; i < 4; ++i) {
    std::string w = Trim(words[i]);
    // Each word may carry a 0x prefix and has at most eight hex digits (32 bits); a bare "0x" is
    // not stripped and then fails the hex check on its 'x'.
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w = w.substr(2);
    if (w.empty() || w.size() > 8 || w.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      err = path + ": PACKET_KEY must be four hex words separated by commas";
      return false;
    }
    k.wire.key[i] = static_cast<unsigned int>(strtoul(w.c_str(), nullptr, 16));
  }
  memcpy(k.wire.suffix, suffix.data(), vykwire::kSuffixLen);
  keys = k;
  return true;
}

bool DecipherText(const std::string& hex, std::string& out) {
  // Input over 1024 characters is refused before the call; a result holding any control character
  // counts as not deciphered.
  if (hex.empty() || hex.size() > 1024) return false;
  char buf[1024];
  int len = sizeof(buf);
  if (utl_decrpt(buf, &len, hex.c_str()) != 0) return false;
  std::string plain(buf, static_cast<size_t>(len));
  for (char c : plain) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  out.swap(plain);
  return true;
}

std::string XmlEscape(const std::string& text) { return ShiftStringForXmlFine(text); }

// 0 stands for no time and prints "-"; other values are local time.
std::string FormatTime(int64_t t) {
  if (t == 0) return "-";
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

// The max check runs before each byte, so "..." is added only when more text remains: with max 3,
// "abcd" gives "abc..." and "abc" stays "abc".
std::string Printable(const std::string& text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

std::string ToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

namespace {
// Runs one of the agent's converters, which hand back a new[] buffer.
bool Convert(int (*conv)(const char*, int, char*&, int&), const std::string& in, std::string& out) {
  // Empty input converts to empty text without calling the converter.
  if (in.empty()) {
    out.clear();
    return true;
  }
  // Inputs over half of 0x7fffffff bytes are refused, keeping the length well inside the
  // converter's int.
  if (in.size() > 0x7fffffffu / 2) return false;
  char* buf = nullptr;
  int len = 0;
  int rc = conv(in.data(), static_cast<int>(in.size()), buf, len);
  // On success with a null buffer out is left as it was and true is still returned; the buffer is
  // freed with delete[] whatever rc is, deleting null doing nothing.
  if (rc == 0 && buf != nullptr) out.assign(buf, static_cast<size_t>(len));
  delete[] buf;
  return rc == 0;
}
}  // namespace

bool GbkToUtf8(const std::string& in, std::string& out) {
  // ASCII is the same in both (most of every report): no converter run.
  if (IsAscii(in.data(), in.size())) {
    out = in;
    return true;
  }
  return Convert(GBKToUTF8, in, out);
}

bool IsAscii(const char* text, size_t len) {
  // Eight bytes at a time: a report is hundreds of kilobytes.
  size_t i = 0;
  // memcpy avoids unaligned reads; the mask tests the top bit of all eight bytes at once, and the
  // tail loop checks the last len % 8 bytes.
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, text + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < len; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

bool Utf8ToGbk(const std::string& in, std::string& out) {
  // Most answers are ASCII: no converter opened for each of them.
  if (IsAscii(in.data(), in.size())) {
    out = in;
    return true;
  }
  return Convert(UTF8ToGBK, in, out);
}

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// Milliseconds on the monotonic clock, which wall-clock changes do not move: for timing intervals,
// unlike NowSeconds.
int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vyksrv
