/*
 * Helpers shared by the agent: GBK and UTF-8 conversion through iconv, UTF-8 sequence checks and
 * repair, XML text escaping, small file-system probes, atomic file replacement and routing of
 * standard output by log level. The three conversion entry points share one converter. It hands
 * the caller an output array allocated with new[]. Only UTF8ToGBKXml turns characters GBK cannot
 * hold into character references, measuring each with UTF8SeqLen.
 */
#include "VykAgentUtil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "TavroUtility.h"
#include "VykAgentCommon.h"

namespace {

const char* const kTag = "VykaUtil";

// One direction of the conversion; `name` prefixes every message. With
// `xmlText`, what the target cannot hold is written as XML instead of failing
// (see UTF8ToGBKXml).
int ConvertCharset(const char* name, const char* from, const char* to, const char* in, int inLen,
                   char*& out, int& outLen, bool xmlText = false) {
  // out and outLen are cleared first, so the failures before allocation (-1, and -4 for bad input)
  // leave nullptr and 0. From the allocation on, out holds a new[] array even when -3 or -4 is
  // returned, with outLen the bytes converted so far.
  out = nullptr;
  outLen = 0;
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) {
    tavro::log(kTag, 1, "%s: iconv_oepn failed, %s", name, strerror(errno));
    return -1;
  }
  if (in == nullptr || inLen < 0) {
    tavro::log(kTag, 1, "%s: fatal error, %s.", name, strerror(EINVAL));
    tavro::log(kTag, 1, "%s: EILSEQ = %d, EINVAL = %d.", name, 0, 1);
    iconv_close(cd);
    return -4;
  }

  // The first guess is twice the input, e.g. 10 bytes give 20. An empty input still gets one byte,
  // so out is never null on success.
  size_t cap = static_cast<size_t>(inLen) * 2;
  char* buf = new (std::nothrow) char[cap > 0 ? cap : 1];
  if (buf == nullptr) {
    tavro::log(kTag, 1, "%s: failed to alloc out buffer with size = %d.", name, static_cast<int>(cap));
    iconv_close(cd);
    return -2;
  }
  out = buf;

  char* inPtr = const_cast<char*>(in);
  size_t inLeft = static_cast<size_t>(inLen);
  size_t used = 0;
  int refs = 0;
  int replaced = 0;
  // Doubles the array until `room` more bytes fit; false when memory is out.
  auto grow = [&](size_t room) {
    while (cap - used < room) {
      size_t newCap = cap > 0 ? cap * 2 : 16;
      char* bigger = new (std::nothrow) char[newCap];
      if (bigger == nullptr) {
        tavro::log(kTag, 1, "%s: failed to alloc out buffer with size = %d.", name,
                   static_cast<int>(newCap));
        return false;
      }
      std::memcpy(bigger, out, used);
      delete[] out;
      out = bigger;
      cap = newCap;
    }
    return true;
  };
  while (inLeft > 0) {
    char* outPtr = out + used;
    size_t outLeft = cap - used;
    // iconv advances inPtr and outPtr and shrinks both counts. used is recomputed from the room
    // left, so the output converted before an error is kept.
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    used = cap - outLeft;
    if (rc != (size_t)-1) break;
    int err = errno;
    if (err == E2BIG) {
      // Asking for one byte more than the free room forces at least one doubling: with cap 20 and
      // used 18 it asks for 3, and cap becomes 40.
      if (!grow(cap - used + 1)) {
        outLen = static_cast<int>(used);
        iconv_close(cd);
        return -3;
      }
      continue;
    }
    // In XML mode a malformed or unconvertible sequence (EILSEQ), or one cut off at the end of the
    // input (EINVAL), is replaced and conversion goes on.
    if (xmlText && (err == EILSEQ || err == EINVAL)) {
      unsigned int cp = 0;
      size_t len = UTF8SeqLen(reinterpret_cast<const unsigned char*>(inPtr), inLeft, &cp);
      char text[16] = "?";
      // A byte that starts no valid sequence becomes "?" and is skipped alone. U+FFFE and U+FFFF
      // also become "?", but all three of their bytes are skipped. Any other code point is written
      // in hex, e.g. 0x1F600 as "&#x1F600;".
      if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) {
        ++replaced;
        if (len == 0) len = 1;
      } else {
        snprintf(text, sizeof text, "&#x%X;", cp);
        ++refs;
      }
      size_t textLen = strlen(text);
      if (!grow(textLen)) {
        outLen = static_cast<int>(used);
        iconv_close(cd);
        return -3;
      }
      std::memcpy(out + used, text, textLen);
      used += textLen;
      inPtr += len;
      inLeft -= len;
      // The bytes were skipped by hand, so the converter's shift state is reset before the next
      // call.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    // Any other error, and EILSEQ or EINVAL outside XML mode, ends with -4.
    tavro::log(kTag, 1, "%s: fatal error, %s.", name, strerror(err));
    tavro::log(kTag, 1, "%s: EILSEQ = %d, EINVAL = %d.", name, err == EILSEQ ? 1 : 0,
               err == EINVAL ? 1 : 0);
    outLen = static_cast<int>(used);
    iconv_close(cd);
    return -4;
  }

