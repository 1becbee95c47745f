// SPDX-License-Identifier: Apache-2.0
// The record file of the USB device events: what survives a reopen, a torn
// or damaged tail, the bound with its dropped count, and removal only of
// what the server acknowledged.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../platform/PlatformTestUtil.h"
#include "UsbEventLog.h"

namespace {

SUsbEvent Ev(int n) {
  SUsbEvent ev;
  ev.strId = "id-" + std::to_string(n);
  ev.tTime = 1000 + n;
  ev.strAction = "blocked";
  ev.strVid = "0781";
  ev.strPid = "5567";
  ev.strSerial = "S" + std::to_string(n);
  ev.strKind = "storage";
  return ev;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ids of the records a full batch holds, in order.
std::vector<std::string> Ids(CUsbEventLog& log, uint64_t* dropped = nullptr) {
  // The 1 MiB budget is far above the few records these tests write, so the batch holds every
  // record; taking a batch leaves the records in the file, so Ids can be called again.
  CUsbEventLog::Batch b;
  log.TakeBatch(1 << 20, b);
  if (dropped != nullptr) *dropped = b.dropped;
  tinyxml2::XMLDocument doc;
  // The batch text is a run of sibling usbEvent elements with no single root, so it is wrapped in
  // one before tinyxml2 parses it.
  EXPECT_EQ(doc.Parse(("<r>" + b.strEvents + "</r>").c_str()), tinyxml2::XML_SUCCESS);
  std::vector<std::string> ids;
  for (auto* e = doc.RootElement()->FirstChildElement("usbEvent"); e; e = e->NextSiblingElement("usbEvent"))
    ids.push_back(e->FirstChildElement("id")->GetText());
  return ids;
}

// Each test gets its own scratch directory, and TearDown closes the log before that directory
// goes.
class UsbEventLogTest : public ::testing::Test {
 protected:
  void TearDown() override { m_log.Close(); }
  ScratchDir m_dir;
  std::string m_path = m_dir.file("UDMonInfoMap.uim");
  CUsbEventLog m_log;
};

TEST_F(UsbEventLogTest, RecordsSurviveReopenAndOnlyAcknowledgedOnesLeave) {
  ASSERT_TRUE(m_log.Open(m_path));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(m_log.Record(Ev(i)));
  CUsbEventLog::Batch first;
  ASSERT_TRUE(m_log.TakeBatch(1 << 20, first));
  EXPECT_EQ(first.count, 3u);
  ASSERT_TRUE(m_log.Record(Ev(4)));  // while the batch is on its way

  // Records taken into a batch but never acknowledged stay in the file, so the reopened log lists
  // all four.
  m_log.Close();  // as after a kill: nothing acknowledged yet
  ASSERT_TRUE(m_log.Open(m_path));
  EXPECT_EQ(Ids(m_log), (std::vector<std::string>{"id-1", "id-2", "id-3", "id-4"}));

  CUsbEventLog::Batch again;
  ASSERT_TRUE(m_log.TakeBatch(1 << 20, again));
  ASSERT_TRUE(m_log.Record(Ev(5)));
  // Acknowledge removes only the records the batch holds: id-5, written after the batch was taken,
  // stays.
  ASSERT_TRUE(m_log.Acknowledge(again));
  m_log.Close();
  ASSERT_TRUE(m_log.Open(m_path));
  EXPECT_EQ(Ids(m_log), (std::vector<std::string>{"id-5"}));
}

TEST_F(UsbEventLogTest, BatchesStayWithinTheBudget) {
  ASSERT_TRUE(m_log.Open(m_path));
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(m_log.Record(Ev(i)));
  // Records 1 to 3 have the same size, so a budget of three and a half records fits exactly three.
  const size_t one = UsbEventXml(Ev(1)).size();
  CUsbEventLog::Batch b;
  ASSERT_TRUE(m_log.TakeBatch(3 * one + one / 2, b));
  EXPECT_EQ(b.count, 3u);
  EXPECT_LE(b.strEvents.size(), 3 * one + one / 2);
  // A batch always takes at least one record, even one larger than the budget, so an oversized
  // record cannot stall the queue.
  ASSERT_TRUE(m_log.TakeBatch(1, b));  // one record always goes
  EXPECT_EQ(b.count, 1u);
}

TEST_F(UsbEventLogTest, TornOrDamagedTailIsDroppedAndLaterRecordsStayReadable) {
  // Each case damages only the third record: its payload is cut short, its header is cut, one
  // payload byte is changed, or zeros replace its end.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"cut in the last payload", [](std::string& f) { f.resize(f.size() - 5); }},
      {"cut in the last header", [](std::string& f) { f.resize(f.size() - UsbEventXml(Ev(3)).size() - 4); }},
      {"flipped byte in the last payload", [](std::string& f) { f[f.size() - 3] ^= 0x20; }},
      {"zero-filled tail", [](std::string& f) { f.resize(f.size() - UsbEventXml(Ev(3)).size() - 9); f += std::string(64, '\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty file.
    std::filesystem::remove(m_path);
    ASSERT_TRUE(m_log.Open(m_path));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(m_log.Record(Ev(i)));
    m_log.Close();
    std::string file = ReadAll(m_path);
    c.damage(file);
    // Truncating on write leaves exactly the damaged bytes on disk.
    std::ofstream(m_path, std::ios::binary | std::ios::trunc) << file;

    ASSERT_TRUE(m_log.Open(m_path));
    EXPECT_EQ(Ids(m_log), (std::vector<std::string>{"id-1", "id-2"}));
    // The new record must land after the kept records and not after the damaged bytes, so the next
    // reopen reads id-4.
    ASSERT_TRUE(m_log.Record(Ev(4)));
    m_log.Close();
    ASSERT_TRUE(m_log.Open(m_path));
    EXPECT_EQ(Ids(m_log), (std::vector<std::string>{"id-1", "id-2", "id-4"}));
    m_log.Close();
  }
}

TEST_F(UsbEventLogTest, FullFileDropsTheOldestAndReportsHowMany) {
  // With a bound of three records, eight writes keep id-6 to id-8 and count five dropped.
  ASSERT_TRUE(m_log.Open(m_path, 3));
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(m_log.Record(Ev(i)));  // rewrites past twice the bound
  uint64_t dropped = 0;
  EXPECT_EQ(Ids(m_log, &dropped), (std::vector<std::string>{"id-6", "id-7", "id-8"}));
  EXPECT_EQ(dropped, 5u);

  m_log.Close();  // the count survives a restart
  ASSERT_TRUE(m_log.Open(m_path, 3));
  EXPECT_EQ(Ids(m_log, &dropped), (std::vector<std::string>{"id-6", "id-7", "id-8"}));
  EXPECT_EQ(dropped, 5u);

  CUsbEventLog::Batch b;
  ASSERT_TRUE(m_log.TakeBatch(1 << 20, b));
  ASSERT_TRUE(m_log.Record(Ev(9)));  // drops id-6 while the batch is out
  // The batch carried the five earlier drops; acknowledging it clears that count and removes id-7
  // and id-8, leaving id-9 and the one drop made while the batch was out.
  ASSERT_TRUE(m_log.Acknowledge(b));
  EXPECT_EQ(m_log.Count(), 1u);
  EXPECT_EQ(m_log.Dropped(), 1u);  // only the drop the server has not heard of

  ASSERT_TRUE(m_log.TakeBatch(1 << 20, b));
  // Discarding removes the batch's records and counts them as dropped: 1 + 1 gives 2.
  ASSERT_TRUE(m_log.Discard(b));  // refused as unreadable
  EXPECT_EQ(m_log.Count(), 0u);
  EXPECT_EQ(m_log.Dropped(), 2u);
}

TEST_F(UsbEventLogTest, RecordElementAlwaysParses) {
  SUsbEvent ev = Ev(1);
  ev.strSerial = "A<&>\"'\x01\x7f";
  ev.strUser = "\xe5\xbc\xa0\xe4\xb8\x89";  // UTF-8 kept
  ev.strRule = "1-vykdisablestorage.rules";
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(UsbEventXml(ev).c_str()), tinyxml2::XML_SUCCESS);
  // Markup characters come back intact after parsing, the control byte 0x01 becomes a space, and
  // 0x7f is kept.
  EXPECT_STREQ(doc.RootElement()->FirstChildElement("serial")->GetText(), "A<&>\"' \x7f");
  EXPECT_STREQ(doc.RootElement()->FirstChildElement("user")->GetText(), ev.strUser.c_str());
  EXPECT_STREQ(doc.RootElement()->FirstChildElement("rule")->GetText(), "1-vykdisablestorage.rules");
}

}  // namespace
