// SPDX-License-Identifier: Apache-2.0
// The run-time udev layer without a usable library, and the gatherers'
// failure paths that follow from it. Devices themselves are covered by the
// umockdev test.
#include "libudevDynamicLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BIOSInfo.h"
#include "CDROMInfo.h"
#include "NICInfo.h"
#include "diskInfo.h"
#include "mainboardInfo.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class UdevFacadeTest : public testing::Test {
 protected:
  // TearDown unloads whatever a test loaded and restores the two default names, libudev.so.1 then
  // libudev.so.0. The next test then starts from the stock search list with no handle, even if an
  // assertion ended this one early.
  void TearDown() override {
    UdevFacade::UnloadUdevLibrary();
    UdevFacade::SetLibraryNames({"libudev.so.1", "libudev.so.0"});
  }
};

// Both names are missing, so the load returns -1, prints one dlopen failure per name in the order
// tried, and leaves the handle null. Each wrapper called afterwards finds no resolved function,
// prints "<name>_func = NULL" and returns a neutral value: null, -1, all bits set, or 0.
TEST_F(UdevFacadeTest, NoLibraryFailsLoadAndEveryWrapperIsNeutral) {
  UdevFacade::SetLibraryNames({"libvyk-absent-udev.so.1", "libvyk-absent-udev.so.0"});
  CaptureStdout();
  EXPECT_EQ(-1, UdevFacade::LoadUdevLibrary());
  std::string out = GetCapturedStdout();
  // The first message carries the dlerror text, which repeats the library name followed by ": ",
  // so the name shows up twice on that line.
  EXPECT_THAT(out, HasSubstr("UdevFacade::LoadUdevLibrary dlopen failed for "
                             "libvyk-absent-udev.so.1 errmsg libvyk-absent-udev.so.1: "));
  EXPECT_THAT(out, HasSubstr("UdevFacade::LoadUdevLibrary dlopen failed for "
                             "libvyk-absent-udev.so.0 errmsg "));
  EXPECT_EQ(nullptr, UdevFacade::handle.load());

  CaptureStdout();
  EXPECT_EQ(nullptr, UdevFacade::udev_new());
  EXPECT_EQ(-1, UdevFacade::udev_enumerate_scan_devices(nullptr));
  // The cast turns -1 into a dev_t with every bit set, which is the neutral value for a device
  // number.
  EXPECT_EQ(static_cast<dev_t>(-1), UdevFacade::udev_device_get_devnum(nullptr));
  EXPECT_EQ(~0ULL, UdevFacade::udev_device_get_seqnum(nullptr));
  EXPECT_EQ(0, UdevFacade::udev_device_get_is_initialized(nullptr));
  EXPECT_EQ(nullptr, UdevFacade::udev_list_entry_get_value(nullptr));
  out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("UdevFacade::udev_new udev_new_func = NULL\n"));
  EXPECT_THAT(out, HasSubstr("UdevFacade::udev_enumerate_scan_devices "
                             "udev_enumerate_scan_devices_func = NULL\n"));
  EXPECT_THAT(out, HasSubstr("UdevFacade::udev_device_get_devnum "
                             "udev_device_get_devnum_func = NULL\n"));
}

// This test needs a real libudev.so.1 on the machine. The first name fails and the loader falls
// back to the second, so the load returns 0.
TEST_F(UdevFacadeTest, FallsBackToSecondNameAndLooksUpEverySymbolInOrder) {
  UdevFacade::SetLibraryNames({"libvyk-absent-udev.so.1", "libudev.so.1"});
  CaptureStdout();
  ASSERT_EQ(0, UdevFacade::LoadUdevLibrary());
  const std::string out = GetCapturedStdout();
  // Position 0 means the failure line for the first name is the very first thing printed, before
  // any symbol row.
  EXPECT_EQ(0u, out.find("UdevFacade::LoadUdevLibrary dlopen failed for libvyk-absent-udev.so.1"));
  // No symbol row may end in "= NULL.", so every entry of the table resolved in the real library.
  EXPECT_EQ(std::string::npos, out.find("= NULL."));
  // One line per symbol, in table order, each with its address.
  const size_t first = out.find("UdevFacade::LoadUdevLibrary: udev_ref = 0x");
  const size_t middle = out.find("UdevFacade::LoadUdevLibrary: udev_device_get_devnum = 0x");
  const size_t last = out.find("UdevFacade::LoadUdevLibrary: udev_list_entry_get_value = 0x");
  ASSERT_NE(std::string::npos, first);
  ASSERT_NE(std::string::npos, middle);
  ASSERT_NE(std::string::npos, last);
  EXPECT_LT(first, middle);
  EXPECT_LT(middle, last);
  // The output holds one failure line plus one row per symbol, each ending in a newline. For
  // example, 56 newlines minus the failure line gives the 55 symbols the table must hold.
  EXPECT_EQ(55, std::count(out.begin(), out.end(), '\n') - 1);

  // With the real library loaded, the wrapper hands back a live context. The test expects null
  // back from releasing its only reference.
  struct udev* ctx = UdevFacade::udev_new();
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(nullptr, UdevFacade::udev_unref(ctx));

  // After unloading, the wrappers are neutral again.
  EXPECT_EQ(0, UdevFacade::UnloadUdevLibrary());
  EXPECT_EQ(nullptr, UdevFacade::handle.load());
  CaptureStdout();
  EXPECT_EQ(nullptr, UdevFacade::udev_new());
  EXPECT_EQ("UdevFacade::udev_new udev_new_func = NULL\n", GetCapturedStdout());
  // A second unload with nothing loaded still answers 0.
  EXPECT_EQ(0, UdevFacade::UnloadUdevLibrary());
}

