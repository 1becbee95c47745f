// SPDX-License-Identifier: Apache-2.0
// vykctl stop and reset: the agent's stop event "VYK_MAIN" and its instance
// lock.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "VykInstance.h"
#include "Vykctl.h"
#include "pipc.h"

namespace vykctl {

namespace {

const char kStopEvent[] = "VYK_MAIN";

// Accepts only a plain decimal from 1 to 4194304 with nothing after it. The leading "-" test is
// needed because strtoul would turn "-5" into a huge positive value. "123" passes; "12x", "0" and
// "-5" are refused and pid is left untouched.
bool ParsePid(const char* text, pid_t* pid) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || v > 4194304UL || text[0] == '-') return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

// True once the process is gone (a zombie counts as gone).
bool WaitForExit(pid_t pid, int timeoutMs) {
  // A pidfd becomes readable when the process ends, so poll returns 1 on exit and 0 when timeoutMs
  // runs out; an interrupted poll is started again.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    close(pidfd);
    return rc > 0;
  }
  // pidfd_open failing with ESRCH means there is no such process, which counts as already gone.
  if (errno == ESRCH) return true;
  long deadline = MonotonicMs() + timeoutMs;
  // Otherwise the process is probed with signal 0 every 100 ms. EPERM means it exists under
  // another user, so the wait goes on until the deadline.
  while (kill(pid, 0) == 0 || errno == EPERM) {
    if (MonotonicMs() >= deadline) return false;
    usleep(100 * 1000);
  }
  return true;
}

// Opens the stop event, applies op (SetEvent or ResetEvent) and closes it again. A failed open or
// a non-zero op result prints the reason and gives 1.
int WithStopEvent(int (*op)(PIPC_HANDLE), const char* what) {
  PIPC_HANDLE ev = CreateEvent(kStopEvent);
  if (ev == nullptr) {
    fprintf(stderr, "vykctl: cannot open event \"%s\": %s\n", kStopEvent, strerror(errno));
    return 1;
  }
  int rc = op(ev);
  // errno is kept before DestroyEvent so the message reports why op failed, not what closing the
  // event did.
  int err = errno;
  DestroyEvent(ev);
  if (rc != 0) {
    fprintf(stderr, "vykctl: cannot %s event \"%s\": %s\n", what, kStopEvent, strerror(err));
    return 1;
  }
  return 0;
}

}  // namespace

long MonotonicMs() {
  struct timespec ts;
  // The monotonic clock keeps deadlines right when the wall clock is changed.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int Stop(int argc, char** argv) {
  pid_t pid = 0;
  // argc counts the words after "stop": exactly "--wait PID" names the process, and any other
  // non-empty argument list is a usage error.
  if (argc == 2 && strcmp(argv[0], "--wait") == 0) {
    if (!ParsePid(argv[1], &pid)) {
      fprintf(stderr, "vykctl: --wait needs a process id, not \"%s\"\n", argv[1]);
      return 2;
    }
  } else if (argc != 0) {
    Usage(stderr);
    return 2;
  } else if (const char* mainPid = getenv("MAINPID"); mainPid != nullptr && *mainPid != '\0') {
    if (!ParsePid(mainPid, &pid)) {
      fprintf(stderr, "vykctl: ignoring MAINPID \"%s\": not a process id\n", mainPid);
    }
  }

  std::string why;
  const pid_t holder = InstanceLockHolder(&why);
  if (holder == 0) {
    // A signal left pending would stop the next agent as soon as it starts.
    if (WithStopEvent(ResetEvent, "reset") != 0) return 1;
    printf("vykctl: no agent is running; nothing to stop.\n");
    return 0;
  }
  // When the lock cannot be read, the event is signalled anyway and the wait uses the given pid,
  // or no wait happens when that pid is 0.
  if (holder < 0) {
    fprintf(stderr, "vykctl: cannot tell whether an agent runs (%s); signalling anyway\n", why.c_str());
  } else if (pid != 0 && pid != holder) {
    fprintf(stderr, "vykctl: process %d is not the running agent; waiting for process %d instead\n",
            static_cast<int>(pid), static_cast<int>(holder));
    pid = holder;
  } else {
    pid = holder;
  }
  if (WithStopEvent(SetEvent, "signal") != 0) return 1;
  if (pid == 0) return 0;
  // kWaitExitMs is 15000, so the message reads "15 s".
  if (!WaitForExit(pid, kWaitExitMs)) {
    fprintf(stderr, "vykctl: process %d still running %d s after the stop signal\n",
            static_cast<int>(pid), kWaitExitMs / 1000);
    return 1;
  }
  // An agent that ended before it waited on its event (a failed start-up)
  // left the signal unconsumed; no agent may inherit it.
  if (InstanceLockHolder(nullptr) == 0) WithStopEvent(ResetEvent, "reset");
  return 0;
}

// Clears a pending stop signal whether or not an agent runs.
int Reset() { return WithStopEvent(ResetEvent, "reset"); }

}  // namespace vykctl
