// SPDX-License-Identifier: Apache-2.0
// The server's USB device events: the record document, the usb_events
// table (schema step, a batch sent twice stored once, the filters) and the
// usb command's outputs.
#include <gtest/gtest.h>

#include <cstdio>

#include "../platform/PlatformTestUtil.h"
#include "SrvAdmin.h"
#include "SrvDocs.h"
#include "SrvSqliteStore.h"
#include "SrvStoreEngines.h"
#include "SrvTestUtil.h"

using namespace vyksrv;

namespace {

// Builds one usbEvent record. Only the id, action, vid, time and serial vary; the pid, classes,
// kind, rule and user are fixed, so a case changes only the field it tests.
std::string Event(const std::string& id, const std::string& action, const std::string& vid,
                  const std::string& time = "1700000000", const std::string& serial = "S1") {
  return "<usbEvent><id>" + id + "</id><time>" + time + "</time><action>" + action + "</action><vid>" + vid +
         "</vid><pid>5567</pid><serial>" + serial +
         "</serial><devClass>0</devClass><interfaceClasses>8</interfaceClasses><kind>storage</kind>"
         "<rule>1-vykdisablestorage.rules</rule><user>alice</user></usbEvent>";
}
// Wraps records in a msg/content document carrying the dropped count. With an empty events string,
// the usbEvents element is still present, only empty.
std::string Doc(const std::string& events, const std::string& dropped = "0") {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><dropped>" + dropped + "</dropped><usbEvents>" +
         events + "</usbEvents></content></msg>";
}

TEST(ServerUsb, RecordDocument) {
  struct Case {
    const char* name;
    std::string xml;
    bool ok;
    size_t events;
    int refused;
    long long dropped;
  };
  // The document parses as long as its shape and dropped count are valid. A bad record is skipped
  // and counted in refused without failing the batch. In "record without id", the empty-id record
  // is refused and the second is kept, giving 1 event and 1 refused. A negative dropped count
  // fails the whole document.
  const Case cases[] = {
      {"two records", Doc(Event("a", "blocked", "0781") + Event("b", "removed", "090C"), "3"), true, 2, 0, 3},
      {"empty batch with a dropped count", Doc("", "7"), true, 0, 0, 7},
      {"record without id", Doc(Event("", "blocked", "0781") + Event("b", "attached", "0781")), true, 1, 1, 0},
      {"unknown action", Doc(Event("a", "exploded", "0781")), true, 0, 1, 0},
      {"vid not four hex digits", Doc(Event("a", "blocked", "78G1")), true, 0, 1, 0},
      {"time not a number", Doc(Event("a", "blocked", "0781", "yesterday")), true, 0, 1, 0},
      {"dropped not a number", Doc("", "-1"), false, 0, 0, 0},
      {"no usbEvents", "<msg><content></content></msg>", false, 0, 0, 0},
      {"not a msg document", "<usbEvents/>", false, 0, 0, 0},
      {"not XML", "<msg><content><usbEvents>", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbEventsDoc d;
    // ASSERT rather than EXPECT: once ok disagrees, the counts that follow are meaningless for
    // that case.
    ASSERT_EQ(ParseUsbEventsDoc(c.xml, d), c.ok);
    // A failed parse leaves nothing to check.
    if (!c.ok) continue;
    EXPECT_EQ(d.events.size(), c.events);
    EXPECT_EQ(d.refused, c.refused);
    EXPECT_EQ(d.dropped, c.dropped);
  }
  UsbEventsDoc d;
  ASSERT_TRUE(ParseUsbEventsDoc(Doc(Event("b", "removed", "090C")), d));
  // The record was sent as "090C", so this checks case folding.
  EXPECT_EQ(d.events[0].vid, "090c") << "ids kept lower-case";
  EXPECT_EQ(d.events[0].time, 1700000000);
  EXPECT_EQ(d.events[0].user, "alice");
}

// On both engines.
class UsbStore : public ::testing::TestWithParam<srvtest::Engine> {
 protected:
  void SetUp() override {
    std::string err;
    // An empty location means that engine is unavailable here, which happens with PostgreSQL when
    // no server is configured.
    m_db = srvtest::StoreLocation(GetParam(), m_dir, err);
    if (m_db.empty()) VYK_SKIP_OR_FAIL_WITHOUT_PG(err);
    // A database of the previous schema: the step adds the table.
    ASSERT_TRUE(OpenStore(m_db, true, err)) << err;
    // The first open creates the current schema; bringing it back to schema 1 makes the next open
    // run the upgrade step. Every test in this suite therefore exercises that step before touching
    // usb_events.
    ASSERT_NO_FATAL_FAILURE(srvtest::BackToSchema(m_db, 1));
    m_store = OpenStore(m_db, true, err);
    ASSERT_TRUE(m_store) << err;
    for (const char* id : {"c1", "c2"}) {
      ClientRow c;
      c.clientId = id;
      c.computerName = std::string("pc-") + id;
      // ClientOnline fills c.id. m_clients keeps the ids in order c1, c2, and the tests index them
      // that way.
      ASSERT_TRUE(m_store->ClientOnline(c, "t"));
      m_clients.push_back(c.id);
    }
  }
  // Mirrors Event with the pid and kind fixed. The class, rule and user fields stay default, which
  // the CSV test's empty columns rely on.
  static UsbEventRow Row(const std::string& id, const std::string& action, const std::string& vid, int64_t time,
                         const std::string& serial = "S1") {
    UsbEventRow r;
    r.recordId = id;
    r.action = action;
    r.vid = vid;
    r.pid = "5567";
    r.serial = serial;
    r.time = time;
    r.kind = "storage";
    return r;
  }
  std::string Ids(const UsbEventQuery& q) {
    std::string out;
    // Each id is followed by a space, so expected strings end in one: "a b ".
    for (const UsbEventRow& r : m_store->UsbEvents(q)) out += r.recordId + " ";
    return out;
  }
  size_t EventsOf(const std::string& kind) {
    size_t n = 0;
    // Only the first 1000 events are looked at, which is plenty for these tests.
    for (const EventRow& e : m_store->Events(0, 1000)) n += e.kind == kind;
    return n;
  }

  ScratchDir m_dir;
  std::string m_db;
  std::unique_ptr<CSrvStore> m_store;
  std::vector<int64_t> m_clients;
};

TEST_P(UsbStore, BatchSentTwiceIsStoredOnceAndFiltersAnswer) {
  const std::vector<UsbEventRow> first = {Row("a", "blocked", "0781", 100), Row("b", "attached", "090c", 200),
                                          Row("c", "removed", "0781", 300)};
  int added = 0;
  ASSERT_TRUE(m_store->StoreUsbEvents(m_clients[0], first, 2, added));
  EXPECT_EQ(added, 3);
  // The same record ids for the same client add nothing. A dropped count of 0 raises no "usb
  // dropped" event, so only the first batch's count of 2 raised one.
  ASSERT_TRUE(m_store->StoreUsbEvents(m_clients[0], first, 0, added));  // the acknowledgement was lost
  EXPECT_EQ(added, 0);
  ASSERT_TRUE(m_store->StoreUsbEvents(m_clients[1], {Row("a", "blocked", "0781", 250, "S2")}, 0, added));
  // The two "usb blocked" events come from c1's "a" and c2's "a"; the resent batch added none.
  EXPECT_EQ(added, 1) << "record ids are per client";
  EXPECT_EQ(EventsOf("usb blocked"), 2u);
  EXPECT_EQ(EventsOf("usb dropped"), 1u);

  struct Case {
    const char* name;
    UsbEventQuery q;
    const char* ids;
  };
  auto q = [](int64_t client, int64_t since, bool blocked, const char* vid, const char* pid, int limit = 1000) {
    UsbEventQuery r;
    r.client = client;
    r.since = since;
    r.blockedOnly = blocked;
    r.vid = vid;
    r.pid = pid;
    r.limit = limit;
    return r;
  };
  // Rows by time: a 100, b 200, a(c2) 250, c 300. "since" 250 is inclusive, keeping a at 250 and c
  // at 300. The limit takes the newest two, yet they are still listed oldest first.
  const Case cases[] = {
      {"everything, oldest first", q(0, 0, false, "", ""), "a b a c "},
      {"one client", q(m_clients[1], 0, false, "", ""), "a "},
      {"blocked", q(0, 0, true, "", ""), "a a "},
      {"since", q(0, 250, false, "", ""), "a c "},
      {"one device", q(0, 0, false, "090c", "5567"), "b "},
      {"the newest two", q(0, 0, false, "", "", 2), "a c "},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.q), c.ids) << c.name;

  std::vector<UsbEventRow> rows = m_store->UsbEvents(q(m_clients[1], 0, false, "", ""));
  ASSERT_EQ(rows.size(), 1u);
  // The computer name comes from the client's row, not the event.
  EXPECT_EQ(rows[0].computerName, "pc-c2");
  EXPECT_EQ(rows[0].serial, "S2");

  // c1 now has blocked rows a (100) and d (400) for the same vid, pid and serial. They form one
  // device with count 2 and its latest time, 400.
  ASSERT_TRUE(m_store->StoreUsbEvents(m_clients[0], {Row("d", "blocked", "0781", 400)}, 0, added));
  std::vector<UsbEventRow> blocked = m_store->BlockedUsbDevices(m_clients[0]);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].count, 2);
  EXPECT_EQ(blocked[0].time, 400);
}

