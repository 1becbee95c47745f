// SPDX-License-Identifier: Apache-2.0
// The information and UI-configuration threads, fed as the front end feeds
// them: raw records written into the segments and the events signalled.
#include "FrontEndTestUtil.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykGlobalData.h"
#include "VykaSharedMemMng.h"

namespace {

using namespace fe;

// Builds the raw info record. The buffer starts zeroed, so any bytes not written stay 0. The user
// name goes at offset 0, cut to 129 characters; a 129-character name therefore fills the field
// with no NUL after it. The address is a u64 at 136. The port is stored low byte first in bytes
// 144 and 145. A fixed IPv6 text goes at 146.
Bytes InfoRecord(const std::string& user, uint64_t ip, uint16_t port) {
  Bytes b(kInfoSize, 0);
  PutText(b, 0, user.substr(0, 129));
  PutU64(b, 136, ip);
  b[144] = static_cast<uint8_t>(port & 0xFF);
  b[145] = static_cast<uint8_t>(port >> 8);
  PutText(b, 146, "fe80::1");
  return b;
}

// The UI-configuration record is three u64 fields: tick at 0, language code at 8, log level at 16.
// The test below shows that a record whose tick equals the stored one is ignored.
Bytes UiCfgRecord(uint64_t tick, uint64_t lang, uint64_t level) {
  Bytes b(kUiCfgSize, 0);
  PutU64(b, 0, tick);
  PutU64(b, 8, lang);
  PutU64(b, 16, level);
  return b;
}

struct Global {
  std::string user;
  ULONG ip = 0;
  USHORT port = 0;
};

// Reads the three values the info thread stores into CVykGlobalData, so a test can compare them in
// one step.
Global ReadGlobal() {
  Global g;
  CVykGlobalData::get_tavro_user(g.user);
  CVykGlobalData::get_server_ip(g.ip);
  CVykGlobalData::get_server_port(g.port);
  return g;
}

class FrontEndThreadsTest : public ::testing::Test {
 protected:
  // Both segment directions are made before any thread starts. The user, address, port and level 2
  // are reset, so each test starts from known values; the level test's first step expects the 2 to
  // stay.
  void SetUp() override {
    ASSERT_TRUE(CreateSrvcToUiSharedMems());
    ASSERT_TRUE(CreateUiToSrvcSharedMems());
    SetUiSignalPauseForTest(std::chrono::milliseconds(0));
    ResetFrontEndStateForTest();
    CVykGlobalData::set_tavro_user("");
    CVykGlobalData::set_server_ip(0);
    CVykGlobalData::set_server_port(0);
    utl_SetLogLevel(2);
  }
  void TearDown() override {
    StopFrontEndThreads();
    SetUiSignalPauseForTest(std::chrono::milliseconds(-1));
    // A level change switches standard output off; give the test runner its
    // console back.
    utl_EnableStdToConsole();
  }

