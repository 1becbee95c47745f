// SPDX-License-Identifier: Apache-2.0
// The route dump without a socket: the request bytes, the message walk over
// a dump captured from a kernel (tests/fixtures/routes), and route messages
// built attribute by attribute.
#include "routeInfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakeTools.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using vyktest::FixturePath;

namespace {

// Byte buffer for netlink messages built by hand; the helpers below write fields at fixed offsets
// in host byte order through memcpy, so any offset works regardless of alignment.
typedef std::vector<unsigned char> Bytes;

// Put32 and Put16 overwrite bytes that must already exist; memcpy into b[at] does not grow the
// vector, so callers size it first.
void Put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void Put16(Bytes& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
// Reads four bytes at any offset in host order; the captured dump test uses it for datagram
// lengths and for the sequence and port fields of a header.
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}

// One netlink message: header, then payload; the length covers both.
Bytes Message(uint16_t type, uint32_t seq, uint32_t port, const Bytes& payload) {
  // 16-byte nlmsghdr: length at 0, type at 4, flags at 6, sequence at 8, port id at 12. The length
  // counts header plus unpadded payload, and padding to a 4-byte multiple is appended afterwards;
  // a bare 12-byte rtmsg gives length 28.
  Bytes m(16);
  Put32(m, 0, static_cast<uint32_t>(16 + payload.size()));
  Put16(m, 4, type);
  Put16(m, 6, NLM_F_MULTI);
  Put32(m, 8, seq);
  Put32(m, 12, port);
  m.insert(m.end(), payload.begin(), payload.end());
  while (m.size() % 4) m.push_back(0);
  return m;
}

// Appends an rtattr: a 2-byte length counting its 4-byte header plus the unpadded payload, a
// 2-byte type, then the payload zero-padded to 4 bytes; a 2-byte payload gives length 6 but takes
// 8 bytes.
void Attr(Bytes& b, uint16_t type, const Bytes& payload) {
  size_t at = b.size();
  b.resize(at + 4);
  Put16(b, at, static_cast<uint16_t>(4 + payload.size()));
  Put16(b, at + 2, type);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
}

Bytes U32(uint32_t v) {
  Bytes b(4);
  Put32(b, 0, v);
  return b;
}

// inet_pton leaves the address in network order in s_addr, and U32 copies those bytes unchanged,
// so the attribute carries the address as the kernel would send it.
Bytes Ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return U32(a.s_addr);
}

// An rtmsg for table `table` with prefix length dstLen, then the attributes.
Bytes RouteMsg(unsigned char dstLen, unsigned char table, const Bytes& attrs) {
  // 12-byte rtmsg with the family at 0, the prefix length at 1 and the table at 4, all else zero;
  // sequence 7 and port 4242 match RouteWalkTest::SetUp, so these messages are accepted unless a
  // test changes the gatherer.
  Bytes rtm(12, 0);
  rtm[0] = AF_INET;
  rtm[1] = dstLen;
  rtm[4] = table;
  rtm.insert(rtm.end(), attrs.begin(), attrs.end());
  return Message(RTM_NEWROUTE, 7, 4242, rtm);
}

class RouteWalkTest : public testing::Test {
 protected:
  void SetUp() override {
    // No socket is opened; walk_datagram matches replies only against nllocal.nl_pid and msgseq,
    // so setting them is enough.
    gather.nllocal.nl_pid = 4242;
    gather.msgseq = 7;
  }
  // Walks one datagram from the kernel; returns what walk_datagram said.
  int Walk(const Bytes& datagram, uint32_t from = 0) {
    // Discard notices go to stdout and parse errors to stderr; every Walk overwrites out and err,
    // so checks see only the latest datagram.
    CaptureStdout();
    CaptureStderr();
    // from is the sender's port id as recvfrom reports it; the default 0 is the kernel's.
    int rc = gather.walk_datagram(datagram.data(), datagram.size(), from);
    out = GetCapturedStdout();
    err = GetCapturedStderr();
    return rc;
  }
  CRouteInfoGather gather;
  std::string out, err;
};

