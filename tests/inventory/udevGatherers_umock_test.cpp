// SPDX-License-Identifier: Apache-2.0
// The DMI, disk, partition, optical-drive and NIC gatherers over the real
// libudev (opened at run time as in the agent) and a umockdev test bed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <umockdev.h>

#include <string>
#include <vector>

#include "BIOSInfo.h"
#include "CDROMInfo.h"
#include "NICInfo.h"
#include "diskInfo.h"
#include "libudevDynamicLoader.h"
#include "mainboardInfo.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The DMI record both the BIOS and mainboard tests read; the date tests rewrite its bios_date
// attribute and put it back.
const char kDmi[] = "/sys/devices/virtual/dmi/id";
// PCI parent under which both the SATA disk and the DVD drive are placed.
const char kAta[] = "/devices/pci0000:00/0000:00:1f.2";

// An interface of this machine that has an IPv4 address, with that address:
// getifaddrs is not part of the test bed.
bool RealInterfaceWithIPv4(std::string& name, std::string& ip) {
  struct ifaddrs* list = nullptr;
  // Callers pass name empty, because the result is read from name afterwards; s_realIf is still
  // empty when setup makes its one call.
  if (getifaddrs(&list) != 0) return false;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // ifa_addr is null for some interfaces, hence the check; IPv6 and link-layer entries are
    // passed over and the first IPv4 entry wins.
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                sizeof(text));
      name = it->ifa_name;
      ip = text;
      break;
    }
  }
  // The list is freed only after name and ip were copied into std::string, as ifa_name points into
  // it.
  freeifaddrs(list);
  return !name.empty();
}

class UdevGatherersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test bed comes first: libudev must find it from its first call.
    s_bed = umockdev_testbed_new();
    // The test bed only takes effect when the process runs inside the umockdev preload
    // environment, so without the wrapper nothing below would be seen by libudev.
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    CaptureStdout();
    ASSERT_EQ(0, UdevFacade::LoadUdevLibrary());
    GetCapturedStdout();

    // "P:" gives the device path, "E:" a udev property and "A:" a sysfs attribute; the doubled
    // backslash writes an escaped newline into the record, giving each attribute the trailing
    // newline a sysfs file has. There is no product_serial attribute, which is why the BIOS serial
    // is expected empty.
    Add(
        std::string("P: /devices/virtual/dmi/id\nE: SUBSYSTEM=dmi\n"
                    "A: bios_date=06/12/2019\\n\nA: bios_vendor=Vyk Firmware Inc.\\n\n"
                    "A: bios_version=1.2.3\\n\nA: product_name=VYK-PC 400\\n\n"
                    "A: board_vendor=Vyk Boards\\n\nA: board_name=VB-9000\\n\n"
                    "A: board_serial=BRD-0042\\n\n"));
    // A SATA disk with four partitions, a loop device and a DVD drive.
    Add(std::string("P: ") + kAta + "/ata1/host0/target0:0:0/0:0:0:0/block/sda\n" +
        "E: SUBSYSTEM=block\nE: DEVTYPE=disk\nE: DEVNAME=/dev/sda\nE: MAJOR=8\nE: MINOR=0\n"
        "E: ID_TYPE=disk\nE: ID_BUS=ata\nE: ID_MODEL=VykDisk_SSD\nE: ID_SERIAL=VykDisk_SSD_S123\n"
        "A: size=2048\\n\n");
    // The partitions differ only in number, flags, size and file system, covering each bootable
    // and size case that PartitionsInEnumerationOrder expects.
    const struct {
      const char* n;
      const char* extra;
    } parts[] = {
        {"1", "E: ID_PART_ENTRY_FLAGS=0x80\nE: ID_PART_ENTRY_SIZE=1024\nE: ID_FS_TYPE=ext4\n"},
        {"2", "E: ID_PART_ENTRY_FLAGS=0X80\nE: ID_PART_ENTRY_SIZE=512\nE: ID_FS_TYPE=vfat\n"},
        {"3", "E: ID_PART_ENTRY_FLAGS=0x4\nE: ID_PART_ENTRY_SIZE=256\n"},
        {"4", "E: ID_PART_ENTRY_SIZE=abc\nE: ID_FS_TYPE=swap\n"},
    };
    for (const auto& p : parts) {
      // Each partition path lies under sda's path, so udev sees it as a child of the disk; MINOR
      // and ID_PART_ENTRY_NUMBER both take the partition's number.
      Add(std::string("P: ") + kAta + "/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda" + p.n +
          "\nE: SUBSYSTEM=block\nE: DEVTYPE=partition\nE: DEVNAME=/dev/sda" + p.n +
          "\nE: MAJOR=8\nE: MINOR=" + p.n + "\nE: ID_PART_ENTRY_NUMBER=" + p.n + "\n" + p.extra);
    }
    // loop0 has no ID_TYPE, so both the disk and the CD gatherer turn it away, as their logs
    // checked later show.
    Add("P: /devices/virtual/block/loop0\nE: SUBSYSTEM=block\nE: DEVTYPE=disk\n"
        "E: DEVNAME=/dev/loop0\nE: MAJOR=7\nE: MINOR=0\nA: size=0\\n\n");
    // sr0 carries ID_TYPE=cd, so the disk gatherer refuses it and the CD gatherer takes it.
    Add(std::string("P: ") + kAta + "/ata2/host1/target1:0:0/1:0:0:0/block/sr0\n" +
        "E: SUBSYSTEM=block\nE: DEVTYPE=disk\nE: DEVNAME=/dev/sr0\nE: MAJOR=11\nE: MINOR=0\n"
        "E: ID_TYPE=cd\nE: ID_BUS=ata\nE: ID_MODEL=VykDVD-RW\nA: size=2097151\\n\n");
    // Network adapters: one named like a real interface that has an IPv4
    // address here, one that no address list knows.
    if (RealInterfaceWithIPv4(s_realIf, s_realIp)) {
      // The record borrows the real interface's name with IFINDEX 7; the address lookup is not
      // part of the test bed and reaches the real machine, so the NIC test expects the real IPv4
      // address here.
      Add("P: /devices/virtual/net/" + s_realIf + "\nE: SUBSYSTEM=net\nE: INTERFACE=" + s_realIf +
          "\nE: IFINDEX=7\nA: address=00:00:00:00:00:00\\n\n");
    }
    // vykmock0 exists only in the test bed, so no address list knows it and its ipAddr must come
    // back empty.
    Add("P: /devices/virtual/net/vykmock0\nE: SUBSYSTEM=net\nE: INTERFACE=vykmock0\n"
        "E: IFINDEX=42\nA: address=52:54:00:12:34:56\\n\n");
  }

  static void TearDownTestSuite() {
    // Teardown runs in the reverse order of setup: the library is unloaded first, then the test
    // bed is released.
    UdevFacade::UnloadUdevLibrary();
    g_clear_object(&s_bed);
  }

  // An ASSERT inside this void helper returns only from Add, so setup goes on with the remaining
  // records; the message shows the GError text and the record that failed.
  static void Add(const std::string& record) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(s_bed, record.c_str(), &error))
        << (error != nullptr ? error->message : "") << "\n"
        << record;
  }

  // Shared by all tests in the suite; a test that changes an attribute sets it back before it
  // ends.
  static UMockdevTestbed* s_bed;
  static std::string s_realIf;
  static std::string s_realIp;
};

UMockdevTestbed* UdevGatherersTest::s_bed = nullptr;
std::string UdevGatherersTest::s_realIf;
std::string UdevGatherersTest::s_realIp;

TEST_F(UdevGatherersTest, BiosDateForms) {
  const struct {
    const char* raw;
    const char* stored;
  } cases[] = {
      {"06/12/2019", "2019-06-12T00:00:00"},  // mm/dd/yyyy
      {"2019/06/12", "2019-06-12T00:00:00"},  // yyyy/mm/dd, after two failed forms
      {"Sept 12 2008", "2008-09-12T00:00:00"},
      {"Sep 12 2008", "Sep 12 2008"},          // the month table spells it Sept
      {"June 5 2010", "2010-06-05T00:00:00"},  // one-digit day padded
      {"Jan 5 2010", "Jan 5 2010"},            // too short for the month-name form
      {"12/31/99", "12/31/99"},                // two-digit year: no form
      {"June xx 2010", "June xx 2010"},        // no day
      {"06/12/2019 rev2", "2019-06-12T00:00:00"},
  };
  // Each case rewrites bios_date and runs a fresh gather; a raw date that no form accepts is
  // stored unchanged, and anything after a full mm/dd/yyyy date, such as " rev2", is ignored.
  for (const auto& c : cases) {
    umockdev_testbed_set_attribute(s_bed, kDmi, "bios_date", c.raw);
    CBIOSInfo bios;
    CaptureStdout();
    EXPECT_EQ(0, CBIOSInfoGather().gather(bios));
    GetCapturedStdout();
    EXPECT_EQ(c.stored, bios.date) << c.raw;
    EXPECT_EQ("VYK-PC 400", bios.caption);
    EXPECT_EQ("Vyk Firmware Inc.", bios.vendor);
    EXPECT_EQ("1.2.3", bios.version);
    EXPECT_EQ("", bios.serialNum);  // no product_serial attribute
  }
  // Puts back the setup value so the other tests see the same date whatever order they run in.
  umockdev_testbed_set_attribute(s_bed, kDmi, "bios_date", "06/12/2019");
}

