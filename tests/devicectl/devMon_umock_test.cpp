// SPDX-License-Identifier: Apache-2.0
// USB detection, hot-plug and the device manager over the real libusb and a
// umockdev test bed: classification, arrivals, start-up with the stored
// policy and the switch to new policies. Commands are recorded, files live
// under a scratch root.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <deque>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include <tinyxml2.h>

#include "DevTestUtil.h"
#include "UsbfsStrings.h"
#include "UsbEventLog.h"
#include "VykGlobalData.h"
#include "TsanThirdParty.h"

namespace {

using Events = std::vector<std::string>;

struct FakeUsb {
  uint16_t vid;
  uint16_t pid;
  uint8_t devClass;
  std::vector<uint8_t> ifClasses;
  bool node = true;  // without a device node libusb_open fails
  std::string serial = "";  // "": no serial string index
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

// Device descriptor, then one configuration with one interface (and one
// endpoint) per class.
std::string Descriptors(const FakeUsb& d) {
  std::vector<uint8_t> b = {18,   1, 0x00, 0x02, d.devClass, 0, 0, 64, uint8_t(d.vid), uint8_t(d.vid >> 8),
                            uint8_t(d.pid), uint8_t(d.pid >> 8), 0x00, 0x01, 1, 2, uint8_t(d.serial.empty() ? 0 : 3), 1};
  size_t n = d.ifClasses.size();
  size_t total = 9 + n * (9 + 7);
  std::vector<uint8_t> cfg = {9, 2, uint8_t(total), uint8_t(total >> 8), uint8_t(n), 1, 0, 0x80, 50};
  b.insert(b.end(), cfg.begin(), cfg.end());
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> itf = {9, 4, uint8_t(i), 0, 1, d.ifClasses[i], 0, 0, 0};
    std::vector<uint8_t> ep = {7, 5, uint8_t(0x81 + i), 2, 0x00, 0x02, 0};
    b.insert(b.end(), itf.begin(), itf.end());
    b.insert(b.end(), ep.begin(), ep.end());
  }
  return Hex(b);
}

// Devices are replayed in the order libusb lists them, which is not stable
// from one enumeration to the next: the replay units (the events up to and
// including one "trigger -c add") of each run are put in order.
Events Normalized(const Events& events) {
  std::vector<Events> units;
  Events out, unit;
  auto flush = [&] {
    std::sort(units.begin(), units.end());
    for (const Events& u : units) out.insert(out.end(), u.begin(), u.end());
    units.clear();
  };
  for (const std::string& e : events) {
    unit.push_back(e);
    if (e.rfind("udevadm trigger -c add", 0) == 0) {
      units.push_back(unit);
      unit.clear();
    } else if (e == "udevadm settle" || e.rfind("rm -f", 0) == 0) {
      flush();
      out.insert(out.end(), unit.begin(), unit.end());
      unit.clear();
    }
  }
  flush();
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

class DevMon : public DevTest {
 protected:
  static void SetUpTestSuite() {
    // First, before anything asks whether it runs in a test bed.
    s_bed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
  }
  static void TearDownTestSuite() { g_clear_object(&s_bed); }

  void TearDown() override {
    DevTest::TearDown();  // monitoring stops first
    for (const std::string& path : m_added) umockdev_testbed_remove_device(s_bed, path.c_str());
    for (const auto& node : m_strings) umockdev_testbed_detach_ioctl(s_bed, node.first.c_str(), nullptr);
  }

  // Plugs a device in at port `port` of bus 1; returns its sysfs path.
  std::string Plug(int port, const FakeUsb& d) {
    char vid[16], pid[16], num[16];
    std::snprintf(vid, sizeof(vid), "%04x", d.vid);
    std::snprintf(pid, sizeof(pid), "%04x", d.pid);
    std::snprintf(num, sizeof(num), "%03d", port + 1);
    std::string sys = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    if (!d.serial.empty()) {
      // Before the device is added, so that the node answers from the start.
      auto strings = std::make_unique<UsbfsStrings>();
      strings->serial = d.serial;
      UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
      g_signal_connect(handler, "handle-ioctl", G_CALLBACK(UsbfsStrings::Handle), strings.get());
      GError* error = nullptr;
      EXPECT_TRUE(umockdev_testbed_attach_ioctl(s_bed, (std::string("/dev/bus/usb/001/") + num).c_str(), handler,
                                                &error))
          << (error != nullptr ? error->message : "");
      g_object_unref(handler);
      m_strings.emplace_back(std::string("/dev/bus/usb/001/") + num, std::move(strings));
    }
    std::string rec = "P: " + sys + "\n";
    if (d.node) rec += std::string("N: bus/usb/001/") + num + "\n";
    rec += std::string("E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/") + num +
           "\nE: BUSNUM=001\nE: DEVNUM=" + num + "\nA: busnum=1\\n\nA: devnum=" + std::to_string(port + 1) +
           "\\n\nA: idVendor=" + vid + "\\n\nA: idProduct=" + pid + "\\n\nA: authorized=1\\n\nH: descriptors=" +
           Descriptors(d) + "\n";
    GError* error = nullptr;
    EXPECT_TRUE(umockdev_testbed_add_from_string(s_bed, rec.c_str(), &error))
        << (error != nullptr ? error->message : "") << "\n"
        << rec;
    m_added.push_back("/sys" + sys);
    return "/sys" + sys;
  }
  void Unplug(const std::string& path) {
    umockdev_testbed_uevent(s_bed, path.c_str(), "remove");
    umockdev_testbed_remove_device(s_bed, path.c_str());
    m_added.erase(std::remove(m_added.begin(), m_added.end(), path), m_added.end());
  }

  size_t Listed(const std::string& vid) {
    size_t n = 0;
    for (const _SDeviceInfo& d : g_devManager.GetDevList()) n += d.strVid == vid;
    return n;
  }
  Events Since(size_t from) {
    Events all = rec.Events();
    return Events(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  void StartAndWait() {
    g_devManager.StartMon();
    ASSERT_TRUE(WaitFor([] { return g_devManager.IsHotPlugReady() == TRUE; }));
  }

  static UMockdevTestbed* s_bed;
  std::vector<std::string> m_added;
  std::vector<std::pair<std::string, std::unique_ptr<UsbfsStrings>>> m_strings;
};

UMockdevTestbed* DevMon::s_bed = nullptr;

const FakeUsb kStickA = {0x0781, 0x5567, 0, {8}};
const FakeUsb kStickB = {0x090c, 0x1000, 0, {8}};
const FakeUsb kStickC = {0x1b1c, 0x1a0e, 0, {8}};
const FakeUsb kWhiteStick = {0x0781, 0xaaaa, 0, {8}};
const FakeUsb kHub = {0x05e3, 0x0610, 9, {9}};
const FakeUsb kKeyboard = {0x046d, 0xc52b, 0, {3}};
const FakeUsb kPhone = {0x18d1, 0x4ee1, 0, {6}};

TEST_F(DevMon, EnumerationClassifiesByInterfacesAndSkipsWhatCannotBeOpened) {
  Plug(1, {0x2001, 0x0001, 0, {8}, false});  // cannot be opened
  const struct {
    FakeUsb dev;
    int kind;
  } cases[] = {
      {{0x0abc, 0x00de, 0, {8}}, 1},        // mass storage
      {{0x2003, 0x0003, 0, {6}}, 3},        // still image: a phone
      {{0x2004, 0x0004, 0, {3}}, 2},        // keyboard
      {{0x2005, 0x0005, 9, {9}}, -1},       // hub
      {{0x2006, 0x0006, 0, {8, 3}}, 3},     // two classes: a phone, not storage
      {{0x2007, 0x0007, 0, {3, 3}}, 2},     // one class twice
  };
  int port = 2;
  for (const auto& c : cases) Plug(port++, c.dev);

  ListDevInfo list;
  EXPECT_EQ(g_devManager.getDevListUpdate(list), 0);
  std::map<std::string, int> kinds;
  for (const _SDeviceInfo& d : list) kinds[d.strVid + ":" + d.strPid] = g_devManager.getUSBDevType(d);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"0abc:00de", 1},
                                               {"2003:0003", 3},
                                               {"2004:0004", 2},
                                               {"2005:0005", -1},
                                               {"2006:0006", 3},
                                               {"2007:0007", 2}}));
  EXPECT_TRUE(Logged("libusb_open failed"));
  for (const _SDeviceInfo& d : list) {
    if (d.strVid == "2006") {
      EXPECT_EQ(d.nInterfaceNum, 2);
    }
    if (d.strVid == "2007") {
      EXPECT_EQ(d.nInterfaceNum, 1);
    }
  }
}

