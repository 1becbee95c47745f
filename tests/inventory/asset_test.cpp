/*
 * Tests how CAssetInfo splits its data between a hardware side and a software side. empty() and
 * clear() look only at installed software, processes, services, connections and routes, while
 * BIOS, mainboard, CPUs, disks, IP addresses and gather time are kept. Assignment copies the
 * gather time and the lists. AssetItemDate is checked at both ends of its year range for a time_t
 * and for a struct tm.
 */
#include "asset.h"

#include <gtest/gtest.h>

#include <climits>

#include "fakeTools.h"

namespace {

// Fills only hardware fields and the gather time, so any software-side list a test adds is the one
// thing that can make empty() false.
CAssetInfo HardwareOnly() {
  CAssetInfo a;
  a.m_oBIOS.vendor = "Acme";
  a.m_oMainboard.product = "Board";
  a.m_oCPUs.push_back(CCPUInfo{});
  a.m_oCPUs[0].name = "cpu0";
  a.m_oDisks.push_back(CDiskInfo{});
  a.m_oIPAddrs.push_back(CIPAddrInfo{});
  a.m_oIPAddrs[0].addr = "10.0.0.1";
  a.m_oGatherTime = "2024-03-05 08:09:10";
  return a;
}

TEST(AssetInfo, EmptyLooksAtSoftwareSideOnly) {
  CAssetInfo a = HardwareOnly();
  EXPECT_TRUE(a.empty());

  // any single software-side list makes it non-empty
  for (int which = 0; which < 5; ++which) {
    // Each round starts from a fresh copy, so exactly one software-side list is non-empty in each
    // check.
    CAssetInfo b = HardwareOnly();
    switch (which) {
      case 0:
        b.m_oInstalledSoftWares.resize(1);
        break;
      case 1:
        b.m_oProcesses.resize(1);
        break;
      case 2:
        b.m_oServices.resize(1);
        break;
      case 3:
        b.m_oConnections.resize(1);
        break;
      case 4:
        b.m_oRoutes.resize(1);
        break;
    }
    EXPECT_FALSE(b.empty()) << which;
  }
}

TEST(AssetInfo, ClearKeepsHardwareAndTime) {
  CAssetInfo a = HardwareOnly();
  a.m_oInstalledSoftWares.resize(2);
  a.m_oProcesses.resize(3);
  a.m_oServices.resize(1);
  a.m_oConnections.resize(4);
  a.m_oRoutes.resize(1);
  // Each of the five software-side lists is non-empty before this call, so the empty() check below
  // shows clear() reaches all of them.
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.m_oBIOS.vendor, "Acme");
  EXPECT_EQ(a.m_oMainboard.product, "Board");
  ASSERT_EQ(a.m_oCPUs.size(), 1u);
  EXPECT_EQ(a.m_oCPUs[0].name, "cpu0");
  EXPECT_EQ(a.m_oDisks.size(), 1u);
  EXPECT_EQ(a.m_oIPAddrs.size(), 1u);
  EXPECT_EQ(a.m_oGatherTime, "2024-03-05 08:09:10");
}

TEST(AssetInfo, AssignmentCopiesTimeAndLists) {
  CAssetInfo a = HardwareOnly();
  a.m_oRoutes.resize(1);
  a.m_oRoutes[0].dst = "0.0.0.0";
  CAssetInfo b;
  b = a;
  EXPECT_EQ(b.m_oGatherTime, a.m_oGatherTime);
  ASSERT_EQ(b.m_oRoutes.size(), 1u);
  EXPECT_EQ(b.m_oRoutes[0].dst, "0.0.0.0");
  EXPECT_FALSE(b.empty());
}

// Package and file dates are any number: years outside 1970-9999 are
// written empty, as an unknown date is (never tm_year + 1900 overflowing).
TEST(AssetItemDate, YearsOutside1970To9999AreEmpty) {
  // The scope sets TZ to UTC, so localtime gives the same fields on every machine.
  vyktest::UtcGuard utc;
  const struct {
    time_t t;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00"},
      {1709647331, "2024-03-05T14:02:11"},
      {253402300799, "9999-12-31T23:59:59"},
      {253402300800, ""},        // 10000-01-01
      {67768036191676799, ""},   // the last second localtime can express
      {-1, ""},                  // 1969-12-31T23:59:59
      {LLONG_MAX, ""},           // localtime itself fails
  };
  for (const auto& c : cases) EXPECT_EQ(AssetItemDate(c.t), c.want) << c.t;

  // The struct tm overload counts years from 1900. With tm_mday 1 and the month zeroed, 8100 is
  // year 10000 and 69 is 1969, both rejected, while INT_MAX, INT_MAX - 1900 and INT_MIN probe the
  // ends of int.
  struct tm tm = {};
  tm.tm_mday = 1;
  for (int year : {INT_MAX, INT_MAX - 1900, 8100, 69, INT_MIN}) {
    tm.tm_year = year;
    EXPECT_EQ(AssetItemDate(tm), "") << year;
  }
  // 8099 + 1900 = 9999, the last year still written out.
  tm.tm_year = 8099;
  EXPECT_EQ(AssetItemDate(tm), "9999-01-01T00:00:00");
}

}  // namespace
