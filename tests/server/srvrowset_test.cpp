// SPDX-License-Identifier: Apache-2.0
// A whole report against a client's stored rows: what goes, changes and
// comes, the history of the difference equal to that of the whole lists, and
// a difference worked out off the writer used only while it still holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "SrvRowDiff.h"
#include "SrvRowSet.h"
#include "SrvTestUtil.h"

using namespace vyksrv;

namespace {

// Renders history entries the same way the row-diff tests do, so the two history lists can be
// compared as text.
std::vector<std::string> Text(const std::vector<PackageChange>& h) {
  std::vector<std::string> out;
  for (const PackageChange& c : h) out.push_back(c.change + " " + c.name + " " + c.oldVersion + ">" + c.version);
  return out;
}

}  // namespace

// The diff returns the handles of stored rows that go, pointers to the report rows that come, and
// goneRows, the contents of the rows that go. As in "install date changed", a row differing in any
// field goes and comes whole.
TEST(RowSet, PackagesCompareAsMultisetsOfAllFields) {
  struct Case {
    const char* what;
    std::vector<PackageRow> stored, after;
    std::vector<int64_t> gone;         // handles: position + 1
    std::vector<std::string> added;    // name version
  };
  const PackageRow a{"a", "1", "2026-01-01", ""}, b{"b", "2", "", "GPL"};
  const std::vector<Case> cases = {
      {"unchanged, duplicates kept", {a, b, a}, {b, a, a}, {}, {}},
      {"one duplicate goes", {a, a, b}, {a, b}, {1}, {}},
      {"a duplicate comes", {a}, {a, a}, {}, {"a 1"}},
      {"install date changed", {a, b}, {{"a", "1", "2026-02-02", ""}, b}, {1}, {"a 1"}},
      {"licence changed", {a, b}, {a, {"b", "2", "", "MIT"}}, {2}, {"b 2"}},
      {"upgraded, added, removed", {a, b}, {{"a", "2", "2026-01-01", ""}, {"c", "1", "", ""}}, {1, 2}, {"a 2", "c 1"}},
      {"first report", {}, {a, b}, {}, {"a 1", "b 2"}},
      {"everything removed", {a, b}, {}, {1, 2}, {}},
      // Field boundaries count: "ab"+"" is not "a"+"b".
      {"fields do not run together", {{"ab", "", "", ""}}, {{"a", "b", "", ""}}, {1}, {"a b"}},
  };
  CStoredRows stored;
  PackageRowsDiff d;
  for (const Case& c : cases) {
    // The same CStoredRows and PackageRowsDiff serve every case, so Clear must empty the stored
    // rows and DiffPackageRows must overwrite d; otherwise one case's results would show up in the
    // next.
    stored.Clear();
    for (size_t i = 0; i < c.stored.size(); ++i) {
      const PackageRow& p = c.stored[i];
      // Handles are position + 1, matching the Case comment; packages pass 0 as the number, and
      // name, version, date and license fill the text fields.
      stored.Add(static_cast<int64_t>(i + 1), 0, p.name, p.version, p.installDate, p.license);
    }
    DiffPackageRows(stored, c.after, d);
    std::vector<int64_t> gone = d.gone;
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, c.gone) << c.what;
    std::vector<std::string> added;
    // Added rows keep the report's order: in "upgraded, added, removed" this is "a 2" then "c 1".
    for (const PackageRow* p : d.added) added.push_back(p->name + " " + p->version);
    EXPECT_EQ(added, c.added) << c.what;
    std::vector<PackageRow> comes;
    for (const PackageRow* p : d.added) comes.push_back(*p);
    // The history from only the rows that go and the rows that come must equal the history from
    // the full before and after lists. Rows kept on both sides cancel, so the history can be
    // worked out from the difference alone.
    EXPECT_EQ(Text(DiffPackages(d.goneRows, comes)), Text(DiffPackages(c.stored, c.after))) << c.what;
  }
}