  IpcSandbox sandbox;
};

TEST_F(FrontEndThreadsTest, InformationReachesTheGlobalStore) {
  // Written before the thread starts: it reads the record once by itself.
  const std::string fullUser(129, 'u');  // fills the field, no NUL
  // No thread waits on this event name. The record is in place before the thread starts, and the
  // wait on port 9100 shows the thread's own first read found it.
  WriteAndSignal(VYK_SHM_TAVRO2VYKA_INFO, InfoRecord(fullUser, 0x7F000002, 9100), "Global\\unused");
  ASSERT_TRUE(StartThreadFetchTavroInfo());
  ASSERT_TRUE(WaitUntil([&] { return ReadGlobal().port == 9100; }));
  Global g = ReadGlobal();
  EXPECT_EQ(g.user, fullUser);
  EXPECT_EQ(g.ip, 0x7F000002u);

  struct Step {
    std::string user;
    uint64_t ip;
    uint16_t port;
    Global want;
    const char* why;
  };
  // Each step is written and signalled in turn and builds on the one before. In the second step
  // port 0 leaves the 9029 from the first step in place. In the third, address 0 does replace
  // 0x0A000005.
  const Step steps[] = {
      {"Alice", 0x0A000005, 9029, {"Alice", 0x0A000005, 9029}, "every field changes"},
      {"alice", 0x0A000005, 0, {"alice", 0x0A000005, 9029}, "case counts; port 0 keeps the port"},
      {"alice", 0, 7000, {"alice", 0, 7000}, "address 0 replaces the address"},
  };
  for (const Step& s : steps) {
    WriteAndSignal(VYK_SHM_TAVRO2VYKA_INFO, InfoRecord(s.user, s.ip, s.port), VYK_EVT_TAVRO_INFO_CHG);
    EXPECT_TRUE(WaitUntil([&] {
      Global n = ReadGlobal();
      return n.user == s.want.user && n.ip == s.want.ip && n.port == s.want.port;
    })) << s.why;
  }
}

TEST_F(FrontEndThreadsTest, AskingTheFrontEndSignalsItsResetEvent) {
  PIPC_HANDLE ev = CreateEvent(VYK_EVT_RESET_INFO);
  ASSERT_NE(ev, nullptr);
  // The reset event is made before the call so the signal lands on it. WaitEvent with a zero limit
  // returns 0 only if the event was already set.
  ASSERT_TRUE(EvntSetProxyInfoFromTavro());
  EXPECT_EQ(WaitEvent(ev, 0), 0);
  DestroyEvent(ev);
}

// The log level changes at run time; the status carries it back.
TEST_F(FrontEndThreadsTest, ConfigurationChangesTheLogLevel) {
  ASSERT_TRUE(StartThreadSyncUiCfg());
  // Publishes the status once, so the first step has a status tick to compare against.
  WriteStatusInfoToUi();
  struct Step {
    uint64_t tick, lang, level;
    int wantLevel;
    uint64_t wantTick, wantLang;
    bool published;
    const char* why;
  };
  // Worked case: step two sends tick 5 with level 9, so the level becomes 5 and the status is
  // republished with 5 at offset 248. Step three repeats tick 5, so even the language 1033 is
  // dropped and 2052 stays.
  const Step steps[] = {
      {0, 2052, 4, 2, 0, 1033, false, "tick 0 equals the start value: ignored"},
      {5, 2052, 9, 5, 5, 2052, true, "level 9 is taken as 5"},
      {5, 1033, 1, 5, 5, 2052, false, "same tick, other level: ignored"},
      {6, 1041, 5, 5, 6, 1041, false, "level already in force: stored, nothing published"},
      {7, 1041, 1, 1, 7, 1041, true, "level lowered"},
  };
  for (const Step& s : steps) {
    uint64_t statusTick = U64At(ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize), 0);
    // The handled count is taken before writing. The wait then ends only once the thread has taken
    // this very record, even for steps that change nothing.
    const uint64_t handled = UiCfgRecordsHandledForTest();
    WriteAndSignal(VYK_SHM_UI2SRVC_UICFG, UiCfgRecord(s.tick, s.lang, s.level), VYK_EVT_UICFG_CHANGED);
    ASSERT_TRUE(WaitUntil([handled] { return UiCfgRecordsHandledForTest() > handled; })) << s.why;
    if (s.published) {
      ASSERT_TRUE(WaitUntil([&] { return U64At(ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize), 0) != statusTick; }))
          << s.why;
      EXPECT_EQ(U64At(ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize), 248), static_cast<uint64_t>(s.wantLevel))
          << s.why;
    } else {
      // An ignored or unpublished step must leave the status tick at offset 0 as it was.
      EXPECT_EQ(U64At(ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize), 0), statusTick) << s.why;
    }
    EXPECT_EQ(utl_GetLogLevel(), s.wantLevel) << s.why;
    EXPECT_EQ(GetUiCfg().dwTickCount, s.wantTick) << s.why;
    EXPECT_EQ(GetUiCfg().dwLangCode, s.wantLang) << s.why;
  }
}

// Two full start and stop rounds, then the info thread once more; the change event must still
// reach it after being restarted.
TEST_F(FrontEndThreadsTest, ThreadsStopAndStartAgain) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(StartThreadFetchTavroInfo());
    ASSERT_TRUE(StartThreadSyncUiCfg());
    ASSERT_TRUE(StartThreadFetchAssetRegOrder());
    StopFrontEndThreads();
  }
  ASSERT_TRUE(StartThreadFetchTavroInfo());
  WriteAndSignal(VYK_SHM_TAVRO2VYKA_INFO, InfoRecord("bob", 1, 1), VYK_EVT_TAVRO_INFO_CHG);
  EXPECT_TRUE(WaitUntil([] { return ReadGlobal().user == "bob"; }));
}

}  // namespace
