// SPDX-License-Identifier: Apache-2.0
// Blocking decisions, rule lines, udev replays and the bluetooth switch,
// with the commands recorded and the rule files under a scratch root.
#include <gtest/gtest.h>

#include "DevTestUtil.h"

namespace {

using Events = std::vector<std::string>;

// A device manager whose policy in force is set directly, without the
// monitoring that StartMon would start.
class TestDevManager : public CDevManager {
 public:
  // Only the mask is set, under the manager's own recursive mutex; the other fields of the policy
  // in force stay at their defaults.
  void SetPolicy(DWORD mask) {
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    m_stDevMngDisable.dwDeviceDisable = mask;
  }
};

// `changes` fills nInterfaceNum, which enumeration sets to the number of distinct interface
// classes: classes 8 and 3 give 2, classes 3 and 3 give 1.
_SDeviceInfo Dev(const std::string& vid, const std::string& pid, int ifClass, int devClass = 0, int changes = 1) {
  _SDeviceInfo dev;
  dev.strVid = vid;
  dev.strPid = pid;
  dev.nInterfaceClass = ifClass;
  dev.nDevClass = devClass;
  dev.nInterfaceNum = changes;
  return dev;
}

class DevBlock : public DevTest {
 protected:
  // What an arrival does once the device is read: decide, then replay.
  bool Arrive(const _SDeviceInfo& dev) {
    // A phone is replayed with mode 0 (remove, pause 3, reload, add); every other kind with mode 2
    // (reload, add).
    int kind = mgr.getUSBDevType(dev);
    if (!mgr.IsNeedDisableDevice(dev, kind)) return false;
    mgr.ReloadUdev(dev, kind == USB_KIND_PHONE ? 0 : 2);
    return true;
  }
  TestDevManager mgr;
};

TEST_F(DevBlock, OnlyAForbiddenStickGetsARuleAndAReplay) {
  mgr.SetPolicy(DEV_BIT_DISABLE_USB_STORAGE);
  // Entries in capitals must still match the lower-case ids that arrive.
  mgr.AddWhiteUsbStorage("090C", "10AB");
  mgr.AddWhiteUsbStorage("1b1c", "1a0e");
  const struct {
    const char* what;
    _SDeviceInfo dev;
    Events events;
  } cases[] = {
      {"forbidden stick", Dev("0781", "5567", 8), {kReload, AddCmd("0781", "5567")}},
      {"white-listed in capitals", Dev("090c", "10ab", 8), {}},
      {"white-listed in small letters", Dev("1b1c", "1a0e", 8), {}},
      {"the same stick again", Dev("0781", "5567", 8), {}},
      {"hub", Dev("05e3", "0610", 9, 9), {}},
      {"keyboard, class not disabled", Dev("046d", "c52b", 3), {}},
      {"phone, class not disabled", Dev("18d1", "4ee1", 6), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so each case is checked alone; the second arrival of the forbidden stick
    // records nothing, as the pair is already black-listed.
    rec.Clear();
    EXPECT_EQ(Arrive(c.dev), !c.events.empty());
    EXPECT_EQ(rec.Events(), c.events);
  }
  // One line only, though the forbidden stick arrived twice.
  EXPECT_EQ(Read(kStorRules), BlockLine("0781", "5567"));
  EXPECT_FALSE(Exists(kOtherRules));
  EXPECT_EQ(FileMode(Rooted(kStorRules)), 0644u);
  EXPECT_TRUE(Logged("bNeedDisableStorage"));
}

TEST_F(DevBlock, EachBlockedClassWritesItsOwnFile) {
  mgr.SetPolicy(DEV_BIT_DISABLE_USB_STORAGE | DEV_BIT_DISABLE_USB_OTHER | DEV_BIT_DISABLE_USB_PHONE);
  EXPECT_TRUE(Arrive(Dev("0781", "5567", 8)));
  EXPECT_TRUE(Arrive(Dev("090c", "1000", 8)));
  EXPECT_TRUE(Arrive(Dev("046d", "c52b", 3)));
  // Interfaces 8 then 3 count as a phone.
  EXPECT_TRUE(Arrive(Dev("0bda", "8153", 3, 0, 2)));
  // Lines are appended in arrival order.
  EXPECT_EQ(Read(kStorRules), BlockLine("0781", "5567") + BlockLine("090c", "1000"));
  EXPECT_EQ(Read(kOtherRules), BlockLine("046d", "c52b"));
  EXPECT_EQ(Read(kPhoneRules), BlockLine("0bda", "8153"));
}

TEST_F(DevBlock, PhoneIsRemovedThenAddedAfterThePause) {
  mgr.SetPolicy(DEV_BIT_DISABLE_USB_PHONE);
  EXPECT_TRUE(Arrive(Dev("18d1", "4ee1", 6)));
  EXPECT_EQ(rec.Events(), (Events{RemoveCmd("18d1", "4ee1"), "pause 3", kReload, AddCmd("18d1", "4ee1")}));
  EXPECT_EQ(Read(kPhoneRules), BlockLine("18d1", "4ee1"));
  rec.Clear();
  // Modes 1 and 7 together record a single remove and no reload or add.
  mgr.ReloadUdev(Dev("18d1", "4ee1", 6), 1);
  mgr.ReloadUdev(Dev("18d1", "4ee1", 6), 7);
  EXPECT_EQ(rec.Events(), (Events{RemoveCmd("18d1", "4ee1")}));
}

TEST_F(DevBlock, RuleFileThatCannotBeWrittenIsReportedAndRetried) {
  mgr.SetPolicy(DEV_BIT_DISABLE_USB_STORAGE);
  // Without the directory, the rule-file write fails.
  std::filesystem::remove_all(Rooted("/etc/udev/rules.d"));
  EXPECT_FALSE(mgr.UpdateBlackUsbItem("0781", "5567", E_USB_STOR));
  // A failed write leaves the pair unblocked and starts no replay.
  EXPECT_FALSE(Arrive(Dev("0781", "5567", 8)));
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_TRUE(Logged("write rule file"));
  // Not black-listed, so the next arrival blocks it.
  std::filesystem::create_directories(Rooted("/etc/udev/rules.d"));
  EXPECT_TRUE(Arrive(Dev("0781", "5567", 8)));
  EXPECT_EQ(Read(kStorRules), BlockLine("0781", "5567"));
}

TEST_F(DevBlock, OnlyFourLowerCaseHexDigitsReachARuleOrACommand) {
  mgr.SetPolicy(DEV_BIT_DISABLE_USB_STORAGE);
  // Separator, three digits, trailing space, capitals and a quote: none may reach a rule file or a
  // udevadm command, as vid or as pid.
  for (const char* bad : {"07;1", "078", "0781 ", "ABCD", "\"781"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mgr.UpdateBlackUsbItem(bad, "5567", E_USB_STOR));
    EXPECT_FALSE(mgr.UpdateBlackUsbItem("0781", bad, E_USB_STOR));
    EXPECT_FALSE(mgr.ReloadUdev(Dev(bad, "5567", 8), 2));
    EXPECT_FALSE(mgr.ReloadUdev(Dev("0781", bad, 8), 0));
  }
  EXPECT_FALSE(Exists(kStorRules));
  EXPECT_TRUE(rec.Events().empty());
  // A device-type value outside the three classes is rejected as well.
  EXPECT_FALSE(mgr.UpdateBlackUsbItem("0781", "5567", static_cast<EUsbDevType>(3)));
}

TEST_F(DevBlock, ClearedBlackListLetsThePairBeBlockedAgain) {
  mgr.SetPolicy(DEV_BIT_DISABLE_USB_OTHER);
  EXPECT_TRUE(mgr.UpdateBlackUsbItem("046d", "c52b", E_USB_OTHER));
  // The same pair in capitals counts as already black-listed.
  EXPECT_FALSE(mgr.UpdateBlackUsbItem("046D", "C52B", E_USB_OTHER));
  mgr.ClearBlackUsbPolicy(E_USB_OTHER);
  EXPECT_TRUE(mgr.UpdateBlackUsbItem("046d", "c52b", E_USB_OTHER));
}

TEST_F(DevBlock, BluetoothCommandsRunInSequence) {
  // true disables (daemon made non-executable, service stopped), false restores it; each switch
  // ends with a one-second pause.
  mgr.SwitchBluetooth(true);
  mgr.SwitchBluetooth(false);
  const std::string daemon = Rooted("/usr/lib/bluetooth/bluetoothd");
  EXPECT_EQ(rec.Events(), (Events{"chmod -x " + daemon, "service bluetooth stop", "pause 1", "chmod +x " + daemon,
                                  "service bluetooth start", "pause 1"}));
  EXPECT_TRUE(Logged("HaveDisableBluetooth true"));
  EXPECT_TRUE(Logged("HaveDisableBluetooth false"));
}

TEST_F(DevBlock, KindFollowsTheInterfaceWalk) {
  const struct {
    _SDeviceInfo dev;
    int kind;
  } cases[] = {
      {Dev("0781", "5567", 8), 1},     {Dev("04a9", "3218", 6), 3},       {Dev("046d", "c52b", 3), 2},
      {Dev("05e3", "0610", 9, 9), -1}, {Dev("0bda", "8153", 3, 0, 2), 3}, {Dev("046d", "c52b", 3, 0, 1), 2},
      {Dev("05e3", "0610", 8, 9), 1},
  };
  // Kinds: 1 storage, 2 other, 3 phone, -1 hub. Interface classes decide: device class 9 with
  // interface class 8 is still storage.
  for (const auto& c : cases) EXPECT_EQ(mgr.getUSBDevType(c.dev), c.kind);
}

}  // namespace

namespace {

// Before monitoring starts, StartMon only records the policy and message; the last call wins and
// no command runs.
TEST_F(DevTest, PolicyBeforeStartUpIsOnlyRecorded) {
  VykDevicePolicyInfo policy;
  policy.dwDeviceDisable = DEV_BIT_DISABLE_USB_STORAGE | DEV_BIT_DISABLE_BLUETOOTH;
  policy.strWhiteStorage = "0781 5567";
  g_devManager.StartMon(policy, "warn");
  g_devManager.StartMon(VykDevicePolicyInfo(), "");
  g_devManager.StartMon(policy, "warn");
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_FALSE(g_devManager.IsMonitoring());
  EXPECT_EQ(g_devManager.GetPolicyInForce().strWhiteStorage, "0781 5567");
  EXPECT_EQ(g_devManager.GetDisableMsg(), "warn");
  EXPECT_FALSE(Exists(kCatchAll));
}

}  // namespace