TEST_F(UdevGatherersTest, BiosDateTriesEachFormInTurn) {
  umockdev_testbed_set_attribute(s_bed, kDmi, "bios_date", "Sep 12 2008");
  CBIOSInfo bios;
  CaptureStdout();
  CBIOSInfoGather().gather(bios);
  // The exact log fixes the order of attempts: mm/dd/yyyy, then the month-name form, then
  // yyyy/mm/dd, each one logging its failure before the next is tried.
  EXPECT_EQ(
      "CBIOSInfoGather::gather_by_udev parse result for device /sys/devices/virtual/dmi/id\n"
      "CBIOSInfoGather::adjust_biosinfo_time_format_1 raw date = Sep 12 2008\n"
      "CBIOSInfoGather::adjust_biosinfo_time_format_1 not seperated by slash.\n"
      "CBIOSInfoGather::adjust_biosinfo_format try mm/dd/yyy failed.\n"
      "CBIOSInfoGather::adjust_biosinfo_time_format_2 raw date = Sep 12 2008\n"
      "CBIOSInfoGather::adjust_biosinfo_time_format_2 invalid month name Sep\n"
      "CBIOSInfoGather::adjust_biosinfo_format try mmm dd yyyy failed.\n"
      "CBIOSInfoGather::adjust_biosinfo_time_format_3 raw date = Sep 12 2008\n"
      "CBIOSInfoGather::adjust_biosinfo_time_format_3 not seperated by slash.\n"
      "CBIOSInfoGather::adjust_biosinfo_format try yyyy/mm/dd failed.\n",
      GetCapturedStdout());

  umockdev_testbed_set_attribute(s_bed, kDmi, "bios_date", "2019/06/12");
  CaptureStdout();
  CBIOSInfoGather().gather(bios);
  const std::string out = GetCapturedStdout();
  // "2019/06/12" fails the first form, is rejected as too short by the month-name form, and only
  // the third form accepts it.
  EXPECT_THAT(out, HasSubstr("CBIOSInfoGather::adjust_biosinfo_time_format_2 too short.\n"));
  EXPECT_THAT(out, HasSubstr("CBIOSInfoGather::adjust_biosinfo_format try yyyy/mm/dd "
                             "sucessfully.\n"));
  umockdev_testbed_set_attribute(s_bed, kDmi, "bios_date", "06/12/2019");
}

TEST_F(UdevGatherersTest, Mainboard) {
  CMainboardInfo board;
  CaptureStdout();
  EXPECT_EQ(0, CMainboardInfoGather().gather(board));
  GetCapturedStdout();
  // All three fields come from the board_* attributes of the same DMI record that the BIOS tests
  // use.
  EXPECT_EQ("Vyk Boards", board.vendor);
  EXPECT_EQ("VB-9000", board.product);
  EXPECT_EQ("BRD-0042", board.serialNum);
}

TEST_F(UdevGatherersTest, DisksTakeOnlyIdTypeDisk) {
  std::vector<CDiskInfo> disks;
  CaptureStdout();
  EXPECT_EQ(0, CDiskInfoGather().gather(disks));
  const std::string out = GetCapturedStdout();
  ASSERT_EQ(1u, disks.size());
  EXPECT_EQ("1", disks[0].index);
  EXPECT_EQ("ata", disks[0].interface);
  EXPECT_EQ("VykDisk_SSD", disks[0].model);
  EXPECT_EQ("2048", disks[0].devID);  // makedev(8, 0)
  // The size attribute counts 512-byte sectors: 2048 × 512 = 1048576.
  EXPECT_EQ("1048576", disks[0].size);
  EXPECT_EQ("VykDisk_SSD_S123", disks[0].SN);
  EXPECT_THAT(out, HasSubstr("CDiskInfoGather::parse_udev_result don't have ID_TYPE property.\n"
                             "CDiskInfoGather::gather_by_udev device "
                             "/sys/devices/virtual/block/loop0 is not disk or parse failed.\n"));
  EXPECT_THAT(out, HasSubstr("CDiskInfoGather::parse_udev_result ID_TYPE = cd\n"
                             "CDiskInfoGather::parse_udev_result ID_TYPE value isn't disk.\n"));
  // The disk gatherer never enumerates partitions, so its output does not mention them at all.
  EXPECT_THAT(out, Not(HasSubstr("sda1")));  // partitions are not even enumerated
}

