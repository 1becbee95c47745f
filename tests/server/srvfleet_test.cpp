// SPDX-License-Identifier: Apache-2.0
// The inventory as rows, the software history, the schema step that builds
// them from stored reports, and the fleet questions over a small fleet.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "SrvAdmin.h"
#include "SrvCommon.h"
#include "SrvDocs.h"
#include "SrvFleet.h"
#include "SrvInventory.h"
#include "SrvRetention.h"
#include "SrvSqliteStore.h"
#include "SrvStoreEngines.h"
#include "SrvTestUtil.h"

using namespace vyksrv;

namespace {

struct Pkg {
  std::string name, version;
};

// Builds one installSoftItem element with a fixed install date and an empty license. With no type
// it is a plain entry for a whole report; change reports pass "add" or "delete". The name and
// version go in unescaped, so the test names with quotes, backslashes and commas reach the parser
// as written.
std::string Item(const Pkg& p, const char* type = nullptr) {
  return std::string("<installSoftItem>") + (type ? std::string("<type>") + type + "</type>" : "") + "<name>" +
         p.name + "</name><version>" + p.version + "</version><installDate>2026-01-02</installDate><license/>" +
         "</installSoftItem>";
}

// A whole report as the agent writes it, trimmed to what the rows keep.
std::string Whole(const std::string& host, const std::string& ip, const std::vector<Pkg>& pkgs) {
  std::string x = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2026-12-01 10:00:00</changeTime>"
                  "<system><computerName>" + host + "</computerName>"
                  "<IP><IPItem><index>2</index><IPAddress>" + ip + "</IPAddress><MAC>52:54:00:00:00:01</MAC>"
                  "<DNSItem><DNSServer>10.0.0.53</DNSServer></DNSItem><DNSItem><DNSServer>10.0.0.54</DNSServer>"
                  "</DNSItem></IPItem></IP>"
                  "<OSInfo><Name>Debian GNU/Linux</Name><Version>12</Version><Digest>d</Digest></OSInfo></system>"
                  "<hardware><CPU><CPUItem><name>Xeon, 4 cores</name></CPUItem></CPU>"
                  "<memory><size>8192</size><freeSize>100</freeSize><Digest>d</Digest></memory>"
                  "<hardDisk><hardDiskItem><size>500</size></hardDiskItem><hardDiskItem><size>250</size>"
                  "</hardDiskItem></hardDisk>"
                  "<NIC><NICItem><name>eth0</name><MAC>52:54:00:00:00:01</MAC></NICItem></NIC></hardware>"
                  "<software><installedSoft>";
  // Packages go in the given order, duplicates included, so a list with two "dup 1" entries yields
  // two items.
  for (const Pkg& p : pkgs) x += Item(p);
  return x + "</installedSoft><process><processItem><name>sshd</name></processItem></process>"
             "<routeList><routeItem><targetIP>0.0.0.0</targetIP></routeItem></routeList></software></content></msg>";
}

std::string Change(const std::vector<Pkg>& added, const std::vector<Pkg>& removed) {
  std::string x = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2026-12-02 10:00:00</changeTime>"
                  "<software><installedSoft>";
  // Removals are written before additions, so a version bump such as bash 5.1 to 5.2 appears as a
  // delete of the old entry followed by an add of the new one.
  for (const Pkg& p : removed) x += Item(p, "delete");
  for (const Pkg& p : added) x += Item(p, "add");
  return x + "</installedSoft><routeList><routeItem><targetIP>10.1.0.0</targetIP></routeItem>"
             "<routeItem><targetIP>0.0.0.0</targetIP></routeItem></routeList></software></content></msg>";
}

// Each case runs on both engines.
class Fleet : public ::testing::TestWithParam<srvtest::Engine> {
 protected:
  // An empty location means the engine is not available here, and the macro then skips or fails
  // the case. Otherwise the store must open, or nothing after it can run.
  void SetUp() override {
    std::string err;
    m_db = srvtest::StoreLocation(GetParam(), m_dir, err);
    if (m_db.empty()) VYK_SKIP_OR_FAIL_WITHOUT_PG(err);
    m_store = OpenStore(m_db, true, err);
    ASSERT_TRUE(m_store) << err;
  }
  const std::string& Db() const { return m_db; }

