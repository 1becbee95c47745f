#include "AssetInfoMng.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "AssetQueueFormat.h"
#include "CfgFile.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykAgentUtil.h"
#include "assetXML.h"

pthread_t CAssetManager::report_thread;
void (*CAssetManager::beforeAimReplaceHook)() = nullptr;

namespace {

const char* const kTag = "AssetInfoMng";
// Root writes and reads the Data directory; others may read the snapshot (its
// GBK copy is there for other programs) but never write.
const mode_t kDataDirMode = 0755;
const mode_t kDataFileMode = 0644;

// Whole-buffer I/O that survives signals and short transfers. Both return
// the bytes moved; fewer than asked means end of file (read) or an error
// (errno set).
size_t ReadFull(int fd, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, static_cast<char*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t WriteFull(int fd, const void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, static_cast<const char*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is durable only once its directory is.
void SyncDir(const std::string& path) {
  int fd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Settings value as an unsigned decimal number: digits only, no sign.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long& out) {
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long n = strtoul(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || n > max) return false;
  out = n;
  return true;
}

bool IsAscii(const std::string& text) {
  unsigned char any = 0;
  for (unsigned char c : text) any |= c;
  return any < 0x80;
}

// A failure of the queue or snapshot: printed as it always was, and logged
// (level 1) with the system's reason, since standard output is discarded
// below log level 7.
void Fail(const char* reason, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Fail(const char* reason, const char* fmt, ...) {
  char text[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  printf("%s\n", text);
  if (reason != nullptr && *reason != '\0')
    tavro::log(kTag, 1, "%s (%s)", text, reason);
  else
    tavro::log(kTag, 1, "%s", text);
}

// The reason of the last failed system call, for Fail; none when errno is 0
// (an end of file).
const char* Why(int err) { return err != 0 ? strerror(err) : nullptr; }

// Opens one of the manager's files through utl_OpenOwnFile; *why receives
// the reason of a failure.
int OpenOwn(const std::string& path, int flags, std::string* why) {
  return utl_OpenOwnFile(path.c_str(), flags, kDataFileMode, why);
}

// A new file of ours at `path` (the queue copy): whatever lies there (a
// crash's leftover, or something planted) goes first.
int OpenNewCopy(const std::string& path, int flags, std::string* why) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *why = strerror(errno);
    return -1;
  }
  return OpenOwn(path, flags | O_CREAT | O_EXCL, why);
}

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

}  // namespace

CAssetManager::CAssetManager(const std::string& aimFile, const std::string& snapFile)
    : aimItemType(ASSET_INFO_TYPE_TOTAL),
      m_strAimFile(aimFile),
      m_strSnapFile(snapFile),
      cbufLen(0),
      cbuf(nullptr),
      lastReportTime(0),
      reportInterval(0) {}

CAssetManager::~CAssetManager() { delete[] cbuf; }

std::string CAssetManager::DataDir() {
  // Before start-up has set the installation directory (a tool, a test),
  // take it from the same source start-up does, never the system root.
  const char* main = g_szMainPath[0] != '\0' ? g_szMainPath : utl_GetInstallDir();
  return std::string(main != nullptr ? main : ".") + "/" + "Data";
}
std::string CAssetManager::AimFilePath() { return DataDir() + "/" + "AssetInfoMap.aim"; }
std::string CAssetManager::SnapFilePath() { return DataDir() + "/" + "AssetInfoSnap.xml"; }

int CAssetManager::init() {
  const std::string cfgPath = vyk::RootedPath("/etc/Vyk/vykInfo.conf");
  CCfgFile cfg(64);
  if (cfg.LoadOwnCfgFile(cfgPath.c_str()) != 0)
    tavro::log(kTag, 4, "CAssetManager::init load %s failed, use default value.", cfgPath.c_str());

  char value[256];
  unsigned long n = 0;
  if (cfg.GetValue("TotalAssetReported", value, sizeof value) != 0)
    tavro::log(kTag, 4, "CAssetManager::init not found %s.", "TotalAssetReported");
  else
    g_bTotalAssetReported = strcmp(value, "0") == 0 ? 0 : 1;

  if (cfg.GetValue("ReportDays", value, sizeof value) != 0)
    tavro::log(kTag, 4, "CAssetManager::init not found %s.", "ReportDays");
  else if (!ParseUnsigned(value, INT_MAX, n))
    tavro::log(kTag, 1, "CAssetManager::init bad value %s of %s, use default value.", value, "ReportDays");
  else
    g_iAssetReportInterval = static_cast<int>(n);

  if (cfg.GetValue("ReportStamp", value, sizeof value) != 0)
    tavro::log(kTag, 4, "CAssetManager::init not found %s.", "ReportStamp");
  else if (!ParseUnsigned(value, LONG_MAX, n))
    tavro::log(kTag, 1, "CAssetManager::init bad value %s of %s, use default value.", value, "ReportStamp");
  else
    g_assetLastReportTime = static_cast<time_t>(n);

  const std::string dataDir = DataDir();
  struct stat st;
  if (lstat(dataDir.c_str(), &st) != 0) {
    tavro::log(kTag, 4, "CAssetManager::init need to create %s.", dataDir.c_str());
    // Created with its final mode (the umask is cleared): never writable by
    // others, not even for a moment.
    if (mkdir(dataDir.c_str(), kDataDirMode) != 0 || lstat(dataDir.c_str(), &st) != 0) {
      tavro::log(kTag, 1, "CAssetManager::init create %s failed, %s.", dataDir.c_str(), strerror(errno));
      return -1;
    }
  }
  // The queue is read back and sent by root: a directory (or a queue file in
  // it) that another user made or links elsewhere is refused, not used.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    tavro::log(kTag, 1, "CAssetManager::init %s is not a directory of ours; refused.", dataDir.c_str());
    return -1;
  }
  if (chmod(dataDir.c_str(), kDataDirMode) != 0)
    tavro::log(kTag, 1, "CAssetManager::init chmod %s failed, %s.", dataDir.c_str(), strerror(errno));
  // Whatever else sits at the queue's or snapshot's name was planted (while an
  // older agent left the directory open): removed, or reports would fail for good.
  for (const std::string& path : {AimFilePath(), AimFilePath() + ".tmp", SnapFilePath()}) {
    if (lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid == geteuid())) continue;
    const bool dir = S_ISDIR(st.st_mode);
    if ((dir ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
      tavro::log(kTag, 1, "CAssetManager::init %s was planted and cannot be removed, %s; refused.", path.c_str(),
                 strerror(errno));
      return -1;
    }
    tavro::log(kTag, 1, "CAssetManager::init removed %s planted at %s.", dir ? "a directory" : "a file of another kind or owner",
               path.c_str());
  }
  return 0;
}

int CAssetManager::setReportInterval(int days) {
  int old = reportInterval;
  reportInterval = days;
  return old;
}

int CAssetManager::setLastReportTime(time_t t) {
  lastReportTime = t;
  return 0;
}

int CAssetManager::setLastReportTime() { return setLastReportTime(time(nullptr)); }

bool CAssetManager::growBuf(size_t need) {
  if (need <= cbufLen) return true;
  char* fresh = new (std::nothrow) char[need];
  if (fresh == nullptr) return false;
  delete[] cbuf;
  cbuf = fresh;
  cbufLen = need;
  return true;
}

// Walks the item heads; whatever follows the last complete item is the
// remains of an append cut short by a crash. Left in place it would swallow
// the next appended item as its payload, so it is cut off here. A length of 0
// ends the walk too: compress() never yields an empty stream, so such a head
// is a zero-filled tail, and kept it would stop every send at the queue head.
long long CAssetManager::trimAimFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  unsigned long long pos = 0;
  while (size - pos >= aimq::kHeadSize) {
    unsigned char len[aimq::kLenSize];
    if (pread(fd, len, sizeof len, static_cast<off_t>(pos + aimq::kLenOffset)) != sizeof len) return -1;
    uint64_t payload = aimq::DecodeLen(len);
    if (payload == 0 || payload > size - pos - aimq::kHeadSize) break;
    pos += aimq::kHeadSize + payload;
  }
  if (pos == size) return static_cast<long long>(size);

