// SPDX-License-Identifier: Apache-2.0
// The address gatherers against this machine: the loopback addresses are
// always there.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internetAddressInfo.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

TEST(AddressSystem, Loopback) {
  std::vector<CIPAddrInfo> v4;
  std::vector<CIPv6AddrInfo> v6;
  CaptureStdout();
  EXPECT_EQ(CIPAddrInfoGather().gather(v4), 0);
  EXPECT_EQ(CIPv6AddrInfoGather().gather(v6), 0);
  GetCapturedStdout();

  bool lo4 = false;
  for (size_t i = 0; i < v4.size(); ++i) {
    EXPECT_EQ(v4[i].index, std::to_string(i + 1));
    if (v4[i].addr == "127.0.0.1") lo4 = v4[i].subnet == "255.0.0.0";
  }
  EXPECT_TRUE(lo4);

  // ::1 exists unless IPv6 is switched off on this machine.
  std::ifstream inet6("/proc/net/if_inet6");
  std::string all((std::istreambuf_iterator<char>(inet6)), std::istreambuf_iterator<char>());
  if (all.find("00000000000000000000000000000001") == std::string::npos) return;
  bool lo6 = false;
  for (size_t i = 0; i < v6.size(); ++i) {
    EXPECT_EQ(v6[i].index, std::to_string(i + 1));
    if (v6[i].addr == "::1") lo6 = v6[i].prefix == "128";
  }
  EXPECT_TRUE(lo6);
}

}  // namespace