  outLen = static_cast<int>(used);
  if (refs > 0 || replaced > 0)
    tavro::log(kTag, 4, "%s: %d characters without %s form written as references, %d bytes not %s replaced by '?'.",
               name, refs, to, replaced, from);
  tavro::log(kTag, 4, "%s: in %p, inL %d, out %p, outL %d.", name, static_cast<const void*>(in),
             inLen, static_cast<void*>(out), outLen);
  iconv_close(cd);
  return 0;
}

}  // namespace

int GBKToUTF8(const char* in, int inLen, char*& out, int& outLen) {
  return ConvertCharset("GBKToUTF8", "GBK", "UTF8", in, inLen, out, outLen);
}

// Fails with -4 at the first UTF-8 sequence that is malformed or has no GBK form.
int UTF8ToGBK(const char* in, int inLen, char*& out, int& outLen) {
  return ConvertCharset("UTF8ToGBK", "UTF8", "GBK", in, inLen, out, outLen);
}

int UTF8ToGBKXml(const char* in, int inLen, char*& out, int& outLen) {
  return ConvertCharset("UTF8ToGBKXml", "UTF8", "GBK", in, inLen, out, outLen, true);
}

// Returns the length (1 to 4) of the well-formed sequence at s, and its code point through cp when
// cp is non-null. It returns 0 for a malformed or truncated sequence. Trace for E2 82 AC: v = 2,
// then (2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC, length 3.
size_t UTF8SeqLen(const unsigned char* s, size_t n, unsigned int* cp) {
  if (n == 0) return 0;
  const unsigned int c = s[0];
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  // Second-byte bounds exclude overlong forms, surrogates and > U+10FFFF.
  size_t len = 0;
  unsigned int v = 0, lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above would pass
  // U+10FFFF, so all of them return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (cp) *cp = v;
  return len;
}

// Each byte that starts no valid sequence is overwritten by '?' in place, and the scan moves on
// one byte, so the length never changes. For example "a\xC3(" becomes "a?(" because '(' is no
// continuation byte. Returns whether anything was replaced.
bool ReplaceInvalidUTF8(std::string& text) {
  bool changed = false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = UTF8SeqLen(s + i, text.size() - i, nullptr);
    if (len == 0) {
      text[i] = '?';
      changed = true;
      len = 1;
    }
    i += len;
  }
  return changed;
}

std::string ShiftStringForXmlFine(const char* text) {
  if (text == nullptr) return std::string();
  return ShiftStringForXmlFine(std::string(text));
}

std::string ShiftStringForXmlFine(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Bytes 0x00 to 0x1F, tab and newline included, become a space. Bytes 0x80 and above pass
      // unchanged, so multibyte text survives.
      default: out += (c <= 0x1F) ? ' ' : static_cast<char>(c); break;
    }
  }
  return out;
}

