// SPDX-License-Identifier: Apache-2.0
// What a report changes in a client's rows, worked out once for both engines:
// each engine reads the stored rows, asks here what to remove, change and
// add, and writes that with its own statements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SrvInventory.h"
#include "SrvRowSet.h"

namespace vyksrv {

// A stored package row with the engine's handle for it (the row to delete).
struct StoredPackage {
  int64_t handle = 0;
  PackageRow row;
};

// One field of the inventory as a key and its value.
struct FieldRow {
  std::string section;
  int64_t item = 0;
  std::string field, value;
};

// The rows of the sections a report carries: a field repeated in one item
// keeps its first value (the table's primary key holds one).
std::vector<FieldRow> FieldsOf(const std::vector<SectionRows>& sections);

struct WholeReportDiff {
  std::vector<int64_t> packagesGone;           // handles of stored rows
  std::vector<const PackageRow*> packagesNew;  // into the report's rows, in their order
  std::vector<FieldRow> fieldsGone;            // value unused
  std::vector<FieldRow> fieldsChanged;         // the new value
  std::vector<FieldRow> fieldsNew;
  std::vector<PackageChange> history;          // empty for a client's first whole report
};

// A whole report against the stored rows: only what differs is written (a
// machine's successive whole reports differ in a few packages and fields, and
// rewriting every row and its index entries was most of the cost of storing
// one). Packages compare as a multiset of all four fields. `rows` must
// outlive the result.
WholeReportDiff DiffWholeReport(const std::vector<StoredPackage>& packages, const std::vector<FieldRow>& fields,
                                const ReportRows& rows, bool withHistory);
// A whole report's difference worked out from the rows stored when the
// client's last applied report was `appliedReport` (its history as if an
// earlier whole report exists: the store drops it for a first one).
struct WholeReportBasis {
  int64_t appliedReport = 0;
  WholeReportDiff diff;
};

// The same from rows read into buffers an engine keeps from report to report
// (SrvRowSet.h): packages with their handle and name, version, install date,
// license; fields with the item as the number and section, field, value.
WholeReportDiff DiffWholeReport(const CStoredRows& packages, const CStoredRows& fields, const ReportRows& rows,
                                bool withHistory);

}  // namespace vyksrv
