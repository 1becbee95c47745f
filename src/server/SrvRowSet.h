// SPDX-License-Identifier: Apache-2.0
// A client's stored package and inventory rows compared with a whole report
// without a map or a string per row: the stored fields are read into one
// buffer (kept from report to report), rows are matched by a hash of their
// fields and then compared exactly, so a collision costs a comparison, never a
// wrong match. Reading ~700 rows back into strings and maps of tuples was most
// of the writer's time per whole report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SrvInventory.h"

namespace vyksrv {

// Rows of up to four text fields, each with the engine's handle for the row.
class CStoredRows {
 public:
  void Clear() {
    m_rows.clear();
    m_text.clear();
  }
  void Add(int64_t handle, int64_t number, std::string_view a, std::string_view b, std::string_view c,
           std::string_view d = std::string_view());
  size_t Size() const { return m_rows.size(); }
  int64_t Handle(size_t i) const { return m_rows[i].handle; }
  int64_t Number(size_t i) const { return m_rows[i].number; }
  std::string_view Field(size_t i, int f) const {
    const Row& r = m_rows[i];
    return std::string_view(m_text.data() + r.off[f], r.off[f + 1] - r.off[f]);
  }

 private:
  struct Row {
    int64_t handle;
    int64_t number;
    uint32_t off[5];
  };
  std::vector<Row> m_rows;
  std::string m_text;
};

// Stored packages (name, version, install date, license) against the whole
// list of a report, as multisets of all four fields.
struct PackageRowsDiff {
  std::vector<int64_t> gone;               // handles of stored rows
  std::vector<PackageRow> goneRows;        // the same rows (for the history)
  std::vector<const PackageRow*> added;    // into `after`, in its order
};
void DiffPackageRows(const CStoredRows& stored, const std::vector<PackageRow>& after, PackageRowsDiff& out);

// Stored inventory fields (number: item; fields: section, field, value)
// against the sections of a whole report, whose fields replace them all; a
// field repeated in one item keeps its first value (the primary key holds
// one).
struct InventoryField {
  const std::string* section;
  int64_t item;
  const std::string* field;
  const std::string* value;
};
struct InventoryRowsDiff {
  std::vector<size_t> gone;                // stored rows, by index
  std::vector<InventoryField> changed;     // with the new value
  std::vector<InventoryField> added;
};
void DiffInventoryRows(const CStoredRows& stored, const std::vector<SectionRows>& sections, InventoryRowsDiff& out);

}  // namespace vyksrv
