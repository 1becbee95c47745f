// SPDX-License-Identifier: Apache-2.0
// Fixture of the channel, online-loop and dispatch tests: the packet-test
// scratch installation plus a scratch system root, a short protocol second,
// and a fake server on 127.0.0.1 that the agent's server entry points at.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "AssetPktMng.h"
#include "DevManager.h"
#include "FakeServer.h"
#include "ProtoTestUtil.h"
#include "RootedPath.h"
#include "VykGlobalData.h"
#include "VykPktChannel.h"
#include "VykPolicyInfo.h"

// Real milliseconds per protocol second in these tests: a 5-second resend
// cycle takes 50 ms, the 60-tick pause of the online loop 0.6 s.
const unsigned kTestMsPerSecond = 10;

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits (bounded) for a condition the agent's threads bring about.
template <typename F>
bool Eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A policy reply restarts device monitoring (and its hot-plug thread, once
// device control is there): stopped again before the test ends, so no
// thread outlives the test's log.
template <typename M>
auto StopDevMon(M& mng, int) -> decltype(mng.StopMon(), void()) {
  mng.StopMon();
}
template <typename M>
void StopDevMon(M&, long) {}

// Likewise the registration dialogue that an online reply may start, once
// the dialogue is there.
void StopRegDialogues() __attribute__((weak));
inline void StopRegDialoguesIfAny() {
  if (StopRegDialogues) StopRegDialogues();
}

class ChannelTest : public PktTest {
 protected:
  void SetUp() override {
    PktTest::SetUp();
    std::filesystem::create_directories(m_inst.root + "/etc/Vyk");
    vyk::SetRootDir(m_inst.root);
    VykSetMsPerSecond(kTestMsPerSecond);
    VykSetFirstClientPort(kVykFirstClientPort);
    g_bQuitProc = 0;
    g_vykEntry.eVYKIPMode = IP_MODE_NONE;
    g_eVykOnlineStatus = DOS_PENDING;
    g_eAssetRegStatus = ARS_DONE;
    g_szAssetNo.Set("A-100");
    g_vykPolicy.Set(VykPolicyInfo());
    g_dwOnlineReqDownCount = 60;
    g_dwOnlineUnReqInterVal = 0;
    CVykGlobalData::set_server_ip(0);
    CVykGlobalData::set_server_port(0);
    m_server = std::make_unique<fakesrv::FakeServer>(m_stamp);
    g_vykEntry.ulProxyIpV4 = 0x7F000001;
    g_vykEntry.usProxyPort = m_server->port();
  }
  void TearDown() override {
    StopAssetPktMngThread();
    StopPktSessionThreads();
    VykCloseCommChannel();
    StopDevMon(g_devManager, 0);
    StopRegDialoguesIfAny();
    m_server.reset();
    g_bQuitProc = 0;
    g_eVykOnlineStatus = DOS_PENDING;
    VykSetMsPerSecond(1000);
    vyk::SetRootDir("/");
    PktTest::TearDown();
  }

  // A channel with its session threads, in the fake server's session.
  void Open(EnumVykOnlineStatus state = DOS_ONLINE) {
    ASSERT_TRUE(VykBuildCommChannel());
    ASSERT_TRUE(StartPktSessionThreads());
    SetSessionId(fakesrv::kSessHigh, fakesrv::kSessLow);
    SetPktEncryType(ENCRYPT_TYPE_TEA);
    g_eVykOnlineStatus = state;
  }

  BOOL PushText(USHORT type, const std::string& text) {
    return PushVykPacket(type, reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0);
  }

  ScopedEnv m_ipc{"VYK_IPC_NAMESPACE", ("channel" + std::to_string(getpid())).c_str()};
  std::function<uint64_t()> m_stamp;  // set before SetUp to stamp arrivals
  std::unique_ptr<fakesrv::FakeServer> m_server;
};
