/*
 * Loads key=value settings into an ordered list of pairs and answers lookups as text, int or a
 * byte value. Every loader clears the list and the error text, then hands a stream to Parse. Parse
 * trims lines, skips blanks and '#' comments (and ';' and '[' lines in ini style), lets a repeated
 * key overwrite its earlier value and stops adding keys past the capacity. LoadOwnCfgFile opens
 * through utl_OpenOwnFile, which refuses symbolic links, non-regular files and files the effective
 * user does not own. Each lookup sets or clears m_error, which GetError returns until the next
 * call.
 */
#include "CfgFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TavroUtility.h"

namespace {

const char* const kTag = "VykaUtil";

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

int utl_OpenOwnFile(const char* path, int flags, unsigned int mode, std::string* why) {
  if (path == nullptr || *path == '\0') {
    if (why) *why = "no file given";
    errno = EINVAL;
    return -1;
  }
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP; O_NONBLOCK keeps the open from waiting
  // on a FIFO and is cleared once the file is known to be regular.
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    int err = errno;
    if (why) *why = err == ELOOP ? "a symbolic link" : strerror(err);
    errno = err;
    return -1;
  }
  struct stat st;
  int err = 0;
  const char* reason = nullptr;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
    reason = "a directory";
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    reason = S_ISFIFO(st.st_mode) ? "a FIFO" : "not a regular file";
  } else if (st.st_uid != geteuid()) {
    err = EPERM;
    reason = "owned by another user";
  } else {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    close(fd);
    if (why) *why = reason ? reason : strerror(err);
    // errno carries the reason, for example EPERM for another owner, which LoadOwnCfgFile maps to
    // a result code.
    errno = err;
    return -1;
  }
  return fd;
}

int CCfgFile::LoadOwnCfgFile(const char* path) {
  m_vars.clear();
  m_error.clear();
  if (path == nullptr || *path == '\0') {
    m_error = "no settings file given";
    return CFG_ERR_PARAM;
  }
  std::string why;
  int fd = utl_OpenOwnFile(path, O_RDONLY, 0, &why);
  if (fd < 0) {
    const int err = errno;
    m_error = Format("open %s failed, %s", path, why.c_str());
    // A missing file gets its own code; the codes set by the file-type and owner checks are logged
    // at level 1 and give CFG_ERR_REFUSED.
    if (err == ENOENT) return CFG_ERR_MISSING;
    if (err == ELOOP || err == EISDIR || err == EINVAL || err == EPERM || err == ENXIO) {
      tavro::log(kTag, 1, "CCfgFile: refused %s: %s.", path, why.c_str());
      return CFG_ERR_REFUSED;
    }
    return CFG_ERR_OPEN;
  }
  // On success the FILE owns the descriptor and fclose closes both; on failure the descriptor is
  // closed here.
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) {
    m_error = Format("open %s failed, %s", path, strerror(errno));
    close(fd);
    return CFG_ERR_OPEN;
  }
  int rc = Parse(fp, path, false);
  fclose(fp);
  return rc;
}

// A negative capacity becomes 0, after which Parse stores no key.
CCfgFile::CCfgFile(int capacity) : m_capacity(capacity > 0 ? capacity : 0) {}

int CCfgFile::LoadCfgFile(const char* path) { return Load(path, false); }

int CCfgFile::LoadCfgFileEx(const char* path) { return Load(path, true); }

int CCfgFile::Load(const char* path, bool iniStyle) {
  m_vars.clear();
  m_error.clear();
  if (path == nullptr || *path == '\0') {
    m_error = "no settings file given";
    return CFG_ERR_PARAM;
  }
  FILE* fp = fopen(path, "re");
  if (fp == nullptr) {
    m_error = Format("open %s failed, %s", path, strerror(errno));
    return CFG_ERR_OPEN;
  }
  int rc = Parse(fp, path, iniStyle);
  fclose(fp);
  return rc;
}

int CCfgFile::LoadCfgStream(FILE* fp, const char* name, bool iniStyle) {
  m_vars.clear();
  m_error.clear();
  if (fp == nullptr) {
    m_error = "no settings stream given";
    return CFG_ERR_PARAM;
  }
  return Parse(fp, name ? name : "(stream)", iniStyle);
}

