// SPDX-License-Identifier: Apache-2.0
// The agent's records as the front end sees them: read back byte by byte at
// their offsets, by another process waiting on the companion event.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "FrontEndTestUtil.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykaSharedMemMng.h"

namespace {

using namespace fe;

// A reader in another process: it waits for the event (a generous bound that
// only a missing signal reaches), then reads the segment raw. Fork it before
// any thread of the test runs.
class ChildReader {
 public:
  // The child ends with a distinct code for each failure: 1 when the event cannot be opened or
  // does not come within 60 s, 2 when the segment cannot be read, and 3 when the record does not
  // go into the pipe in one write.
  ChildReader(const char* shm, size_t size, const char* event) : m_size(size) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      PIPC_HANDLE ev = CreateEvent(event);
      if (ev == nullptr || WaitEvent(ev, 60000) != 0) _exit(1);
      Bytes b(size);
      if (ReadSharedMem(shm, b.data(), size) != 0) _exit(2);
      if (write(fds[1], b.data(), size) != static_cast<ssize_t>(size)) _exit(3);
      // _exit rather than exit, so the forked copy runs no atexit handlers and does not flush the
      // test process's stdio buffers a second time.
      _exit(0);
    }
    // The parent keeps only the read end, so its reads see end of file once the child has exited.
    close(fds[1]);
    m_fd = fds[0];
  }

  // The record read once the event came; empty when it failed.
  Bytes Result() {
    int status = 0;
    // Reaping the child first means its exit code decides whether the pipe's bytes are used at
    // all.
    waitpid(m_pid, &status, 0);
    Bytes b(m_size);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until the record is whole; end
    // of file or an error (n <= 0) stops it.
    while (ok && got < m_size) {
      ssize_t n = read(m_fd, b.data() + got, m_size - got);
      if (n <= 0) break;
      got += n;
    }
    close(m_fd);
    // Any failure or short record gives an empty vector, which the callers' size checks report.
    if (!ok || got != m_size) b.clear();
    return b;
  }

 private:
  size_t m_size;
  pid_t m_pid = -1;
  int m_fd = -1;
};

class RecordsTest : public ::testing::Test {
 protected:
  // Both directions' segments exist before each test, writes signal with no pause, and the agent's
  // globals start from a fixed state.
  void SetUp() override {
    ASSERT_TRUE(CreateSrvcToUiSharedMems());
    ASSERT_TRUE(CreateUiToSrvcSharedMems());
    SetUiSignalPauseForTest(std::chrono::milliseconds(0));
    g_eVykOnlineStatus = DOS_PENDING;
    g_eAssetRegStatus = ARS_NO_REG;
    g_vykEntry.reset();
    g_szAssetNo.Clear();
    g_ExtrInfo.Set(VykAssertInfoExtra());
  }
  // -1 restores the real pause.
  void TearDown() override { SetUiSignalPauseForTest(std::chrono::milliseconds(-1)); }

  // Built before SetUp runs, so the segments are created in the sandbox's private namespace.
  IpcSandbox sandbox;
};

TEST_F(RecordsTest, StatusRecordReachesAWaitingReaderAtItsOffsets) {
  // Forked first, before the agent writes anything or any thread starts.
  ChildReader reader(VYK_SHM_SRVC2UI_STATUS, kStatusSize, VYK_EVT_STATUS_CHANGED);
  g_eVykOnlineStatus = DOS_ONLINE;
  g_eAssetRegStatus = ARS_DONE;
  g_vykEntry.ulProxyIpV4 = 0xC0A80A05;  // 192.168.10.5
  g_vykEntry.eVYKIPMode = IP_MODE_V4;
  g_szAssetNo.Set("A-1");
  VykAssertInfoExtra extra;
  extra.strOwner = std::string(40, 'o');
  extra.strAssetNoType = "client";
  extra.strLoginUser = "alice";
  g_ExtrInfo.Set(extra);
  utl_SetLogLevel(3);

  SetUiSignalPauseForTest(std::chrono::milliseconds(-1));  // the real 500 ms
  time_t before = time(nullptr);
  WriteStatusInfoToUi();
  Bytes b = reader.Result();
  ASSERT_EQ(b.size(), kStatusSize) << "the reader got no signal, or no record";

  EXPECT_GE(U64At(b, 0), static_cast<uint64_t>(before));
  EXPECT_LE(U64At(b, 0), static_cast<uint64_t>(time(nullptr)) + 1);
  EXPECT_EQ(U64At(b, 8), 3u);
  EXPECT_EQ(U64At(b, 16), 6u);
  EXPECT_EQ(TextAt(b, 24, 16), "192.168.10.5");
  // The 12 characters fill bytes 24 to 35 and the NUL is byte 36, so bytes 37 to 39 are the rest
  // of the 16-byte field.
  EXPECT_TRUE(ZeroAt(b, 24 + 13, 3));
  EXPECT_TRUE(ZeroAt(b, 40, 64)) << "IPv6 text is always empty";
  EXPECT_EQ(U64At(b, 104), 1u);
  EXPECT_EQ(TextAt(b, 112, 33), "A-1");
  EXPECT_TRUE(ZeroAt(b, 145, 33)) << "asset-number type is always empty";
  // The field is 33 bytes: 32 characters of the 40-character owner, then a NUL.
  EXPECT_EQ(TextAt(b, 178, 33), std::string(32, 'o')) << "owner cut to 32";
  EXPECT_EQ(b[178 + 32], 0);
  EXPECT_TRUE(ZeroAt(b, 211, 33)) << "login user is always empty";
  EXPECT_TRUE(ZeroAt(b, 244, 4));
  EXPECT_EQ(U64At(b, 248), 3u);
  EXPECT_EQ(U64At(b, 256), 0u);
}

