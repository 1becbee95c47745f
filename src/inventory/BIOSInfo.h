// SPDX-License-Identifier: Apache-2.0
// Firmware identity and release date from the kernel's DMI device, read
// through udev.
#pragma once

#include <map>
#include <string>

#include "asset.h"
#include "gatherMethodTable.h"

struct udev_device;

class CBIOSInfoGather {
 public:
  typedef int (CBIOSInfoGather::*TimeFormatFn)(CBIOSInfo&);

  CBIOSInfoGather();

  int gather();
  int gather(CBIOSInfo& out);
  const CBIOSInfo& getResult() const { return bios; }

  int gather_by_udev();
  int parse_udev_result(struct udev_device* device);

  // Rewrites info.date to YYYY-MM-DDT00:00:00 when one of the known firmware
  // date forms matches; otherwise the date keeps its raw text.
  void adjust_biosinfo_format(CBIOSInfo& info);
  int adjust_biosinfo_time_format_1(CBIOSInfo& info);  // mm/dd/yyyy
  int adjust_biosinfo_time_format_2(CBIOSInfo& info);  // Month dd yyyy
  int adjust_biosinfo_time_format_3(CBIOSInfo& info);  // yyyy/mm/dd

 private:
  CBIOSInfo bios;
  GatherMethodTable<TimeFormatFn> time_format_tab;
  std::map<std::string, std::string> month_name_to_number;
};