TEST(RouteRequest, DumpOfTheMainTable) {
  const unsigned char want[28] = {28, 0, 0, 0,  26, 0, 0x01, 0x03, 0x78, 0x56, 0x34, 0x12, 0, 0,
                                  0,  0, 2, 0, 0, 0, 254, 0,    0,    0,    0,    0,    0, 0};
  // The whole 28-byte request is compared at once, so any change to header fields, flags or the
  // rtmsg part shows up here.
  std::array<unsigned char, 28> req = BuildRouteDumpRequest(0x12345678);
  EXPECT_EQ(Bytes(req.begin(), req.end()), Bytes(std::begin(want), std::end(want)));
}

// Counts every entry of /proc/self/fd, including the directory's own descriptor and the dot
// entries; these extras are the same in each call, so two counts can be compared.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++n;
  if (dir != nullptr) closedir(dir);
  return n;
}

TEST(RouteSockets, InitAfterAHalfOpenOneLeaksNothing) {
  const size_t before = OpenDescriptors();
  CRouteInfoGather g;
  g.nlsock = socket(AF_INET, SOCK_DGRAM, 0);  // what a failed init leaves behind
  ASSERT_GE(g.nlsock, 0);
  CaptureStdout();
  // init must succeed with a descriptor already in nlsock; the count after fini shows whether that
  // earlier descriptor was closed rather than left open.
  ASSERT_EQ(g.init(), 0);
  // Called only to end the capture; the output is not checked.
  GetCapturedStdout();
  g.fini();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(RouteWalkTest, CapturedDumpKeepsTheMainTable) {
  std::ifstream in(FixturePath("routes/dump_main_local.bin"), std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 4u + 28u);
  // Each datagram is stored behind its 4-byte length; the capture's own port
  // and sequence number are the ones the walk must accept.
  gather.msgseq = static_cast<int>(Get32(file, 4 + 8));
  gather.nllocal.nl_pid = Get32(file, 4 + 12);

  std::vector<int> results;
  std::string dropped;
  // Each step slices one datagram from at+4 to at+4+len and moves past it; every walk's stdout is
  // appended so discard notices can be counted over the whole dump.
  for (size_t at = 0; at + 4 <= file.size();) {
    uint32_t len = Get32(file, at);
    ASSERT_LE(at + 4 + len, file.size());
    results.push_back(Walk(Bytes(file.begin() + at + 4, file.begin() + at + 4 + len)));
    dropped += out;
    at += 4 + len;
  }
  // 1 means the dump goes on, 0 that NLMSG_DONE was reached, as
  // OnlyTheKernelsAnswerToOurRequestCounts also shows.
  EXPECT_EQ(results, (std::vector<int>{1, 0}));

  // The machine's main table: default via 192.0.2.1 and 192.0.2.0/24, both
  // on interface 4; its five local-table routes are dropped.
  const std::vector<CRouteInfo>& routes = gather.getResult();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].dst, "0.0.0.0");
  EXPECT_EQ(routes[0].mask, "0.0.0.0");
  EXPECT_EQ(routes[0].nexthop, "192.0.2.1");
  EXPECT_EQ(routes[0].ifindex, "4");
  EXPECT_EQ(routes[0].metric, "0");
  EXPECT_EQ(routes[1].dst, "192.0.2.0");
  EXPECT_EQ(routes[1].mask, "255.255.255.0");
  EXPECT_EQ(routes[1].nexthop, "0.0.0.0");
  // Moving p one past each hit counts every occurrence of the notice.
  size_t discards = 0;
  for (size_t p = 0; (p = dropped.find("discard route other main table.\n", p)) != std::string::npos;
       ++p) {
    ++discards;
  }
  EXPECT_EQ(discards, 5u);
}

