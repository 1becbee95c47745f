// SPDX-License-Identifier: Apache-2.0
// The process gatherer against this machine's /proc: it must list this very
// test process with its program's name and directory and a start time of
// just now.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "processInfo.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

TEST(ProcessSystem, FindsItself) {
  std::string exe;
  ASSERT_EQ(ReadLinkText("/proc/self/exe", exe), 0);
  std::vector<CProcessInfo> procs;
  CaptureStdout();
  EXPECT_EQ(CProcessInfoGather().gather(procs), 0);
  GetCapturedStdout();
  const time_t now = time(nullptr);

  const std::string self = std::to_string(getpid());
  const CProcessInfo* me = nullptr;
  for (const CProcessInfo& p : procs) {
    if (p.pid == self) me = &p;
  }
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->name, exe.substr(exe.rfind('/') + 1));
  EXPECT_EQ(me->path, exe.substr(0, exe.rfind('/')));

  struct tm local = {};
  ASSERT_NE(strptime(me->creationTime.c_str(), "%Y-%m-%dT%H:%M:%S", &local), nullptr)
      << me->creationTime;
  local.tm_isdst = -1;
  const double age = difftime(now, mktime(&local));
  // Boot time and start ticks are whole seconds: allow for rounding.
  EXPECT_GE(age, -2) << me->creationTime;
  EXPECT_LE(age, 60) << me->creationTime;
  EXPECT_GT(procs.size(), 1u);
}

}  // namespace
