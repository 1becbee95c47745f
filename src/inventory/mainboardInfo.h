// SPDX-License-Identifier: Apache-2.0
// Mainboard identity from the kernel's DMI device, read through udev.
#pragma once

#include "asset.h"

struct udev_device;

class CMainboardInfoGather {
 public:
  int gather();
  int gather(CMainboardInfo& out);
  const CMainboardInfo& getResult() const { return mainboard; }

  int gather_by_udev();
  int parse_udev_result(struct udev_device* device);

 private:
  CMainboardInfo mainboard;
};