// Each section in the report stands for the whole of that section's stored fields. Items are
// numbered by their position in the section, so the empty first NIC item {} makes its MAC item 1.
TEST(RowSet, InventoryFieldsReplacedByTheReportsSections) {
  auto section = [](const std::string& name, std::vector<ItemFields> items) { return SectionRows{name, std::move(items)}; };
  struct Stored {
    std::string section;
    int64_t item;
    std::string field, value;
  };
  // In "a value changed, an item gone, an item new", NIC item 1 is missing from the report and
  // goes, OSInfo/0/Name gets a new value, and the whole CPU section is new.
  struct Case {
    const char* what;
    std::vector<Stored> stored;
    std::vector<SectionRows> sections;
    std::vector<std::string> gone, changed, added;  // section/item/field[=value]
  };
  const std::vector<Case> cases = {
      {"unchanged",
       {{"OSInfo", 0, "Name", "Debian"}, {"NIC", 1, "MAC", "m2"}},
       {section("OSInfo", {{{"Name", "Debian"}}}), section("NIC", {{}, {{"MAC", "m2"}}})},
       {}, {}, {}},
      {"a value changed, an item gone, an item new",
       {{"OSInfo", 0, "Name", "Debian"}, {"NIC", 0, "MAC", "m1"}, {"NIC", 1, "MAC", "m2"}},
       {section("OSInfo", {{{"Name", "Ubuntu"}}}), section("NIC", {{{"MAC", "m1"}}}),
        section("CPU", {{{"name", "x"}}})},
       {"NIC/1/MAC"}, {"OSInfo/0/Name=Ubuntu"}, {"CPU/0/name=x"}},
      {"a field repeated in an item keeps its first value",
       {{"IP", 0, "DNS", "a"}},
       {section("IP", {{{"DNS", "a"}, {"DNS", "b"}}})},
       {}, {}, {}},
      {"the same field in another item or section is another row",
       {},
       {section("IP", {{{"DNS", "a"}}, {{"DNS", "a"}}}), section("IP6", {{{"DNS", "a"}}})},
       {}, {}, {"IP/0/DNS=a", "IP/1/DNS=a", "IP6/0/DNS=a"}},
  };
  CStoredRows stored;
  InventoryRowsDiff d;
  for (const Case& c : cases) {
    stored.Clear();
    // Add takes handle 0, then the item number, then section, field and value. Number(i) reads the
    // item back, Field(i, 0) the section and Field(i, 1) the field.
    for (const Stored& s : c.stored) stored.Add(0, s.item, s.section, s.field, s.value);
    DiffInventoryRows(stored, c.sections, d);
    std::vector<std::string> gone, changed, added;
    // d.gone holds positions in stored rather than handles, so gone rows are rendered through
    // stored's accessors and carry no value.
    for (size_t i : d.gone)
      gone.push_back(std::string(stored.Field(i, 0)) + "/" + std::to_string(stored.Number(i)) + "/" +
                     std::string(stored.Field(i, 1)));
    // Changed and added entries hold their section, field and value as pointers, so each is
    // dereferenced here, before the next case reuses d.
    auto text = [](const InventoryField& f) {
      return *f.section + "/" + std::to_string(f.item) + "/" + *f.field + "=" + *f.value;
    };
    for (const InventoryField& f : d.changed) changed.push_back(text(f));
    for (const InventoryField& f : d.added) added.push_back(text(f));
    EXPECT_EQ(gone, c.gone) << c.what;
    EXPECT_EQ(changed, c.changed) << c.what;
    EXPECT_EQ(added, c.added) << c.what;
  }
}

namespace {

std::string Report(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string x = "<?xml version=\"1.0\"?><msg><content><software><installedSoft>";
  for (const auto& i : items) {
    const size_t colon = i.first.find(':');  // "add:name" / "delete:name" in a change report
    const std::string name = colon == std::string::npos ? i.first : i.first.substr(colon + 1);
    x += "<installSoftItem>" +
         (colon == std::string::npos ? std::string() : "<type>" + i.first.substr(0, colon) + "</type>") +
         "<name>" + name + "</name><version>" + i.second + "</version></installSoftItem>";
  }
  return x + "</installedSoft></software></content></msg>";
}

}  // namespace