  // Every client comes online with computer name "pc-" plus its id. Only a non-empty asset number
  // also saves a registration with state "registered", which is what export and the holder queries
  // show. The returned id, left in c by the store calls, is the key every other helper and query
  // takes.
  int64_t Client(const std::string& id, const std::string& assetNo) {
    ClientRow c;
    c.clientId = id;
    c.computerName = "pc-" + id;
    c.lastSeen = NowSeconds();
    EXPECT_TRUE(m_store->ClientOnline(c, ""));
    if (!assetNo.empty()) {
      c.assetNo = assetNo;
      c.regState = "registered";
      EXPECT_TRUE(m_store->SaveRegistration(c, "numbered", ""));
    }
    return c.id;
  }
  // The document is parsed into rows before storing, and the store receives both the raw text and
  // those rows. A failure is only an EXPECT, so the case goes on with a report id of 0.
  int64_t Store(int64_t client, const std::string& kind, const std::string& doc) {
    ReportRows rows;
    EXPECT_TRUE(ParseReportRows(doc, rows));
    int64_t id = 0;
    EXPECT_TRUE(m_store->StoreReport(client, kind, doc, "", rows, id)) << m_store->LastError();
    return id;
  }
  // Captures the command's standard output in memory, while errors still go to stderr. The stream
  // must be closed before buf and len are read, since only then do they hold the final output. The
  // caller frees the buffer after copying it. A non-zero return code fails the case and shows the
  // output.
  std::string Admin(AdminArgs a) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    int rc = RunAdminCommand(*m_store, a, out, stderr);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    EXPECT_EQ(rc, 0) << s;
    return s;
  }
  // Members are destroyed in reverse order, so the store closes before the scratch directory it
  // may live in goes away.
  ScratchDir m_dir;
  std::string m_db;
  std::unique_ptr<CSrvStore> m_store;
};

AdminArgs Args(const std::string& command, std::vector<std::string> operands = {}, bool json = false) {
  AdminArgs a;
  a.command = command;
  a.operands = std::move(operands);
  a.json = json;
  return a;
}

// Flattens rows to "name version" in the order the store returns them, so every comparison also
// checks ordering, which is by name in the expected lists.
std::vector<std::string> Names(const std::vector<PackageRow>& rows) {
  std::vector<std::string> out;
  for (const PackageRow& p : rows) out.push_back(p.name + " " + p.version);
  return out;
}

}  // namespace

