// SPDX-License-Identifier: Apache-2.0
// Network adapters: every member of the udev "net" subsystem, the loopback
// included, with its first IPv4 address.
#pragma once

#include <string>
#include <vector>

#include "asset.h"

struct udev_device;
struct ifaddrs;

class CNICInfoGather {
 public:
  int gather();
  int gather(std::vector<CNICInfo>& out);
  const std::vector<CNICInfo>& getResult() const { return nics; }

  int gather_by_udev();
  int parse_udev_result(struct udev_device* device);

 private:
  std::vector<CNICInfo> nics;
};

// The first IPv4 address, in list order, of the interface named `name`
// (compared ignoring case), in dotted decimal; "" when there is none.
std::string get_first_IP_by_ifname(const char* name);
// The same over a given address list (getifaddrs or built by a test).
std::string get_first_IP_in_ifaddrs(const struct ifaddrs* list, const char* name);
