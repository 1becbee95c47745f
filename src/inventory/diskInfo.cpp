/*
 * Collects physical disks and partitions from the udev "block" scans, and mounted file systems
 * from the mount table. Each udev callback turns one device into a record whose index is its
 * 1-based position in the gatherer's list. Sizes are converted from 512-byte sectors to bytes. A
 * disk also needs udev's ID_TYPE to be "disk", and a rejected device takes no index. Only mount
 * entries whose device starts with "/dev/" become records.
 */
#include "diskInfo.h"

#include <mntent.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "RootedPath.h"
#include "libudevDynamicLoader.h"

namespace {

// A missing udev or mntent value becomes "", the "not available" form of a field.
std::string Text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

// Answers 0 on a case-sensitive match, -1 when ID_TYPE is absent and -2 when it differs. Each
// outcome prints a line prefixed by who.
int RequireIdType(struct udev_device* device, const char* who, const char* wanted) {
  const char* type = UdevFacade::udev_device_get_property_value(device, "ID_TYPE");
  if (type == nullptr) {
    std::cout << who << " don't have ID_TYPE property.\n";
    return -1;
  }
  std::cout << who << " ID_TYPE = " << type << '\n';
  if (std::string(type) != wanted) {
    std::cout << who << " ID_TYPE value isn't " << wanted << ".\n";
    return -2;
  }
  return 0;
}

std::string SectorsToBytes(const char* sectors) {
  // The leading digit check rejects empty, blank-led and signed text, which strtoull would
  // otherwise skip over or negate.
  if (sectors == nullptr || !std::isdigit(static_cast<unsigned char>(sectors[0]))) return "";
  errno = 0;
  char* end = nullptr;
  const unsigned long long count = std::strtoull(sectors, &end, 10);
  // Trailing characters, ERANGE, or a count whose byte total would pass 64 bits all give "".
  // Example: "2048" gives 1048576.
  if (errno != 0 || *end != '\0' || count > UINT64_MAX / 512) return "";
  return std::to_string(count * 512);
}

// ---- physical disks ----

int CDiskInfoGather::gather() {
  if (gather_by_udev() < 0) {
    std::cout << "CDiskInfoGather::gather get by udev failed.\n";
  }
  return 0;
}

int CDiskInfoGather::gather(std::vector<CDiskInfo>& out) {
  gather();
  out = disks;
  return 0;
}

int CDiskInfoGather::gather_by_udev() {
  return UdevScan({"CDiskInfoGather::gather_by_udev", "block", "DEVTYPE", "disk",
                   " is not disk or parse failed."},
                  [this](struct udev_device* device) { return parse_udev_result(device); });
}

int CDiskInfoGather::parse_udev_result(struct udev_device* device) {
  const int typeCheck = RequireIdType(device, "CDiskInfoGather::parse_udev_result", "disk");
  if (typeCheck < 0) return typeCheck;
  CDiskInfo disk;
  disk.interface = Text(UdevFacade::udev_device_get_property_value(device, "ID_BUS"));
  disk.model = Text(UdevFacade::udev_device_get_property_value(device, "ID_MODEL"));
  const dev_t devnum = UdevFacade::udev_device_get_devnum(device);
  // A devnum of 0 counts as unknown. Otherwise the raw dev_t is written as one decimal number.
  if (devnum != 0) disk.devID = std::to_string(static_cast<unsigned long long>(devnum));
  disk.size = SectorsToBytes(UdevFacade::udev_device_get_sysattr_value(device, "size"));
  disk.SN = Text(UdevFacade::udev_device_get_property_value(device, "ID_SERIAL"));
  disk.index = std::to_string(disks.size() + 1);
  disks.push_back(disk);
  return 0;
}

// ---- partitions ----

int CDiskPartitionInfoGater::gather() {
  if (gather_by_udev() < 0) {
    std::cout << "CDiskPartitionInfoGater::gather gather by udev failed.\n";
  }
  return 0;
}

int CDiskPartitionInfoGater::gather(std::vector<CDiskPartitionInfo>& out) {
  gather();
  out = partitions;
  return 0;
}

int CDiskPartitionInfoGater::gather_by_udev() {
  return UdevScan({"CDiskPartitionInfoGater::gather_by_udev", "block", "DEVTYPE", "partition",
                   " is not disk or parse failed."},
                  [this](struct udev_device* device) { return parse_udev_result(device); });
}

int CDiskPartitionInfoGater::parse_udev_result(struct udev_device* device) {
  CDiskPartitionInfo partition;
  partition.pindex =
      Text(UdevFacade::udev_device_get_property_value(device, "ID_PART_ENTRY_NUMBER"));
  partition.type = Text(UdevFacade::udev_device_get_property_value(device, "ID_FS_TYPE"));
  const char* flags = UdevFacade::udev_device_get_property_value(device, "ID_PART_ENTRY_FLAGS");
  // Only "0x80", compared ignoring case, gives "true"; any other value or a missing property gives
  // "false".
  partition.bootable = flags != nullptr && strcasecmp(flags, "0x80") == 0 ? "true" : "false";
  partition.size =
      SectorsToBytes(UdevFacade::udev_device_get_property_value(device, "ID_PART_ENTRY_SIZE"));
  partition.dindex = std::to_string(partitions.size() + 1);
  partitions.push_back(partition);
  return 0;
}

// ---- mounted file systems ----

int CLogicalDiskInfoGather::gather() {
  if (gather_by_mounted_fs_descriptor_file() < 0) {
    std::cout << "CLogicalDiskInfoGather::gather by mounted filesystem descriptor file failed.\n";
  }
  return 0;
}

int CLogicalDiskInfoGather::gather(std::vector<CLogicalDiskInfo>& out) {
  gather();
  out = disks;
  return 0;
}

int CLogicalDiskInfoGather::gather_by_mounted_fs_descriptor_file() {
  // The stream from setmntent is closed with endmntent after a successful read.
  FILE* table = setmntent(vyk::RootedPath("/etc/mtab").c_str(), "r");
  if (table == nullptr) {
    std::cout << "CLogicalDiskInfoGather::gather_by_mounted_fs_descriptor_file setmntent failed.\n";
    return -1;
  }
  read_mount_table(table);
  endmntent(table);
  return 0;
}

int CLogicalDiskInfoGather::read_mount_table(FILE* table) {
  // getmntent_r silently drops the tail of a line longer than its buffer; a
  // kernel mount line holds two paths and an option string of up to a page
  // each, so this size never cuts one.
  std::vector<char> buffer(3 * 4096 + 1024);
  struct mntent entry;
  // getmntent_r refills the same buffer for every entry, so parse_mntent copies the fields into
  // strings before the next call.
  while (getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr) {
    const std::string device = Text(entry.mnt_fsname);
    // A name shorter than five characters compares unequal, so it is skipped along with every
    // other non-"/dev/" source.
    if (device.compare(0, 5, "/dev/") != 0) {
      std::cout << "CLogicalDiskInfoGather::gather_by_mounted_fs_descriptor_file ignore " << device
                << '\n';
      continue;
    }
    parse_mntent(&entry);
  }
  return 0;
}

int CLogicalDiskInfoGather::parse_mntent(const struct mntent* entry) {
  CLogicalDiskInfo disk;
  disk.name = Text(entry->mnt_fsname);
  disk.fileSystem = Text(entry->mnt_type);
  // Example: /home mounted with rw,relatime gives "Mount Point:/home;Mount Options:rw,relatime".
  disk.description =
      "Mount Point:" + Text(entry->mnt_dir) + ";Mount Options:" + Text(entry->mnt_opts);
  disks.push_back(disk);
  return 0;
}