TEST_F(DevMon, SerialIsReadAfterLibusbEventHandlingReturns) {
  StartAndWait();
  // Inside the hot-plug callback this read would fail with
  // LIBUSB_ERROR_BUSY and leave the serial empty.
  Plug(1, {0x0781, 0x5567, 0, {8}, true, "VYK-0042"});
  Plug(2, kStickB);  // no serial string
  ASSERT_TRUE(WaitFor([&] { return Listed("0781") == 1 && Listed("090c") == 1; }));
  std::map<std::string, std::string> serials;
  for (const _SDeviceInfo& d : g_devManager.GetDevList()) serials[d.strVid] = d.strSerial;
  EXPECT_EQ(serials, (std::map<std::string, std::string>{{"0781", "VYK-0042"}, {"090c", ""}}));
  ListDevInfo list;
  ASSERT_EQ(g_devManager.getDevListUpdate(list), 0);
  for (const _SDeviceInfo& d : list) serials[d.strVid] = d.strSerial;
  EXPECT_EQ(serials["0781"], "VYK-0042");
}

TEST_F(DevMon, ArrivalsBlockOnlyAForbiddenStickOnce) {
  ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {"0781 AAAA"});
  g_devManager.Reset();
  StartAndWait();
  ASSERT_TRUE(rec.Events().empty());

  std::string stick = Plug(1, kStickA);
  ASSERT_TRUE(WaitFor([&] { return Listed("0781") == 1; }));
  EXPECT_EQ(rec.Events(), (Events{kReload, AddCmd("0781", "5567")}));
  EXPECT_EQ(Read(kStorRules), BlockLine("0781", "5567"));

  const struct {
    const char* what;
    FakeUsb dev;
    std::string vid;
  } quiet[] = {
      {"white-listed in the other letter case", kWhiteStick, "0781"},
      {"hub", kHub, "05e3"},
      {"keyboard, class not disabled", kKeyboard, "046d"},
      {"phone, class not disabled", kPhone, "18d1"},
  };
  int port = 2;
  for (const auto& q : quiet) {
    SCOPED_TRACE(q.what);
    size_t before = Listed(q.vid);
    Plug(port++, q.dev);
    ASSERT_TRUE(WaitFor([&] { return Listed(q.vid) == before + 1; }));
    EXPECT_EQ(rec.Count(), 2u);
  }

  // Unplugged and plugged in again: listed twice, one rule line.
  Unplug(stick);
  ASSERT_TRUE(WaitFor([&] { return Logged("[usb_left_callback]nDevClass = 0, vid=0781,pid=5567,strPid=0"); }));
  Plug(1, kStickA);
  ASSERT_TRUE(WaitFor([&] { return Listed("0781") == 3; }));
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_EQ(Read(kStorRules), BlockLine("0781", "5567"));
}