  tavro::log(kTag, 1, "CAssetManager::trimAimFile drop incomplete item at offset %llu (%llu bytes) of %s.", pos,
             size - pos, m_strAimFile.c_str());
  std::string why;
  int wfd = OpenOwn(m_strAimFile, O_WRONLY, &why);
  if (wfd < 0) {
    tavro::log(kTag, 1, "CAssetManager::trimAimFile open %s failed (%s).", m_strAimFile.c_str(), why.c_str());
    return -1;
  }
  Fd guard(wfd);
  if (ftruncate(wfd, static_cast<off_t>(pos)) != 0 || fdatasync(wfd) != 0) {
    tavro::log(kTag, 1, "CAssetManager::trimAimFile cut %s failed (%s).", m_strAimFile.c_str(), strerror(errno));
    return -1;
  }
  return static_cast<long long>(pos);
}

int CAssetManager::WriteToAimFile(bool replace) {
  static const char* const kSig = "int CAssetManager::WriteToAimFile()";
  if (aimItem.empty()) {
    printf("%s: aim item size is zero.\n", kSig);
    return 0;
  }

  // The document goes out with its terminating zero byte; converting it along
  // keeps the text and that byte in one run for compress(). ASCII is the same
  // in GBK, and most inventories are ASCII only. Characters GBK lacks go as
  // character references, so no content can leave UTF-8 under the GBK label.
  char* gbk = nullptr;
  int gbkLen = 0;
  int rc = 0;
  if (!IsAscii(aimItem)) rc = UTF8ToGBKXml(aimItem.c_str(), static_cast<int>(aimItem.size() + 1), gbk, gbkLen);
  std::unique_ptr<char[]> gbkOwner(gbk);
  const char* text = aimItem.c_str();
  size_t textLen = aimItem.size() + 1;
  if (rc == 0 && gbk != nullptr) {
    text = gbk;
    textLen = static_cast<size_t>(gbkLen);
  }

  const size_t need = compressBound(static_cast<uLong>(textLen));
  if (!growBuf(need)) {
    Fail(nullptr, "%s: alloc new buf len = %zu failed.", kSig, need);
    return -1;
  }
  uLongf outLen = static_cast<uLongf>(cbufLen);
  rc = compress(reinterpret_cast<Bytef*>(cbuf), &outLen, reinterpret_cast<const Bytef*>(text),
                static_cast<uLong>(textLen));
  gbkOwner.reset();
  if (rc != Z_OK) {
    Fail(zError(rc), "%s: compress failed.", kSig);
    return -1;
  }

  // A replacing item is written to a new file renamed over the queue: a crash
  // leaves the old queue or the new one, never neither.
  const std::string target = replace ? m_strAimFile + ".tmp" : m_strAimFile;
  bool created = replace;
  std::string why;
  Fd f(-1);
  if (replace) {
    f.fd = OpenNewCopy(target, O_RDWR, &why);
  } else {
    f.fd = OpenOwn(target, O_RDWR | O_APPEND, &why);
    if (f.fd < 0 && errno == ENOENT) {
      f.fd = OpenOwn(target, O_RDWR | O_CREAT | O_APPEND, &why);
      created = true;
    }
  }
  if (f.fd < 0) {
    Fail(why.c_str(), "%s: open aim file  %s failed.", kSig, target.c_str());
    return -1;
  }
  const long long start = replace ? 0 : trimAimFile(f.fd);

  unsigned char len[aimq::kLenSize];
  aimq::EncodeLen(outLen, len);
  const char* failure = nullptr;
  errno = 0;
  if (WriteFull(f.fd, &aimItemType, aimq::kTypeSize) != aimq::kTypeSize)
    failure = ": write aim type failed.";
  else if (WriteFull(f.fd, len, sizeof len) != sizeof len)
    failure = ": write aim length failed.";
  else if (WriteFull(f.fd, cbuf, outLen) != outLen || fdatasync(f.fd) != 0)
    failure = ": write aim content failed.";
  if (failure != nullptr) {
    Fail(Why(errno), "%s%s", kSig, failure);
    // Leave no partial item behind (a full disk, say).
    if (replace) unlink(target.c_str());
    else if (start >= 0 && ftruncate(f.fd, static_cast<off_t>(start)) == 0) fdatasync(f.fd);
    return -1;
  }
  if (beforeAimReplaceHook != nullptr) beforeAimReplaceHook();
  if (replace && rename(target.c_str(), m_strAimFile.c_str()) != 0) {
    Fail(strerror(errno), "%s: replace aim file  %s failed.", kSig, m_strAimFile.c_str());
    unlink(target.c_str());
    return -1;
  }
  if (created) SyncDir(m_strAimFile);
  return 0;
}

