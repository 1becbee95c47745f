// SPDX-License-Identifier: Apache-2.0
// Fixture of the channel, online-loop and dispatch tests: the packet-test
// scratch installation plus a scratch system root, the agent's clock driven by
// the test, and a fake server on 127.0.0.1 that the agent's server entry
// points at.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "AssetPktMng.h"
#include "ClockDriver.h"
#include "DevManager.h"
#include "FakeServer.h"
#include "ProtoTestUtil.h"
#include "RootedPath.h"
#include "VykGlobalData.h"
#include "VykPktChannel.h"
#include "VykPolicyInfo.h"

// Where the manual clock starts: any value far from zero.
const uint64_t kClockStartMs = 1000000;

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
    vyk::ClockUseManual(kClockStartMs);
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
    Rebase();
    m_driver = std::make_unique<ClockDriver>([this] { return Settled(); }, [this] { Rebase(); }, Patience());
  }
  void TearDown() override {
    StopAssetPktMngThread();
    StopPktSessionThreads();
    VykCloseCommChannel();
    StopDevMon(g_devManager, 0);
    StopRegDialoguesIfAny();
    m_driver.reset();
    m_server.reset();
    g_bQuitProc = 0;
    g_eVykOnlineStatus = DOS_PENDING;
    vyk::ClockUseSteady();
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

  // Nothing in flight: every datagram the agent sent was taken by a fake
  // server, every answer a fake server sent was taken by the agent. Runs on
  // the driver's thread only, like Rebase.
  virtual bool Settled() {
    using fakesrv::FakeServer;
    return FakeServer::TakenTotal() - m_takenBase >= VykDatagramsSent() - m_sentBase &&
           VykDatagramsReceived() - m_rcvdBase >= FakeServer::AnsweredTotal() - m_answeredBase;
  }
  virtual std::chrono::milliseconds Patience() { return std::chrono::seconds(5); }
  virtual void Rebase() {
    m_sentBase = VykDatagramsSent();
    m_rcvdBase = VykDatagramsReceived();
    m_takenBase = fakesrv::FakeServer::TakenTotal();
    m_answeredBase = fakesrv::FakeServer::AnsweredTotal();
  }

  uint64_t m_sentBase = 0, m_rcvdBase = 0, m_takenBase = 0, m_answeredBase = 0;
  std::unique_ptr<ClockDriver> m_driver;
  ScopedEnv m_ipc{"VYK_IPC_NAMESPACE", ("channel" + std::to_string(getpid())).c_str()};
  std::function<uint64_t()> m_stamp;  // set before SetUp to stamp arrivals
  std::unique_ptr<fakesrv::FakeServer> m_server;
};
