// SPDX-License-Identifier: Apache-2.0
// The NIC and logical-disk gatherers on this machine, read only. Counts
// depend on the machine, so the checks compare the gatherers with what the
// kernel shows directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NICInfo.h"
#include "diskInfo.h"
#include "libudevDynamicLoader.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Reads only the first line, so the newline the kernel puts after a sysfs value is dropped and the
// text compares directly with the gatherer's field; a file that can't be opened gives an empty
// string.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(SystemNICs, EveryAdapterMatchesSysClassNet) {
  // Capture is ended before the skip, because GTEST_SKIP returns from the test and would otherwise
  // leave stdout captured; the gather runs even when loading failed, and its result is simply not
  // checked then.
  CaptureStdout();
  const int loaded = UdevFacade::LoadUdevLibrary();
  std::vector<CNICInfo> nics;
  CNICInfoGather().gather(nics);
  UdevFacade::UnloadUdevLibrary();
  GetCapturedStdout();
  if (loaded != 0) GTEST_SKIP() << "no libudev on this machine";

  std::set<std::string> kernel;
  // Every entry here, loopback included, must turn up among the gathered adapters, which the set
  // comparison at the end checks in both directions.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    kernel.insert(entry.path().filename().string());
  }
  std::set<std::string> listed;
  for (const CNICInfo& nic : nics) {
    const std::string dir = "/sys/class/net/" + nic.name;
    // ASSERT stops the test on a name the kernel does not list, since reading that adapter's sysfs
    // files below would then mean nothing.
    ASSERT_TRUE(kernel.count(nic.name)) << nic.name;
    EXPECT_EQ(FirstLine(dir + "/ifindex"), nic.index) << nic.name;
    EXPECT_EQ(FirstLine(dir + "/address"), nic.MAC) << nic.name;
    // An adapter without an address is accepted as it is; only a non-empty ipAddr is compared with
    // what get_first_IP_by_ifname returns.
    if (!nic.ipAddr.empty()) {
      EXPECT_EQ(nic.ipAddr, get_first_IP_by_ifname(nic.name.c_str()));
    }
    listed.insert(nic.name);
  }
  EXPECT_EQ(kernel, listed);
}

TEST(SystemMounts, EveryDeviceMountOfTheTableIsListed) {
  std::ifstream table("/etc/mtab");
  if (!table) GTEST_SKIP() << "no /etc/mtab on this machine";
  std::vector<std::string> devices;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string device;
    fields >> device;
    // Only the first field of each line, the mounted device, is kept, and only when it starts with
    // /dev/, so proc, tmpfs and similar sources drop out; file order is kept because the gathered
    // list is compared position by position.
    if (device.compare(0, 5, "/dev/") == 0) devices.push_back(device);
  }

  std::vector<CLogicalDiskInfo> disks;
  CaptureStdout();
  EXPECT_EQ(0, CLogicalDiskInfoGather().gather(disks));
  GetCapturedStdout();
  ASSERT_EQ(devices.size(), disks.size());
  for (size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(devices[i], disks[i].name);
    // find returning 0 means the description must begin with the mount point text, not merely
    // contain it.
    EXPECT_EQ(0u, disks[i].description.find("Mount Point:/")) << disks[i].description;
    EXPECT_NE(std::string::npos, disks[i].description.find(";Mount Options:"));
    EXPECT_FALSE(disks[i].fileSystem.empty());
  }
}

}  // namespace
