/*
 * Fills the mainboard vendor, serial number and product name from the sysfs attributes of devices
 * in udev's dmi subsystem. gather() reports a failed scan but always returns 0.
 */
#include "mainboardInfo.h"

#include <iostream>
#include <utility>

#include "libudevDynamicLoader.h"

int CMainboardInfoGather::gather() {
  if (gather_by_udev() < 0) {
    std::cout << "CMainboardInfoGather::gather: gather by udev failed.\n";
  }
  return 0;
}

int CMainboardInfoGather::gather(CMainboardInfo& out) {
  gather();
  out = mainboard;
  return 0;
}

int CMainboardInfoGather::gather_by_udev() {
  return UdevScan(
      {"CMainboardInfoGather::gather_by_udev", "dmi", nullptr, nullptr, " parse failed."},
      [this](struct udev_device* device) { return parse_udev_result(device); });
}

int CMainboardInfoGather::parse_udev_result(struct udev_device* device) {
  CMainboardInfo info;
  const std::pair<const char*, std::string CMainboardInfo::*> sources[] = {
      {"board_vendor", &CMainboardInfo::vendor},
      {"board_serial", &CMainboardInfo::serialNum},
      {"board_name", &CMainboardInfo::product},
  };
  for (const auto& source : sources) {
    const char* value = UdevFacade::udev_device_get_sysattr_value(device, source.first);
    if (value != nullptr) info.*source.second = value;
  }
  // Each device replaces the whole record, so when the scan finds several dmi devices the last one
  // enumerated is kept. Attributes that device lacks keep the values of a freshly constructed
  // CMainboardInfo.
  mainboard = info;
  return 0;
}