// The rows after a whole report and a change report are what `inventory`
// computes from the documents, and the history says what changed.
TEST_P(Fleet, RowsFollowWholeThenChangeReports) {
  int64_t c = Client("c1", "A-1");
  // A name with the characters an array literal or CSV quotes.
  const std::string whole = Whole("pc1", "10.0.0.1",
                                  {{"bash", "5.1"}, {"vim", "9.0"}, {"dup", "1"}, {"dup", "1"}, {"x\"y\\z,{}", "1"}});
  // The whole report lists "dup 1" twice, and the change removes it once. Both the store and
  // ApplySoftwareChanges keep one "dup 1", as the expected list below shows.
  const std::string change = Change({{"bash", "5.2"}, {"curl", "7.88"}}, {{"bash", "5.1"}, {"dup", "1"}});
  Store(c, "whole", whole);
  EXPECT_TRUE(m_store->SoftwareChanges(c, 0, INT64_MAX).empty());  // the first whole report is the baseline
  Store(c, "change", change);

  // The expected rows are computed a second way, by the in-memory inventory code applying the
  // change document to the whole report's software, and the store's rows must match it exactly.
  std::vector<InventoryDoc> docs(2);
  ASSERT_TRUE(ParseInventoryDoc(whole, docs[0]));
  ASSERT_TRUE(ParseInventoryDoc(change, docs[1]));
  std::vector<std::string> expected;
  for (const SoftwareItem& s : ApplySoftwareChanges(docs[0].software, {&docs[1]})) {
    expected.push_back(s.name + " " + s.version);
  }
  EXPECT_EQ(Names(m_store->Packages(c)), expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"bash 5.2", "curl 7.88", "dup 1", "vim 9.0", "x\"y\\z,{} 1"}));

  // Each field is flattened to section/item/field=value, with item a zero-based index. A scalar
  // such as computerName becomes item 0 with field "value". hardDisk/1 is the second, 250-sized
  // disk.
  std::set<std::string> fields;
  for (const InventoryFieldRow& f : m_store->InventoryFields(c)) {
    fields.insert(f.section + "/" + std::to_string(f.item) + "/" + f.field + "=" + f.value);
  }
  for (const char* want : {"OSInfo/0/Name=Debian GNU/Linux", "computerName/0/value=pc1", "hardDisk/1/size=250",
                           "IP/0/DNSServer=10.0.0.53, 10.0.0.54", "routeList/1/targetIP=0.0.0.0",
                           "memory/0/size=8192"}) {
    EXPECT_EQ(fields.count(want), 1u) << want;
  }
  EXPECT_EQ(fields.count("routeList/0/targetIP=0.0.0.0"), 0u);  // the change report replaced the routes
  for (const std::string& f : fields) {
    EXPECT_EQ(f.find("process"), std::string::npos) << f;  // processes are not kept
    EXPECT_EQ(f.find("Digest"), std::string::npos) << f;
  }

  // A second whole report is compared with the rows it replaces, and leaves
  // exactly the rows it would give a machine that sent only it.
  const std::string whole2 = Whole("pc1", "10.0.0.9", {{"bash", "5.2"}, {"dup", "1"}, {"zsh", "5.9"}});
  // The same second whole report goes both to c, which has history, and to a fresh client. Equal
  // packages and fields afterwards show that a whole report's result does not depend on earlier
  // state.
  Store(c, "whole", whole2);
  const int64_t fresh = Client("c2", "A-2");
  Store(fresh, "whole", whole2);
  EXPECT_EQ(Names(m_store->Packages(c)), Names(m_store->Packages(fresh)));
  auto fieldsOf = [&](int64_t client) {
    std::set<std::string> out;
    for (const InventoryFieldRow& f : m_store->InventoryFields(client))
      out.insert(f.section + "/" + std::to_string(f.item) + "/" + f.field + "=" + f.value);
    return out;
  };
  EXPECT_EQ(fieldsOf(c), fieldsOf(fresh));
  EXPECT_EQ(fieldsOf(c).count("IP/0/IPAddress=10.0.0.9"), 1u);
  std::vector<std::string> history;
  // Entries read "change name old>new", with an empty old version for additions and removals. The
  // change report gives changed bash, added curl and one removed dup. The second whole report is
  // then compared with the current rows: curl, vim and the odd name go and zsh arrives. bash 5.2
  // and the one dup are unchanged and add nothing.
  for (const SoftwareChangeRow& h : m_store->SoftwareChanges(c, 0, INT64_MAX)) {
    history.push_back(h.change + " " + h.name + " " + h.oldVersion + ">" + h.version);
  }
  EXPECT_EQ(history, (std::vector<std::string>{"changed bash 5.1>5.2", "added curl >7.88", "removed dup >1",
                                               "removed curl >7.88", "removed vim >9.0", "removed x\"y\\z,{} >1",
                                               "added zsh >5.9"}));
}

// A later whole report writes only the package rows that differ: the rows it
// keeps are the same stored rows (their row id), not copies written again.
TEST_P(Fleet, AWholeReportRewritesOnlyTheRowsThatDiffer) {
  const int64_t c = Client("c1", "A-1");
  // Stored row identity is read as ctid on PostgreSQL and rowid on SQLite. A row kept unchanged
  // must keep its identity, and the changed vim row must not.
  const bool pg = IsPgUrl(Db());
  auto rowOf = [&](const std::string& name) {
    return srvtest::RawText(Db(), std::string("SELECT ") + (pg ? "ctid::text" : "rowid") +
                                      " FROM packages WHERE client=" + std::to_string(c) + " AND name='" + name + "'");
  };
  Store(c, "whole", Whole("pc1", "10.0.0.1", {{"bash", "5.1"}, {"vim", "9.0"}, {"zsh", "5.9"}}));
  const std::string bash = rowOf("bash"), vim = rowOf("vim"), zsh = rowOf("zsh");
  Store(c, "whole", Whole("pc1", "10.0.0.2", {{"bash", "5.1"}, {"vim", "9.1"}, {"zsh", "5.9"}}));
  EXPECT_EQ(rowOf("bash"), bash);
  EXPECT_EQ(rowOf("zsh"), zsh);
  EXPECT_NE(rowOf("vim"), vim);
  // Rules out the text "(error)", so a failing query cannot satisfy the inequality above.
  EXPECT_NE(rowOf("vim"), "(error)");
  EXPECT_EQ(Names(m_store->Packages(c)), (std::vector<std::string>{"bash 5.1", "vim 9.1", "zsh 5.9"}));
}

