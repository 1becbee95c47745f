// SPDX-License-Identifier: Apache-2.0
// The real dpkg database of this machine, read through the gatherer: every
// package that dpkg-query lists becomes one record.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "softwareInfo.h"

namespace {

TEST(SoftwareSystem, DpkgGathererSeesEveryPackage) {
  FILE* fp = popen("dpkg-query -W 2>/dev/null", "r");
  ASSERT_NE(fp, nullptr);
  size_t listed = 0;
  for (int c; (c = fgetc(fp)) != EOF;)
    if (c == '\n') ++listed;
  if (pclose(fp) != 0 || listed == 0) GTEST_SKIP() << "no dpkg database on this machine";

  std::vector<CSoftwareInfo> out;
  testing::internal::CaptureStdout();
  int result = CSoftwareInfoGather().gather_by_dpkg(out);
  std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0) << trace;
  EXPECT_EQ(out.size(), listed) << trace;
  for (const CSoftwareInfo& sw : out) {
    EXPECT_FALSE(sw.name.empty());
    EXPECT_TRUE(sw.license.empty());
  }
}

}  // namespace
