// SPDX-License-Identifier: Apache-2.0
// IPv4 and IPv6 addresses of all interfaces, read from getifaddrs().
// Each gatherer fills index (1-based position), addr and the mask part
// (dotted subnet for IPv4, prefix length for IPv6); other fields stay empty.
#pragma once

#include <ifaddrs.h>

#include <string>
#include <vector>

#include "asset.h"

class CIPAddrInfoGather {
 public:
  int gather();
  // Always 0; out becomes whatever was collected, possibly nothing.
  int gather(std::vector<CIPAddrInfo>& out);
  const std::vector<CIPAddrInfo>& getResult() const { return ipaddrs; }

  int gather_by_getifaddrs();
  // One list entry: 0 appended, -1 not an IPv4 entry, -2 unconvertible.
  int parse_ifaddrs(const struct ifaddrs* ifa);

  std::vector<CIPAddrInfo> ipaddrs;
};

class CIPv6AddrInfoGather {
 public:
  int gather();
  int gather(std::vector<CIPv6AddrInfo>& out);
  const std::vector<CIPv6AddrInfo>& getResult() const { return ipv6addrs; }

  int gather_by_getifaddrs();
  int parse_ifaddrs(const struct ifaddrs* ifa);

  std::vector<CIPv6AddrInfo> ipv6addrs;
};

// Prefix length of an IPv6 netmask: the leading one bits up to the first
// byte that is not 0xFF, counted as that byte's width minus the significant
// bits of its complement (so ffff:ffff:ffff:ffc0:: gives 58).
int Ipv6PrefixLength(const unsigned char mask[16]);
