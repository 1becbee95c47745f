// SPDX-License-Identifier: Apache-2.0
// Scratch root and installation tree, a recorder of the shell commands and
// pauses of device control, and the log of the run, for the device tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/CoreTestUtil.h"
#include "DevManager.h"
#include "RootedPath.h"
#include "ShellRunner.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"

// Paths as device control sees them under the scratch root; the fixture's Rooted, Read and Exists
// prepend scratch.root to reach the real file.
const char kStorRules[] = "/etc/udev/rules.d/1-vykdisablestorage.rules";
const char kOtherRules[] = "/etc/udev/rules.d/2-vykdisableusbother.rules";
const char kPhoneRules[] = "/etc/udev/rules.d/3-vykdisableusbphone.rules";
const char kCatchAll[] = "/etc/udev/rules.d/4-enableallusb.rules";
const char kPolicyIni[] = "/etc/Vyk/vykDevPolicy.ini";
const char kReload[] = "udevadm control --reload-rules";

// The exact line a rule file must hold for one blocked pair, trailing tab and newline included, so
// a file that blocks two pairs equals the two BlockLine results joined in arrival order.
inline std::string BlockLine(const std::string& vid, const std::string& pid) {
  return "ACTION==\"add\" ,ATTR{idVendor}==\"" + vid + "\",ATTR{idProduct}==\"" + pid +
         "\", RUN=\"/bin/sh -c 'echo 0 > /sys/$devpath/authorized'\"\t\n";
}
// The replay command the recorder must hold after a blocked pair is added again; RemoveCmd is its
// counterpart for the remove step.
inline std::string AddCmd(const std::string& vid, const std::string& pid) {
  return "udevadm trigger -c add --attr-match=idVendor=" + vid + " --attr-match=idProduct=" + pid;
}
inline std::string RemoveCmd(const std::string& vid, const std::string& pid) {
  return "udevadm trigger -c remove --attr-match=idVendor=" + vid + " --attr-match=idProduct=" + pid;
}

// Commands and pauses in the order they happened ("pause 3").
class Recorder {
 public:
  // Runs before a command is recorded (on the thread that runs it).
  void SetHook(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hook = std::move(fn);
  }
  // Returns a copy so the caller runs the hook outside the lock: a hook that calls Add would
  // otherwise try to take the non-recursive m_lock a second time and deadlock.
  std::function<void(const std::string&)> Hook() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hook;
  }
  // A copy, so a test can compare it while other threads keep recording.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.clear();
  }
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.push_back(event);
  }

 private:
  // Guards both the events and the hook, because the shell runner and the pause function may be
  // called from device-control threads while the test reads or clears.
  std::mutex m_lock;
  std::vector<std::string> m_events;
  std::function<void(const std::string&)> m_hook;
};

// Bounded wait for a condition that another thread makes true (a bound that
// only matters when something is broken).
inline bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
  // Polls every 5 ms until the deadline, then checks once more, so a condition that became true
  // during the last sleep still counts; with the default 30 seconds that is about 6000 polls.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class DevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install dir and root are set before any device-control call, and the rule directories
    // exist because rule writing fails without them.
    setenv("VYK_INSTALL_DIR", scratch.install.c_str(), 1);
    vyk::SetRootDir(scratch.root);
    std::filesystem::create_directories(scratch.root + "/etc/Vyk");
    std::filesystem::create_directories(scratch.root + "/etc/udev/rules.d");
    // The log goes under the scratch dir; Log() reads it back from there. A failure here aborts
    // the test.
    ASSERT_TRUE(utl_CreateLog((scratch.dir.path() + "/log").c_str(), 5));
    // Every shell command is recorded instead of run and reports success (0); the hook sees the
    // command before it is in the record, so it can note state just before it.
    vyk::SetShellRunner([this](const std::string& cmd) {
      if (auto hook = rec.Hook()) hook(cmd);
      rec.Add(cmd);
      return 0;
    });
    // Pauses are recorded as "pause N" without sleeping, so they keep their place among the
    // commands.
    SetDevPauseFn([this](unsigned int s) { rec.Add("pause " + std::to_string(s)); });
    // The same client id in every test, so a policy saved earlier in the run reads back as this
    // machine's; a test that changes it gets a mismatch.
    std::strcpy(g_szClientId, "0123456789ABCDEF0123456789ABCDEF");
    g_szAssetNo.Clear();
    g_vykEntry.reset();
    g_vykPolicy.Set(VykPolicyInfo());
    // Global policy, asset number and device manager are emptied so each test starts with no
    // policy in force.
    g_devManager.Reset();
  }
  void TearDown() override {
    // Reset comes before the runner and pause functions are cleared, so monitoring is stopped
    // before the hooks it calls go away.
    g_devManager.Reset();
    vyk::SetShellRunner(nullptr);
    SetDevPauseFn(nullptr);
    SetDevUsbInitFn(nullptr);
    vyk::SetRootDir("");
    unsetenv("VYK_INSTALL_DIR");
  }

  std::string Rooted(const std::string& path) const { return scratch.root + path; }
  std::string Read(const std::string& path) const { return ReadFile(Rooted(path)); }
  // lstat, so a dangling symlink still counts as existing.
  bool Exists(const std::string& path) const {
    struct stat st;
    return lstat(Rooted(path).c_str(), &st) == 0;
  }
  std::string Log() const {
    return ReadFile(scratch.dir.path() + "/log/" + program_invocation_short_name + ".log");
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // What the policy reply does with a server policy: white lists of the
  // classes it blocks, then save, then the switch.
  VykDevicePolicyInfo ServerPolicy(DWORD mask, const std::vector<std::string>& storage,
                                   const std::vector<std::string>& other = {},
                                   const std::vector<std::string>& phone = {}, const std::string& msg = "") {
    // For each class whose bit is set, the class's white list in g_devManager is replaced under
    // its mutex; classes whose bit is clear keep their list.
    VykDevicePolicyInfo policy;
    policy.dwDeviceDisable = mask;
    policy.bReceivePolicy = 1;
    policy.bReportUsbEvents = reportUsbEvents ? 1 : 0;
    const struct {
      DWORD bit;
      EUsbDevType type;
      const std::vector<std::string>* items;
    } lists[] = {{DEV_BIT_DISABLE_USB_STORAGE, E_USB_STOR, &storage},
                 {DEV_BIT_DISABLE_USB_OTHER, E_USB_OTHER, &other},
                 {DEV_BIT_DISABLE_USB_PHONE, E_USB_PHONE, &phone}};
    for (const auto& l : lists) {
      if (!(mask & l.bit)) continue;
      std::string who = "test";
      g_devManager.GetMutex(who);
      g_devManager.ClearWhiteUsbPolicy(l.type);
      for (const std::string& item : *l.items) {
        // Items are "VID PID", split at the first space: "0781 5567" gives "0781" and "5567".
        // Without a space, find gives npos, npos + 1 wraps to 0, and both parts are the whole
        // item.
        size_t sp = item.find(' ');
        g_devManager.AddWhiteUsbItem(item.substr(0, sp).c_str(), item.substr(sp + 1).c_str(), l.type);
      }
      g_devManager.UniqueWhiteUsbID(l.type);
      g_devManager.ReleaseUsbMutex();
    }
    // EXPECT rather than ASSERT because the method returns a value; the returned policy is what
    // tests pass to StartMon.
    EXPECT_TRUE(SaveDevicePolicy(policy, msg));
    return policy;
  }

  ScratchInstall scratch;
  Recorder rec;
  bool reportUsbEvents = false;  // what ServerPolicy says about the USB events
};
