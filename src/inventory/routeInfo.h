// SPDX-License-Identifier: Apache-2.0
// IPv4 routes of the kernel's main routing table, read with one
// RTM_GETROUTE dump over a NETLINK_ROUTE socket. The socket code only moves
// bytes; walk_datagram() and the parsers below it work on a byte buffer, so
// captured dumps can be replayed without a socket.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "asset.h"

// The 28-byte dump request (netlink header + rtmsg, host byte order):
// RTM_GETROUTE, NLM_F_REQUEST|NLM_F_ROOT|NLM_F_MATCH, AF_INET, RT_TABLE_MAIN.
std::array<unsigned char, 28> BuildRouteDumpRequest(uint32_t seq);

class CRouteInfoGather {
 public:
  CRouteInfoGather();
  ~CRouteInfoGather();
  CRouteInfoGather(const CRouteInfoGather&) = delete;
  CRouteInfoGather& operator=(const CRouteInfoGather&) = delete;

  int gather();
  // Always 0; out becomes the routes collected, possibly none.
  int gather(std::vector<CRouteInfo>& out);
  const std::vector<CRouteInfo>& getResult() const { return m_oRoutes; }

  int get_route();
  int init();
  void fini();
  int send_request();
  int recv_response();

  // One received datagram from the netlink port srcPortId: 1 when the dump
  // goes on, 0 at its end (NLMSG_DONE), -1 on an error reply. Messages not
  // sent by the kernel, or not answering our port and sequence, are skipped.
  int walk_datagram(const unsigned char* buf, size_t len, uint32_t srcPortId);
  // One netlink message (header included): routes of the main table are
  // appended, others dropped. -1 when it is not a route message.
  int parse_response(const unsigned char* msg, size_t len);
  // Fills route from one RTM_NEWROUTE/RTM_DELROUTE message of msgLen bytes.
  int rtmsg_to_routeinfo(const unsigned char* msg, size_t msgLen, CRouteInfo& route);

  std::vector<CRouteInfo> m_oRoutes;
  int iocfd;
  int nlsock;
  struct sockaddr_nl nllocal;
  int msgseq;
};
