// SPDX-License-Identifier: Apache-2.0
// The collection thread's priority: nice 19 and the idle I/O class for that
// thread alone, inherited by the tools it starts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "IdlePriority.h"

namespace {

const int kIoprioWhoProcess = 1;
const int kIoprioClassIdle = 3;

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int NiceOf(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// The I/O class of a thread (0 none, 1 realtime, 2 best effort, 3 idle).
int IoClassOf(pid_t tid) {
  long prio = syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
  return prio < 0 ? -1 : static_cast<int>(prio >> 13);
}

struct Observed {
  bool entered = false;
  int nice = 0, ioClass = -1;
  std::string toolSaw;
};

}  // namespace

TEST(IdlePriority, OnlyTheCallingThreadAndWhatItStarts) {
  const pid_t mainTid = Tid();
  const int mainNice = NiceOf(mainTid);
  const int mainIoClass = IoClassOf(mainTid);
  ASSERT_NE(mainNice, 19) << "the test must not start at nice 19";

  Observed seen;
  std::thread worker([&seen] {
    seen.entered = vyk::EnterIdlePriority();
    seen.nice = NiceOf(Tid());
    seen.ioClass = IoClassOf(Tid());
    // A tool started through the shell, as the collection starts its tools:
    // field 19 of its stat line is its nice value, ionice names its class.
    FILE* p = popen("cut -d' ' -f19 /proc/$$/stat; ionice -p $$", "r");
    if (p == nullptr) return;
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr) seen.toolSaw += buf;
    pclose(p);
  });
  worker.join();

  EXPECT_TRUE(seen.entered);
  EXPECT_EQ(seen.nice, 19);
  EXPECT_EQ(seen.ioClass, kIoprioClassIdle);
  EXPECT_EQ(seen.toolSaw, "19\nidle\n");
  // The rest of the process keeps its priority.
  EXPECT_EQ(NiceOf(mainTid), mainNice);
  EXPECT_EQ(IoClassOf(mainTid), mainIoClass);
}

// A thread the idle thread creates (the report thread's push threads) is
// idle too; one created elsewhere is not.
TEST(IdlePriority, ThreadsInheritFromTheirCreatorOnly) {
  int childNice = 0, childIo = -1, siblingNice = -1;
  std::thread idle([&] {
    vyk::EnterIdlePriority();
    std::thread child([&] {
      childNice = NiceOf(Tid());
      childIo = IoClassOf(Tid());
    });
    child.join();
  });
  idle.join();
  std::thread sibling([&] { siblingNice = NiceOf(Tid()); });
  sibling.join();
  EXPECT_EQ(childNice, 19);
  EXPECT_EQ(childIo, kIoprioClassIdle);
  EXPECT_EQ(siblingNice, NiceOf(Tid()));
}
