// SPDX-License-Identifier: Apache-2.0
// What a whole report changes in a client's stored rows: the part both
// engines share (each writes the answer with its own statements; the fleet
// tests check the rows they end with).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SrvRowDiff.h"

namespace {

using namespace vyksrv;

// Builds a package row whose date defaults to "d" and license to empty, so most cases differ only
// by name and version; an empty license shows as a trailing space in Texts, e.g. "a 1 d ".
PackageRow P(const std::string& name, const std::string& version, const std::string& date = "d",
             const std::string& license = "") {
  return {name, version, date, license};
}

// Joins the four fields of each added row with spaces and keeps the order the diff returned, so
// the expected lists also fix that order.
std::vector<std::string> Texts(const std::vector<const PackageRow*>& rows) {
  std::vector<std::string> out;
  for (const PackageRow* p : rows) out.push_back(p->name + " " + p->version + " " + p->installDate + " " + p->license);
  return out;
}

// Renders a history entry as "change name old>new"; an added or removed package has an empty side,
// giving "added a >1" or "removed a >1".
std::vector<std::string> Texts(const std::vector<PackageChange>& rows) {
  std::vector<std::string> out;
  for (const PackageChange& h : rows) out.push_back(h.change + " " + h.name + " " + h.oldVersion + ">" + h.version);
  return out;
}

// Sorted, so the field checks hold whatever order the diff produces the rows in.
std::vector<std::string> Texts(const std::vector<FieldRow>& rows) {
  std::vector<std::string> out;
  for (const FieldRow& f : rows) out.push_back(f.section + "/" + std::to_string(f.item) + "/" + f.field + "=" + f.value);
  std::sort(out.begin(), out.end());
  return out;
}

// Each stored row carries a handle (1, 2), and packagesGone lists the handles of stored rows that
// the report no longer matches. A row matches only as the whole tuple of name, version, date and
// license, counted with multiplicity, so two equal stored rows need two equal report rows.
TEST(RowDiff, PackagesAsAMultisetOfAllFields) {
  struct Case {
    const char* what;
    std::vector<StoredPackage> stored;
    std::vector<PackageRow> report;
    std::vector<int64_t> gone;
    std::vector<std::string> added;
    std::vector<std::string> history;
  } cases[] = {
      {"the same list writes nothing", {{1, P("a", "1")}, {2, P("b", "2")}}, {P("b", "2"), P("a", "1")}, {}, {}, {}},
      {"one of two equal rows goes", {{1, P("a", "1")}, {2, P("a", "1")}}, {P("a", "1")}, {1}, {}, {"removed a >1"}},
      {"a second equal row comes", {{1, P("a", "1")}}, {P("a", "1"), P("a", "1")}, {}, {"a 1 d "}, {"added a >1"}},
      {"a new version replaces the row", {{1, P("a", "1")}, {2, P("b", "1")}}, {P("a", "2"), P("b", "1")}, {1},
       {"a 2 d "}, {"changed a 1>2"}},
      // The row is rewritten, the history only follows names and versions.
      {"a new date or license is a new row", {{1, P("a", "1", "d", "")}}, {P("a", "1", "d", "GPL")}, {1},
       {"a 1 d GPL"}, {}},
      {"the first report adds every row", {}, {P("z", "1"), P("a", "1")}, {}, {"z 1 d ", "a 1 d "},
       {"added a >1", "added z >1"}},
  };
  for (const Case& c : cases) {
    ReportRows rows;
    rows.packages = c.report;
    // With true the diff also writes history: in "a new version replaces the row" handle 1 goes
    // and "a 2 d" comes, and the removal and addition of the same name become one "changed a 1>2".
    // In the first-report case history is sorted by name (a, z), while packagesNew keeps the
    // report's order (z, a).
    WholeReportDiff d = DiffWholeReport(c.stored, {}, rows, true);
    // Only which handles go is checked, not their order.
    std::sort(d.packagesGone.begin(), d.packagesGone.end());
    EXPECT_EQ(d.packagesGone, c.gone) << c.what;
    EXPECT_EQ(Texts(d.packagesNew), c.added) << c.what;
    EXPECT_EQ(Texts(d.history), c.history) << c.what;
    // With false no history is written even when rows come and go.
    EXPECT_TRUE(DiffWholeReport(c.stored, {}, rows, false).history.empty()) << c.what;  // a first whole report
  }
}

// Items are numbered by position within a section from 0. The repeated CPU section's "speed" still
// appears as CPU/0/speed=3, while its "name" is dropped, so the first value wins for each key.
TEST(RowDiff, FieldsByKey) {
  ReportRows rows;
  // A field repeated in one item keeps its first value; a section repeated
  // in the report keeps the first one's fields.
  rows.sections = {{"CPU", {{{"name", "Xeon"}, {"cores", "8"}, {"name", "other"}}}},
                   {"NIC", {{{"MAC", "m0"}}, {{"MAC", "m1"}}}},
                   {"CPU", {{{"name", "later"}, {"speed", "3"}}}}};
  EXPECT_EQ(Texts(FieldsOf(rows.sections)),
            (std::vector<std::string>{"CPU/0/cores=8", "CPU/0/name=Xeon", "CPU/0/speed=3", "NIC/0/MAC=m0",
                                      "NIC/1/MAC=m1"}));
  const std::vector<FieldRow> stored = {
      {"CPU", 0, "name", "Xeon"}, {"CPU", 0, "cores", "4"}, {"NIC", 0, "MAC", "m0"}, {"NIC", 2, "MAC", "m2"}};
  // Fields are keyed by section, item and field: NIC item 2 has no report counterpart and goes,
  // CPU/0/cores 4 to 8 is a change carrying the new value, and the equal name and MAC m0 rows
  // produce nothing.
  WholeReportDiff d = DiffWholeReport({}, stored, rows, true);
  EXPECT_EQ(Texts(d.fieldsGone), (std::vector<std::string>{"NIC/2/MAC=m2"}));
  EXPECT_EQ(Texts(d.fieldsChanged), (std::vector<std::string>{"CPU/0/cores=8"}));
  EXPECT_EQ(Texts(d.fieldsNew), (std::vector<std::string>{"CPU/0/speed=3", "NIC/1/MAC=m1"}));
  // Field differences never reach the package history.
  EXPECT_TRUE(d.history.empty());
}

}  // namespace
