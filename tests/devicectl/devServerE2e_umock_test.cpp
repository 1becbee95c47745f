// SPDX-License-Identifier: Apache-2.0
// Device control end to end with the reference server: vyk-server hands out
// a policy that disables USB storage; the agent's channel, online loop and
// policy handler run for real, libusb sees a umockdev test bed, and the
// udev commands are recorded. An attached stick is blocked by the first
// policy, an arriving one on arrival, and white-listing the first re-admits it.
// A blocked stick reaches the server's usb_events when the server asks, at
// least once across a restart, and a server that does not ask sees nothing.
#include <umockdev.h>

#include <fstream>

#include "../protocol/ChannelTestUtil.h"
#include "../protocol/VykServerProcess.h"
#include "DevTestUtil.h"
#include "TsanThirdParty.h"
#include "UsbEventLog.h"
#include "UsbMonUp.h"
#include "UsbfsStrings.h"

namespace {

using Events = std::vector<std::string>;

// A mass-storage stick: device descriptor, one configuration, one
// interface of class 8 with one endpoint.
std::string StickRecord(int port, const char* vid, const char* pid, bool serial) {
  unsigned v = std::stoul(vid, nullptr, 16), p = std::stoul(pid, nullptr, 16);
  char desc[160];
  std::snprintf(desc, sizeof(desc),
                "120100020000004" "0%02x%02x%02x%02x00010102%s01"
                "0902190001010080" "32" "090400000108065000" "07058102000200",
                v & 0xff, v >> 8, p & 0xff, p >> 8, serial ? "03" : "00");
  char num[16];
  std::snprintf(num, sizeof(num), "%03d", port + 1);
  return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port) + "\nN: bus/usb/001/" + num +
         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/" + num +
         "\nE: BUSNUM=001\nE: DEVNUM=" + num + "\nA: busnum=1\\n\nA: devnum=" + std::to_string(port + 1) +
         "\\n\nA: idVendor=" + vid + "\\n\nA: idProduct=" + pid + "\\n\nH: descriptors=" + desc + "\n";
}

class DevServerE2e : public ChannelTest {
 protected:
  static void SetUpTestSuite() {
    s_bed = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
  }
  static void TearDownTestSuite() { g_clear_object(&s_bed); }

  void SetUp() override {
    ChannelTest::SetUp();
    std::filesystem::create_directories(m_inst.root + "/etc/udev/rules.d");
    g_szAssetNo.Clear();
    g_szRegAssetNo.Clear();
    g_eAssetRegStatus = ARS_NO_REG;
    std::strcpy(g_szClientId, "00112233445566778899AABBCCDDEEFF");
    vyk::SetShellRunner([this](const std::string& cmd) {
      std::string note = std::ifstream(m_inst.root + kCatchAll).good() ? "[catch-all] " : "";
      m_rec.Add(note + cmd);
      return 0;
    });
    SetDevPauseFn([this](unsigned int s) { m_rec.Add("pause " + std::to_string(s)); });
    g_devManager.Reset();
  }
  void TearDown() override {
    StopAssetPktMngThread();
    g_devManager.Reset();
    m_srv.reset();
    vyk::SetShellRunner(nullptr);
    SetDevPauseFn(nullptr);
    for (const std::string& path : m_added) umockdev_testbed_remove_device(s_bed, path.c_str());
    for (const auto& node : m_strings) umockdev_testbed_detach_ioctl(s_bed, node.first.c_str(), nullptr);
    SetUsbEventsAsked(false);
    g_szClientId[0] = '\0';
    ChannelTest::TearDown();
  }

