/*
 * Collects the IPv4 routes of the kernel's main routing table. It sends one RTM_GETROUTE dump
 * request over a NETLINK_ROUTE socket and decodes the replies into CRouteInfo records. get_route
 * runs init, send_request and recv_response in that order, then calls fini. recv_response passes
 * each datagram to walk_datagram, which keeps only the kernel's replies to this socket's port and
 * sequence number and hands route messages to parse_response and rtmsg_to_routeinfo. The bound
 * address nllocal and the sequence number msgseq are shared state that the reply filter depends
 * on. Decoded routes accumulate in m_oRoutes.
 */
#include "routeInfo.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

namespace {

// Netlink is host byte order; fields are read at their offsets with memcpy
// so an odd buffer never becomes a misaligned struct access.
constexpr size_t kNlHdrLen = 16;     // struct nlmsghdr
constexpr size_t kRtMsgLen = 12;     // struct rtmsg
// 28 bytes: a message shorter than this has no complete rtmsg, and both parse_response and
// rtmsg_to_routeinfo check this before reading the table or prefix-length bytes.
constexpr size_t kRouteHdrLen = kNlHdrLen + kRtMsgLen;
constexpr size_t kRtaHdrLen = 4;     // struct rtattr
// rtmsg_to_routeinfo reports and skips attribute types above 15, so its lookup table has 16 slots
// indexed directly by type.
constexpr int kMaxRouteAttr = 15;    // table covers attribute types 0..15
// One receive holds at most this many bytes; recv_response cuts a larger datagram to this size and
// parses only the part that fit.
constexpr size_t kRecvBufLen = 16384;

uint32_t Read32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

uint16_t Read16(const unsigned char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

void Write32(unsigned char* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }
void Write16(unsigned char* p, uint16_t v) { memcpy(p, &v, sizeof(v)); }

// Rounds up to the next multiple of 4, the padding netlink places after each message and
// attribute: 13 gives 16, and 16 stays 16.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

struct RouteAttr {
  const unsigned char* data = nullptr;  // payload
  size_t len = 0;                       // payload length
};

// Payload of attribute type as a 4-byte value; false when it is absent or
// too short to hold one.
bool AttrU32(const RouteAttr* table, int type, uint32_t& value) {
  // Callers pass RTA_DST, RTA_PRIORITY, RTA_OIF and RTA_GATEWAY, all of which fall within the
  // table's 16 slots.
  if (table[type].data == nullptr || table[type].len < 4) return false;
  value = Read32(table[type].data);
  return true;
}

bool FormatIpv4(uint32_t networkOrder, std::string& text) {
  char buf[16];
  struct in_addr a;
  // The value must already be in network byte order, which is how route attributes carry
  // addresses, so no conversion is done here.
  a.s_addr = networkOrder;
  if (inet_ntop(AF_INET, &a, buf, sizeof(buf)) == nullptr) return false;
  text = buf;
  return true;
}

}  // namespace

std::array<unsigned char, 28> BuildRouteDumpRequest(uint32_t seq) {
  // Zero-filled, so nlmsg_pid is 0 and every rtmsg field not set below is 0.
  std::array<unsigned char, 28> req{};
  Write32(&req[0], 28);
  Write16(&req[4], RTM_GETROUTE);
  // NLM_F_ROOT with NLM_F_MATCH asks for a dump of every route rather than one lookup; the kernel
  // answers with multipart messages closed by NLMSG_DONE.
  Write16(&req[6], NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH);
  Write32(&req[8], seq);
  Write32(&req[12], 0);
  req[16] = AF_INET;
  // Byte 4 of the rtmsg is its table field.
  req[20] = RT_TABLE_MAIN;
  return req;
}

// -1 marks a descriptor as not open; init and fini test for it.
CRouteInfoGather::CRouteInfoGather() : iocfd(-1), nlsock(-1), msgseq(0) {
  memset(&nllocal, 0, sizeof(nllocal));
}

CRouteInfoGather::~CRouteInfoGather() { fini(); }

int CRouteInfoGather::gather() {
  // The result of get_route is only logged; callers see a failure only as a missing or short route
  // list.
  if (get_route() < 0) std::cout << "CRouteInfoGather::gather failed." << '\n';
  return 0;
}

int CRouteInfoGather::gather(std::vector<CRouteInfo>& out) {
  gather();
  // Copies every route in m_oRoutes; nothing in this file empties it, so routes from earlier
  // gathers stay in the list.
  out = m_oRoutes;
  return 0;
}

int CRouteInfoGather::get_route() {
  if (init() < 0) {
    std::cout << "CRouteInfoGather::get_route init failed." << '\n';
    return -1;
  }
  if (send_request() < 0) {
    std::cout << "CRouteInfoGather::get_route send_request failed." << '\n';
    return -1;
  }
  if (recv_response() < 0) {
    std::cout << "CRouteInfoGather::get_route recv_response failed." << '\n';
    return -1;
  }
  // Sockets are closed here only after a complete dump; after the failure returns above they stay
  // open until the next init or the destructor calls fini.
  fini();
  return 0;
}

int CRouteInfoGather::init() {
  // If both sockets are open they are reused unchanged, and msgseq keeps its current value.
  if (iocfd >= 0 && nlsock >= 0) {
    std::cout << "CRouteInfoGather::init already initialized." << '\n';
    return 0;
  }
  // A failed earlier init may have left one of the two open.
  fini();
  nlsock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nlsock < 0) {
    std::cout << "CRouteInfoGather::init socket failed, errmsg = " << strerror(errno) << '\n';
    return -1;
  }
  // An nl_pid of 0 lets the kernel pick this socket's port id at bind; getsockname below reads the
  // chosen id into nllocal, and walk_datagram compares each reply against it.
  memset(&nllocal, 0, sizeof(nllocal));
  nllocal.nl_family = AF_NETLINK;
  if (bind(nlsock, reinterpret_cast<struct sockaddr*>(&nllocal), sizeof(nllocal)) < 0) {
    std::cout << "CRouteInfoGather::init bind failed, errmsg = " << strerror(errno) << '\n';
    return -1;
  }
  socklen_t addrLen = sizeof(nllocal);
  if (getsockname(nlsock, reinterpret_cast<struct sockaddr*>(&nllocal), &addrLen) < 0) {
    std::cout << "CRouteInfoGather::init getsockname failed, errmsg = " << strerror(errno)
              << '\n';
    return -1;
  }
  if (addrLen != sizeof(nllocal)) {
    std::cout << "CRouteInfoGather::init kernel return wrong addres length." << '\n';
    return -1;
  }
  if (nllocal.nl_family != AF_NETLINK) {
    std::cout << "CRouteInfoGather::init kernel return wrong addres faimily." << '\n';
    return -1;
  }
  // This datagram socket serves only as the handle for the SIOCGIFHWADDR ioctl in
  // rtmsg_to_routeinfo.
  iocfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (iocfd < 0) {
    std::cout << "CRouteInfoGather::init socket 1 failed, errmsg = " << strerror(errno) << '\n';
    return -1;
  }
  // Seeding from the clock makes sequence numbers differ between runs; send_request increments
  // msgseq before use, so the first request carries the clock value plus one.
  msgseq = static_cast<int>(time(nullptr));
  return 0;
}