// A version-1 database with stored reports gets the same rows and history
// from the schema step as live ingest built; a version-5 one the same
// package counts and names from its rows.
TEST_P(Fleet, SchemaStepBuildsRowsFromStoredReports) {
  // Client b has no asset number, so it stays unregistered and appears in the output under its
  // client id only.
  int64_t a = Client("c1", "A-1"), b = Client("c2", "");
  Store(a, "whole", Whole("pc1", "10.0.0.1", {{"bash", "5.1"}, {"vim", "9.0"}}));
  Store(a, "change", Change({{"bash", "5.2"}}, {{"bash", "5.1"}}));
  Store(b, "whole", Whole("pc2", "10.0.0.2", {{"bash", "5.1"}}));
  AdminArgs like = Args("software", {"A"}, true);
  like.like = true;
  // Export, change history and a like-search for "A" are captured as JSON text before any
  // downgrade. After each rollback and reopen, all three must come back byte-identical.
  const std::string before = Admin(Args("export", {}, true)) + Admin(Args("changes", {}, true)) + Admin(like);
  // Version 5 is tried first. Reopening brings the database forward again, and then the same data
  // is taken back to version 1. Resetting the store first closes it before the test helper
  // rewrites its schema.
  for (int version : {5, 1}) {
    m_store.reset();
    ASSERT_NO_FATAL_FAILURE(srvtest::BackToSchema(Db(), version));
    std::string err;
    m_store = OpenStore(Db(), true, err);
    ASSERT_TRUE(m_store) << err;
    EXPECT_EQ(Admin(Args("export", {}, true)) + Admin(Args("changes", {}, true)) + Admin(like), before) << version;
    EXPECT_EQ(Names(m_store->Packages(a)), (std::vector<std::string>{"bash 5.2", "vim 9.0"}));
  }
}

// The package counts and the table of names that `export` and `--like`
// read follow every way a package row comes or goes.
TEST_P(Fleet, CountsAndNamesFollowRemovals) {
  int64_t a = Client("c1", "A-1"), b = Client("c2", "A-2");
  Store(a, "whole", Whole("pc1", "10.0.0.1", {{"bash", "5.1"}, {"mine", "1"}, {"ours", "1"}}));
  Store(b, "whole", Whole("pc2", "10.0.0.2", {{"bash", "5.2"}, {"ours", "2"}}));
  // A substring search with an empty version, reduced to "asset:name" pairs. "MIN" finds "mine"
  // only if matching ignores case.
  auto like = [&](const std::string& part) {
    std::set<std::string> out;
    for (const PackageHolderRow& r : m_store->MachinesWithPackage(part, "", true)) out.insert(r.assetNo + ":" + r.name);
    return out;
  };
  // Checks that each export row's package count equals a direct count of its package rows. It
  // builds "asset=count " text in export order, so the order A-1 then A-2 is also checked.
  auto counts = [&]() {
    std::string out;
    for (const ExportRow& r : m_store->FleetExport()) {
      const int64_t rows = srvtest::RawCount(Db(), "SELECT count(*) FROM packages WHERE client=" + std::to_string(r.client));
      EXPECT_EQ(r.packages, rows) << r.assetNo;
      out += r.assetNo + "=" + std::to_string(r.packages) + " ";
    }
    return out;
  };
  // The expected counts trace each step. A-1 starts with 3 packages and A-2 with 2. Removing
  // "mine" leaves A-1=2, and removing A-1's "ours" leaves A-1=1. Deleting A-2 drops it from the
  // export. A whole report brings A-1 back to 3, and a bash-only one takes it to 1.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string counts;
    std::set<std::string> mine, ours;
  } steps[] = {
      {"stored", [] {}, "A-1=3 A-2=2 ", {"A-1:mine"}, {"A-1:ours", "A-2:ours"}},
      {"the only holder removes it", [&] { Store(a, "change", Change({}, {{"mine", "1"}})); }, "A-1=2 A-2=2 ", {},
       {"A-1:ours", "A-2:ours"}},
      {"one of two holders removes it", [&] { Store(a, "change", Change({}, {{"ours", "1"}})); }, "A-1=1 A-2=2 ", {},
       {"A-2:ours"}},
      {"its last holder is deleted", [&] { Admin(Args("delete-client", {"A-2"})); }, "A-1=1 ", {}, {}},
      {"a whole report brings both back",
       [&] { Store(a, "whole", Whole("pc1", "10.0.0.1", {{"bash", "5.1"}, {"mine", "2"}, {"ours", "3"}})); },
       "A-1=3 ", {"A-1:mine"}, {"A-1:ours"}},
      {"a whole report drops both", [&] { Store(a, "whole", Whole("pc1", "10.0.0.1", {{"bash", "5.1"}})); }, "A-1=1 ",
       {}, {}},
  };
  for (Step& s : steps) {
    s.act();
    EXPECT_EQ(counts(), s.counts) << s.what;
    EXPECT_EQ(like("MIN"), s.mine) << s.what;
    EXPECT_EQ(like("our"), s.ours) << s.what;
  }
  // Names held by no row are gone (PostgreSQL: after a retention pass).
  PruneProgress progress;
  // After the steps only bash is still held, so once the prune pass runs with the default policy,
  // exactly one package name remains.
  ASSERT_TRUE(RunPrunePass(*m_store, RetentionPolicy(), NowSeconds(), progress)) << m_store->LastError();
  EXPECT_EQ(srvtest::RawCount(Db(), "SELECT count(*) FROM package_names"), 1);
}