TEST_F(DevMon, ForbiddenPhoneIsRemovedWaitedForAndAddedAgain) {
  ServerPolicy(DEV_BIT_DISABLE_USB_PHONE, {});
  g_devManager.Reset();
  StartAndWait();
  Plug(1, kPhone);
  ASSERT_TRUE(WaitFor([&] { return Listed("18d1") == 1; }));
  EXPECT_EQ(rec.Events(), (Events{RemoveCmd("18d1", "4ee1"), "pause 3", kReload, AddCmd("18d1", "4ee1")}));
  EXPECT_EQ(Read(kPhoneRules), BlockLine("18d1", "4ee1"));
}

TEST_F(DevMon, StartUpAppliesTheStoredPolicyOnCleanRuleFiles) {
  VykDevicePolicyInfo saved = ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE | DEV_BIT_DISABLE_BLUETOOTH | DEV_BIT_MON_USB,
                                           {"0781 5567"}, {}, {}, "No sticks here");
  g_devManager.Reset();
  WriteFile(Rooted(kStorRules), BlockLine("dead", "beef"));
  WriteFile(Rooted(kPhoneRules), BlockLine("dead", "beef"));
  WriteFile(Rooted(kCatchAll), "left by a crash\t\n");
  Plug(1, kStickB);  // attached while the agent was down: blocked at start-up

  StartAndWait();
  VykDevicePolicyInfo inForce = g_devManager.GetPolicyInForce();
  EXPECT_EQ(inForce.dwDeviceDisable, saved.dwDeviceDisable);
  EXPECT_EQ(inForce.strWhiteStorage, "0781 5567");
  EXPECT_EQ(g_devManager.GetDisableMsg(), "No sticks here");
  EXPECT_EQ(g_vykPolicy.Get().devPolicy.dwDeviceDisable, saved.dwDeviceDisable);
  // The previous run's rules are gone; only the attached stick's is new.
  for (const char* f : {kOtherRules, kPhoneRules}) {
    EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(Read(f), "") << f;
  }
  EXPECT_FALSE(Exists(kCatchAll));
  for (const char* f : {"/etc/Vyk/DevMonInfoMap.uim", "/etc/Vyk/UDMonInfoMap.uim"}) {
    EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(FileMode(Rooted(f)), 0644u);
  }
  const std::string daemon = Rooted("/usr/lib/bluetooth/bluetoothd");
  EXPECT_EQ(rec.Events(), (Events{"chmod -x " + daemon, "service bluetooth stop", "pause 1", kReload,
                                  AddCmd("090c", "1000")}));
  EXPECT_EQ(Read(kStorRules), BlockLine("090c", "1000"));

  // The same policy from the server changes nothing.
  g_devManager.StartMon(ServerPolicy(saved.dwDeviceDisable, {"0781 5567"}), "No sticks here");
  EXPECT_EQ(rec.Count(), 5u);
}

