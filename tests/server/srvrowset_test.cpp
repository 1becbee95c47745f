// SPDX-License-Identifier: Apache-2.0
// A whole report against a client's stored rows: what goes, changes and
// comes, and the history of the difference equal to that of the whole lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "SrvRowSet.h"

using namespace vyksrv;

namespace {

std::vector<std::string> Text(const std::vector<PackageChange>& h) {
  std::vector<std::string> out;
  for (const PackageChange& c : h) out.push_back(c.change + " " + c.name + " " + c.oldVersion + ">" + c.version);
  return out;
}

}  // namespace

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
    stored.Clear();
    for (size_t i = 0; i < c.stored.size(); ++i) {
      const PackageRow& p = c.stored[i];
      stored.Add(static_cast<int64_t>(i + 1), 0, p.name, p.version, p.installDate, p.license);
    }
    DiffPackageRows(stored, c.after, d);
    std::vector<int64_t> gone = d.gone;
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, c.gone) << c.what;
    std::vector<std::string> added;
    for (const PackageRow* p : d.added) added.push_back(p->name + " " + p->version);
    EXPECT_EQ(added, c.added) << c.what;
    std::vector<PackageRow> comes;
    for (const PackageRow* p : d.added) comes.push_back(*p);
    EXPECT_EQ(Text(DiffPackages(d.goneRows, comes)), Text(DiffPackages(c.stored, c.after))) << c.what;
  }
}

TEST(RowSet, InventoryFieldsReplacedByTheReportsSections) {
  auto section = [](const std::string& name, std::vector<ItemFields> items) { return SectionRows{name, std::move(items)}; };
  struct Stored {
    std::string section;
    int64_t item;
    std::string field, value;
  };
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
    for (const Stored& s : c.stored) stored.Add(0, s.item, s.section, s.field, s.value);
    DiffInventoryRows(stored, c.sections, d);
    std::vector<std::string> gone, changed, added;
    for (size_t i : d.gone)
      gone.push_back(std::string(stored.Field(i, 0)) + "/" + std::to_string(stored.Number(i)) + "/" +
                     std::string(stored.Field(i, 1)));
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
