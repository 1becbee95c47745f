// SPDX-License-Identifier: Apache-2.0
// Events are one 32-bit word in a small shared object, waited on with a
// shared futex: no lock is ever held across processes, so a waiter or setter
// that dies leaves nothing stuck, and the all-zero object a creator gets from
// ftruncate is already a valid, unsignalled event (no initialisation race).
// Segments are read and written with pread/pwrite under flock, so a reader
// never sees half a record and a segment shrunk by someone else gives an
// error instead of SIGBUS.
#include "pipc.h"

#include "TavroUtility.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace vyk {
bool IpcGroup(gid_t* gid) {
  std::string name = utl_GetSharedSetting("IPC_GROUP");
  if (name.empty()) return false;
  struct group grp;
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  while (getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}
}  // namespace vyk

namespace {

using vyk::IpcGroup;

constexpr uint32_t kEventMagic = 0x56455654;  // "VEVT"
constexpr uint32_t kShmMagic = 0x5653484d;    // "VSHM"
constexpr size_t kEventBytes = 64;

struct PipcObject {
  PipcObject(uint32_t m, int f, uint32_t* w) : magic(m), fd(f), word(w) {}
  uint32_t magic;
  int fd;          // segments keep theirs; events close it after mapping
  uint32_t* word;  // events: 0 clear, non-zero signalled
  std::mutex writeLock;  // flock does not separate threads sharing one fd
};

PipcObject* AsObject(PIPC_HANDLE h, uint32_t magic) {
  auto* obj = static_cast<PipcObject*>(h);
  if (obj == nullptr || obj->magic != magic) {
    errno = EINVAL;
    return nullptr;
  }
  return obj;
}

std::string Encode(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}


// An object left by someone else must belong to root, to us or to the IPC
// group, and must not stay reachable by other users.
bool AdmitExisting(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  uid_t me = geteuid();
  gid_t gid = 0;
  bool trusted = st.st_uid == 0 || st.st_uid == me || (IpcGroup(&gid) && st.st_gid == gid);
  if (!trusted || !S_ISREG(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  if ((st.st_mode & S_IRWXO) != 0) {
    if ((me != 0 && st.st_uid != me) || fchmod(fd, st.st_mode & 0770) != 0) {
      errno = EACCES;
      return false;
    }
  }
  return true;
}

void SetCreatedMode(int fd) {
  gid_t gid = 0;
  // Group access only once the group really owns the object.
  if (IpcGroup(&gid) && fchown(fd, static_cast<uid_t>(-1), gid) == 0) {
    fchmod(fd, 0660);
  } else {
    fchmod(fd, 0600);
  }
}

int GrowTo(int fd, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (static_cast<size_t>(st.st_size) >= size) return 0;
  return ftruncate(fd, static_cast<off_t>(size));
}

int CloseKeepingErrno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

// The directory shm_open works in; the objects are plain entries there.
const char kShmDir[] = "/dev/shm";
const int kMaxPlantedDepth = 16;

// Removes the tree below the directory `name` of `parent`, entries first,
// never following a link: each level is opened relative to the one above.
bool RemoveTreeAt(int parent, const char* name, int depth) {
  if (depth > kMaxPlantedDepth) {
    errno = ELOOP;
    return false;
  }
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) return CloseKeepingErrno(fd) == 0;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) continue;
    if (errno != EISDIR || !RemoveTreeAt(dirfd(d), e->d_name, depth + 1) ||
        unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
      ok = false;
      break;
    }
  }
  int err = errno;
  closedir(d);
  errno = err;
  return ok;
}

