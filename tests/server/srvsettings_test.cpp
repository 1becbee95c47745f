// SPDX-License-Identifier: Apache-2.0
// The server's settings files, shared keys, the inventory view, and the store.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/time.h>

#include "ExampleKeys.h"
#include "SrvAdmin.h"
#include "SrvCommon.h"
#include "SrvConfig.h"
#include "SrvDocs.h"
#include "SrvSqliteStore.h"
#include "../core/CoreTestUtil.h"
#include "SrvTestUtil.h"

using namespace vyksrv;

namespace {
// VYK_INSTALL_TREE comes from the build; the sample files are read from the source tree relative
// to it.
const std::string kSrcServer = std::string(VYK_INSTALL_TREE) + "/../src/server/";
}

// The shipped sample policy and server config must parse; the counts and values pin what they
// contain.
TEST(ServerSettings, SampleFilesParse) {
  std::string text, err;
  ASSERT_TRUE(ReadTextFile(kSrcServer + "policy.sample.ini", text, err)) << err;
  ServerPolicy p;
  ASSERT_TRUE(ParseServerPolicy(text, p, err)) << err;
  ASSERT_EQ(p.whiteStorage.size(), 2u);
  EXPECT_EQ(p.whiteStorage[1].vid, "090c");
  EXPECT_EQ(p.warningMsg, "This device is not allowed on this computer.");
  ServerConfig c;
  ASSERT_TRUE(LoadServerConfig(kSrcServer + "server.sample.ini", c, err)) << err;
  EXPECT_EQ(c.assetPrefix, "VYK-");
  ASSERT_EQ(c.vendors.size(), 1u);
  // Each vendor is a pair of a name and a list; the sample's only vendor lists five entries.
  EXPECT_EQ(c.vendors[0].second.size(), 5u);
}

TEST(ServerSettings, PolicyFileCases) {
  struct Case {
    const char* text;
    bool ok;
    const char* errPart;
  };
  const Case cases[] = {
      {"", true, ""},                                                      // all defaults
      {"[COMMON]\nHeartbeatInterval = 7\n", true, ""},                     // names ignore case
      {"[whitelist]\nstorage = 0781:5567, 090C 1000 ;\n", true, ""},       // ':' or blank, ',' or ';'
      {"[device]\nisDisableStore = maybe\n", false, "line 2 (isDisableStore)"},
      {"[common]\nheartbeatInterval = -1\n", false, "whole number"},
      {"[common]\nheartbeatInterval = 99999999999\n", false, "whole number"},
      {"[common]\nheartbeat = 5\n", false, "unknown key"},
      {"[colour]\nx = 1\n", false, "unknown section"},
      {"[whitelist]\nstorage = 781 5567\n", false, "4 hex digits"},
      {"[whitelist]\nstorage = 0781 5567 0001\n", false, "not \"vid pid\""},
      {"[whitelist]\nusb = 0781 5567\n", false, "unknown key"},
      {"[device]\nno equals sign\n", false, "line 2"},
  };
  for (const Case& c : cases) {
    ServerPolicy p;
    std::string err;
    EXPECT_EQ(ParseServerPolicy(c.text, p, err), c.ok) << c.text;
    EXPECT_NE(err.find(c.errPart), std::string::npos) << c.text << " -> " << err;
  }
  ServerPolicy p;
  std::string err;
  // Within a pair the separator is ':' or a blank, between pairs ',' or ';', and a trailing ';' is
  // allowed; hex is lowercased, so 090C is stored as 090c.
  ASSERT_TRUE(ParseServerPolicy("[whitelist]\nstorage = 0781:5567, 090C 1000 ;\n", p, err));
  ASSERT_EQ(p.whiteStorage.size(), 2u);
  EXPECT_EQ(p.whiteStorage[1].vid + " " + p.whiteStorage[1].pid, "090c 1000");
  EXPECT_EQ(p.heartbeatInterval, 30u);  // untouched keys keep their defaults
}

