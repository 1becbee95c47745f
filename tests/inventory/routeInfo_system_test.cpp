// SPDX-License-Identifier: Apache-2.0
// The route gatherer against this machine's kernel: it must list exactly
// the IPv4 routes of the main table that "ip -4 route show table main"
// shows, and drop the local table's routes.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "routeInfo.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::string MaskOf(int len) {
  uint32_t mask = len == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - len));
  char buf[16];
  inet_ntop(AF_INET, &mask, buf, sizeof(buf));
  return buf;
}

// "dst mask gateway metric" for every route line of ip's listing.
std::vector<std::string> RoutesFromIp() {
  std::vector<std::string> routes;
  FILE* fp = popen("ip -4 route show table main", "r");
  if (fp == nullptr) return routes;
  char line[1024];
  static const char* const kTypes[] = {"unicast", "unreachable", "blackhole", "prohibit",
                                       "throw",   "broadcast",   "local",     "multicast",
                                       "anycast", "nat"};
  while (fgets(line, sizeof(line), fp) != nullptr) {
    if (line[0] == ' ' || line[0] == '\t') continue;  // nexthop lines of a multipath route
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (std::find(std::begin(kTypes), std::end(kTypes), word) != std::end(kTypes)) words >> word;
    std::string dst = word == "default" ? "0.0.0.0/0" : word;
    if (dst.find('/') == std::string::npos) dst += "/32";
    int len = std::stoi(dst.substr(dst.find('/') + 1));
    std::string gateway = "0.0.0.0", metric = "0";
    while (words >> word) {
      if (word == "via") words >> gateway;
      if (word == "metric") words >> metric;
    }
    routes.push_back(dst.substr(0, dst.find('/')) + " " + MaskOf(len) + " " + gateway + " " +
                     metric);
  }
  pclose(fp);
  return routes;
}

TEST(RouteSystem, MatchesTheMainTable) {
  std::vector<std::string> want = RoutesFromIp();
  ASSERT_FALSE(want.empty()) << "ip -4 route show table main listed nothing";

  std::vector<CRouteInfo> routes;
  CaptureStdout();
  EXPECT_EQ(CRouteInfoGather().gather(routes), 0);
  std::string out = GetCapturedStdout();
  std::vector<std::string> got;
  for (const CRouteInfo& r : routes) {
    got.push_back(r.dst + " " + r.mask + " " + r.nexthop + " " + r.metric);
    EXPECT_FALSE(r.ifindex.empty());
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // Every machine has local-table routes for its loopback address.
  EXPECT_THAT(out, HasSubstr("discard route other main table.\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("CRouteInfoGather::gather failed.")));
}

TEST(RouteSystem, OpenTwiceThenClosed) {
  CRouteInfoGather g;
  CaptureStdout();
  ASSERT_EQ(g.init(), 0);
  int nl = g.nlsock;
  EXPECT_NE(g.nllocal.nl_pid, 0u);
  EXPECT_EQ(g.init(), 0);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("CRouteInfoGather::init already initialized.\n"));
  EXPECT_EQ(g.nlsock, nl);
  g.fini();
  EXPECT_EQ(g.nlsock, -1);
  EXPECT_EQ(g.iocfd, -1);
  EXPECT_EQ(g.msgseq, 0);
  EXPECT_EQ(g.nllocal.nl_pid, 0u);
}

}  // namespace
