// SPDX-License-Identifier: Apache-2.0
#include "SrvRowDiff.h"

#include <set>
#include <tuple>

namespace vyksrv {

std::vector<FieldRow> FieldsOf(const std::vector<SectionRows>& sections) {
  std::vector<FieldRow> out;
  // The key includes the section name and the item's position, so the first value of a repeated
  // field is kept. This also covers a second section with the same name.
  std::set<std::tuple<std::string, int64_t, std::string>> seen;
  for (const SectionRows& sec : sections) {
    for (size_t i = 0; i < sec.items.size(); ++i) {
      for (const auto& kv : sec.items[i]) {
        if (seen.emplace(sec.name, static_cast<int64_t>(i), kv.first).second)
          out.push_back({sec.name, static_cast<int64_t>(i), kv.first, kv.second});
      }
    }
  }
  return out;
}

WholeReportDiff DiffWholeReport(const std::vector<StoredPackage>& packages, const std::vector<FieldRow>& fields,
                                const ReportRows& rows, bool withHistory) {
  CStoredRows p, f;
  // The handle goes in as the row's handle with number 0. Fields take no handle, their item is
  // stored as the number, and the fourth text is empty.
  for (const StoredPackage& s : packages) p.Add(s.handle, 0, s.row.name, s.row.version, s.row.installDate, s.row.license);
  for (const FieldRow& r : fields) f.Add(0, r.item, r.section, r.field, r.value);
  return DiffWholeReport(p, f, rows, withHistory);
}

WholeReportDiff DiffWholeReport(const CStoredRows& packages, const CStoredRows& fields, const ReportRows& rows,
                                bool withHistory) {
  WholeReportDiff d;
  PackageRowsDiff pd;
  DiffPackageRows(packages, rows.packages, pd);
  d.packagesGone = std::move(pd.gone);
  d.packagesNew = std::move(pd.added);
  // Rows in both lists cancel out of the (name, version) counts: the history
  // of the difference is the history of the whole lists.
  if (withHistory) {
    std::vector<PackageRow> added;
    added.reserve(d.packagesNew.size());
    // The history gets copies, because packagesNew points into rows.packages.
    for (const PackageRow* p : d.packagesNew) added.push_back(*p);
    d.history = DiffPackages(pd.goneRows, added);
  }
  InventoryRowsDiff fd;
  DiffInventoryRows(fields, rows.sections, fd);
  // Gone fields are rebuilt from the stored buffer: text 0 is the section, the number is the item,
  // text 1 is the field and text 2 is the value.
  for (size_t i : fd.gone)
    d.fieldsGone.push_back({std::string(fields.Field(i, 0)), fields.Number(i), std::string(fields.Field(i, 1)),
                            std::string(fields.Field(i, 2))});
  for (const InventoryField& f : fd.changed) d.fieldsChanged.push_back({*f.section, f.item, *f.field, *f.value});
  for (const InventoryField& f : fd.added) d.fieldsNew.push_back({*f.section, f.item, *f.field, *f.value});
  return d;
}

}  // namespace vyksrv
