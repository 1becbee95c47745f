// SPDX-License-Identifier: Apache-2.0
// Physical disks and partitions (through udev) and mounted file systems (from
// the mount table).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "asset.h"

struct udev_device;
struct mntent;

class CDiskInfoGather {
 public:
  int gather();
  int gather(std::vector<CDiskInfo>& out);
  const std::vector<CDiskInfo>& getResult() const { return disks; }

  int gather_by_udev();
  // Takes block devices whose ID_TYPE is "disk"; -1 without ID_TYPE, -2 for
  // any other type (optical drives are disks to the kernel too).
  int parse_udev_result(struct udev_device* device);

 private:
  std::vector<CDiskInfo> disks;
};

class CDiskPartitionInfoGater {
 public:
  int gather();
  int gather(std::vector<CDiskPartitionInfo>& out);
  const std::vector<CDiskPartitionInfo>& getResult() const { return partitions; }

  int gather_by_udev();
  int parse_udev_result(struct udev_device* device);

 private:
  std::vector<CDiskPartitionInfo> partitions;
};

class CLogicalDiskInfoGather {
 public:
  int gather();
  int gather(std::vector<CLogicalDiskInfo>& out);
  const std::vector<CLogicalDiskInfo>& getResult() const { return disks; }

  // Reads the rooted "/etc/mtab".
  int gather_by_mounted_fs_descriptor_file();
  // Reads every entry of an open mount table (setmntent or fmemopen); entries
  // whose device is not under /dev/ (proc, tmpfs, network shares) are skipped
  // with an "ignore" line. Returns 0.
  int read_mount_table(FILE* table);
  int parse_mntent(const struct mntent* entry);

 private:
  std::vector<CLogicalDiskInfo> disks;
};

// Checks a block device's ID_TYPE property against `wanted`, printing what it
// found after `who`: -1 when absent, -2 when different, 0 when equal.
int RequireIdType(struct udev_device* device, const char* who, const char* wanted);

// "2048" sectors of 512 bytes -> "1048576"; "" when the text is not a plain
// decimal number or the byte count does not fit 64 bits.
std::string SectorsToBytes(const char* sectors);
