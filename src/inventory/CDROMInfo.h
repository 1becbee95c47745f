// SPDX-License-Identifier: Apache-2.0
// Optical drives: block devices of type disk whose ID_TYPE is "cd".
#pragma once

#include <vector>

#include "asset.h"

struct udev_device;

class CCDROMInfoGather {
 public:
  int gather();
  int gather(std::vector<CCDROMInfo>& out);
  const std::vector<CCDROMInfo>& getResult() const { return cdroms; }

  int gather_by_udev();
  // -1 without ID_TYPE, -2 when ID_TYPE is not "cd".
  int parse_udev_result(struct udev_device* device);

 private:
  std::vector<CCDROMInfo> cdroms;
};