int CAssetManager::openAimFile(const char* sig) const {
  std::string why;
  int fd = OpenOwn(m_strAimFile, O_RDONLY, &why);
  if (fd < 0) {
    const int err = errno;
    // No queue file is no failure: the next report makes one.
    if (err == ENOENT) {
      printf("%s: open aim file  %s failed.\n", sig, m_strAimFile.c_str());
      tavro::log(kTag, 4, "%s: no aim file %s.", sig, m_strAimFile.c_str());
    } else {
      Fail(why.c_str(), "%s: open aim file  %s failed.", sig, m_strAimFile.c_str());
    }
    errno = err;
  }
  return fd;
}

namespace {

// Why a queue item read whole is still no report, or nullptr when it is one:
// its type must be known and its payload must inflate (zlib checks its own
// stream) to one text ended by a single NUL.
const char* DamagedItem(char type, const char* payload, size_t len) {
  if (type != ASSET_INFO_TYPE_TOTAL && type != ASSET_INFO_TYPE_CHANGE) return "unknown type";
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return nullptr;  // cannot tell: keep it
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload));
  zs.avail_in = static_cast<uInt>(len);
  unsigned char out[16384];
  bool nulInside = false, endsWithNul = false;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof out - zs.avail_out;
    if (got > 0) {
      if (endsWithNul || memchr(out, '\0', got - 1) != nullptr) nulInside = true;
      endsWithNul = out[got - 1] == '\0';
    }
    if (rc == Z_BUF_ERROR && got > 0) rc = Z_OK;  // the output was full: go on
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return "payload does not inflate";
  if (nulInside || !endsWithNul) return "payload is not one NUL-terminated text";
  return nullptr;
}

}  // namespace