TEST_F(RecordsTest, QuestionRecordAtItsOffsets) {
  ChildReader reader(VYK_SHM_SRVC2UI_REG, kRegSize, VYK_EVT_BCK_TRIG_ASSET_REG);
  std::unique_ptr<AssetDescInfo> info(new AssetDescInfo());
  std::memset(info.get(), 0, sizeof(*info));
  info->dwExtraVal = 4;
  SetFieldText(info->szAssetID, "A-7");
  SetFieldText(info->szAssetOwner, "owner");
  SetFieldText(info->szAssetGroup, "group");
  SetFieldText(info->szAssetConfig, "cfg");
  SetFieldText(info->szAssetPosition, "room 3");
  info->dwAssetType = 2;
  SetFieldText(info->szAssetVendor, "vendor");
  SetFieldText(info->szAssetDescription, "desc");
  SetFieldText(info->szAssetToUi, "A:x;y^B:z");
  WriteInfoToUiReg(OP_TYPE_CONFIRM_INFO, info.get());
  Bytes b = reader.Result();
  ASSERT_EQ(b.size(), kRegSize);
  EXPECT_NE(U64At(b, 0), 0u);
  EXPECT_EQ(U64At(b, 8), 3u);
  EXPECT_EQ(U64At(b, kExtra), 4u);
  EXPECT_EQ(TextAt(b, kAssetId, 33), "A-7");
  EXPECT_EQ(TextAt(b, kOwner, 33), "owner");
  EXPECT_EQ(TextAt(b, kGroup, 65), "group");
  EXPECT_EQ(TextAt(b, kConfig, 257), "cfg");
  EXPECT_EQ(TextAt(b, kPosition, 257), "room 3");
  // The position field ends at kInfo+653 (396+257), and the next 3 bytes pad the type to
  // kInfo+656.
  EXPECT_TRUE(ZeroAt(b, kInfo + 653, 3));
  EXPECT_EQ(U64At(b, kType), 2u);
  EXPECT_EQ(TextAt(b, kVendor, 65), "vendor");
  EXPECT_EQ(TextAt(b, kDescription, 1025), "desc");
  EXPECT_EQ(TextAt(b, kToUi, 51200), "A:x;y^B:z");
  // The 51,200-byte field ends at kInfo+52954, and 6 padding bytes bring the record to
  // kInfo+52960, which is 52,976 (kRegSize).
  EXPECT_TRUE(ZeroAt(b, kInfo + 52954, 6));
}