// 1 when stat succeeds, which includes directories; otherwise 0 after logging.
int fileExist(const char* path) {
  struct stat st;
  if (path != nullptr && stat(path, &st) == 0) return 1;
  tavro::log(kTag, 1, "file %s not exist.", path ? path : "(null)");
  return 0;
}

int directoryExist(const char* path) {
  DIR* dir = path ? opendir(path) : nullptr;
  if (dir == nullptr) {
    tavro::log(kTag, 4, "open %s failed, %s.", path ? path : "(null)", strerror(errno));
    return 0;
  }
  closedir(dir);
  return 1;
}

// Size in bytes, or -1 when path is null, stat fails or the size exceeds INT_MAX.
int getFileSize(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    tavro::log(kTag, 1, "get file size failed, %s.", strerror(path ? errno : EINVAL));
    return -1;
  }
  if (st.st_size > INT_MAX) {
    tavro::log(kTag, 1, "get file size failed, %s.", strerror(EOVERFLOW));
    return -1;
  }
  return static_cast<int>(st.st_size);
}

int createDirectory(const char* path) {
  // mkdir, then chmod, instead of clearing the umask around mkdir: the umask
  // is process-wide and other threads create files meanwhile.
  if (path == nullptr || mkdir(path, 0777) != 0) {
    tavro::log(kTag, 1, "create %s failed, %s.", path ? path : "(null)",
               strerror(path ? errno : EINVAL));
    return -1;
  }
  // A failed chmod returns -1 even though the directory now exists.
  if (chmod(path, 0777) != 0) {
    tavro::log(kTag, 1, "create %s failed, %s.", path, strerror(errno));
    return -1;
  }
  return 0;
}

std::string GetSysCurrentTime() {
  time_t now = time(nullptr);
  struct tm local;
  char buf[32] = {0};
  if (localtime_r(&now, &local) == nullptr) return std::string();
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf);
}

// Adds one to a counter held as two ULONG halves: when low equals ~0UL it wraps to 0 and high goes
// up by one.
void utl_AddLonglongByOne(ULONG& high, ULONG& low) {
  if (low == ~0UL) {
    low = 0;
    ++high;
  } else {
    ++low;
  }
}

// Writes into a unique temporary beside path (path + ".XXXXXX"), syncs it and renames it over
// path, so a reader sees either the old file or the whole new one. Returns 0, -1 when mkstemp
// fails, -2 when write, fsync or close fails, and -3 when rename fails. On those failures errno is
// restored to the failing call's value after the temporary is unlinked.
int utl_WriteFileAtomic(const std::string& path, const std::string& content, unsigned int mode,
                        bool* modeFailed) {
  if (modeFailed) *modeFailed = false;
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return -1;

  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    // EINTR is retried. A zero-byte write counts as failure, so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      errno = err;
      return -2;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = err;
    return -2;
  }
  // A failed fchmod does not stop the replacement; it only sets *modeFailed.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0 && modeFailed) *modeFailed = true;
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    errno = err;
    return -2;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    errno = err;
    return -3;
  }
  // Make the rename itself durable; a failure here leaves a valid file.
  size_t slash = path.find_last_of('/');
  // "." for a bare name, "/" for "/name", otherwise the prefix, e.g. "/a/b.conf" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

void RouteStdOutByLogLevel(unsigned char level) {
  // Flushing first sends what is already buffered to the old destination. Above 7 stdout goes to
  // console_output in the log directory, 7 keeps the console, and lower levels call
  // utl_DisableStd.
  fflush(stdout);
  if (level > 7) {
    char logDir[512];
    char path[600];
    snprintf(logDir, sizeof(logDir), "%s/log/", g_szMainPath);
    snprintf(path, sizeof(path), "%s/%s", logDir, "console_output");
    utl_EnableStdToFile(path);
  } else if (level == 7) {
    utl_EnableStdToConsole();
  } else {
    utl_DisableStd();
  }
}