void CRouteInfoGather::fini() {
  if (nlsock >= 0) close(nlsock);
  if (iocfd >= 0) close(iocfd);
  nlsock = -1;
  iocfd = -1;
  // Zeroing the port id and sequence number means stale values cannot match replies once the
  // sockets are closed.
  nllocal.nl_pid = 0;
  nllocal.nl_groups = 0;
  msgseq = 0;
}

int CRouteInfoGather::send_request() {
  // walk_datagram compares replies against this incremented value, so msgseq must not change
  // between sending and receiving.
  ++msgseq;
  std::array<unsigned char, 28> req = BuildRouteDumpRequest(static_cast<uint32_t>(msgseq));
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  // A destination nl_pid of 0 addresses the kernel.
  if (sendto(nlsock, req.data(), req.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel),
             sizeof(kernel)) < 0) {
    std::cout << "CRouteInfoGather::get_route_from_kernel send failed, errmsg = "
              << strerror(errno) << '\n';
    return -1;
  }
  return 0;
}

int CRouteInfoGather::recv_response() {
  std::vector<unsigned char> buf(kRecvBufLen);
  for (;;) {
    struct sockaddr_nl from;
    memset(&from, 0, sizeof(from));
    socklen_t fromLen = sizeof(from);
    // MSG_TRUNC makes the kernel report the datagram's full size, so a
    // dump message that did not fit is noticed instead of cut silently.
    ssize_t n = recvfrom(nlsock, buf.data(), buf.size(), MSG_TRUNC,
                         reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // EAGAIN and EINTR retry the receive; any other error ends the dump with -1.
      if (errno == EAGAIN || errno == EINTR) continue;
      std::cerr << "Receive route dump message failed, " << strerror(errno) << '\n';
      return -1;
    }
    if (n == 0) {
      std::cerr << "Receive route dump message EOF." << '\n';
      return -1;
    }
    size_t got = static_cast<size_t>(n);
    // With MSG_TRUNC, n can exceed the buffer, but only buf.size() bytes were written, so parsing
    // is limited to them and the message cut at the end fails its length check in walk_datagram.
    if (got > buf.size()) {
      std::cerr << "Receive route dump message truncated, " << got << " bytes." << '\n';
      got = buf.size();
    }
    int rc = walk_datagram(buf.data(), got, from.nl_pid);
    // 1 means the dump continues and the next datagram is read; 0 (NLMSG_DONE) and -1 (an error
    // reply) end the loop.
    if (rc <= 0) return rc;
  }
}