int CAssetManager::readFromAimFile() {
  // Each damaged head is dropped, so the queue shrinks on every round.
  for (;;) {
    const int len = readAimHead();
    if (len < 0) return len;
    const char* damage = DamagedItem(aimItemType, cbuf, static_cast<size_t>(len));
    if (damage == nullptr) return len;
    tavro::log(kTag, 1, "CAssetManager::readFromAimFile drop damaged item at the head of %s (type %d, %d bytes): %s.",
               m_strAimFile.c_str(), static_cast<int>(static_cast<unsigned char>(aimItemType)), len, damage);
    if (removeAimItem(static_cast<size_t>(len) + aimq::kHeadSize) != 0) return -1;
  }
}

int CAssetManager::readAimHead() {
  static const char* const kSig = "int CAssetManager::readFromAimFile()";
  Fd f(openAimFile(kSig));
  if (f.fd < 0) return -1;

  // A short read with errno still 0 is the end of the file.
  unsigned char len[aimq::kLenSize];
  struct stat st;
  bool torn = false;
  int err = 0;
  errno = 0;
  if (ReadFull(f.fd, &aimItemType, aimq::kTypeSize) != aimq::kTypeSize) {
    err = errno;
    // An empty queue is no failure.
    if (err != 0)
      Fail(Why(err), "%s: read aim item type failed.", kSig);
    else
      printf("%s: read aim item type failed.\n", kSig);
  } else if (ReadFull(f.fd, len, sizeof len) != sizeof len) {
    err = errno;
    Fail(Why(err), "%s: read aim item len failed.", kSig);
    torn = err == 0;
  } else if (fstat(f.fd, &st) != 0) {
    Fail(strerror(errno), "%s: read aim item content failed.", kSig);
    return -1;
  } else {
    const uint64_t payload = aimq::DecodeLen(len);
    // Never trust (or allocate) a length the file cannot hold; an empty
    // payload is no item either (see trimAimFile).
    if (payload == 0 || payload > static_cast<uint64_t>(st.st_size) - aimq::kHeadSize) {
      Fail("the item is cut short", "%s: read aim item content failed.", kSig);
      torn = true;
    } else if (payload > static_cast<uint64_t>(INT_MAX) || !growBuf(payload)) {
      Fail("no memory for the item", "%s: read aim item content failed.", kSig);
      return -1;
    } else if (ReadFull(f.fd, cbuf, payload) != payload) {
      err = errno;
      Fail(Why(err), "%s: read aim item content failed.", kSig);
    } else {
      return static_cast<int>(payload);
    }
  }
  if (err != 0) return -1;
  // The head item was cut short: it is the last one, and the queue is empty
  // once its remains are gone.
  if (torn) trimAimFile(f.fd);
  printf("CAssetManager::readFromAimFile reach EOF.\n");
  return -2;
}