// Removes whatever sits at the system name `sys` (file, link, FIFO, socket
// or a whole directory) without following or opening it for reading.
int RemovePlanted(const std::string& sys) {
  int dir = open(kShmDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const char* name = sys.c_str() + 1;  // without the leading '/'
  int rc = unlinkat(dir, name, 0);
  if (rc != 0 && errno == EISDIR) {
    rc = RemoveTreeAt(dir, name, 0) && unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : -1;
  }
  int err = errno;
  close(dir);
  errno = err;
  return rc == 0 || errno == ENOENT ? 0 : -1;
}

// Opens the object, creating it when absent; -1 with errno on failure.
// An object planted under the name by another user (a file of theirs, or a
// directory, link, FIFO or socket of anyone) is never used: root removes it
// and makes its own, anyone else is refused. Nothing is followed, and no
// open waits for a FIFO's other end.
int OpenOrCreate(vyk::IpcKind kind, const char* name, size_t size) {
  std::string sys = vyk::IpcObjectName(kind, name);
  if (sys.empty()) return -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = shm_open(sys.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      SetCreatedMode(fd);
      if (GrowTo(fd, size) != 0) return CloseKeepingErrno(fd);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(sys.c_str(), O_RDWR | O_NONBLOCK, 0);
    int err = errno;
    if (fd < 0 && err == ENOENT) continue;  // removed between the two calls
    if (fd >= 0 && AdmitExisting(fd)) {
      // A creator that has not sized it yet leaves it empty: growing to the
      // same size from both sides is harmless.
      if (GrowTo(fd, size) != 0) return CloseKeepingErrno(fd);
      return fd;
    }
    if (fd >= 0) {
      err = errno;
      close(fd);
    } else if (err == ELOOP || err == EISDIR || err == EINVAL || err == ENXIO || err == EACCES) {
      // A link, a directory (glibc says EINVAL), a socket, or not ours to open.
      err = EACCES;
    } else {
      errno = err;
      return -1;
    }
    // /dev/shm is open to every user: a stranger could squat the agent's
    // names (the stop event among them) before it starts. Root owns these
    // names, so it throws the planted object away and makes its own.
    if (err == EACCES && geteuid() == 0 && RemovePlanted(sys) == 0) continue;
    errno = err;
    return -1;
  }
  errno = EAGAIN;
  return -1;
}

long Futex(uint32_t* word, int op, uint32_t val, const struct timespec* ts, uint32_t val3) {
  return syscall(SYS_futex, word, op, val, ts, nullptr, val3);
}

int LockFd(int fd, int op) {
  while (flock(fd, op) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int RemoveObject(vyk::IpcKind kind, const char* name) {
  std::string sys = vyk::IpcObjectName(kind, name);
  if (sys.empty()) return -1;
  return shm_unlink(sys.c_str());
}

}  // namespace

namespace vyk {

std::string IpcObjectName(IpcKind kind, const char* name) {
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return "";
  }
  std::string sys = "/vyk.";
  if (const char* ns = getenv("VYK_IPC_NAMESPACE"); ns != nullptr && *ns != '\0') {
    sys += Encode(ns) + ".";
  }
  sys += kind == IpcKind::Event ? "ev." : "shm.";
  sys += Encode(name);
  if (sys.size() - 1 > NAME_MAX) {
    errno = ENAMETOOLONG;
    return "";
  }
  return sys;
}

}  // namespace vyk

PIPC_HANDLE CreateEvent(const char* name) {
  int fd = OpenOrCreate(vyk::IpcKind::Event, name, kEventBytes);
  if (fd < 0) return nullptr;
  void* map = mmap(nullptr, kEventBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  close(fd);
  if (map == MAP_FAILED) {
    errno = err;
    return nullptr;
  }
  return new PipcObject(kEventMagic, -1, static_cast<uint32_t*>(map));
}

int SetEvent(PIPC_HANDLE event) {
  PipcObject* obj = AsObject(event, kEventMagic);
  if (obj == nullptr) return -1;
  if (__atomic_exchange_n(obj->word, 1u, __ATOMIC_ACQ_REL) == 0) {
    // Wake every sleeper: one consumes the signal, the others sleep again, so
    // a woken waiter that dies before consuming cannot strand the signal.
    Futex(obj->word, FUTEX_WAKE, INT_MAX, nullptr, 0);
  }
  return 0;
}

int ResetEvent(PIPC_HANDLE event) {
  PipcObject* obj = AsObject(event, kEventMagic);
  if (obj == nullptr) return -1;
  __atomic_store_n(obj->word, 0u, __ATOMIC_RELEASE);
  return 0;
}

int WaitEvent(PIPC_HANDLE event, int timeoutMs) {
  PipcObject* obj = AsObject(event, kEventMagic);
  if (obj == nullptr) return -1;
  if (timeoutMs < -1) {
    errno = EINVAL;
    return -1;
  }
  // An absolute deadline on CLOCK_MONOTONIC (FUTEX_WAIT_BITSET's clock):
  // setting the wall clock neither shortens nor stretches the wait.
  struct timespec deadline;
  if (timeoutMs >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    if (__atomic_exchange_n(obj->word, 0u, __ATOMIC_ACQ_REL) != 0) return 0;
    long r = Futex(obj->word, FUTEX_WAIT_BITSET, 0, timeoutMs >= 0 ? &deadline : nullptr,
                   FUTEX_BITSET_MATCH_ANY);
    if (r != 0) {
      if (errno == ETIMEDOUT) {
        return __atomic_exchange_n(obj->word, 0u, __ATOMIC_ACQ_REL) != 0 ? 0 : 1;
      }
      if (errno != EAGAIN && errno != EINTR) return -1;
    }
  }
}

void DestroyEvent(PIPC_HANDLE event) {
  PipcObject* obj = AsObject(event, kEventMagic);
  if (obj == nullptr) return;
  munmap(obj->word, kEventBytes);
  obj->magic = 0;
  delete obj;
}

PIPC_HANDLE CreateSharedMem(const char* name, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = OpenOrCreate(vyk::IpcKind::SharedMem, name, size);
  if (fd < 0) return nullptr;
  return new PipcObject(kShmMagic, fd, nullptr);
}

int WriteSharedMem(PIPC_HANDLE shm, const void* buf, size_t len) {
  PipcObject* obj = AsObject(shm, kShmMagic);
  if (obj == nullptr) return -1;
  if (buf == nullptr && len != 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> guard(obj->writeLock);
  if (LockFd(obj->fd, LOCK_EX) != 0) return -1;
  int rc = 0;
  struct stat st;
  if (fstat(obj->fd, &st) != 0) {
    rc = -1;
  } else if (static_cast<size_t>(st.st_size) < len) {
    errno = EMSGSIZE;
    rc = -1;
  } else {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
      ssize_t n = pwrite(obj->fd, p + done, len - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        rc = -1;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  int err = errno;
  LockFd(obj->fd, LOCK_UN);
  errno = err;
  return rc;
}

int ReadSharedMem(const char* name, void* buf, size_t len) {
  if (buf == nullptr && len != 0) {
    errno = EINVAL;
    return -1;
  }
  std::string sys = vyk::IpcObjectName(vyk::IpcKind::SharedMem, name);
  if (sys.empty()) return -1;
  // Non-blocking: a FIFO planted at the name must not hold the reader.
  int fd = shm_open(sys.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = 0;
  struct stat st;
  if (!AdmitExisting(fd) || LockFd(fd, LOCK_SH) != 0 || fstat(fd, &st) != 0) {
    rc = -1;
  } else if (static_cast<size_t>(st.st_size) < len) {
    errno = EMSGSIZE;
    rc = -1;
  } else {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
      ssize_t n = pread(fd, p + done, len - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EMSGSIZE;
        rc = -1;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  int err = errno;
  close(fd);  // also drops the lock
  errno = err;
  return rc;
}

void DestroySharedMem(PIPC_HANDLE shm) {
  PipcObject* obj = AsObject(shm, kShmMagic);
  if (obj == nullptr) return;
  close(obj->fd);
  obj->magic = 0;
  delete obj;
}

int RemoveEvent(const char* name) { return RemoveObject(vyk::IpcKind::Event, name); }

int RemoveSharedMem(const char* name) { return RemoveObject(vyk::IpcKind::SharedMem, name); }
