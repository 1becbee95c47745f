// SPDX-License-Identifier: Apache-2.0
// The registration dialogue against a front end played by the test: the
// agent's questions read raw from its segment, the answers written raw into
// the front end's segment and handed over by the running order thread. The
// requests a dialogue ends with are recorded instead of sent. The agent clock
// stands still unless the test moves it, and each answer is written only once
// the agent has dealt with the one before.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "AssetPktMng.h"
#include "FrontEndTestUtil.h"
#include "PktProcess.h"
#include "PktProcessReg.h"
#include "VykAgentCommon.h"
#include "VykClock.h"
#include "VykUpcalls.h"
#include "VykaSharedMemMng.h"

namespace {

using namespace fe;
using std::chrono::milliseconds;
using std::chrono::seconds;

const uint64_t kClockStartMs = 1000000;

struct Sent {
  std::mutex lock;
  std::vector<std::string> desc;   // g_szRegAssetNo when the description request went
  std::vector<std::string> final;  // assetInfor of each final request
  std::vector<std::string> Desc() {
    std::lock_guard<std::mutex> g(lock);
    return desc;
  }
  std::vector<std::string> Final() {
    std::lock_guard<std::mutex> g(lock);
    return final;
  }
};

// Holds whoever publishes a registration question before its signal, while
// closed: the dialogue is then busy, not waiting for answers.
struct QuestionGate {
  std::mutex lock;
  std::condition_variable cv;
  bool closed = false;
  int held = 0;  // writers that came while closed
  void Pass(const char* what) {
    if (std::strcmp(what, VYK_SHM_SRVC2UI_REG) != 0) return;
    std::unique_lock<std::mutex> g(lock);
    if (!closed) return;
    ++held;
    cv.wait(g, [this] { return !closed; });
  }
  void Close() {
    std::lock_guard<std::mutex> g(lock);
    closed = true;
  }
  void Open() {
    std::lock_guard<std::mutex> g(lock);
    closed = false;
    cv.notify_all();
  }
  int Held() {
    std::lock_guard<std::mutex> g(lock);
    return held;
  }
};

class RegDialogueTest : public ::testing::Test {
 protected:
  VykUpcalls m_upcalls;
  void SetUp() override {
    vyk::ClockUseManual(kClockStartMs);
    ASSERT_TRUE(CreateSrvcToUiSharedMems());
    ASSERT_TRUE(CreateUiToSrvcSharedMems());
    SetUiSignalPauseForTest(milliseconds(0));
    SetUiSignalGateForTest([this](const char* what) { gate.Pass(what); });
    ResetFrontEndStateForTest();
    SetRegDialogueGiveUp(std::chrono::seconds(20));
    g_eVykOnlineStatus = DOS_ONLINE;
    g_eAssetRegStatus = ARS_NO_REG;
    g_eAssetNoType = ASSET_NO_TYPE_CLIENT;
    g_szRegAssetNo.Clear();
    g_assetMap.Set(VykAssetMap());
    SetRegRequestSenders(
        [this] {
          std::lock_guard<std::mutex> g(sent.lock);
          sent.desc.push_back(g_szRegAssetNo.Get());
          return TRUE;
        },
        [this](const std::string& infor) {
          std::lock_guard<std::mutex> g(sent.lock);
          sent.final.push_back(infor);
          return TRUE;
        });
    // The front end's resume orders start dialogues as in the agent.
    m_upcalls.askAssetId = StartInputAssetIdProcThread;
    m_upcalls.askAssetInfo = StartInputAssetInfoProcThread;
    m_upcalls.regDialogueRunning = IsRegDialogueRunning;
    SetVykUpcalls(&m_upcalls);
    ASSERT_TRUE(StartThreadFetchAssetRegOrder());
  }
  void TearDown() override {
    gate.Open();
    StopRegDialogues();
    StopFrontEndThreads();
    SetVykUpcalls(nullptr);
    SetRegRequestSenders(nullptr, nullptr);
    SetRegDialogueGiveUp(milliseconds(-1));
    SetUiSignalGateForTest(nullptr);
    SetUiSignalPauseForTest(milliseconds(-1));
    vyk::ClockUseSteady();
  }