TEST_F(DevMon, StoredFileOfAnotherMachineFallsBackToBlockingStorage) {
  ServerPolicy(DEV_BIT_DISABLE_USB_OTHER, {}, {"046d c52b"});
  g_devManager.Reset();
  std::strcpy(g_szClientId, "FEDCBA9876543210FEDCBA9876543210");
  g_szAssetNo.Set("A-0042");
  StartAndWait();
  EXPECT_TRUE(Logged("readDP: Check Policy Failed"));
  EXPECT_EQ(g_devManager.GetPolicyInForce().dwDeviceDisable,
            static_cast<DWORD>(DEV_BIT_REPORT_DEV_INFO | DEV_BIT_DISABLE_USB_STORAGE));
  Plug(1, kStickA);
  ASSERT_TRUE(WaitFor([&] { return Listed("0781") == 1; }));
  EXPECT_EQ(rec.Events(), (Events{kReload, AddCmd("0781", "5567")}));
}

TEST_F(DevMon, OneChangedByteOfTheWhiteListBlocksEveryStick) {
  ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {"0781 5567"});
  std::string file = Read(kPolicyIni);
  size_t at = file.find("WhiteUsb=0781 5567");
  ASSERT_NE(at, std::string::npos);
  file[at + std::strlen("WhiteUsb=0781 556")] = '8';
  WriteFile(Rooted(kPolicyIni), file);
  g_devManager.Reset();
  StartAndWait();
  Plug(1, kStickA);
  ASSERT_TRUE(WaitFor([&] { return Listed("0781") == 1; }));
  EXPECT_EQ(rec.Events(), (Events{kReload, AddCmd("0781", "5567")}));
  EXPECT_EQ(g_devManager.GetPolicyInForce().strWhiteStorage, "");
}