TEST_P(Fleet, QuestionsOverASmallFleet) {
  // Client a ends with bash, libbash-doc and openssl, which is the three packages its export row
  // expects. Client c only comes online, so it has no package rows at all.
  int64_t a = Client("c1", "A-1"), b = Client("c2", "A-2"), c = Client("c3", "");
  Store(a, "whole", Whole("pc1", "10.0.0.1", {{"bash", "5.1"}, {"libbash-doc", "1"}}));
  Store(b, "whole", Whole("pc2", "10.0.0.2", {{"bash", "5.2"}}));
  Store(a, "change", Change({{"openssl", "3.0"}}, {}));
  (void)c;  // online, never reported

  auto holders = [&](const std::string& name, const std::string& version, bool like) {
    std::set<std::string> out;
    for (const PackageHolderRow& r : m_store->MachinesWithPackage(name, version, like)) {
      // An unregistered holder would show as "#", but no case expects one because c holds nothing.
      out.insert((r.assetNo.empty() ? "#" : r.assetNo) + ":" + r.name + "=" + r.version);
    }
    return out;
  };
  struct Case {
    const char* name;
    const char* version;
    bool like;
    std::set<std::string> machines;
  } cases[] = {
      {"bash", "", false, {"A-1:bash=5.1", "A-2:bash=5.2"}},
      {"bash", "5.2", false, {"A-2:bash=5.2"}},
      {"BASH", "", true, {"A-1:bash=5.1", "A-2:bash=5.2", "A-1:libbash-doc=1"}},  // substring, any case
      {"ba_h", "", true, {}},                                                     // _ is no wildcard
      {"openssl", "3.0", false, {"A-1:openssl=3.0"}},                             // from the change report
      {"bas", "", false, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(holders(k.name, k.version, k.like), k.machines) << k.name;

  // Stale: a cutoff before every report leaves the client that never
  // reported; one after them all, every client.
  std::vector<StaleRow> stale = m_store->StaleMachines(1);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].clientId, "c3");
  EXPECT_EQ(m_store->StaleMachines(NowSeconds() + 1).size(), 3u);

  // Client a's history holds only the openssl addition, because its first whole report is the
  // baseline and records nothing.
  EXPECT_EQ(m_store->SoftwareChanges(a, 0, INT64_MAX).size(), 1u);
  EXPECT_EQ(m_store->SoftwareChanges(0, 0, 1).size(), 0u);  // --until before everything

  std::vector<ExportRow> ex = m_store->FleetExport();
  ASSERT_EQ(ex.size(), 3u);
  // The export's row order is not assumed. The row for c1 is picked out by client id.
  const ExportRow& r = ex[1].clientId == "c1" ? ex[1] : ex[0].clientId == "c1" ? ex[0] : ex[2];
  EXPECT_EQ(r.os, "Debian GNU/Linux");
  EXPECT_EQ(r.osVersion, "12");
  EXPECT_EQ(r.cpu, "Xeon, 4 cores");
  EXPECT_EQ(r.memory, "8192");
  // 750 is the sum of the two disk sizes, 500 + 250.
  EXPECT_EQ(r.diskTotal, 750);
  EXPECT_EQ(r.addresses, "10.0.0.1");
  EXPECT_EQ(r.macs, "52:54:00:00:00:01");
  EXPECT_EQ(r.packages, 3);
  EXPECT_EQ(r.registration, "registered");

  // CSV quotes a cell with a comma; JSON writes numbers bare.
  AdminArgs csv = Args("export");
  csv.csv = true;
  std::string text = Admin(csv);
  EXPECT_EQ(text.substr(0, text.find("\r\n")),
            "asset_no,computer,client_id,os,os_version,cpu,memory,disk_total,addresses,macs,packages,registration,"
            "last_contact,last_report");
  EXPECT_NE(text.find(",\"Xeon, 4 cores\",8192,750,10.0.0.1,"), std::string::npos) << text;
  EXPECT_NE(Admin(Args("export", {}, true)).find("\"disk_total\":750,"), std::string::npos);
}