// PolicySource keeps the last policy that parsed. Refresh returns true only when the file changed
// and the new text parsed, and Get keeps returning the old policy otherwise.
TEST(ServerSettings, PolicyIsReReadWhenChangedAndABadEditKeepsTheLastGoodOne) {
  ScratchDir dir;
  const std::string path = dir.file("policy.ini");
  WriteFile(path, "[common]\nheartbeatInterval = 11\n");
  PolicySource src(path);
  std::string err;
  ASSERT_TRUE(src.Init(err)) << err;
  EXPECT_EQ(src.Get().heartbeatInterval, 11u);
  EXPECT_FALSE(src.Refresh());  // unchanged
  WriteFile(path, "[common]\nheartbeatInterval = 22\n");
  // Sets both file times to second 1000, so the second write counts as a change even when both
  // writes fall within one clock tick.
  struct timeval tv[2] = {{1000, 0}, {1000, 0}};  // a different time even within one clock tick
  utimes(path.c_str(), tv);
  EXPECT_TRUE(src.Refresh());
  EXPECT_EQ(src.Get().heartbeatInterval, 22u);
  // No utimes here: writing now moves the file time away from 1000, so Refresh sees a change,
  // fails to parse "x" and keeps 22.
  WriteFile(path, "[common]\nheartbeatInterval = x\n");
  EXPECT_FALSE(src.Refresh());
  EXPECT_EQ(src.Get().heartbeatInterval, 22u);
  // White lists too long for one policy datagram are refused, not cut.
  std::string many = "[device]\nisDisableStore = true\n[whitelist]\nstorage =";
  // Builds 1000 pairs, "0781 0000;" through "0781 0999;", each pid zero-padded to four hex digits.
  for (int i = 0; i < 1000; ++i) many += " 0781 " + std::string(i < 10 ? "000" : i < 100 ? "00" : "0") + std::to_string(i) + ";";
  WriteFile(path, many + "\n");
  EXPECT_FALSE(src.Refresh());
  // The refused list leaves the earlier heartbeat-22 policy in place, which has no white list.
  EXPECT_EQ(src.Get().whiteStorage.size(), 0u);
  PolicySource fresh(path);
  // A source whose first read is already too long fails Init itself, with the datagram message.
  EXPECT_FALSE(fresh.Init(err));
  EXPECT_NE(err.find("more than one datagram holds"), std::string::npos) << err;
}

TEST(ServerSettings, ConfigCases) {
  ServerConfig c;
  std::string err;
  // Vendor names may be non-ASCII, and the file's vendor list takes the place of the built-in one
  // instead of adding to it.
  ASSERT_TRUE(ParseServerConfig("[registration]\nnumbering = client\naudit = required\n[vendors]\nACME = pc; server\n"
                                "联想 = laptop\n",
                                c, err))
      << err;
  EXPECT_EQ(c.numbering, Numbering::Client);
  EXPECT_TRUE(c.auditRequired);
  ASSERT_EQ(c.vendors.size(), 2u);  // the file's list replaces the default one
  EXPECT_EQ(c.vendors[1].first, "联想");
  ASSERT_TRUE(ParseServerConfig("[limits]\nnew_clients_per_source_minute = 0\nreports_per_client_minute = 5\n"
                                "reports_per_source_minute = 7\nmax_report_bytes = 65536\nmax_report_elements = 900\n",
                                c, err))
      << err;
  // Zero is an accepted limit for new clients per source.
  EXPECT_EQ(c.newClientsPerSourceMinute, 0u);
  EXPECT_EQ(c.reportsPerClientMinute, 5u);
  EXPECT_EQ(c.reportsPerSourceMinute, 7u);
  EXPECT_EQ(c.maxReportBytes, 65536u);
  EXPECT_EQ(c.maxReportElements, 900u);
  ASSERT_TRUE(ParseServerConfig("[server]\nmax_sessions = 250000\ngroup_max_writes = 16\ngroup_max_wait_ms = 0\n"
                                "writer_queue_bytes = 1048576\ndecode_threads = 0\n",
                                c, err))
      << err;
  EXPECT_EQ(c.decodeThreads, 0);
  // decode_threads = 0 stays 0 through DecodeThreads, while "auto" resolves to between 1 and 4
  // here.
  EXPECT_EQ(DecodeThreads(c), 0u);
  ASSERT_TRUE(ParseServerConfig("[server]\ndecode_threads = 6\n", c, err)) << err;
  EXPECT_EQ(DecodeThreads(c), 6u);
  ASSERT_TRUE(ParseServerConfig("[server]\ndecode_threads = auto\n", c, err)) << err;
  EXPECT_GE(DecodeThreads(c), 1u);
  EXPECT_LE(DecodeThreads(c), 4u);
  EXPECT_EQ(c.maxSessions, 250000u);
  EXPECT_EQ(c.groupMaxWrites, 16u);
  EXPECT_EQ(c.groupMaxWaitMs, 0u);
  EXPECT_EQ(c.writerQueueBytes, 1048576u);
  // Refused: unknown values, an unknown key, a non-number duration, too small a report or queue
  // size, a negative rate, zero group writes, and decode_threads above its limit or not a number.
  for (const char* bad : {"[registration]\nnumbering = both\n", "[registration]\naudit = later\n",
                          "[registration]\nnumbers = server\n", "[server]\noffline_after = soon\n",
                          "[limits]\nmax_report_bytes = 10\n", "[limits]\nreports_per_client_minute = -1\n",
                          "[server]\ngroup_max_writes = 0\n", "[server]\nwriter_queue_bytes = 1000\n",
                          "[server]\ndecode_threads = 65\n", "[server]\ndecode_threads = some\n"}) {
    // A fresh config each time, so a value left by an earlier parse cannot make a bad text pass.
    ServerConfig d;
    EXPECT_FALSE(ParseServerConfig(bad, d, err)) << bad;
  }
}