int CAssetManager::removeAimItem(size_t n) {
  static const char* const kSig = "int CAssetManager::removeAimItem(size_t)";
  Fd in(openAimFile(kSig));
  if (in.fd < 0) return -1;
  if (n > static_cast<size_t>(LLONG_MAX) || lseek(in.fd, static_cast<off_t>(n), SEEK_SET) < 0) {
    Fail(strerror(n > static_cast<size_t>(LLONG_MAX) ? EINVAL : errno), "%s: seek aim file failed.", kSig);
    return -1;
  }
  // Dropping everything (the usual case: the only item was sent) needs no
  // copy; cutting the file to zero is atomic.
  struct stat st;
  if (fstat(in.fd, &st) == 0 && n >= static_cast<size_t>(st.st_size)) {
    std::string why;
    Fd w(OpenOwn(m_strAimFile, O_WRONLY, &why));
    if (w.fd < 0 || ftruncate(w.fd, 0) != 0 || fdatasync(w.fd) != 0) {
      Fail(w.fd < 0 ? why.c_str() : strerror(errno), "%s: wirte tmp aim file failed.", kSig);
      return -1;
    }
    return 0;
  }

  const std::string tmp = m_strAimFile + ".tmp";
  std::string why;
  Fd out(OpenNewCopy(tmp, O_WRONLY, &why));
  if (out.fd < 0) {
    Fail(why.c_str(), "%s: open tmp aim file failed.", kSig);
    return -1;
  }

  // A fresh manager may not have read anything yet.
  if (cbufLen == 0 && !growBuf(64 * 1024)) {
    Fail("no memory for the copy", "%s: wirte tmp aim file failed.", kSig);
    unlink(tmp.c_str());
    return -1;
  }
  bool ok = true;
  errno = 0;
  for (;;) {
    ssize_t got = read(in.fd, cbuf, cbufLen);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (WriteFull(out.fd, cbuf, static_cast<size_t>(got)) != static_cast<size_t>(got)) {
      ok = false;
      break;
    }
  }
  // The copy must be on disk before it replaces the queue: the rename is the
  // only moment the queue changes, so a crash loses no item.
  if (!ok || fdatasync(out.fd) != 0) {
    Fail(Why(errno), "%s: wirte tmp aim file failed.", kSig);
    unlink(tmp.c_str());
    return -1;
  }
  close(in.fd);
  in.fd = -1;
  close(out.fd);
  out.fd = -1;

  if (beforeAimReplaceHook != nullptr) beforeAimReplaceHook();
  if (rename(tmp.c_str(), m_strAimFile.c_str()) != 0) {
    Fail(nullptr, "%srename tmp aim failed, %s", kSig, strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  SyncDir(m_strAimFile);
  return 0;
}

int CAssetManager::removeAimItem() {
  static const char* const kSig = "int CAssetManager::removeAimItem()";
  Fd f(openAimFile(kSig));
  if (f.fd < 0) return -1;
  if (lseek(f.fd, static_cast<off_t>(aimq::kLenOffset), SEEK_SET) < 0) {
    Fail(strerror(errno), "%s: seek aim file failed.", kSig);
    return -1;
  }
  unsigned char len[aimq::kLenSize];
  struct stat st;
  errno = 0;
  if (ReadFull(f.fd, len, sizeof len) != sizeof len || fstat(f.fd, &st) != 0) {
    Fail(errno != 0 ? strerror(errno) : "the queue holds no item", "%s: read aim item len failed.", kSig);
    return -1;
  }
  // An item cut short ends where the file ends.
  const uint64_t held = static_cast<uint64_t>(st.st_size) - aimq::kHeadSize;
  const uint64_t payload = aimq::DecodeLen(len);
  close(f.fd);
  f.fd = -1;
  return removeAimItem(static_cast<size_t>((payload < held ? payload : held) + aimq::kHeadSize));
}

int CAssetManager::removeAimFile() {
  if (unlink(m_strAimFile.c_str()) != 0) {
    Fail(nullptr, "%sremove aim failed, %s", "int CAssetManager::removeAimFile()", strerror(errno));
    return -1;
  }
  return 0;
}

int CAssetManager::removeSanpFile() {
  if (unlink(m_strSnapFile.c_str()) != 0) {
    Fail(nullptr, "%sremove snap failed, %s", "int CAssetManager::removeSanpFile()", strerror(errno));
    return -1;
  }
  // Gone for good before the queue changes (the report cycle relies on it).
  SyncDir(m_strSnapFile);
  return 0;
}

int CAssetManager::WriteToSnapFile() {
  static const char* const kSig = "int CAssetManager::WriteToSnapFile()";
  CAssetXML encoder;
  const std::string& doc = encoder.toXML(m_oAssetSnap);

  // Written beside and renamed over the old one: a crash leaves the previous
  // snapshot, never a torn document.
  int rc = utl_WriteFileAtomic(m_strSnapFile, doc, kDataFileMode, nullptr);
  if (rc == -1) {
    Fail(strerror(errno), "%s: open snap file  %s failed.", kSig, m_strSnapFile.c_str());
    return -1;
  }
  if (rc != 0) {
    Fail(strerror(errno), "%s: write snap file  %s failed.", kSig, m_strSnapFile.c_str());
    return -1;
  }

  char* gbk = nullptr;
  int gbkLen = 0;
  rc = UTF8ToGBKXml(doc.data(), static_cast<int>(doc.size()), gbk, gbkLen);
  std::unique_ptr<char[]> gbkOwner(gbk);
  if (rc != 0 || gbk == nullptr) return 0;

  const std::string gbkPath =
      m_strSnapFile.substr(0, m_strSnapFile.size() >= 4 ? m_strSnapFile.size() - 4 : 0) + "GBK.xml";
  rc = utl_WriteFileAtomic(gbkPath, std::string(gbk, static_cast<size_t>(gbkLen)), kDataFileMode, nullptr);
  if (rc == -1) {
    Fail(strerror(errno), "%s: open gbk snap file  %s failed.", kSig, gbkPath.c_str());
    return -1;
  }
  if (rc != 0) {
    Fail(strerror(errno), "%s: write gbk snap file  %s failed.", kSig, gbkPath.c_str());
    return -1;
  }
  return 0;
}

int CAssetManager::readFromSnapFile() {
  // Read through a checked descriptor: never through a link or from a FIFO.
  std::string why;
  Fd f(OpenOwn(m_strSnapFile, O_RDONLY, &why));
  std::string text;
  if (f.fd < 0) {
    tavro::log(kTag, 1, "CAssetManager::readFromSnapFile open %s failed (%s).", m_strSnapFile.c_str(), why.c_str());
  } else {
    char buf[65536];
    ssize_t n;
    while ((n = read(f.fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        tavro::log(kTag, 1, "CAssetManager::readFromSnapFile read %s failed (%s).", m_strSnapFile.c_str(),
                   strerror(errno));
        text.clear();
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  // An unreadable snapshot is an empty one: the next report is then whole.
  CAssetXMLParser parser;
  m_oAssetSnap = text.empty() ? CAssetInfo() : parser.fromXML(text);
  return 0;
}

void CAssetManager::removeStaleTemps() {
  // The queue copy of removeAimItem and the "<file>.XXXXXX" temporaries of
  // the snapshot writes; a crash leaves them behind.
  const std::string snap = SnapFilePath();
  const std::string gbk = snap.substr(0, snap.size() - 4) + "GBK.xml";
  const std::string dir = DataDir();
  std::vector<std::string> stale;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string path = dir + "/" + e->d_name;
      bool ours = path == AimFilePath() + ".tmp";
      for (const std::string* base : {&snap, &gbk}) {
        if (path.size() != base->size() + 7 || path.compare(0, base->size(), *base) != 0 || path[base->size()] != '.')
          continue;
        ours = true;
        for (size_t i = base->size() + 1; i < path.size(); ++i)
          ours = ours && isalnum(static_cast<unsigned char>(path[i]));
      }
      if (ours) stale.push_back(path);
    }
    closedir(d);
  }
  for (const std::string& path : stale) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (unlink(path.c_str()) == 0)
      tavro::log(kTag, 2, "CAssetManager::removeStaleTemps removed %s.", path.c_str());
    else
      tavro::log(kTag, 1, "CAssetManager::removeStaleTemps remove %s failed, %s.", path.c_str(), strerror(errno));
  }
}

int CAssetManager::loadAssetSnap() {
  if (getFileSize(m_strSnapFile.c_str()) < 1) {
    tavro::log(kTag, 4, "CAssetManager::loadAssetSnap snap file not exist or zero.");
    return 0;
  }
  if (readFromSnapFile() < 0) {
    tavro::log(kTag, 4, "CAssetManager::loadAssetSnap read from snap file failed.");
    return -1;
  }
  return 0;
}

int CAssetManager::LogRawAssetInfo() {
  if (aimItem.empty()) {
    printf("%s: aim item size is zero.\n", "int CAssetManager::LogRawAssetInfo()");
    tavro::log(kTag, 4, "CAssetManager::LogRawAssetInfo: aim item size is zero.");
    return 0;
  }
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char name[256];
  snprintf(name, sizeof name, "%s-%4d-%02d-%02d-%02d-%02d-%02d", "AssetInfoMngRaw", lt.tm_year + 1900,
           lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", DirOf(m_strAimFile).c_str(), name);
  tavro::log(kTag, 4, "CAssetManager::LogRawAssetInfo: write raw asset info to %s.", path);

  std::string why;
  Fd f(OpenOwn(path, O_WRONLY | O_CREAT | O_APPEND, &why));
  if (f.fd < 0) {
    tavro::log(kTag, 4, "CAssetManager::LogRawAssetInfo: failed to create %s.", path);
    tavro::log(kTag, 1, "CAssetManager::LogRawAssetInfo: %s refused (%s).", path, why.c_str());
    return -1;
  }
  if (WriteFull(f.fd, aimItem.data(), aimItem.size()) != aimItem.size()) {
    tavro::log(kTag, 4, "CAssetManager::LogRawAssetInfo: write to file failed.");
    return -1;
  }
  return 0;
}