TEST_F(RouteWalkTest, OnlyTheKernelsAnswerToOurRequestCounts) {
  Bytes route = RouteMsg(0, RT_TABLE_MAIN, {});
  // A nonzero sender is ignored: nothing is recorded and the walk still returns 1.
  EXPECT_EQ(Walk(route, 999), 1);  // sent by a user process
  // Even NLMSG_DONE from a user process does not end the dump.
  EXPECT_EQ(Walk(Message(NLMSG_DONE, 7, 4242, U32(0)), 999), 1);
  gather.msgseq = 8;  // answer to an older request
  EXPECT_EQ(Walk(route), 1);
  gather.nllocal.nl_pid = 1;  // addressed to another socket
  gather.msgseq = 7;
  EXPECT_EQ(Walk(route), 1);
  EXPECT_TRUE(gather.getResult().empty());

  gather.nllocal.nl_pid = 4242;
  // Route and NLMSG_DONE in one datagram: the route is recorded, then 0 ends the dump.
  Bytes two = route;
  Bytes done = Message(NLMSG_DONE, 7, 4242, U32(0));
  two.insert(two.end(), done.begin(), done.end());
  EXPECT_EQ(Walk(two), 0);
  EXPECT_EQ(gather.getResult().size(), 1u);
}

TEST_F(RouteWalkTest, ErrorRepliesAndBrokenDatagrams) {
  // An nlmsgerr payload is the negative errno followed by the 16-byte header of the failed
  // request, 20 bytes in all.
  Bytes error(20, 0);
  Put32(error, 0, static_cast<uint32_t>(-EPERM));
  EXPECT_EQ(Walk(Message(NLMSG_ERROR, 7, 4242, error)), -1);
  EXPECT_THAT(err, HasSubstr("Receive route dump error message, Operation not permitted\n"));
  // With only the 4-byte error code the walk reports truncation and still returns -1.
  EXPECT_EQ(Walk(Message(NLMSG_ERROR, 7, 4242, U32(static_cast<uint32_t>(-EPERM)))), -1);
  EXPECT_THAT(err, HasSubstr("Receive route dump error message was truncated!\n"));

  // A length beyond the datagram, a too-short message, a foreign type.
  Bytes route = RouteMsg(0, RT_TABLE_MAIN, {});
  // A length field past the datagram's end stops the walk without recording anything.
  Bytes longer = route;
  Put32(longer, 0, 4096);
  EXPECT_EQ(Walk(longer), 1);
  // 12 bytes cannot hold even the 16-byte header.
  EXPECT_EQ(Walk(Bytes(route.begin(), route.begin() + 12)), 1);
  // A 4-byte payload is shorter than the 12-byte rtmsg.
  EXPECT_EQ(Walk(Message(RTM_NEWROUTE, 7, 4242, Bytes(4, 0))), 1);
  EXPECT_THAT(err, HasSubstr("wrong length!\n"));
  EXPECT_EQ(Walk(Message(RTM_NEWLINK, 7, 4242, Bytes(16, 0))), 1);
  EXPECT_THAT(err, HasSubstr("not a route!\n"));
  EXPECT_TRUE(gather.getResult().empty());
}