// The difference a decode worker worked out is used only while the client's
// rows are still the ones it read: a report applied in between makes the
// writer work it out again.
TEST(RowSet, ADifferenceReadBeforeAnotherReportIsNotUsed) {
  ScratchDir dir;
  CSqliteStore store;
  std::string err;
  ASSERT_TRUE(store.Open(dir.file("s.db"), true, err)) << err;
  // A second connection to the same database, used the way a decode worker reads a client's rows
  // while store writes.
  std::unique_ptr<CSrvStore> reader = store.OpenAnother(err);
  ASSERT_TRUE(reader) << err;
  ASSERT_TRUE(store.HasWholeBasis());
  // Parses doc only when rows holds no packages and no package changes. This lets a pre-parsed
  // whole report, with its basis attached, be stored as it is.
  auto store1 = [&](const std::string& kind, const std::string& doc, ReportRows& rows, int64_t client) {
    if (rows.packages.empty() && rows.packageChanges.empty()) {
      ASSERT_TRUE(ParseReportRows(doc, rows));
    }
    int64_t id = 0;
    ASSERT_TRUE(store.StoreReport(client, kind, doc, "", rows, id)) << store.LastError();
  };
  auto names = [&](int64_t client) {
    std::vector<std::string> out;
    for (const PackageRow& p : store.Packages(client)) out.push_back(p.name + " " + p.version);
    return out;
  };
  // The second whole report upgrades a to 2, keeps b and adds c.
  const std::string next = Report({{"a", "2"}, {"b", "1"}, {"c", "1"}});
  // Run once with a change report stored between reading the basis and applying next ("stale"),
  // and once without ("fresh").
  for (bool changeBetween : {true, false}) {
    ClientRow c;
    c.clientId = changeBetween ? "stale" : "fresh";
    ASSERT_TRUE(store.ClientOnline(c, ""));
    ReportRows first, change, whole;
    store1("whole", Report({{"a", "1"}, {"b", "1"}}), first, c.id);
    ASSERT_TRUE(ParseReportRows(next, whole));
    CStoredRows packages, fields;
    auto basis = std::make_shared<WholeReportBasis>();
    // Reads the client's stored package and field rows along with appliedReport, the report they
    // reflect. The diff against next is then worked out away from the writer and attached to
    // whole.basis.
    ASSERT_TRUE(reader->ReadWholeBasis(c.id, packages, fields, basis->appliedReport));
    basis->diff = DiffWholeReport(packages, fields, whole, true);
    whole.basis = basis;
    // Deleting b and adding d leaves the stored rows at a 1 and d 1, so they no longer match the
    // rows the basis was read from.
    if (changeBetween) store1("change", Report({{"delete:b", "1"}, {"add:d", "1"}}), change, c.id);
    store1("whole", next, whole, c.id);
    // Both runs end with exactly next's rows, so the stale difference was not applied to the
    // changed rows.
    EXPECT_EQ(names(c.id), (std::vector<std::string>{"a 2", "b 1", "c 1"})) << c.clientId;
    std::vector<std::string> history;
    for (const SoftwareChangeRow& h : store.SoftwareChanges(c.id, 0, INT64_MAX))
      history.push_back(h.change + " " + h.name + " " + h.oldVersion + ">" + h.version);
    // In the stale run the first two entries come from the change report. "added b" and "removed
    // d" can only come from diffing next against a 1, d 1, since the basis diff holds neither; so
    // the difference was worked out again. The fresh run keeps the basis result: a changed, c
    // added.
    const std::vector<std::string> expected =
        changeBetween ? std::vector<std::string>{"removed b >1", "added d >1", "changed a 1>2", "added b >1",
                                                 "added c >1", "removed d >1"}
                      : std::vector<std::string>{"changed a 1>2", "added c >1"};
    EXPECT_EQ(history, expected) << c.clientId;
  }
}