  // Every running dialogue waits for its answer and has looked at its
  // condition since this call.
  void Settle() {
    const uint64_t round = vyk::ClockNudge();
    ASSERT_TRUE(WaitUntil([round] { return vyk::ClockAllWaitingSince(round); }, seconds(30)))
        << "a dialogue never came back to its wait";
  }
  // Moves the agent clock once the dialogues wait, and returns when they have
  // looked at the new time.
  void Advance(milliseconds by) {
    Settle();
    vyk::ClockAdvanceTo(vyk::ClockNowMs() + static_cast<uint64_t>(by.count()));
    Settle();
  }

  Bytes Question() { return ReadRaw(VYK_SHM_SRVC2UI_REG, kRegSize); }

  // Waits for a question of this type newer than `after`.
  Bytes WaitQuestion(uint64_t op, uint64_t after) {
    Bytes q;
    bool ok = WaitUntil([&] {
      q = Question();
      return !q.empty() && U64At(q, 0) > after && U64At(q, 8) == op;
    });
    EXPECT_TRUE(ok) << "no question of type " << op;
    return q;
  }
  uint64_t LastMark() {
    Bytes q = Question();
    return q.empty() ? 0 : U64At(q, 0);
  }

  // The front end's answer, with a new change mark; returns once the agent
  // has dealt with it, so the next answer cannot overwrite it unseen.
  void Answer(uint64_t op, const std::function<void(Bytes&)>& fill = nullptr) {
    Bytes b = RegAnswer(++tick, op);
    if (fill) fill(b);
    const uint64_t handled = RegRecordsHandledForTest();
    WriteAndSignal(VYK_SHM_UI2SRVC_REG, b, VYK_EVT_UI_TRIG_ASSET_REG);
    EXPECT_TRUE(WaitUntil([handled] { return RegRecordsHandledForTest() > handled; }, seconds(30)))
        << "answer " << op << " never handled";
  }
  void AnswerId(const std::string& id) {
    Answer(OP_TYPE_UP_ID, [&](Bytes& b) { PutText(b, kAssetId, id); });
  }
  bool WaitEnded(EnumRegDialogKind kind) {
    return WaitUntil([kind] { return !IsRegDialogueRunning(kind); }, seconds(30));
  }
  uint64_t StatusMark() {
    Bytes st = ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize);
    return st.empty() ? 0 : U64At(st, 0);
  }
  void ExpectGaveUp(const char* why) {
    EXPECT_EQ(g_eAssetRegStatus.load(), ARS_NO_REG) << why;
    EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_TO_ONLINE) << why;
    Bytes st = ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize);
    EXPECT_EQ(U64At(st, 8), static_cast<uint64_t>(DOS_TO_ONLINE)) << why << ": status not published";
    EXPECT_EQ(U64At(st, 16), static_cast<uint64_t>(ARS_NO_REG)) << why;
  }

  IpcSandbox sandbox;
  QuestionGate gate;
  Sent sent;
  uint64_t tick = 1000;
};

TEST_F(RegDialogueTest, TypedNumberGoesIntoTheDescriptionRequest) {
  ASSERT_TRUE(StartInputAssetIdProcThread(ASSET_ID_TAKEN));
  Bytes q = WaitQuestion(OP_TYPE_INPUT_ID, 0);
  EXPECT_EQ(U64At(q, kExtra), static_cast<uint64_t>(ASSET_ID_TAKEN)) << "the reason goes with the question";
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_WAIT_INPUT_ID);
  EXPECT_EQ(U64At(ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize), 16), static_cast<uint64_t>(ARS_WAIT_INPUT_ID));
  AnswerId("A-1");
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
  EXPECT_EQ(sent.Desc(), std::vector<std::string>{"A-1"});
}

