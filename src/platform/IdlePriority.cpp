#include "IdlePriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TavroUtility.h"

namespace {

const char* const kTag = "VykaUtil";
const int kIdleNice = 19;
// <linux/ioprio.h> is not in every kernel header set we build on.
const int kIoprioWhoProcess = 1;
const int kIoprioClassShift = 13;
const int kIoprioClassIdle = 3;

}  // namespace

namespace vyk {

bool EnterIdlePriority() {
  // Linux applies both calls to a thread id alone, not to the whole process.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  bool ok = true;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kIdleNice) != 0) {
    tavro::log(kTag, 1, "EnterIdlePriority: setpriority(%d) for thread %d failed, %s.", kIdleNice,
               static_cast<int>(tid), strerror(errno));
    ok = false;
  }
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) != 0) {
    tavro::log(kTag, 1, "EnterIdlePriority: idle I/O class for thread %d failed, %s.", static_cast<int>(tid),
               strerror(errno));
    ok = false;
  }
  return ok;
}

}  // namespace vyk