int CRouteInfoGather::walk_datagram(const unsigned char* buf, size_t len, uint32_t srcPortId) {
  if (len < kNlHdrLen) return 1;
  uint32_t first = Read32(buf);
  // A datagram whose first length field is impossible is skipped whole, but 1 is still returned,
  // so recv_response keeps reading.
  if (first < kNlHdrLen || first > len) return 1;

  size_t left = len;
  const unsigned char* msg = buf;
  while (left >= kNlHdrLen) {
    uint32_t msgLen = Read32(msg);
    // A length below 16 or beyond the remaining bytes stops the walk, and the rest of the datagram
    // is dropped.
    if (msgLen < kNlHdrLen || msgLen > left) break;
    uint16_t type = Read16(msg + 4);
    uint32_t seq = Read32(msg + 8);
    uint32_t portId = Read32(msg + 12);
    // Only the kernel's answer to our own request counts; anything a user
    // process could send to our port is ignored.
    if (srcPortId == 0 && portId == nllocal.nl_pid && seq == static_cast<uint32_t>(msgseq)) {
      if (type == NLMSG_DONE) return 0;
      if (type == NLMSG_ERROR) {
        // 36 bytes hold the 16-byte header, the 4-byte error code and the 16-byte copy of the
        // request header that an error reply carries; the code is a negative errno, so it is
        // negated for strerror.
        if (msgLen > 35) {
          int32_t err;
          memcpy(&err, msg + kNlHdrLen, sizeof(err));
          std::cerr << "Receive route dump error message, " << strerror(-err) << '\n';
        } else {
          std::cerr << "Receive route dump error message was truncated!" << '\n';
        }
        return -1;
      }
      // The result of parse_response is ignored, so a bad route message is skipped without ending
      // the dump.
      parse_response(msg, msgLen);
    }
    size_t step = Align4(msgLen);
    // When the padded length reaches the end of the datagram, this was its last message: with 40
    // bytes left and msgLen 38, step is 40 and the walk stops instead of subtracting past zero.
    if (step >= left) break;
    left -= step;
    msg += step;
  }
  return 1;
}

int CRouteInfoGather::parse_response(const unsigned char* msg, size_t len) {
  uint16_t type = Read16(msg + 4);
  if (type != RTM_NEWROUTE && type != RTM_DELROUTE) {
    std::cerr << "not a route!" << '\n';
    return -1;
  }
  // The table byte sits inside the rtmsg; a message too short for one is
  // refused before it is read.
  if (len < kRouteHdrLen) {
    std::cerr << "wrong length!" << '\n';
    return -1;
  }
  // Offset 4 of the rtmsg is the table; routes from other tables are dropped, and 0 is still
  // returned.
  if (msg[kNlHdrLen + 4] != RT_TABLE_MAIN) {
    std::cout << "discard route other main table." << '\n';
    return 0;
  }
  CRouteInfo route;
  // A failed conversion is logged and the route is not added; the method returns 0 either way.
  if (rtmsg_to_routeinfo(msg, len, route) < 0) {
    std::cerr << "rtatable_to_routeinfo failed" << '\n';
  } else {
    m_oRoutes.push_back(route);
  }
  return 0;
}