// Only the agent's own operations are written; IDLE and the notice carry an
// empty information part.
TEST_F(RecordsTest, OnlyTheAgentsOperationsAreWritten) {
  std::unique_ptr<AssetDescInfo> info(new AssetDescInfo());
  std::memset(info.get(), 0, sizeof(*info));
  SetFieldText(info->szAssetID, "X");
  const std::set<uint64_t> withInfo = {1, 3, 7, 15}, empty = {0, 13};
  PIPC_HANDLE ev = CreateEvent(VYK_EVT_BCK_TRIG_ASSET_REG);
  ASSERT_NE(ev, nullptr);
  WriteInfoToUiReg(OP_TYPE_UI_HINT, info.get());
  // Consumes the signal of the first write, so each later check sees only the signal of its own
  // operation.
  ASSERT_EQ(WaitEvent(ev, 0), 0);
  for (uint64_t op = 0; op <= 20; ++op) {
    // The mark before the write: a written operation must raise it, and a skipped one must leave
    // it unchanged.
    uint64_t before = U64At(ReadRaw(VYK_SHM_SRVC2UI_REG, kRegSize), 0);
    WriteInfoToUiReg(op, info.get());
    Bytes b = ReadRaw(VYK_SHM_SRVC2UI_REG, kRegSize);
    if (withInfo.count(op) || empty.count(op)) {
      EXPECT_EQ(WaitEvent(ev, 0), 0) << op;
      EXPECT_GT(U64At(b, 0), before) << op;
      EXPECT_EQ(U64At(b, 8), op);
      EXPECT_EQ(TextAt(b, kAssetId, 33), withInfo.count(op) ? "X" : "") << op;
    } else {
      // With a zero bound, 1 means the event was not signalled.
      EXPECT_EQ(WaitEvent(ev, 0), 1) << "op " << op << " signalled";
      EXPECT_EQ(U64At(b, 0), before) << "op " << op << " written";
    }
  }
  DestroyEvent(ev);
}

TEST_F(RecordsTest, HintsAndMessagesAreCutToTheirFields) {
  struct Case {
    std::string text;
    size_t kept;
    const char* why;
  };
  // For the third case the two bytes of the two-byte character sit at offsets 1023 and 1024;
  // cutting at 1024 would keep half of it, so 1023 bytes are kept.
  const Case cases[] = {
      {std::string(2000, 'h'), 1024, "a 2,000-byte hint keeps its first 1024 bytes"},
      {std::string(1024, 'h'), 1024, "exactly the field"},
      {std::string(1023, 'a') + "\xC3\xA9" + "tail", 1023, "no UTF-8 character split at the cut"},
      {"", 0, "empty hint"},
  };
  for (const Case& c : cases) {
    SendHint(c.text);
    Bytes b = ReadRaw(VYK_SHM_SRVC2UI_REG, kRegSize);
    EXPECT_EQ(U64At(b, 8), 15u) << c.why;
    std::string got = TextAt(b, kDescription, 1025);
    EXPECT_EQ(got, c.text.substr(0, c.kept)) << c.why;
    EXPECT_EQ(b[kDescription + c.kept], 0) << c.why;
    // A hint leaves every byte of the information part before the description zero.
    EXPECT_TRUE(ZeroAt(b, kInfo, 729)) << c.why;
  }
  WriteMsgShowToUi(std::string(1100, 'm'));
  Bytes m = ReadRaw(VYK_SHM_SRVC2UI_MSGSHOW, kMsgSize);
  EXPECT_NE(U64At(m, 0), 0u);
  EXPECT_EQ(TextAt(m, 8, 1025), std::string(1024, 'm'));
  // The 1,025-byte text field plus 7 padding bytes end the record at 8+1032=1040, which is
  // kMsgSize.
  EXPECT_TRUE(ZeroAt(m, 8 + 1024, 1 + 7));
}

TEST_F(RecordsTest, WritesInOneSecondGetDistinctMarks) {
  std::set<uint64_t> marks;
  for (int i = 0; i < 5; ++i) {
    WriteStatusInfoToUi();
    marks.insert(U64At(ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize), 0));
  }
  // Five writes in well under a second must get five marks, so the mark is more than a count of
  // seconds.
  EXPECT_EQ(marks.size(), 5u);
}

// Hints written from several threads never mix their fields.
TEST_F(RecordsTest, WritersOnSeveralThreadsNeverMix) {
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, seen{0};
  std::thread reader([&] {
    // One last read after the writers ended, so a busy machine that never
    // scheduled the reader during the writes still checks a record.
    for (bool last = false; !last;) {
      last = done;
      Bytes b = ReadRaw(VYK_SHM_SRVC2UI_REG, kRegSize);
      std::string d = TextAt(b, kDescription, 1025);
      // No hint has been written yet.
      if (d.empty()) continue;
      ++seen;
      // Writer t writes (t+1)*100 copies of 'a'+t; for example 'c' gives ('c'-'a'+1)*100 = 300.
      size_t want = static_cast<size_t>(d[0] - 'a' + 1) * 100;
      if (d != std::string(want, d[0]) || U64At(b, 8) != 15u) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) SendHint(std::string((t + 1) * 100, static_cast<char>('a' + t)));
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  // Makes sure that at least one record was actually checked.
  EXPECT_GT(seen, 0);
}

}  // namespace