TEST_F(UdevGatherersTest, OpticalDrivesTakeOnlyIdTypeCd) {
  std::vector<CCDROMInfo> cdroms;
  CaptureStdout();
  EXPECT_EQ(0, CCDROMInfoGather().gather(cdroms));
  const std::string out = GetCapturedStdout();
  ASSERT_EQ(1u, cdroms.size());
  EXPECT_EQ("VykDVD-RW", cdroms[0].name);
  EXPECT_EQ("cd", cdroms[0].media);
  // driveLetter holds the device node; the empty pnpDevID matches a record with no property that
  // would fill it.
  EXPECT_EQ("/dev/sr0", cdroms[0].driveLetter);
  EXPECT_EQ("", cdroms[0].pnpDevID);
  EXPECT_THAT(out, HasSubstr("CCDROMInfoGather::parse_udev_result don't have ID_TYPE property.\n"
                             "CCDROMInfoGather::gather_by_udev device "
                             "/sys/devices/virtual/block/loop0 is not disk or parse failed.\n"));
  EXPECT_THAT(out, HasSubstr("CCDROMInfoGather::parse_udev_result ID_TYPE value isn't cd.\n"));
}

TEST_F(UdevGatherersTest, PartitionsInEnumerationOrder) {
  std::vector<CDiskPartitionInfo> parts;
  CaptureStdout();
  // Sizes are ID_PART_ENTRY_SIZE in 512-byte sectors, e.g. 1024 × 512 = 524288; the 0x80 flag is
  // accepted in either letter case as bootable, and a size that is not a number gives an empty
  // string.
  EXPECT_EQ(0, CDiskPartitionInfoGater().gather(parts));
  GetCapturedStdout();
  const struct {
    const char* type;
    const char* bootable;
    const char* size;
  } expected[] = {
      {"ext4", "true", "524288"},
      {"vfat", "true", "262144"},  // 0X80
      {"", "false", "131072"},     // 0x4
      {"swap", "false", ""},       // no flags, size not a number
  };
  ASSERT_EQ(std::size(expected), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    // Both index fields are expected to equal the partition's position plus one, which here is
    // also its number.
    EXPECT_EQ(std::to_string(i + 1), parts[i].dindex);
    EXPECT_EQ(std::to_string(i + 1), parts[i].pindex);
    EXPECT_EQ(expected[i].type, parts[i].type) << i;
    EXPECT_EQ(expected[i].bootable, parts[i].bootable) << i;
    EXPECT_EQ(expected[i].size, parts[i].size) << i;
  }
}

TEST_F(UdevGatherersTest, NetworkAdaptersWithAndWithoutIPv4) {
  std::vector<CNICInfo> nics;
  CaptureStdout();
  EXPECT_EQ(0, CNICInfoGather().gather(nics));
  const std::string out = GetCapturedStdout();
  // There are two adapters when setup found a real interface with an IPv4 address and added its
  // record, otherwise only vykmock0.
  ASSERT_EQ(s_realIf.empty() ? 1u : 2u, nics.size());
  for (const CNICInfo& nic : nics) {
    if (nic.name == "vykmock0") {
      EXPECT_EQ("42", nic.index);
      EXPECT_EQ("52:54:00:12:34:56", nic.MAC);
      EXPECT_EQ("", nic.ipAddr);
    } else {
      EXPECT_EQ(s_realIf, nic.name);
      EXPECT_EQ("7", nic.index);
      EXPECT_EQ(s_realIp, nic.ipAddr);
      EXPECT_FALSE(nic.ipAddr.empty());
    }
  }
  EXPECT_THAT(out, HasSubstr("get_first_IP_by_ifname: not found fisrt ip on interface vykmock0\n"));
  // The skip comes last, so the vykmock0 checks still run before the test is marked skipped.
  if (s_realIf.empty()) GTEST_SKIP() << "no interface with an IPv4 address on this machine";
}

}  // namespace
