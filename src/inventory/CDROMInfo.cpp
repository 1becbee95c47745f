/*
 * Collects optical drives. It scans udev block devices of DEVTYPE disk and keeps each one whose
 * ID_TYPE is "cd", recording media "cd", the ID_MODEL name and the DEVNAME node.
 */
#include "CDROMInfo.h"

#include <iostream>
#include <string>

#include "diskInfo.h"
#include "libudevDynamicLoader.h"

int CCDROMInfoGather::gather() {
  if (gather_by_udev() < 0) {
    std::cout << "CCDROMInfoGather::gather get by udev failed.\n";
  }
  return 0;
}

int CCDROMInfoGather::gather(std::vector<CCDROMInfo>& out) {
  gather();
  out = cdroms;
  return 0;
}

int CCDROMInfoGather::gather_by_udev() {
  return UdevScan({"CCDROMInfoGather::gather_by_udev", "block", "DEVTYPE", "disk",
                   " is not disk or parse failed."},
                  [this](struct udev_device* device) { return parse_udev_result(device); });
}

int CCDROMInfoGather::parse_udev_result(struct udev_device* device) {
  // RequireIdType's negative codes are returned unchanged to UdevScan.
  const int typeCheck = RequireIdType(device, "CCDROMInfoGather::parse_udev_result", "cd");
  if (typeCheck < 0) return typeCheck;
  CCDROMInfo cdrom;
  cdrom.media = "cd";
  const char* model = UdevFacade::udev_device_get_property_value(device, "ID_MODEL");
  if (model != nullptr) cdrom.name = model;
  const char* node = UdevFacade::udev_device_get_property_value(device, "DEVNAME");
  if (node != nullptr) cdrom.driveLetter = node;
  // cdroms is never cleared here, so each further gather appends the drives again.
  cdroms.push_back(cdrom);
  return 0;
}
