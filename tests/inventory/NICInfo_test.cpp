// SPDX-License-Identifier: Apache-2.0
// Picking an interface's first IPv4 address from an address list.
#include "NICInfo.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <deque>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A hand-built getifaddrs list.
class AddrList {
 public:
  // Each address lives in its own deque, so the sockaddr the entry points to keeps its place as
  // more entries are added.
  AddrList& v4(const char* ifname, const char* ip) {
    sockaddr_in& sin = m_v4.emplace_back();
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin.sin_addr);
    return push(ifname, reinterpret_cast<sockaddr*>(&sin));
  }
  AddrList& v6(const char* ifname, const char* ip) {
    sockaddr_in6& sin6 = m_v6.emplace_back();
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &sin6.sin6_addr);
    return push(ifname, reinterpret_cast<sockaddr*>(&sin6));
  }
  // An entry with a null ifa_addr, which the code under test must pass over.
  AddrList& noAddr(const char* ifname) { return push(ifname, nullptr); }
  const ifaddrs* head() const { return m_entries.empty() ? nullptr : &m_entries.front(); }

 private:
  // emplace_back with no arguments zero-initializes the ifaddrs, so the new entry ends the list.
  // The entry before it is then linked to the new one.
  AddrList& push(const char* ifname, sockaddr* addr) {
    ifaddrs& entry = m_entries.emplace_back();
    entry.ifa_name = const_cast<char*>(ifname);
    entry.ifa_addr = addr;
    if (m_entries.size() > 1) m_entries[m_entries.size() - 2].ifa_next = &entry;
    return *this;
  }
  std::deque<ifaddrs> m_entries;  // deque: pointers stay valid while growing
  std::deque<sockaddr_in> m_v4;
  std::deque<sockaddr_in6> m_v6;
};

TEST(FirstIPv4, FirstIPv4EntryOfTheInterfaceIgnoringCase) {
  AddrList list;
  // "ETH0" comes before "eth0" and is the one returned, so the name match ignores case. The null
  // entry and the IPv6 entry before it are skipped.
  list.noAddr("eth0")
      .v6("eth0", "fe80::1")
      .v4("eth1", "10.0.0.9")
      .v4("ETH0", "192.168.1.20")
      .v4("eth0", "192.168.1.21")
      .v4("eth2", "172.16.0.1");
  CaptureStdout();
  EXPECT_EQ("192.168.1.20", get_first_IP_in_ifaddrs(list.head(), "eth0"));
  EXPECT_EQ("get_first_IP_by_ifname: get fisrt ip 192.168.1.20 on interface eth0\n",
            GetCapturedStdout());
  EXPECT_EQ("172.16.0.1", get_first_IP_in_ifaddrs(list.head(), "eth2"));
}

TEST(FirstIPv4, InterfaceWithoutIPv4GivesEmpty) {
  AddrList list;
  list.noAddr("wlan0").v6("wlan0", "fe80::2").v4("eth0", "10.0.0.1");
  CaptureStdout();
  // An interface with no IPv4 entry and an empty list both give "", and each logs one line.
  EXPECT_EQ("", get_first_IP_in_ifaddrs(list.head(), "wlan0"));
  EXPECT_EQ("", get_first_IP_in_ifaddrs(nullptr, "wlan0"));
  EXPECT_EQ(
      "get_first_IP_by_ifname: not found fisrt ip on interface wlan0\n"
      "get_first_IP_by_ifname: not found fisrt ip on interface wlan0\n",
      GetCapturedStdout());
}

}  // namespace
