#include "VykInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CfgFile.h"
#include "RootedPath.h"

namespace {

const char* const kLockFile = "/run/vykagent.pid";
const unsigned int kLockFileMode = 0644;

// Kept open for the life of the process: closing any descriptor of the file
// would drop the lock.
int s_lockFd = -1;

struct flock WholeFile(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Who holds a lock conflicting with a write lock on fd: 0 none, -1 error.
// The kernel gives no id for a holder in another pid namespace: the id the
// holder wrote into the file stands in then.
pid_t Holder(int fd) {
  struct flock fl = WholeFile(F_WRLCK);
  if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
  if (fl.l_type == F_UNLCK) return 0;
  if (fl.l_pid > 0) return fl.l_pid;
  char text[32] = {0};
  long pid = 0;
  if (pread(fd, text, sizeof(text) - 1, 0) > 0) pid = strtol(text, nullptr, 10);
  if (pid > 0) return static_cast<pid_t>(pid);
  errno = ESRCH;
  return -1;
}

}  // namespace

std::string InstanceLockPath() { return vyk::RootedPath(kLockFile); }

int AcquireInstanceLock(pid_t* holder, std::string* why) {
  if (holder) *holder = 0;
  if (s_lockFd >= 0) return 0;
  const std::string path = InstanceLockPath();
  const std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    if (why) *why = dir + ": " + strerror(errno);
    return -1;
  }
  std::string reason;
  int fd = utl_OpenOwnFile(path.c_str(), O_RDWR | O_CREAT, kLockFileMode, &reason);
  if (fd < 0) {
    if (why) *why = path + ": " + reason;
    return -1;
  }
  struct flock fl = WholeFile(F_WRLCK);
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      pid_t other = Holder(fd);
      if (holder) *holder = other > 0 ? other : 0;
      close(fd);
      return 1;
    }
    close(fd);
    if (why) *why = path + ": " + strerror(err);
    return -1;
  }
  char text[32];
  int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
  // The id in the file is for people; a failure to write it changes nothing.
  const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(n), 0) == n;
  (void)written;
  s_lockFd = fd;
  return 0;
}

pid_t InstanceLockHolder(std::string* why) {
  const std::string path = InstanceLockPath();
  std::string reason;
  int fd = utl_OpenOwnFile(path.c_str(), O_RDONLY, 0, &reason);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (why) *why = path + ": " + reason;
    return -1;
  }
  pid_t pid = Holder(fd);
  if (pid < 0 && why) *why = path + ": " + strerror(errno);
  close(fd);
  return pid;
}