// A number field filled to its end with no NUL, or an empty one, is refused
// and asked again as a front-end error; the stored number is never overrun.
TEST_F(RegDialogueTest, NumbersThatDoNotFitAreRefusedAndAskedAgain) {
  ASSERT_TRUE(StartInputAssetIdProcThread(0));
  uint64_t mark = U64At(WaitQuestion(OP_TYPE_INPUT_ID, 0), 0);
  for (const std::string& bad : {std::string(33, '9'), std::string()}) {
    AnswerId(bad);
    Bytes q = WaitQuestion(OP_TYPE_INPUT_ID, mark);
    mark = U64At(q, 0);
    EXPECT_EQ(U64At(q, kExtra), static_cast<uint64_t>(REG_REASON_UI_ERROR)) << bad.size();
    EXPECT_TRUE(sent.Desc().empty());
    EXPECT_TRUE(g_szRegAssetNo.Empty());
  }
  AnswerId(std::string(32, '7'));
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
  EXPECT_EQ(sent.Desc(), std::vector<std::string>{std::string(32, '7')});
}

// The give-up time counts from the cancel: here 2000 ms of the agent clock,
// cancelled at 1200, so the dialogue still waits at 3199 and gives up at 3200.
TEST_F(RegDialogueTest, CancelKeepsTheQuestionOpenAndRestartsTheWait) {
  SetRegDialogueGiveUp(milliseconds(2000));
  ASSERT_TRUE(StartInputAssetIdProcThread(0));
  uint64_t mark = U64At(WaitQuestion(OP_TYPE_INPUT_ID, 0), 0);
  Advance(milliseconds(1200));
  Answer(OP_TYPE_CANCEL_ID);
  Settle();  // the cancel was taken: the dialogue waits again
  Advance(milliseconds(1999));
  EXPECT_TRUE(IsRegDialogueRunning(REG_DLG_INPUT_ID)) << "the cancel restarted the five minutes";
  EXPECT_EQ(LastMark(), mark) << "a cancel asks nothing";
  Advance(milliseconds(1));
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
  ExpectGaveUp("no answer after the cancel");
  EXPECT_TRUE(sent.Desc().empty());
}

TEST_F(RegDialogueTest, GivesUpWhenTheFrontEndClosesOrNeverAnswers) {
  SetRegDialogueGiveUp(milliseconds(300));
  ASSERT_TRUE(StartInputAssetInfoProcThread());
  WaitQuestion(OP_TYPE_INPUT_INFO, 0);
  Advance(milliseconds(299));
  EXPECT_TRUE(IsRegDialogueRunning(REG_DLG_INPUT_INFO)) << "gave up early";
  Advance(milliseconds(1));
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_INFO));
  ExpectGaveUp("never answered");

  SetRegDialogueGiveUp(std::chrono::seconds(20));
  g_eVykOnlineStatus = DOS_ONLINE;
  ASSERT_TRUE(StartInputAssetIdProcThread(0));
  WaitQuestion(OP_TYPE_INPUT_ID, 0);
  Answer(OP_TYPE_UI_DOWN);
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
  ExpectGaveUp("front end closed");
}

// While the dialogue is busy asking again, the front end answers and at once
// closes: the number is still taken, in order, and the request carries it.
TEST_F(RegDialogueTest, AnswerFollowedByUiDownKeepsTheNumber) {
  ASSERT_TRUE(StartInputAssetIdProcThread(0));
  uint64_t mark = U64At(WaitQuestion(OP_TYPE_INPUT_ID, 0), 0);
  gate.Close();
  Answer(OP_TYPE_REG_RESUME_ID);
  ASSERT_TRUE(WaitUntil([this] { return gate.Held() == 1; }, seconds(30))) << "the dialogue did not ask again";
  AnswerId("A-42");  // while the dialogue is busy asking again
  Answer(OP_TYPE_UI_DOWN);
  gate.Open();
  WaitQuestion(OP_TYPE_INPUT_ID, mark);
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
  EXPECT_EQ(sent.Desc(), std::vector<std::string>{"A-42"});
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_ONLINE) << "the dialogue did not give up";
}