TEST_F(RouteWalkTest, AttributesToRecord) {
  // Loopback always has an index, so the connected-route case gets a real interface name and MAC.
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // The gatherer is given a datagram socket in iocfd; with it open the connected-route case
  // expects ifname and mac filled in.
  gather.iocfd = socket(AF_INET, SOCK_DGRAM, 0);

  struct Case {
    const char* what;
    Bytes msg;
    CRouteInfo want;
  };
  Bytes viaGateway, direct, vanished, noDst, metricsOnly;
  Attr(viaGateway, RTA_PRIORITY, U32(100));
  Attr(viaGateway, RTA_GATEWAY, Ip("10.0.0.1"));
  Attr(direct, RTA_DST, Ip("10.1.0.0"));
  Attr(direct, RTA_OIF, U32(lo));
  Attr(vanished, RTA_DST, Ip("10.2.0.0"));
  Attr(vanished, RTA_OIF, U32(0x7ffffff0));
  Attr(noDst, RTA_GATEWAY, Ip("10.0.0.9"));
  // RTA_METRICS nests RTAX_* values (here the MTU): not the route metric.
  Bytes mtu;
  Attr(mtu, RTAX_MTU, U32(1400));
  Attr(metricsOnly, RTA_METRICS, mtu);
  Attr(metricsOnly, RTA_DST, Ip("10.3.0.0"));
  Case cases[] = {
      {"default route", RouteMsg(0, RT_TABLE_MAIN, viaGateway),
       {"0.0.0.0", "0.0.0.0", "10.0.0.1", "100", "", "", ""}},
      {"connected route", RouteMsg(16, RT_TABLE_MAIN, direct),
       {"10.1.0.0", "255.255.0.0", "0.0.0.0", "0", std::to_string(lo), "lo",
        "00:00:00:00:00:00"}},
      {"interface gone", RouteMsg(24, RT_TABLE_MAIN, vanished),
       {"10.2.0.0", "255.255.255.0", "0.0.0.0", "0", "2147483632", "", ""}},
      {"prefix without destination", RouteMsg(8, RT_TABLE_MAIN, noDst),
       {"", "255.0.0.0", "10.0.0.9", "0", "", "", ""}},
      {"metrics only", RouteMsg(32, RT_TABLE_MAIN, metricsOnly),
       {"10.3.0.0", "255.255.255.255", "0.0.0.0", "0", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that getResult holds only the current case's route.
    gather.m_oRoutes.clear();
    EXPECT_EQ(Walk(c.msg), 1);
    ASSERT_EQ(gather.getResult().size(), 1u);
    const CRouteInfo& r = gather.getResult()[0];
    EXPECT_EQ(r.dst, c.want.dst);
    EXPECT_EQ(r.mask, c.want.mask);
    EXPECT_EQ(r.nexthop, c.want.nexthop);
    EXPECT_EQ(r.metric, c.want.metric);
    EXPECT_EQ(r.ifindex, c.want.ifindex);
    EXPECT_EQ(r.ifname, c.want.ifname);
    EXPECT_EQ(r.mac, c.want.mac);
  }
}

TEST_F(RouteWalkTest, OddAttributeTables) {
  Bytes attrs;
  Attr(attrs, RTA_DST, Ip("10.4.0.0"));
  Attr(attrs, RTA_DST, Ip("10.5.0.0"));  // repeated: the first one stands
  Attr(attrs, 40, U32(1));                // beyond the table
  Attr(attrs, RTA_GATEWAY, Bytes(2, 1));  // too short to hold an address
  // Two trailing bytes are too few for an rtattr header; the walk still records the route.
  attrs.push_back(0xAA);                  // stray bytes at the end
  attrs.push_back(0xBB);
  EXPECT_EQ(Walk(RouteMsg(16, RT_TABLE_MAIN, attrs)), 1);
  EXPECT_THAT(err, HasSubstr("msgtype:1 too max or exist!\n"));
  EXPECT_THAT(err, HasSubstr("msgtype:40 too max or exist!\n"));
  EXPECT_THAT(err, HasSubstr("deflict: len = 2"));
  // No RTA_OIF, so the route is kept with an empty ifindex.
  EXPECT_THAT(out, HasSubstr("CRouteInfoGather::rtmsg_to_routeinfo no ifindex.\n"));
  ASSERT_EQ(gather.getResult().size(), 1u);
  EXPECT_EQ(gather.getResult()[0].dst, "10.4.0.0");
  EXPECT_EQ(gather.getResult()[0].nexthop, "0.0.0.0");

  gather.m_oRoutes.clear();
  // A prefix length of 40 exceeds 32: the route is still recorded but its mask stays empty.
  EXPECT_EQ(Walk(RouteMsg(40, RT_TABLE_MAIN, {})), 1);
  EXPECT_THAT(out, HasSubstr("CRouteInfoGather::rtmsg_to_routeinfo wrong makelen 40\n"));
  ASSERT_EQ(gather.getResult().size(), 1u);
  EXPECT_EQ(gather.getResult()[0].mask, "");
}

}  // namespace