TEST_F(DevMon, PolicySwitchBlocksAttachedSticksAndReadmitsAWhiteListedOne) {
  Plug(1, kStickA);
  Plug(2, kStickB);
  StartAndWait();  // no stored policy: nothing blocked
  EXPECT_TRUE(rec.Events().empty());
  const std::string rm = "rm -f " + Rooted(kCatchAll);
  const std::string lineA = BlockLine("0781", "5567"), lineB = BlockLine("090c", "1000"),
                    lineC = BlockLine("1b1c", "1a0e");

  // Storage disabled: every attached stick is blocked.
  g_devManager.StartMon(ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {}), "");
  EXPECT_EQ(Normalized(rec.Events()), Normalized({"udevadm settle", rm, kReload, AddCmd("0781", "5567"), kReload,
                                                  AddCmd("090c", "1000")}));
  std::string rules = Read(kStorRules);
  EXPECT_TRUE(rules == lineA + lineB || rules == lineB + lineA) << rules;
  Plug(3, kStickC);
  ASSERT_TRUE(WaitFor([&] { return Listed("1b1c") == 1; }));
  EXPECT_EQ(Read(kStorRules), rules + lineC);

  // White-listing B: the storage rules are emptied, B replayed under the
  // catch-all, udev settled before the catch-all goes, A and C blocked
  // again with fresh rule lines. Before each command the hook notes
  // whether the catch-all is there and, for a replay, whether the device's
  // own rule line is in the storage rules.
  rec.Clear();
  rec.SetHook([this](const std::string& cmd) {
    std::string note = Exists(kCatchAll) ? "[catch-all]" : "[no catch-all]";
    const std::string add = "udevadm trigger -c add --attr-match=idVendor=";
    if (cmd.rfind(add, 0) == 0) {
      std::string vid = cmd.substr(add.size(), 4), pid = cmd.substr(cmd.size() - 4);
      note += Read(kStorRules).find(BlockLine(vid, pid)) != std::string::npos ? " ruled" : " not ruled";
    }
    rec.Add(note);
  });
  g_devManager.StartMon(ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {"090C 1000"}), "");
  rec.SetHook(nullptr);
  const std::string in = "[catch-all]", out = "[no catch-all]";
  EXPECT_EQ(Normalized(rec.Events()),
            Normalized({in, kReload, in + " not ruled", AddCmd("090c", "1000"), in, "udevadm settle", in, rm,  //
                        out, kReload, out + " ruled", AddCmd("0781", "5567"),                                 //
                        out, kReload, out + " ruled", AddCmd("1b1c", "1a0e")}));
  EXPECT_FALSE(Exists(kCatchAll));
  rules = Read(kStorRules);
  EXPECT_TRUE(rules == lineA + lineC || rules == lineC + lineA) << rules;

  // The same reply again: nothing to do.
  rec.Clear();
  g_devManager.StartMon(ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {"090C 1000"}), "");
  EXPECT_EQ(rec.Events(), (Events{}));
  // Storage allowed again: every stick replayed under the catch-all.
  g_devManager.StartMon(ServerPolicy(0, {}), "");
  EXPECT_EQ(Normalized(rec.Events()), Normalized({kReload, AddCmd("0781", "5567"), kReload, AddCmd("090c", "1000"),
                                                  kReload, AddCmd("1b1c", "1a0e"), "udevadm settle", rm}));
  EXPECT_EQ(Read(kStorRules), "");
}

TEST_F(DevMon, StickArrivingDuringASwitchIsBlockedAfterTheCatchAllGoes) {
  Plug(1, kStickA);
  StartAndWait();
  g_devManager.StartMon(ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {}), "");
  ASSERT_EQ(Read(kStorRules), BlockLine("0781", "5567"));

  // Other devices disabled; storage unchanged. While the catch-all is in
  // place a second stick of the blocked pair and a new stick come in: both
  // pairs must be replayed once it is gone, each once.
  rec.Clear();
  rec.SetHook([this](const std::string& cmd) {
    if (cmd == "udevadm settle") {
      Plug(2, kStickA);
      Plug(3, kStickC);
    }
  });
  g_devManager.StartMon(ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE | DEV_BIT_DISABLE_USB_OTHER, {}), "");
  rec.SetHook(nullptr);
  const Events expect = Normalized(
      {"udevadm settle", "rm -f " + Rooted(kCatchAll), kReload, AddCmd("0781", "5567"), kReload, AddCmd("1b1c", "1a0e")});
  EXPECT_EQ(Normalized(rec.Events()), expect);
  // The hot-plug thread sees the two arrivals after the switch: nothing more.
  ASSERT_TRUE(WaitFor([&] { return Listed("0781") == 3 && Listed("1b1c") == 2; }));
  EXPECT_EQ(Normalized(rec.Events()), expect);
  EXPECT_EQ(Read(kStorRules), BlockLine("0781", "5567") + BlockLine("1b1c", "1a0e"));
}