int CCfgFile::Parse(FILE* fp, const char* name, bool iniStyle) {
  int rc = CFG_OK;
  char* line = nullptr;
  size_t cap = 0;
  int lineNo = 0;
  size_t dropped = 0;
  ssize_t n;
  errno = 0;
  while ((n = getline(&line, &cap, fp)) >= 0) {
    ++lineNo;
    std::string text = Trim(std::string(line, static_cast<size_t>(n)));
    // On the first line, three leading marker bytes are dropped and the rest is trimmed again.
    if (lineNo == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text = Trim(text.substr(3));
    if (text.empty() || text[0] == '#') continue;
    if (iniStyle && (text[0] == ';' || text[0] == '[')) continue;
    size_t eq = text.find('=');
    // A line with no '=' or only blanks before it gives an empty key and is logged and skipped.
    // The value is everything after the first '=': "a = b=c" gives key a and value b=c.
    std::string key = eq == std::string::npos ? std::string() : Trim(text.substr(0, eq));
    if (key.empty()) {
      tavro::log(kTag, 2, "CCfgFile: %s:%d: not a key=value line, skipped.", name, lineNo);
      continue;
    }
    std::string value = Trim(text.substr(eq + 1));
    bool replaced = false;
    // Linear search keeps file order; a repeated key replaces the earlier value even once capacity
    // is full.
    for (auto& kv : m_vars) {
      if (kv.first == key) {
        kv.second = value;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    // New keys past m_capacity are counted, not stored, and parsing goes on to the end.
    if (static_cast<int>(m_vars.size()) >= m_capacity) {
      ++dropped;
      continue;
    }
    m_vars.emplace_back(std::move(key), std::move(value));
  }
  // A read error outranks dropped keys in the result; lines read before it stay loaded, and lineNo
  // + 1 names the line that failed.
  if (ferror(fp)) {
    m_error = Format("read %s failed at line %d, %s", name, lineNo + 1, strerror(errno));
    rc = CFG_ERR_READ;
  } else if (dropped > 0) {
    m_error = Format("%s holds more than %d settings, %zu skipped", name, m_capacity, dropped);
    rc = CFG_ERR_CAPACITY;
  }
  free(line);
  return rc;
}

int CCfgFile::GetVarCount() const { return static_cast<int>(m_vars.size()); }

const char* CCfgFile::GetError() const { return m_error.c_str(); }

const std::string* CCfgFile::Find(const char* key) {
  if (key == nullptr || *key == '\0') {
    m_error = "empty key";
    return nullptr;
  }
  for (const auto& kv : m_vars) {
    if (kv.first == key) {
      m_error.clear();
      return &kv.second;
    }
  }
  m_error = Format("key %s not found", key);
  return nullptr;
}

int CCfgFile::GetValue(const char* key, char* out, int outSize) {
  const std::string* v = Find(key);
  if (v == nullptr) return key == nullptr || *key == '\0' ? CFG_ERR_PARAM : CFG_ERR_NO_KEY;
  if (out == nullptr || outSize <= 0) {
    m_error = "no room for the value";
    return CFG_ERR_PARAM;
  }
  // The value and its NUL must fit: with outSize 8 at most 7 characters are copied, and a longer
  // value fails with out untouched.
  if (v->size() >= static_cast<size_t>(outSize)) {
    m_error = Format("value of %s too long (%zu characters, room for %d)", key, v->size(), outSize - 1);
    return CFG_ERR_TOO_LONG;
  }
  memcpy(out, v->c_str(), v->size() + 1);
  return CFG_OK;
}

int CCfgFile::GetValue(const char* key, std::string& out) {
  const std::string* v = Find(key);
  if (v == nullptr) return key == nullptr || *key == '\0' ? CFG_ERR_PARAM : CFG_ERR_NO_KEY;
  out = *v;
  return CFG_OK;
}

int CCfgFile::GetValue(const char* key, int& out) {
  const std::string* v = Find(key);
  if (v == nullptr) return key == nullptr || *key == '\0' ? CFG_ERR_PARAM : CFG_ERR_NO_KEY;
  errno = 0;
  char* end = nullptr;
  long n = strtol(v->c_str(), &end, 10);
  // The whole text must be a number in int range: "42" gives 42, "4x" stops at x and fails, and an
  // empty value fails even though strtol would return 0.
  if (v->empty() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
    m_error = Format("value of %s is not a number: \"%s\"", key, v->c_str());
    return CFG_ERR_NOT_NUM;
  }
  out = static_cast<int>(n);
  return CFG_OK;
}

int CCfgFile::GetValue(const char* key, unsigned char& out) {
  const std::string* v = Find(key);
  if (v == nullptr) return key == nullptr || *key == '\0' ? CFG_ERR_PARAM : CFG_ERR_NO_KEY;
  errno = 0;
  char* end = nullptr;
  unsigned long n = strtoul(v->c_str(), &end, 10);
  // strtoul would turn "-1" into a huge value, so a leading '-' is refused first; "255" passes and
  // "256" fails.
  if (v->empty() || (*v)[0] == '-' || *end != '\0' || errno == ERANGE || n > 255) {
    m_error = Format("value of %s is not a number from 0 to 255: \"%s\"", key, v->c_str());
    return CFG_ERR_NOT_NUM;
  }
  out = static_cast<unsigned char>(n);
  return CFG_OK;
}

// SetValue ignores m_capacity and leaves m_error untouched.
void CCfgFile::SetValue(const std::string& key, const std::string& value) {
  for (auto& kv : m_vars) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  m_vars.emplace_back(key, value);
}

void CCfgFile::Clear() {
  m_vars.clear();
  m_error.clear();
}
