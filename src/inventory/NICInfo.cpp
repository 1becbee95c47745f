/*
 * Builds one network adapter record per udev "net" device that the scan hands to the callback.
 * Index and MAC come from udev, the name is the device's sysname, and the first IPv4 address is
 * looked up by that name. gather() reports a failed scan and still answers 0. The vector overload
 * copies the accumulated list out, so a reused object appends a second pass to the first.
 */
#include "NICInfo.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "libudevDynamicLoader.h"

int CNICInfoGather::gather() {
  if (gather_by_udev() < 0) {
    std::cout << "CNICInfoGather::gather get by udev failed.\n";
  }
  return 0;
}

int CNICInfoGather::gather(std::vector<CNICInfo>& out) {
  gather();
  out = nics;
  return 0;
}

int CNICInfoGather::gather_by_udev() {
  return UdevScan({"CNICInfoGather::gather_by_udev", "net", nullptr, nullptr, " parse failed."},
                  [this](struct udev_device* device) { return parse_udev_result(device); });
}

int CNICInfoGather::parse_udev_result(struct udev_device* device) {
  CNICInfo nic;
  const char* index = UdevFacade::udev_device_get_property_value(device, "IFINDEX");
  if (index != nullptr) nic.index = index;
  const char* name = UdevFacade::udev_device_get_sysname(device);
  if (name != nullptr) nic.name = name;
  const char* mac = UdevFacade::udev_device_get_sysattr_value(device, "address");
  if (mac != nullptr) nic.MAC = mac;
  // Each adapter calls getifaddrs afresh; any lookup failure only leaves ipAddr empty.
  nic.ipAddr = get_first_IP_by_ifname(nic.name.c_str());
  nics.push_back(nic);
  return 0;
}

std::string get_first_IP_by_ifname(const char* name) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::cout << "get_first_IP_by_ifname: getifaddrs failed. err " << std::strerror(errno) << '\n';
    return "";
  }
  std::string ip = get_first_IP_in_ifaddrs(list, name);
  // The list is freed only after the address text has been copied into ip.
  freeifaddrs(list);
  return ip;
}

std::string get_first_IP_in_ifaddrs(const struct ifaddrs* list, const char* name) {
  const struct ifaddrs* found = nullptr;
  // Entries with no address and non-IPv4 entries are skipped, so an interface with only IPv6 gives
  // "".
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET && it->ifa_name != nullptr &&
        strcasecmp(it->ifa_name, name) == 0) {
      found = it;
      break;
    }
  }
  if (found == nullptr) {
    std::cout << "get_first_IP_by_ifname: not found fisrt ip on interface " << name << '\n';
    return "";
  }
  char host[64] = {0};
  const int rc = getnameinfo(found->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host),
                             nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    std::cout << "get_first_IP_by_ifname: getnameinfo failed, err " << gai_strerror(rc) << '\n';
    return "";
  }
  std::cout << "get_first_IP_by_ifname: get fisrt ip " << host << " on interface " << name << '\n';
  return host;
}