// Every waiting record as "action vid:pid serial kind interfaces rule user".
std::vector<std::string> RecordedEvents() {
  CUsbEventLog::Batch b;
  g_usbEventLog.TakeBatch(1 << 20, b);
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.Parse(("<r>" + b.strEvents + "</r>").c_str()), tinyxml2::XML_SUCCESS);
  std::vector<std::string> out;
  for (auto* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
    auto text = [e](const char* name) {
      auto* c = e->FirstChildElement(name);
      return std::string(c != nullptr && c->GetText() != nullptr ? c->GetText() : "");
    };
    EXPECT_NE(text("id"), "");
    EXPECT_NE(text("time"), "0");
    out.push_back(text("action") + " " + text("vid") + ":" + text("pid") + " " + text("serial") + " " + text("kind") +
                  " " + text("interfaceClasses") + " " + text("rule") + " " + text("user"));
  }
  return out;
}

TEST_F(DevMon, DeviceEventsAreRecordedOnlyWhenTheServerAsks) {
  CVykGlobalData::set_tavro_user("alice");
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "server asks" : "server does not ask");
    reportUsbEvents = asked;
    std::filesystem::remove(Rooted("/etc/Vyk/UDMonInfoMap.uim"));
    ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {});
    g_devManager.Reset();
    const int port = asked ? 1 : 11;  // an ioctl handler stays with its node
    Plug(port, kStickA);  // attached before start-up: blocked by the stored policy
    StartAndWait();
    std::string b = Plug(port + 1, {0x090c, 0x1000, 0, {8}, true, "VYK-0042"});
    Plug(port + 2, kKeyboard);
    ASSERT_TRUE(WaitFor([&] { return Listed("090c") == 1 && Listed("046d") == 1; }));
    Unplug(b);
    // The record follows the log line: with records, wait for the record.
    ASSERT_TRUE(WaitFor([&] { return asked ? g_usbEventLog.Count() == 4 : Logged("vid=090c,pid=1000"); }));
    // Storage allowed again: the attached stick is let in.
    g_devManager.StartMon(ServerPolicy(0, {}), "");

    if (asked) {
      const std::string rule = "1-vykdisablestorage.rules";
      EXPECT_EQ(RecordedEvents(), (std::vector<std::string>{
                                      "blocked 0781:5567  storage 8 " + rule + " alice",
                                      "blocked 090c:1000 VYK-0042 storage 8 " + rule + " alice",
                                      "attached 046d:c52b  other 3  alice",
                                      "removed 090c:1000 VYK-0042 storage 8  alice",
                                      "readmitted 0781:5567  storage 8  alice",
                                  }));
    } else {
      EXPECT_EQ(g_usbEventLog.Count(), 0u);
      EXPECT_EQ(Read("/etc/Vyk/UDMonInfoMap.uim"), "");
    }
    g_devManager.Reset();
    for (const std::string& path : std::vector<std::string>(m_added)) Unplug(path);
  }
  CVykGlobalData::set_tavro_user("");
}

TEST_F(DevMon, MonitoringThatEndedIsStartedAgainByTheNextPolicy) {
  SetDevUsbInitFn([](libusb_context**) { return -99; });
  g_devManager.StartMon();
  ASSERT_TRUE(WaitFor([] { return g_devManager.IsMonitoring() == FALSE; }));
  EXPECT_TRUE(Logged("[DevMonHotPlug]libusb_init failed"));
  SetDevUsbInitFn(nullptr);

  g_devManager.StartMon(ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {}), "");
  ASSERT_TRUE(WaitFor([] { return g_devManager.IsHotPlugReady() == TRUE; }));
  Plug(1, kStickA);
  ASSERT_TRUE(WaitFor([&] { return Listed("0781") == 1; }));
  EXPECT_EQ(Read(kStorRules), BlockLine("0781", "5567"));
}

}  // namespace
