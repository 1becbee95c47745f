// SPDX-License-Identifier: Apache-2.0
// Installation directory, shared settings and small text helpers.
#include "TavroUtility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "CfgFile.h"

namespace {

const char* const kTag = "VykaUtil";
const int kSharedCapacity = 64;

// Trailing slashes are dropped ("/opt/vyk//" gives "/opt/vyk"), and the root becomes empty, so
// appending "/conf/..." never builds "//conf/...".
std::string StripSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  return dir;
}

// With no slash the result is "."; a path right under the root, such as "/agent", gives the empty
// string.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

// Cache of the shared settings, keyed by the file's identity so that a
// changed file or installation directory is read again.
struct SharedCache {
  // Guards every field; utl_GetSharedSetting holds it across the check, the reload and the lookup.
  std::mutex lock;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {0, 0};
  std::map<std::string, std::string> values;
  bool valid = false;
};

SharedCache& Shared() {
  static SharedCache cache;
  return cache;
}

}  // namespace

const char* utl_GetInstallDir() {
  // thread_local gives each thread its own buffer, which keeps the returned pointer valid until
  // that thread calls again.
  thread_local std::string dir;
  const char* env = getenv("VYK_INSTALL_DIR");
  if (env != nullptr && *env != '\0') {
    dir = StripSlashes(env);
    return dir.c_str();
  }
  char exe[PATH_MAX];
  // readlink adds no NUL, so one byte is kept free for the terminator written below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) {
    dir.clear();
    return dir.c_str();
  }
  exe[n] = '\0';
  // The result is two levels up from the executable: "/opt/vyk/bin/agent" gives "/opt/vyk/bin",
  // then "/opt/vyk".
  dir = StripSlashes(ParentDir(ParentDir(exe)));
  return dir.c_str();
}

std::string utl_GetSharedSetting(const char* key) {
  if (key == nullptr || *key == '\0') return std::string();
  // The path is rebuilt on each call, so a changed VYK_INSTALL_DIR shows up as a path mismatch in
  // the comparison below.
  std::string path = std::string(utl_GetInstallDir()) + "/conf/VykShared.conf";
  SharedCache& c = Shared();
  std::lock_guard<std::mutex> guard(c.lock);

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A vanished file invalidates the cache, so a restored file is read afresh.
    c.valid = false;
    tavro::log(kTag, 1, "utl_GetSharedSetting: %s missing, %s.", path.c_str(), strerror(errno));
    return std::string();
  }
  // Device and inode catch a file replaced by rename, while size and nanosecond mtime catch an
  // edit in place. Any difference reloads the file.
  bool same = c.valid && c.path == path && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
              c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec;
  if (!same) {
    CCfgFile cfg(kSharedCapacity);
    int rc = cfg.LoadCfgFile(path.c_str());
    // CFG_ERR_CAPACITY is logged but is not fatal: whatever entries the loader kept are still
    // used.
    if (rc != CFG_OK && rc != CFG_ERR_CAPACITY) {
      c.valid = false;
      tavro::log(kTag, 1, "utl_GetSharedSetting: %s.", cfg.GetError());
      return std::string();
    }
    if (rc == CFG_ERR_CAPACITY) tavro::log(kTag, 1, "utl_GetSharedSetting: %s.", cfg.GetError());
    // The mode is checked only when the file is read, so this warning comes once per change, not
    // on every lookup.
    if ((st.st_mode & 077) != 0) {
      tavro::log(kTag, 1, "utl_GetSharedSetting: %s holds keys but is mode %03o, it should be 0600.",
                 path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    }
    c.values.clear();
    for (const auto& kv : cfg.GetVars()) c.values[kv.first] = kv.second;
    c.path = path;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    c.valid = true;
  }
  auto it = c.values.find(key);
  if (it == c.values.end()) {
    tavro::log(kTag, 1, "utl_GetSharedSetting: key %s not found in %s.", key, path.c_str());
    return std::string();
  }
  return it->second;
}

int utl_GetPacketKey(unsigned int key[4]) {
  if (key == nullptr) return 0;
  std::string text = utl_GetSharedSetting("PACKET_KEY");
  if (text.empty()) return 0;
  std::vector<std::string> words;
  SplitString(text, words, ",");
  unsigned int parsed[4];
  // Exactly four comma-separated pieces are required, so "0x1,0x2,0x3" fails before any parsing.
  bool ok = words.size() == 4;
  for (size_t i = 0; ok && i < 4; ++i) {
    const std::string& w = words[i];
    size_t b = w.find_first_not_of(" \t");
    size_t e = w.find_last_not_of(" \t");
    std::string word = b == std::string::npos ? std::string() : w.substr(b, e - b + 1);
    errno = 0;
    char* end = nullptr;
    // Base 16 accepts an optional "0x" prefix, so "0x0000001F" and "1f" both read as 31.
    unsigned long v = strtoul(word.c_str(), &end, 16);
    // strtoul would negate a '-' value rather than fail, so a leading '-' is refused. *end catches
    // trailing junk such as "1fg", and the bound matters where unsigned long is wider than 32
    // bits.
    ok = !word.empty() && word[0] != '-' && *end == '\0' && errno == 0 && v <= 0xFFFFFFFFul;
    parsed[i] = static_cast<unsigned int>(v);
  }
  if (!ok) {
    tavro::log(kTag, 1, "utl_GetPacketKey: PACKET_KEY must be four hex words separated by commas.");
    return 0;
  }
  // The words are parsed into parsed first, so key is written only when all four passed.
  memcpy(key, parsed, sizeof(parsed));
  return 1;
}

int utl_GetChecksumSuffix(unsigned char suffix[28]) {
  if (suffix == nullptr) return 0;
  std::string text = utl_GetSharedSetting("CHECKSUM_SUFFIX");
  // An empty text means the key is missing, which utl_GetSharedSetting already logged, so only a
  // wrong length is logged here.
  if (text.size() != 28) {
    if (!text.empty())
      tavro::log(kTag, 1, "utl_GetChecksumSuffix: CHECKSUM_SUFFIX has %zu characters, 28 needed.", text.size());
    return 0;
  }
  memcpy(suffix, text.data(), 28);
  return 1;
}

void SplitString(const std::string& text, std::vector<std::string>& parts, const std::string& sep) {
  parts.clear();
  if (text.empty()) return;
  if (sep.empty()) {
    parts.push_back(text);
    return;
  }
  size_t pos = 0;
  for (;;) {
    // The search resumes after the whole separator, so "a::b" split on "::" gives "a" and "b".
    size_t next = text.find(sep, pos);
    if (next == std::string::npos) {
      // After a trailing separator pos equals the text size, so this adds the empty final piece.
      parts.push_back(text.substr(pos));
      return;
    }
    parts.push_back(text.substr(pos, next - pos));
    pos = next + sep.size();
  }
}