// dlopen succeeds on libc, so the load returns 0 even though no udev symbol resolves. Missing
// symbols are only logged, and their wrappers stay neutral.
TEST_F(UdevFacadeTest, LibraryWithoutUdevSymbolsReportsEachAsNull) {
  // libc is a library that lacks every udev symbol: each row prints "= NULL.".
  UdevFacade::SetLibraryNames({"libc.so.6"});
  CaptureStdout();
  ASSERT_EQ(0, UdevFacade::LoadUdevLibrary());
  const std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("UdevFacade::LoadUdevLibrary: udev_new = NULL.\n"));
  EXPECT_THAT(out, HasSubstr("UdevFacade::LoadUdevLibrary: udev_list_entry_get_value = NULL.\n"));
  CaptureStdout();
  EXPECT_EQ(-1, UdevFacade::udev_enumerate_add_match_subsystem(nullptr, "dmi"));
  EXPECT_THAT(GetCapturedStdout(), HasSubstr("udev_enumerate_add_match_subsystem_func = NULL"));
}

// The vector starts with one element, so an empty vector afterwards proves the gatherer cleared
// it. gather must still return 0 while printing the given failure text.
template <class Gather, class Item>
void ExpectEmptyListAndFailure(const std::string& failure) {
  std::vector<Item> out(1);
  CaptureStdout();
  EXPECT_EQ(0, Gather().gather(out));
  EXPECT_THAT(GetCapturedStdout(), HasSubstr(failure));
  EXPECT_TRUE(out.empty()) << failure;
}

// Without udev every gatherer reports its own failure, hands back an empty
// result and still answers 0.
TEST_F(UdevFacadeTest, GatherersWithoutUdevReportFailureAndStayEmpty) {
  // With a single absent name the load fails. Its output is captured and thrown away, because only
  // the null function pointers it leaves behind matter here.
  UdevFacade::SetLibraryNames({"libvyk-absent-udev.so.1"});
  CaptureStdout();
  UdevFacade::LoadUdevLibrary();
  GetCapturedStdout();

  // The stale caption shows that a failed gather still resets the caller's record instead of
  // leaving old data in it.
  CBIOSInfo bios;
  bios.caption = "stale";
  CaptureStdout();
  EXPECT_EQ(0, CBIOSInfoGather().gather(bios));
  // The exact text gives the order of events: the wrapper reports its null function first, then
  // gather_by_udev, then gather.
  EXPECT_EQ(
      "UdevFacade::udev_new udev_new_func = NULL\n"
      "CBIOSInfoGather::gather_by_udev udev_new failed.\n"
      "CBIOSInfoGather::gather: gather by udev failed.\n",
      GetCapturedStdout());
  EXPECT_TRUE(bios.caption.empty());

  CMainboardInfo board;
  board.vendor = "stale";
  CaptureStdout();
  EXPECT_EQ(0, CMainboardInfoGather().gather(board));
  EXPECT_THAT(GetCapturedStdout(),
              HasSubstr("CMainboardInfoGather::gather_by_udev udev_new failed.\n"
                        "CMainboardInfoGather::gather: gather by udev failed.\n"));
  EXPECT_TRUE(board.vendor.empty());

  // The four list gatherers follow the same path, and each one names itself in its two failure
  // lines.
  ExpectEmptyListAndFailure<CDiskInfoGather, CDiskInfo>(
      "CDiskInfoGather::gather_by_udev udev_new failed.\n"
      "CDiskInfoGather::gather get by udev failed.\n");
  ExpectEmptyListAndFailure<CDiskPartitionInfoGater, CDiskPartitionInfo>(
      "CDiskPartitionInfoGater::gather_by_udev udev_new failed.\n"
      "CDiskPartitionInfoGater::gather gather by udev failed.\n");
  ExpectEmptyListAndFailure<CCDROMInfoGather, CCDROMInfo>(
      "CCDROMInfoGather::gather_by_udev udev_new failed.\n"
      "CCDROMInfoGather::gather get by udev failed.\n");
  ExpectEmptyListAndFailure<CNICInfoGather, CNICInfo>(
      "CNICInfoGather::gather_by_udev udev_new failed.\n"
      "CNICInfoGather::gather get by udev failed.\n");
}

}  // namespace