// Starting another dialogue never drops an answer meant for a waiting one.
TEST_F(RegDialogueTest, StartingOneDialogueKeepsTheAnswerOfAnother) {
  ASSERT_TRUE(StartInputAssetIdProcThread(0));
  WaitQuestion(OP_TYPE_INPUT_ID, 0);
  gate.Close();
  Answer(OP_TYPE_REG_RESUME_ID);
  ASSERT_TRUE(WaitUntil([this] { return gate.Held() == 1; }, seconds(30))) << "the dialogue did not ask again";
  AnswerId("A-9");  // waits for the busy number dialogue
  const uint64_t status = StatusMark();
  VykAssetDescRspInfo reply;
  ASSERT_TRUE(StartConfirmAssetInfoProcThread(reply, ASSET_ID_NEW));
  // The confirmation publishes the status after clearing the answers of its kind.
  ASSERT_TRUE(WaitUntil([&] { return StatusMark() > status; }, seconds(30)));
  gate.Open();
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
  EXPECT_EQ(sent.Desc(), std::vector<std::string>{"A-9"});
}

TEST_F(RegDialogueTest, OneDialoguePerKind) {
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([] { StartInputAssetIdProcThread(0); });
  for (auto& t : starters) t.join();
  uint64_t mark = U64At(WaitQuestion(OP_TYPE_INPUT_ID, 0), 0);
  AnswerId("ONE");
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
  StopRegDialogues();  // joins every dialogue thread: a second one has asked by now
  EXPECT_EQ(sent.Desc().size(), 1u) << "a second dialogue of the kind ran";
  EXPECT_EQ(LastMark(), mark) << "the question was asked more than once";

  // Dialogues that end at once never block their kind.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(StartAutoAssetInfoProcThread());
    ASSERT_TRUE(WaitEnded(REG_DLG_AUTO_INFO));
  }
  ASSERT_TRUE(StartAutoConfirmAssetInfoProcThread());
  ASSERT_TRUE(WaitEnded(REG_DLG_AUTO_CONFIRM));
  std::vector<std::string> finals = sent.Final();
  ASSERT_EQ(finals.size(), 21u);
  EXPECT_EQ(finals.front(), "<type>other</type>");
  EXPECT_EQ(finals.back(), "") << "automatic confirmation sends no assetInfor";
}

TEST_F(RegDialogueTest, ResumeOrders) {
  // No dialogue of the kind runs: the order starts one.
  Answer(OP_TYPE_REG_RESUME_ID);
  Bytes q = WaitQuestion(OP_TYPE_INPUT_ID, 0);
  EXPECT_EQ(U64At(q, kExtra), 0u);
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_WAIT_INPUT_ID);
  // One runs: the order makes it ask again.
  Answer(OP_TYPE_REG_RESUME_ID);
  q = WaitQuestion(OP_TYPE_INPUT_ID, U64At(q, 0));
  AnswerId("R-1");
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));

  Answer(OP_TYPE_REG_RESUME_INFO);
  WaitQuestion(OP_TYPE_INPUT_INFO, 0);
  EXPECT_TRUE(IsRegDialogueRunning(REG_DLG_INPUT_INFO));
  Answer(OP_TYPE_UI_DOWN);
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_INFO));

  // Registered: resume orders would stop reports and heartbeats; ignored.
  g_eAssetRegStatus = ARS_DONE;
  g_eVykOnlineStatus = DOS_ONLINE;
  uint64_t mark = LastMark();
  Answer(OP_TYPE_REG_RESUME_ID);
  Answer(OP_TYPE_REG_RESUME_INFO);
  EXPECT_EQ(LastMark(), mark);
  EXPECT_FALSE(IsRegDialogueRunning(REG_DLG_INPUT_ID));
  EXPECT_FALSE(IsRegDialogueRunning(REG_DLG_INPUT_INFO));
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_DONE);
}