TEST(ServerSettings, SharedKeysAndTheAgentsTextCipher) {
  SharedKeys k;
  std::string err;
  ASSERT_TRUE(LoadSharedKeys(std::string(VYK_INSTALL_TREE) + "/conf/VykShared.conf", k, err)) << err;
  // The loaded key is 16 bytes and the checksum suffix 28, both compared against the handwire
  // constants.
  EXPECT_EQ(memcmp(k.wire.key, handwire::kKey, 16), 0);
  EXPECT_EQ(memcmp(k.wire.suffix, handwire::kSuffix, 28), 0);
  // The shipped examples are recognised (the server warns), other keys not.
  const std::string suffix(reinterpret_cast<const char*>(k.wire.suffix), 28);
  // ExampleWireKeys names the loaded values that equal the shipped examples. Flipping one key bit
  // leaves only the suffix, and changing the suffix's first character as well leaves neither.
  EXPECT_EQ(vyk::ExampleWireKeys(k.wire.key, suffix), (std::vector<std::string>{"PACKET_KEY", "CHECKSUM_SUFFIX"}));
  unsigned int otherKey[4] = {k.wire.key[0], k.wire.key[1], k.wire.key[2], k.wire.key[3] ^ 1u};
  EXPECT_EQ(vyk::ExampleWireKeys(otherKey, suffix), std::vector<std::string>{"CHECKSUM_SUFFIX"});
  EXPECT_TRUE(vyk::ExampleWireKeys(otherKey, "x" + suffix.substr(1)).empty());
  // What the agent's utl_encrpt makes of its version, read back.
  ScratchInstall inst;
  // Points VYK_INSTALL_DIR at a scratch install while utl_encrpt and DecipherText run, and
  // restores it when the test ends.
  ScopedEnv env("VYK_INSTALL_DIR", inst.install.c_str());
  // utl_EncrptRoom(22) sizes the buffer for 22 plain bytes; as an array bound it has to be a
  // constant expression.
  char enc[utl_EncrptRoom(22)];
  ASSERT_EQ(utl_encrpt(enc, sizeof(enc), "EN Tavro Ver3.1 B26121", 22), 0);
  std::string plain;
  ASSERT_TRUE(DecipherText(enc, plain));
  EXPECT_EQ(plain, "EN Tavro Ver3.1 B26121");
  // Swaps character 40 between 'A' and 'B', so it always changes, and DecipherText must refuse the
  // result.
  enc[40] = enc[40] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(DecipherText(enc, plain));  // altered
  EXPECT_FALSE(DecipherText("ABC", plain));
  EXPECT_FALSE(DecipherText("", plain));
  ScratchDir dir;
  // A key of three words is refused, and so is a full four-word key with a suffix shorter than 28
  // characters.
  WriteFile(dir.file("shared.conf"), "PACKET_KEY=0x1,0x2,0x3\nCHECKSUM_SUFFIX=GnvWOmuECAknaSkxhVURIlHLoRK9\n");
  EXPECT_FALSE(LoadSharedKeys(dir.file("shared.conf"), k, err));
  WriteFile(dir.file("shared.conf"), "PACKET_KEY=0x1,0x2,0x3,0x4\nCHECKSUM_SUFFIX=short\n");
  EXPECT_FALSE(LoadSharedKeys(dir.file("shared.conf"), k, err));
}

