/*
 * Collects IPv4 and IPv6 interface addresses by walking the getifaddrs list once per gatherer and
 * handing each entry to that gatherer's parse_ifaddrs. parse_ifaddrs filters by family through
 * NumericAddress and appends one record per accepted entry. A bad entry only prints and is
 * skipped, and gather() returns 0 even when the list could not be read. The gather(out) overloads
 * run gather() and then copy the collected vector.
 */
#include "internetAddressInfo.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

// Walks the interface-address list once and hands every entry to parse.
template <typename Gather>
int WalkIfaddrs(Gather& gatherer, const char* who) {
  struct ifaddrs* list = nullptr;
  // When the list cannot be obtained nothing is parsed; the -1 only makes gather() print its
  // failure line.
  if (getifaddrs(&list) != 0) {
    std::cout << who << "::gather_by_getifaddrs: getifaddrs failed, err = "
              << strerror(errno) << '\n';
    return -1;
  }
  for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // The parser's result is ignored, so entries of the other family or ones that cannot be
    // converted are skipped and the walk goes on.
    gatherer.parse_ifaddrs(ifa);
  }
  // The list is freed only after the walk, because each parser copies the text it needs while the
  // entries are still valid.
  freeifaddrs(list);
  return 0;
}

// The checks both parsers share: an entry of `family` with address and
// netmask, its address as numeric text. 0, or the parser's -1 / -2.
int NumericAddress(const struct ifaddrs* ifa, int family, const char* who, const char* notFamily,
                   std::string& text) {
  if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) {
    std::cout << who << "::parse_ifaddrs no addr or mask." << '\n';
    return -1;
  }
  if (ifa->ifa_addr->sa_family != family) {
    std::cout << who << "::parse_ifaddrs: " << notFamily << ", ignore." << '\n';
    return -1;
  }
  // getnameinfo needs the length of the concrete address structure for the family, which was
  // checked just above.
  socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
  char host[NI_MAXHOST];
  int rc = getnameinfo(ifa->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    std::cout << who << "::parse_ifaddrs getnameinfo 1 failed, errocde = " << rc << '\n';
    return -2;
  }
  text = host;
  return 0;
}

}  // namespace

int Ipv6PrefixLength(const unsigned char mask[16]) {
  for (int i = 0; i < 16; ++i) {
    // Each leading 0xFF byte adds eight bits, and the first other byte ends the count. Example:
    // for ffff:ff80:: the loop reaches index 3 with 0x80, whose complement 0x7F has 7 significant
    // bits, giving 24 + 8 - 7 = 25. An all-zero mask stops at index 0 with 8 bits and gives 0.
    if (mask[i] == 0xFF) continue;
    unsigned int complement = ~static_cast<unsigned int>(mask[i]) & 0xFF;
    int bits = 0;
    while (complement != 0) {
      ++bits;
      complement >>= 1;
    }
    return 8 * i + 8 - bits;
  }
  return 128;
}

int CIPAddrInfoGather::gather() {
  if (gather_by_getifaddrs() < 0) {
    std::cout << "CIPAddrInfoGather::gather: gather_by_getifaddrs failed." << '\n';
  }
  return 0;
}

int CIPAddrInfoGather::gather(std::vector<CIPAddrInfo>& out) {
  gather();
  out = ipaddrs;
  return 0;
}

int CIPAddrInfoGather::gather_by_getifaddrs() {
  return WalkIfaddrs(*this, "CIPAddrInfoGather");
}

int CIPAddrInfoGather::parse_ifaddrs(const struct ifaddrs* ifa) {
  CIPAddrInfo info;
  int rc = NumericAddress(ifa, AF_INET, "CIPAddrInfoGather", "not ipv4", info.addr);
  if (rc < 0) return rc;
  char host[NI_MAXHOST];
  rc = getnameinfo(ifa->ifa_netmask, sizeof(struct sockaddr_in), host, sizeof(host), nullptr, 0,
                   NI_NUMERICHOST);
  // A netmask that cannot be converted leaves subnet empty, but the address is still recorded.
  if (rc != 0) {
    std::cout << "CIPAddrInfoGather::parse_ifaddrs getnameinfo 2 failed, errocde = " << rc
              << '\n';
  } else {
    info.subnet = host;
  }
  // The index is the number of records already held plus one, so entries that were skipped use up
  // no numbers.
  info.index = std::to_string(ipaddrs.size() + 1);
  ipaddrs.push_back(info);
  return 0;
}

int CIPv6AddrInfoGather::gather() {
  if (gather_by_getifaddrs() < 0) {
    std::cout << "CIPv6AddrInfoGather::gather: gather_by_getifaddrs failed." << '\n';
  }
  return 0;
}

int CIPv6AddrInfoGather::gather(std::vector<CIPv6AddrInfo>& out) {
  gather();
  out = ipv6addrs;
  return 0;
}

int CIPv6AddrInfoGather::gather_by_getifaddrs() {
  return WalkIfaddrs(*this, "CIPv6AddrInfoGather");
}

int CIPv6AddrInfoGather::parse_ifaddrs(const struct ifaddrs* ifa) {
  CIPv6AddrInfo info;
  int rc = NumericAddress(ifa, AF_INET6, "CIPv6AddrInfoGather", "not ipv6", info.addr);
  if (rc < 0) return rc;
  // The netmask is a sockaddr_in6 as well; copy its 16 bytes out rather than
  // casting the generic pointer.
  struct sockaddr_in6 mask;
  memcpy(&mask, ifa->ifa_netmask, sizeof(mask));
  unsigned char bytes[16];
  memcpy(bytes, &mask.sin6_addr, sizeof(bytes));
  info.prefix = std::to_string(Ipv6PrefixLength(bytes));
  info.index = std::to_string(ipv6addrs.size() + 1);
  ipv6addrs.push_back(info);
  return 0;
}