  void Plug(int port, const char* vid, const char* pid, const std::string& serial = "") {
    GError* error = nullptr;
    if (!serial.empty()) {
      // Answers libusb's string requests from the start.
      auto strings = std::make_unique<UsbfsStrings>();
      strings->serial = serial;
      UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
      g_signal_connect(handler, "handle-ioctl", G_CALLBACK(UsbfsStrings::Handle), strings.get());
      char node[32];
      std::snprintf(node, sizeof(node), "/dev/bus/usb/001/%03d", port + 1);
      ASSERT_TRUE(umockdev_testbed_attach_ioctl(s_bed, node, handler, &error));
      g_object_unref(handler);
      m_strings.emplace_back(node, std::move(strings));
    }
    ASSERT_TRUE(umockdev_testbed_add_from_string(s_bed, StickRecord(port, vid, pid, !serial.empty()).c_str(), &error))
        << (error != nullptr ? error->message : "");
    m_added.push_back("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port));
  }
  void WritePolicy(const std::string& storageWhiteList, bool reportUsbEvents = true) {
    std::ofstream(m_inst.dir.path() + "/policy.ini")
        << "[common]\npolicyInterval = 30\nheartbeatInterval = 20\nreHeartbeatCount = 1\nreheartbeatInterval = 1\n"
        << "[usb]\nreportUsbEvents = " << (reportUsbEvents ? "true" : "false") << "\n"
           "[device]\nisDisableStore = true\ndisableDeviceWarningMsg = No USB storage here.\n"
           "[whitelist]\nstorage = "
        << storageWhiteList << "\n";
  }
  std::string Rules() const { return ReadFile(m_inst.root + kStorRules); }
  Events From(size_t first) {
    Events all = m_rec.Events();
    return Events(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
  }
  size_t CountOf(const std::string& event) {
    Events all = m_rec.Events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }

  // The agent's start-up order: device monitoring, then the online thread;
  // the machine registered with the server.
  void StartAgent() {
    g_devManager.StartMon();
    ASSERT_TRUE(WaitFor([] { return g_devManager.IsHotPlugReady() == TRUE; }));
    ASSERT_TRUE(StartAssetPktMngThread());
    // The server numbers the machine and the automatic registration confirms it.
    ASSERT_TRUE(Eventually([] { return IsAssetRegDone() == TRUE; }, std::chrono::seconds(60))) << m_srv->Log();
  }
  // Stops the agent as a kill would leave it: nothing of its memory kept.
  void StopAgent() {
    StopAssetPktMngThread();
    g_devManager.Reset();
    SetUsbEventsAsked(false);
  }
  void StartServer(const std::vector<std::string>& extra, bool reportUsbEvents) {
    m_srv = std::make_unique<VykServerProcess>(m_inst.dir.path(), m_inst.install + "/conf/VykShared.conf", extra);
    ASSERT_NE(m_srv->port(), 0);
    WritePolicy("", reportUsbEvents);
    g_vykEntry.usProxyPort = m_srv->port();
  }
  std::string UsbFile() const { return ReadFile(m_inst.root + "/etc/Vyk/UDMonInfoMap.uim"); }

  static UMockdevTestbed* s_bed;
  std::vector<std::pair<std::string, std::unique_ptr<UsbfsStrings>>> m_strings;
  std::vector<std::string> m_added;
  std::unique_ptr<VykServerProcess> m_srv;
  Recorder m_rec;
};

UMockdevTestbed* DevServerE2e::s_bed = nullptr;

TEST_F(DevServerE2e, ServerPolicyBlocksStickAttachedAndArrivingAndWhiteListReadmits) {
  Plug(1, "090c", "1000");  // attached before the agent starts
  m_srv = std::make_unique<VykServerProcess>(m_inst.dir.path(), m_inst.install + "/conf/VykShared.conf",
                                             std::vector<std::string>{});
  ASSERT_NE(m_srv->port(), 0);
  WritePolicy("");
  g_vykEntry.usProxyPort = m_srv->port();

  // Start-up order: device monitoring first, then the online thread.
  g_devManager.StartMon();
  ASSERT_TRUE(WaitFor([] { return g_devManager.IsHotPlugReady() == TRUE; }));
  ASSERT_TRUE(StartAssetPktMngThread());
  // The server numbers the machine and the automatic registration confirms it.
  ASSERT_TRUE(Eventually([] { return IsAssetRegDone() == TRUE; }, std::chrono::seconds(60))) << m_srv->Log();

  // The first policy disables storage: the attached stick is blocked.
  const std::string rm = "rm -f " + m_inst.root + kCatchAll;
  ASSERT_TRUE(WaitFor([&] { return m_rec.Count() >= 4; }, 30)) << m_srv->Log();
  EXPECT_EQ(m_rec.Events(), (Events{"[catch-all] udevadm settle", "[catch-all] " + rm, kReload, AddCmd("090c", "1000")}));
  EXPECT_EQ(Rules(), BlockLine("090c", "1000"));
  EXPECT_EQ(g_devManager.GetDisableMsg(), "No USB storage here.");
  EXPECT_NE(ReadFile(m_inst.root + kPolicyIni).find("DeviceMonDisableMsg=No USB storage here.\t\n"), std::string::npos);

  // A stick plugged in now is blocked on arrival.
  Plug(2, "0781", "5567");
  ASSERT_TRUE(WaitFor([&] { return m_rec.Count() >= 6; }));
  EXPECT_EQ(From(4), (Events{kReload, AddCmd("0781", "5567")}));
  EXPECT_EQ(Rules(), BlockLine("090c", "1000") + BlockLine("0781", "5567"));

  // White-listed by the server: replayed while the catch-all re-authorises,
  // udev settled before the catch-all goes, the other stick blocked again.
  WritePolicy("090c 1000");
  ASSERT_TRUE(WaitFor([&] { return CountOf("[catch-all] udevadm settle") == 2 && m_rec.Count() >= 12; }, 30))
      << m_srv->Log();
  EXPECT_EQ(From(6),
            (Events{"[catch-all] " + std::string(kReload), "[catch-all] " + AddCmd("090c", "1000"),
                    "[catch-all] udevadm settle", "[catch-all] " + rm, kReload, AddCmd("0781", "5567")}));
  EXPECT_EQ(Rules(), BlockLine("0781", "5567"));
  EXPECT_EQ(g_devManager.GetPolicyInForce().strWhiteStorage, "090c 1000");

  // Later identical policies change nothing. The agent asks about every
  // 15 s here: two more answers take about 30 s, the bound only a broken run.
  const size_t replies = m_srv->CountInLog("reply 1008 to");
  ASSERT_TRUE(WaitFor([&] { return m_srv->CountInLog("reply 1008 to") >= replies + 2; }, 120));
  EXPECT_EQ(m_rec.Count(), 12u);
}

TEST_F(DevServerE2e, BlockedStickReachesTheServerOnceAcrossARestart) {
  // Every acknowledgement of the first server is lost: the record stays in
  // the agent's file although the server stored it.
  StartServer({"--drop", "usb:1000"}, true);
  // Attached before the agent starts: the first policy blocks it, once (an
  // arrival during that switch would be seen twice, by the switch and by
  // the arrival).
  Plug(2, "0781", "5567", "VYK-0042");
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return m_srv->CountInLog("1 new") >= 1; }, 30)) << m_srv->Log();
  StopAgent();
  EXPECT_NE(UsbFile().find("<serial>VYK-0042</serial>"), std::string::npos) << "kept until acknowledged";
  // Pulled out while the agent is down: the restart records nothing new.
  for (const std::string& path : m_added) umockdev_testbed_remove_device(s_bed, path.c_str());
  m_added.clear();

  m_srv.reset();
  StartServer({}, true);
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return m_srv->CountInLog("0 new") >= 1; }, 30)) << m_srv->Log();
  ASSERT_TRUE(WaitFor([] { return g_usbEventLog.Count() == 0; }, 30));
  EXPECT_EQ(UsbFile(), "") << "removed once acknowledged";

  // One row, with the machine, the device and the time.
  const std::string json = m_srv->Admin({"usb", "--blocked", "--json"});
  size_t pos = 0, rows = 0;
  for (size_t at = json.find("\"action\":\"blocked\""); at != std::string::npos;
       at = json.find("\"action\":\"blocked\"", at + 1))
    ++rows;
  EXPECT_EQ(rows, 1u) << json;
  const std::pair<std::string, std::string> fields[] = {{"vid", "0781"},
                                                        {"pid", "5567"},
                                                        {"serial", "VYK-0042"},
                                                        {"asset_no", g_szAssetNo.Get()},
                                                        {"kind", "storage"},
                                                        {"rule", "1-vykdisablestorage.rules"}};
  for (const auto& f : fields) {
    const std::string key = "\"" + f.first + "\":";
    pos = json.find(key);
    ASSERT_NE(pos, std::string::npos) << key << json;
    pos += key.size();
    EXPECT_EQ(JsonText(json, pos), f.second) << f.first;
  }
  EXPECT_EQ(json.find("\"time\":\"-\""), std::string::npos) << json;
  EXPECT_NE(m_srv->Admin({"usb", "--blocked"}).find("0781:5567"), std::string::npos);
  EXPECT_NE(m_srv->Admin({"events"}).find("usb blocked"), std::string::npos);
}

TEST_F(DevServerE2e, ServerThatDoesNotAskSeesNoUsbDatagram) {
  StartServer({}, false);
  Plug(2, "0781", "5567", "VYK-0042");
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return m_rec.Count() >= 4; }, 30)) << m_srv->Log();  // blocked by the first policy
  EXPECT_EQ(From(2), (Events{kReload, AddCmd("0781", "5567")}));
  // Two more policy replies: time enough for anything that would be sent.
  const size_t replies = m_srv->CountInLog("reply 1008 to");
  ASSERT_TRUE(WaitFor([&] { return m_srv->CountInLog("reply 1008 to") >= replies + 2; }, 30));
  EXPECT_EQ(g_usbEventLog.Count(), 0u);
  EXPECT_EQ(UsbFile(), "");
  EXPECT_EQ(m_srv->CountInLog("1301"), 0u) << m_srv->Log();
  EXPECT_EQ(m_srv->CountInLog("1302"), 0u);
  EXPECT_EQ(m_srv->CountInLog("USB events"), 0u);
}

}  // namespace