TEST_P(UsbStore, UsbCommandOutputs) {
  int added = 0;
  // A serial holding a comma and quotes checks CSV quoting: it must come out wrapped in quotes
  // with each inner quote doubled.
  ASSERT_TRUE(m_store->StoreUsbEvents(m_clients[0], {Row("a", "blocked", "0781", 100, "S,\"1\"")}, 0, added));
  // Maps words to AdminArgs the way the command line would. Output goes through files, so the text
  // read back is exactly what the command wrote. The command's return value is the exit code.
  auto run = [this](std::vector<std::string> words, std::string& text) {
    AdminArgs a;
    a.command = "usb";
    for (const std::string& w : words) {
      if (w == "--csv") a.csv = true;
      else if (w == "--json") a.json = true;
      else if (w.rfind("--device=", 0) == 0) a.device = w.substr(9);
      else if (w.rfind("--since=", 0) == 0) a.since = w.substr(8);
      else a.operands.push_back(w);
    }
    ScratchDir d;
    FILE* out = fopen(d.file("out").c_str(), "w+");
    FILE* err = fopen(d.file("err").c_str(), "w+");
    int rc = RunAdminCommand(*m_store, a, out, err);
    fclose(out);
    fclose(err);
    text = ReadFile(d.file("out"));
    return rc;
  };
  std::string text;
  ASSERT_EQ(run({"--csv"}, text), 0);
  EXPECT_EQ(text.substr(0, text.find("\r\n")),
            "time,asset_no,computer_name,client,action,vid,pid,serial,device_class,interface_classes,kind,rule,user");
  // Device class 0 is printed, while the unset interface classes, rule and user are empty. Each
  // line ends in CRLF.
  EXPECT_NE(text.find(",blocked,0781,5567,\"S,\"\"1\"\"\",0,,storage,,\r\n"), std::string::npos) << text;
  // An operand of "#" followed by the row id names the client.
  ASSERT_EQ(run({"#" + std::to_string(m_clients[0]), "--device=0781:5567"}, text), 0);
  EXPECT_NE(text.find("pc-c1"), std::string::npos) << text;
  EXPECT_NE(text.find("0781:5567"), std::string::npos) << text;
  ASSERT_EQ(run({"--json", "--since=2100-01-01"}, text), 0);
  EXPECT_EQ(text, "[]\n");
  // A device without its pid and a since that is not a date both give 2; a client that matches
  // nothing gives 1.
  EXPECT_EQ(run({"--device=0781"}, text), 2);
  EXPECT_EQ(run({"--since=last week"}, text), 2);
  EXPECT_EQ(run({"nobody"}, text), 1);
}

// Each store test runs once per engine; the PostgreSQL run skips or fails in SetUp when no server
// is available.
INSTANTIATE_TEST_SUITE_P(Engines, UsbStore, ::testing::Values(srvtest::Engine::Sqlite, srvtest::Engine::Postgres),
                         srvtest::EngineName);

}  // namespace