TEST_P(Fleet, DeleteClientTakesEverythingOfItsOwn) {
  int64_t a = Client("c1", "A-1"), b = Client("c2", "A-2");
  // Both clients get the same reports and a USB event with distinct record ids, so what is deleted
  // for one can be told apart from what remains for the other.
  for (int64_t c : {a, b}) {
    Store(c, "whole", Whole("pc", "10.0.0.1", {{"bash", "5.1"}}));
    Store(c, "change", Change({{"bash", "5.2"}}, {{"bash", "5.1"}}));
    // A blocked stick: its device event goes with the client too.
    UsbEventRow usb;
    usb.recordId = "r" + std::to_string(c);
    usb.action = "blocked";
    usb.vid = "0781";
    usb.pid = "5567";
    usb.time = 100;
    int added = 0;
    ASSERT_TRUE(m_store->StoreUsbEvents(c, {usb}, 0, added)) << m_store->LastError();
  }
  EXPECT_EQ(Admin(Args("delete-client", {"A-1"})), "client A-1 (c1) deleted with its reports, inventory and history\n");
  // Every table must be empty for the deleted client and still hold rows for the other, which
  // shows deletion is limited to one client. That includes events, which the earlier calls are
  // expected to have filled for both.
  for (const char* table : {"reports", "events", "packages", "inventory", "software_history", "usb_events"}) {
    std::string q = std::string("SELECT count(*) FROM ") + table + " WHERE client=";
    EXPECT_EQ(srvtest::RawCount(Db(), q + std::to_string(a)), 0) << table;
    EXPECT_GT(srvtest::RawCount(Db(), q + std::to_string(b)), 0) << table;
  }
  ClientRow gone;
  EXPECT_FALSE(m_store->GetClient(a, gone));
}

// Each TEST_P case runs once per engine and is named by EngineName. PostgreSQL cases skip or fail
// in SetUp when no server is set.
INSTANTIATE_TEST_SUITE_P(Engines, Fleet, ::testing::Values(srvtest::Engine::Sqlite, srvtest::Engine::Postgres),
                         srvtest::EngineName);

// Accepts a date alone or with HH:MM or HH:MM:SS. Rejects empty text, month 13, trailing
// characters, words and hour 25.
TEST(FleetText, LocalTimes) {
  int64_t t = 0;
  for (const char* ok : {"2026-12-01", "2026-12-01 10:30", "2026-12-01 10:30:15"}) {
    EXPECT_TRUE(ParseLocalTime(ok, t)) << ok;
  }
  for (const char* bad : {"", "2026-13-01", "2026-12-01x", "yesterday", "2026-12-01 25:00"}) {
    EXPECT_FALSE(ParseLocalTime(bad, t)) << bad;
  }
  int64_t day = 0, later = 0;
  ASSERT_TRUE(ParseLocalTime("2026-12-01", day));
  ASSERT_TRUE(ParseLocalTime("2026-12-01 10:30:15", later));
  // A bare date parses to the start of that day, so 10:30:15 lies 36000 + 1800 + 15 = 37815
  // seconds after it.
  EXPECT_EQ(later - day, 10 * 3600 + 30 * 60 + 15);
}