int CRouteInfoGather::rtmsg_to_routeinfo(const unsigned char* msg, size_t msgLen,
                                         CRouteInfo& route) {
  static const char* const kPfx = "CRouteInfoGather::rtmsg_to_routeinfo ";
  if (msgLen < kRouteHdrLen) {
    std::cerr << "wrong length!" << '\n';
    return -2;
  }
  const unsigned char* rtm = msg + kNlHdrLen;
  // Byte 1 of the rtmsg is the destination prefix length, for example 24 for a /24 network.
  const unsigned int dstLen = rtm[1];

  // Value-initialized entries hold a null data pointer, which marks a type as not seen yet.
  RouteAttr table[kMaxRouteAttr + 1];
  size_t left = msgLen - kRouteHdrLen;
  const unsigned char* rta = msg + kRouteHdrLen;
  uint16_t rtaLen = 0;
  while (left >= kRtaHdrLen) {
    rtaLen = Read16(rta);
    if (rtaLen < kRtaHdrLen || rtaLen > left) break;
    uint16_t type = Read16(rta + 2);
    // Types beyond the table and repeats of a type already stored are reported and skipped, so the
    // first occurrence of each type wins.
    if (type > kMaxRouteAttr || table[type].data != nullptr) {
      std::cerr << "msgtype:" << type << " too max or exist!" << '\n';
    } else {
      table[type].data = rta + kRtaHdrLen;
      table[type].len = rtaLen - kRtaHdrLen;
    }
    size_t step = Align4(rtaLen);
    // An attribute whose padded length reaches the end is the last one; left is set to 0 so the
    // leftover check below stays quiet.
    if (step >= left) {
      left = 0;
      break;
    }
    left -= step;
    rta += step;
  }
  // A non-zero left means the loop stopped at an attribute shorter than 4 bytes or longer than the
  // remaining bytes; attributes collected before it are still used.
  if (left != 0) {
    std::cerr << "deflict: len = " << left << " rta->rta_len = " << rtaLen << '\n';
  }

  uint32_t value;
  bool haveDst = AttrU32(table, RTA_DST, value);
  // The default route carries no RTA_DST and has a prefix length of 0, so it is reported with
  // destination 0.0.0.0.
  if (!haveDst && dstLen == 0) {
    value = 0;
    haveDst = true;
  }
  if (!haveDst) {
    std::cout << kPfx << "no dst." << '\n';
  } else if (FormatIpv4(value, route.dst)) {
    std::cout << kPfx << "dst = " << route.dst << '\n';
  } else {
    std::cout << kPfx << "inet_ntop dst failed." << '\n';
  }

  if (dstLen <= 32) {
    // A prefix of 0 is handled separately because shifting a 32-bit value by 32 is undefined. For
    // dstLen 24, 0xFFFFFFFF << 8 is 0xFFFFFF00, and htonl puts it in network order, giving
    // 255.255.255.0.
    uint32_t mask = dstLen == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - dstLen));
    if (FormatIpv4(mask, route.mask)) {
      std::cout << kPfx << "mask = " << route.mask << '\n';
    } else {
      std::cout << kPfx << "inet_ntop mask failed." << '\n';
    }
  } else {
    std::cout << kPfx << "wrong makelen " << dstLen << '\n';
  }

  // The route metric is the priority attribute (what "ip route" shows as
  // metric); RTA_METRICS holds nested RTAX_* values such as the MTU.
  if (AttrU32(table, RTA_PRIORITY, value)) {
    route.metric = std::to_string(value);
    std::cout << kPfx << "metric = " << route.metric << '\n';
  } else {
    // Routes without a priority attribute are reported with metric 0.
    route.metric = "0";
    std::cout << kPfx << "no metric." << '\n';
  }

  if (!AttrU32(table, RTA_OIF, value)) {
    std::cout << kPfx << "no ifindex." << '\n';
  } else {
    // The index is printed as a signed 32-bit number, while if_indextoname below receives the
    // unsigned value.
    route.ifindex = std::to_string(static_cast<int32_t>(value));
    std::cout << kPfx << "ifindex = " << route.ifindex << '\n';
    char name[IF_NAMESIZE];
    memset(name, 0, sizeof(name));
    if (if_indextoname(value, name) != nullptr) {
      route.ifname = name;
      std::cout << kPfx << "ifname = " << route.ifname << '\n';
      struct ifreq req;
      memset(&req, 0, sizeof(req));
      // name is zero-filled and the same size as ifr_name, so copying the full length carries the
      // terminator along.
      memcpy(req.ifr_name, name, sizeof(req.ifr_name));
      if (ioctl(iocfd, SIOCGIFHWADDR, &req) < 0) {
        std::cout << kPfx << "ioclt failed, " << strerror(errno) << '\n';
      } else {
        const unsigned char* hw =
            reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
        char mac[32];
        // The first six bytes of the hardware address are printed as colon-separated uppercase
        // hex, such as 00:1A:2B:3C:4D:5E.
        snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3],
                 hw[4], hw[5]);
        route.mac = mac;
        std::cout << kPfx << "mac = " << route.mac << '\n';
      }
    } else {
      std::cout << kPfx << "no ifname." << '\n';
    }
  }

  if (AttrU32(table, RTA_GATEWAY, value)) {
    if (FormatIpv4(value, route.nexthop)) {
      std::cout << kPfx << "gateway = " << route.nexthop << '\n';
    } else {
      std::cout << kPfx << "inet_ntop gateway failed." << '\n';
    }
  } else {
    // A route without a gateway attribute is reported with next hop 0.0.0.0.
    route.nexthop = "0.0.0.0";
    std::cout << kPfx << "no gateway." << '\n';
  }
  return 0;
}