TEST(ServerInventory, ChangesApplyInOrder) {
  InventoryDoc whole, c1, c2;
  ASSERT_TRUE(ParseInventoryDoc(
      "<msg><content><system><OSInfo><Name>Debian</Name><Digest>d</Digest></OSInfo><partition><Digest>d</Digest>"
      "</partition></system><software><installedSoft>"
      "<installSoftItem><name>a</name><version>1</version></installSoftItem>"
      "<installSoftItem><name>a</name><version>1</version></installSoftItem>"
      "<installSoftItem><name>b</name><version>2</version></installSoftItem>"
      "</installedSoft><process><processItem/><processItem/></process></software></content></msg>",
      whole));
  // Items are counted per section in document order. A section holding only a Digest counts 0
  // items, while OSInfo, which also has a Name, counts 1.
  EXPECT_EQ(whole.sections, (std::vector<std::pair<std::string, int>>{
                                {"OSInfo", 1}, {"partition", 0}, {"installedSoft", 3}, {"process", 2}}));
  auto item = [](const char* type, const char* name, const char* ver) {
    return std::string("<installSoftItem><type>") + type + "</type><name>" + name + "</name><version>" + ver +
           "</version></installSoftItem>";
  };
  ASSERT_TRUE(ParseInventoryDoc("<msg><content><software><installedSoft>" + item("delete", "b", "2") +
                                    item("add", "b", "3") + item("delete", "zz", "9") +
                                    "</installedSoft></software></content></msg>",
                                c1));
  ASSERT_TRUE(ParseInventoryDoc("<msg><content><software><installedSoft>" + item("delete", "a", "1") +
                                    item("add", "c", "1") + "</installedSoft></software></content></msg>",
                                c2));
  // Changes apply in list order. c1 replaces b 2 with b 3 and ignores the unknown zz, then c2
  // deletes one of the two a 1 rows and adds c 1.
  std::vector<SoftwareItem> now = ApplySoftwareChanges(whole.software, {&c1, &c2});
  std::string got;
  for (const SoftwareItem& s : now) got += s.name + "=" + s.version + " ";
  EXPECT_EQ(got, "a=1 b=3 c=1 ");  // one of the two a=1 removed; the unknown delete ignored
  // A wrong root element and a cut-off document are both refused.
  EXPECT_FALSE(ParseInventoryDoc("<notmsg/>", c1));
  EXPECT_FALSE(ParseInventoryDoc("<msg><content>", c1));
}

TEST(ServerStore, SchemaVersionWalAndReopen) {
  ScratchDir dir;
  const std::string db = dir.file("s.db");
  std::string err;
  int64_t reportId = 0;
  // A 1 MiB document, so the round trip covers a large stored report.
  const std::string doc(1 << 20, 'x');
  {
    CSqliteStore s;
    ASSERT_TRUE(s.Open(db, true, err)) << err;
    ClientRow c;
    c.clientId = "c1";
    c.lastSeen = 5;
    ASSERT_TRUE(s.ClientOnline(c, "t"));
    std::string no;
    ASSERT_TRUE(s.NextAssetNo("A-", no));
    EXPECT_EQ(no, "A-000001");
    // Registering A-000002 by hand makes the next drawn number skip it and become A-000003.
    c.assetNo = "A-000002";  // a number taken by hand is skipped
    ASSERT_TRUE(s.SaveRegistration(c, "numbered", ""));
    ASSERT_TRUE(s.NextAssetNo("A-", no));
    EXPECT_EQ(no, "A-000003");
    ASSERT_TRUE(s.StoreReport(c.id, "whole", doc, "", ReportRows(), reportId));
    EXPECT_FALSE(s.StoreReport(c.id, "other", doc, "", ReportRows(), reportId));  // kinds are checked
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // Returns the first column of the first row as text, or "" when there is no row.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
    std::string v = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return v;
  };
  // The store stamps its schema version in user_version and runs in WAL mode.
  EXPECT_EQ(scalar("PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  {
    CSqliteStore s;
    // Reopened with create off, the report and the registration written above must still be there.
    ASSERT_TRUE(s.Open(db, false, err)) << err;
    ReportRow r;
    ASSERT_TRUE(s.GetReport(reportId, r));
    EXPECT_EQ(r.document, doc);
    EXPECT_EQ(r.size, static_cast<int64_t>(doc.size()));
    ClientRow c;
    ASSERT_TRUE(s.ResolveClient("A-000002", c, err));
    EXPECT_EQ(c.clientId, "c1");
    EXPECT_FALSE(s.ResolveClient("nobody", c, err));
  }
  // A user_version above kSchemaVersion makes Open refuse the file as newer.
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  CSqliteStore s;
  EXPECT_FALSE(s.Open(db, false, err));
  EXPECT_NE(err.find("newer"), std::string::npos) << err;
  EXPECT_FALSE(s.Open(dir.file("missing.db"), false, err));  // the commands never create one
}

TEST(ServerAdmin, TableAndJson) {
  // Each column is as wide as its widest cell plus two spaces ("wide cell" makes A eleven wide).
  // Trailing blanks are dropped, so the "é" row has none.
  EXPECT_EQ(FormatTable({"A", "LONGER"}, {{"wide cell", "x"}, {"é", ""}}),
            "A          LONGER\nwide cell  x\né\n");
  EXPECT_EQ(JsonString("a\"b\\\n\x01é"), "\"a\\\"b\\\\\\n\\u0001é\"");
  // What a terminal would act on never reaches it: C0, DEL and C1 (CSI here).
  EXPECT_EQ(TerminalText("a\x1b[2Jb\x7f\xc2\x9b" "1mé\n\tz", true), "a [2Jb  1mé\n\tz");
  // With false, newline, tab and the C1 next-line character become spaces too.
  EXPECT_EQ(TerminalText("a\nb\tc\xc2\x85", false), "a b c ");
}
