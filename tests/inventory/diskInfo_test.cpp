// SPDX-License-Identifier: Apache-2.0
// Mount-table reading and the sector arithmetic of the disk gatherers. The
// udev side of the disk gatherers runs in the umockdev test.
#include "diskInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RootedPath.h"
#include "fakeTools.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// 2048 × 512 = 1048576. 36028797018963967 is 2^55 − 1, and × 512 it gives 18446744073709551104,
// just under 2^64. One more sector reaches 2^64 and overflows, so the result is empty. A sign, a
// leading space, trailing letters, an empty string or nullptr also give "".
TEST(SectorsToBytes, ChecksTheNumberAndTheProduct) {
  const struct {
    const char* sectors;
    const char* bytes;
  } cases[] = {
      {"2048", "1048576"},
      {"0", "0"},
      {"36028797018963967", "18446744073709551104"},  // largest that fits
      {"36028797018963968", ""},                      // times 512 overflows
      {"99999999999999999999999", ""},                // beyond 64 bits
      {"", ""},
      {"-1", ""},  // strtoull would wrap this round
      {" 12", ""},
      {"12abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, SectorsToBytes(c.sectors)) << c.sectors;
  EXPECT_EQ("", SectorsToBytes(nullptr));
}

// Points the vyk root at a scratch directory, so the gatherer reads <scratch>/etc/mtab. TearDown
// restores the old root for the tests that follow.
class LogicalDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    m_savedRoot = vyk::RootDir();
    vyk::SetRootDir(m_root.path());
  }
  void TearDown() override { vyk::SetRootDir(m_savedRoot); }

  vyktest::ScratchDir m_root;
  std::string m_savedRoot;
};

TEST_F(LogicalDiskTest, KeepsDeviceMountsAndSkipsTheRest) {
  std::filesystem::create_directories(m_root.path() + "/etc");
  std::filesystem::copy_file(vyktest::FixturePath("mounts/mtab"), m_root.path() + "/etc/mtab");
  // The list starts with one element, so a result of exactly four entries proves gather replaced
  // the list.
  std::vector<CLogicalDiskInfo> disks(1);  // replaced, not appended to
  CaptureStdout();
  EXPECT_EQ(0, CLogicalDiskInfoGather().gather(disks));
  const std::string out = GetCapturedStdout();

  const struct {
    const char* name;
    const char* fileSystem;
    const char* description;
  } expected[] = {
      {"/dev/sda1", "ext4", "Mount Point:/;Mount Options:rw,relatime,errors=remount-ro"},
      {"/dev/sda2", "ext4", "Mount Point:/boot;Mount Options:rw,relatime"},
      {"/dev/sdb1", "vfat",
       "Mount Point:/media/usb stick;Mount Options:rw,nosuid,nodev,relatime,uid=1000"},
      {"/dev/sda2", "ext4", "Mount Point:/mnt/boot-copy;Mount Options:ro,relatime"},
  };
  // Entries come in table order, and a device mounted twice gives two entries. The mount table
  // alone leaves serial, size and free space empty.
  ASSERT_EQ(std::size(expected), disks.size());
  for (size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(expected[i].name, disks[i].name);
    EXPECT_EQ(expected[i].fileSystem, disks[i].fileSystem);
    EXPECT_EQ(expected[i].description, disks[i].description);
    EXPECT_TRUE(disks[i].volumSN.empty() && disks[i].size.empty() && disks[i].freeSpace.empty());
  }
  // Pseudo filesystems and network sources are not kept, and each one is named in an "ignore"
  // line.
  for (const char* skipped : {"proc", "tmpfs", "//fileserver/share", "fileserver:/export"}) {
    EXPECT_THAT(out, HasSubstr(std::string("CLogicalDiskInfoGather::gather_by_mounted_fs_"
                                           "descriptor_file ignore ") +
                               skipped + "\n"));
  }
}

// The scratch root has no etc/mtab. gather prints two failure lines, still returns 0, and clears
// the list.
TEST_F(LogicalDiskTest, MissingTableIsReportedAndGivesAnEmptyList) {
  std::vector<CLogicalDiskInfo> disks(1);
  CaptureStdout();
  EXPECT_EQ(0, CLogicalDiskInfoGather().gather(disks));
  EXPECT_EQ(
      "CLogicalDiskInfoGather::gather_by_mounted_fs_descriptor_file setmntent failed.\n"
      "CLogicalDiskInfoGather::gather by mounted filesystem descriptor file failed.\n",
      GetCapturedStdout());
  EXPECT_TRUE(disks.empty());
}

// A mount line longer than 4096 bytes keeps its whole option string, and the
// line after it is still read as its own entry.
TEST(LogicalDiskStream, LongLineIsNotCut) {
  const std::string options = "rw,relatime," + std::string(5000, 'x');
  std::string table =
      "/dev/mapper/vg-data /srv xfs " + options + " 0 0\n" + "/dev/sdc1 /data ext4 rw 0 0\n";
  FILE* fp = fmemopen(&table[0], table.size(), "r");
  ASSERT_NE(nullptr, fp);
  CLogicalDiskInfoGather gatherer;
  // read_mount_table takes an open stream, so the table can come from memory without going through
  // the root directory.
  EXPECT_EQ(0, gatherer.read_mount_table(fp));
  fclose(fp);
  ASSERT_EQ(2u, gatherer.getResult().size());
  EXPECT_EQ("Mount Point:/srv;Mount Options:" + options, gatherer.getResult()[0].description);
  EXPECT_EQ("/dev/sdc1", gatherer.getResult()[1].name);
}

}  // namespace