TEST_F(RegDialogueTest, SameMarkIsHandedOverOnce) {
  Answer(OP_TYPE_UP_INFO);
  std::unique_ptr<ShareMemAssetReg> got(new ShareMemAssetReg());
  const uint64_t now = vyk::ClockNowMs();
  ASSERT_TRUE(TakeRegAnswer(REG_ANSWER_INFO, *got, now));
  EXPECT_EQ(got->dwTickCount, tick);
  const uint64_t handled = RegRecordsHandledForTest();
  Signal(VYK_EVT_UI_TRIG_ASSET_REG);
  ASSERT_TRUE(WaitUntil([handled] { return RegRecordsHandledForTest() > handled; }, seconds(30)));
  EXPECT_FALSE(TakeRegAnswer(REG_ANSWER_INFO, *got, now));
  EXPECT_FALSE(TakeRegAnswer(REG_ANSWER_ID, *got, now)) << "an information answer went to the id dialogue";
}

TEST_F(RegDialogueTest, InformationQuestionAndAnswer) {
  VykAssetMap map;
  map["A"] = {"x", "y"};
  map["B"] = {"z"};
  g_assetMap.Set(map);
  ASSERT_TRUE(StartInputAssetInfoProcThread());
  Bytes q = WaitQuestion(OP_TYPE_INPUT_INFO, 0);
  EXPECT_EQ(TextAt(q, kToUi, 51200), "A:x;y^B:z");
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_WAIT_INPUT_INFO);
  Answer(OP_TYPE_CANCEL_INPUT_INFO);
  Answer(OP_TYPE_UP_INFO, [](Bytes& b) {
    std::string config = "<" + std::string(256, 'c');  // fills the field, no NUL
    PutText(b, kConfig, config);
    PutU64(b, kType, 99);
    PutText(b, kVendor, "V&V");
  });
  ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_INFO));
  EXPECT_EQ(sent.Final(), std::vector<std::string>{"<config>&lt;" + std::string(256, 'c') +
                                                   "</config><type>other</type><vendor>V&amp;V</vendor>"});
}

TEST_F(RegDialogueTest, ConfirmationQuestionCarriesTheServersDescription) {
  g_szRegAssetNo.Set("REG-5");
  g_eAssetNoType = ASSET_NO_TYPE_SERVER;
  VykAssetDescRspInfo reply;
  reply.vykAssetDescInfo.strOwner = "Ann";
  reply.vykAssetDescInfo.strAssetGroup = "Ops";
  reply.vykAssetDescInfo.strCfgDesc = "8 GB";
  reply.vykAssetDescInfo.strLocation = "Room 1";
  reply.vykAssetDescInfo.strAssetType = "Laptop";
  reply.vykAssetDescInfo.strVendor = "Acme";
  reply.vykAssetDescInfo.strDescription = std::string(2000, 'd');
  ASSERT_TRUE(StartConfirmAssetInfoProcThread(reply, ASSET_ID_EXIST));
  Bytes q = WaitQuestion(OP_TYPE_CONFIRM_INFO, 0);
  EXPECT_EQ(U64At(q, kExtra), static_cast<uint64_t>(ASSET_NO_TYPE_SERVER));
  EXPECT_EQ(TextAt(q, kAssetId, 33), "REG-5") << "the number under registration when the reply has none";
  EXPECT_EQ(TextAt(q, kOwner, 33), "Ann");
  EXPECT_EQ(TextAt(q, kGroup, 65), "Ops");
  EXPECT_EQ(TextAt(q, kConfig, 257), "8 GB");
  EXPECT_EQ(TextAt(q, kPosition, 257), "Room 1");
  EXPECT_EQ(U64At(q, kType), 1u);
  EXPECT_EQ(TextAt(q, kVendor, 65), "Acme");
  EXPECT_EQ(TextAt(q, kDescription, 1025), std::string(1024, 'd'));
  Answer(OP_TYPE_ACK_INFO);
  ASSERT_TRUE(WaitEnded(REG_DLG_CONFIRM_INFO));
  EXPECT_EQ(sent.Final(), std::vector<std::string>{""});
}

