// SPDX-License-Identifier: Apache-2.0
// Address entries as getifaddrs() hands them over: which are taken, how the
// masks are written and how the records are numbered.
#include "internetAddressInfo.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Builds one ifaddrs entry whose address and mask live in the struct's own members. The Entry must
// not be copied, since ifa points into it. A null netmask leaves ifa_netmask null, and the zeroed
// ifa leaves ifa_next null.
struct Entry {
  sockaddr_storage addr{};
  sockaddr_storage mask{};
  ifaddrs ifa{};

  Entry(const char* address, const char* netmask, const char* ifname = "lo") {
    ifa.ifa_name = const_cast<char*>(ifname);
    Fill(addr, address);
    ifa.ifa_addr = reinterpret_cast<sockaddr*>(&addr);
    if (netmask != nullptr) {
      Fill(mask, netmask);
      ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
    }
  }
  // The family comes from whether the text has a ':'. inet_pton then writes the address bytes into
  // the matching sockaddr.
  static void Fill(sockaddr_storage& ss, const char* text) {
    if (strchr(text, ':') != nullptr) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, text, &a->sin_addr);
    }
  }
};

TEST(Ipv6Prefix, FromMaskBytes) {
  const struct {
    const char* mask;
    int prefix;
  } cases[] = {
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"ffff:ffff:ffff:ffff::", 64},
      {"ffff:ffff:ffff:ffc0::", 58},
      {"ff00::", 8},
      {"fe00::", 7},
      {"::", 0},
  };
  // The prefix is the count of leading one bits. ffc0 is ten ones then six zeros, so 48 + 10 = 58,
  // and fe00 gives 7.
  for (const auto& c : cases) {
    in6_addr a;
    ASSERT_EQ(inet_pton(AF_INET6, c.mask, &a), 1);
    EXPECT_EQ(Ipv6PrefixLength(a.s6_addr), c.prefix) << c.mask;
  }
}

TEST(AddressEntries, Ipv4) {
  CIPAddrInfoGather g;
  Entry lo("127.0.0.1", "255.0.0.0"), eth("192.0.2.2", "255.255.255.0", "eth0");
  Entry v6("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), noMask("10.0.0.1", nullptr);
  CaptureStdout();
  // The IPv6 entry and the entry without a mask each return -1 and are not stored. Indexes count
  // only accepted entries, so eth0 gets "2", not "4".
  EXPECT_EQ(g.parse_ifaddrs(&lo.ifa), 0);
  EXPECT_EQ(g.parse_ifaddrs(&v6.ifa), -1);
  EXPECT_EQ(g.parse_ifaddrs(&noMask.ifa), -1);
  EXPECT_EQ(g.parse_ifaddrs(&eth.ifa), 0);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("CIPAddrInfoGather::parse_ifaddrs: not ipv4, ignore.\n"));
  EXPECT_THAT(out, HasSubstr("CIPAddrInfoGather::parse_ifaddrs no addr or mask.\n"));
  ASSERT_EQ(g.getResult().size(), 2u);
  EXPECT_EQ(g.getResult()[0].index, "1");
  EXPECT_EQ(g.getResult()[0].addr, "127.0.0.1");
  EXPECT_EQ(g.getResult()[0].subnet, "255.0.0.0");
  EXPECT_EQ(g.getResult()[1].index, "2");
  EXPECT_EQ(g.getResult()[1].addr, "192.0.2.2");
  EXPECT_EQ(g.getResult()[1].subnet, "255.255.255.0");
  // Gateway and MAC are not taken from the entry and stay empty.
  EXPECT_TRUE(g.getResult()[1].gateway.empty() && g.getResult()[1].mac.empty());
}

TEST(AddressEntries, Ipv6) {
  CIPv6AddrInfoGather g;
  Entry v4("127.0.0.1", "255.0.0.0");
  Entry global("2001:db8::5", "ffff:ffff:ffff:ffc0::", "eth0");
  Entry linkLocal("fe80::1", "ffff:ffff:ffff:ffff::");
  // Setting the scope id to lo's index makes the link-local address come out with a "%lo" suffix.
  reinterpret_cast<sockaddr_in6*>(&linkLocal.addr)->sin6_scope_id = if_nametoindex("lo");
  CaptureStdout();
  // An IPv4 entry is refused by the IPv6 gatherer, so numbering starts at the global address.
  EXPECT_EQ(g.parse_ifaddrs(&v4.ifa), -1);
  EXPECT_EQ(g.parse_ifaddrs(&global.ifa), 0);
  EXPECT_EQ(g.parse_ifaddrs(&linkLocal.ifa), 0);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("CIPv6AddrInfoGather::parse_ifaddrs: not ipv6, ignore.\n"));
  ASSERT_EQ(g.getResult().size(), 2u);
  EXPECT_EQ(g.getResult()[0].index, "1");
  EXPECT_EQ(g.getResult()[0].addr, "2001:db8::5");
  EXPECT_EQ(g.getResult()[0].prefix, "58");
  EXPECT_EQ(g.getResult()[1].index, "2");
  EXPECT_EQ(g.getResult()[1].addr, "fe80::1%lo");
  EXPECT_EQ(g.getResult()[1].prefix, "64");
}

}  // namespace