TEST_F(RegDialogueTest, NotConfirmedAsksForANumberOrGivesUp) {
  struct Case {
    uint64_t answer;
    int status;
    EnumAssetNoType numbering;
    bool asksNumber;
  };
  const Case cases[] = {
      {OP_TYPE_CANCEL_INFO, ASSET_ID_NEW, ASSET_NO_TYPE_SERVER, true},
      {OP_TYPE_UI_DOWN, ASSET_ID_EXIST, ASSET_NO_TYPE_CLIENT, true},
      {OP_TYPE_CANCEL_INFO, ASSET_ID_EXIST, ASSET_NO_TYPE_SERVER, false},
  };
  for (const Case& c : cases) {
    g_eVykOnlineStatus = DOS_ONLINE;
    g_eAssetNoType = c.numbering;
    uint64_t mark = LastMark();
    ASSERT_TRUE(StartConfirmAssetInfoProcThread(VykAssetDescRspInfo(), c.status));
    mark = U64At(WaitQuestion(OP_TYPE_CONFIRM_INFO, mark), 0);
    Answer(c.answer);
    ASSERT_TRUE(WaitEnded(REG_DLG_CONFIRM_INFO));
    if (c.asksNumber) {
      Bytes q = WaitQuestion(OP_TYPE_INPUT_ID, mark);
      EXPECT_EQ(U64At(q, kExtra), 0u);
      Answer(OP_TYPE_UI_DOWN);
      ASSERT_TRUE(WaitEnded(REG_DLG_INPUT_ID));
    } else {
      ExpectGaveUp("not confirmed, server numbers");
      EXPECT_FALSE(IsRegDialogueRunning(REG_DLG_INPUT_ID));
    }
    EXPECT_TRUE(sent.Final().empty());
  }
}

TEST(RegDialogueText, ChoiceList) {
  struct Case {
    VykAssetMap map;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"A", {"x", "y"}}, {"B", {"z"}}}, "A:x;y^B:z"},
      {{{"Only", {"pc"}}}, "Only:pc"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildAssetChoiceList(c.map), c.want);
  VykAssetMap huge;
  for (int i = 0; i < 3000; ++i) huge["vendor" + std::to_string(i)] = {"type-one", "type-two"};
  EXPECT_EQ(BuildAssetChoiceList(huge).size(), 51199u) << "cut to the field with its NUL";
}

TEST(RegDialogueText, InformationFragment) {
  struct Case {
    std::string config, position, vendor, description;
    DWORD type;
    std::string want;
  };
  const Case cases[] = {
      {"", "", "", "", 3, "<type>server</type>"},
      {"", "", "", "", 0, "<type>pc</type>"},
      {"", "", "", "", 4, "<type>other</type>"},
      {"", "", "", "", 5, "<type>other</type>"},
      {"", "", "", "", ~0UL, "<type>other</type>"},
      {"c", "p\tq", "v", "d\"'", 1,
       "<config>c</config><position>p q</position><type>laptop</type><vendor>v</vendor>"
       "<description>d&quot;&apos;</description>"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AssetDescInfo> info(new AssetDescInfo());
    std::memset(info.get(), 0, sizeof(*info));
    SetFieldText(info->szAssetConfig, c.config);
    SetFieldText(info->szAssetPosition, c.position);
    SetFieldText(info->szAssetVendor, c.vendor);
    SetFieldText(info->szAssetDescription, c.description);
    info->dwAssetType = c.type;
    EXPECT_EQ(BuildAssetInfoFragment(*info), c.want) << c.type;
  }
}

}  // namespace
