// SPDX-License-Identifier: Apache-2.0
#include "SrvRowDiff.h"

#include <map>
#include <set>
#include <tuple>

namespace vyksrv {

namespace {

using FieldKey = std::tuple<const std::string&, int64_t, const std::string&>;
FieldKey KeyOf(const FieldRow& f) { return FieldKey(f.section, f.item, f.field); }

struct FieldLess {
  bool operator()(const FieldRow* a, const FieldRow* b) const { return KeyOf(*a) < KeyOf(*b); }
};

}  // namespace

std::vector<FieldRow> FieldsOf(const std::vector<SectionRows>& sections) {
  std::vector<FieldRow> out;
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
  WholeReportDiff d;
  using PkgKey = std::tuple<const std::string&, const std::string&, const std::string&, const std::string&>;
  auto pkgKey = [](const PackageRow& p) { return PkgKey(p.name, p.version, p.installDate, p.license); };
  // Stored rows by their fields; each row of the report takes one.
  std::map<PkgKey, std::vector<int64_t>> have;
  for (const StoredPackage& s : packages) have[pkgKey(s.row)].push_back(s.handle);
  for (const PackageRow& p : rows.packages) {
    auto it = have.find(pkgKey(p));
    if (it != have.end() && !it->second.empty()) {
      it->second.pop_back();
    } else {
      d.packagesNew.push_back(&p);
    }
  }
  for (const auto& kv : have) d.packagesGone.insert(d.packagesGone.end(), kv.second.begin(), kv.second.end());

  const std::vector<FieldRow> want = FieldsOf(rows.sections);
  std::set<const FieldRow*, FieldLess> wanted, stored;
  for (const FieldRow& f : want) wanted.insert(&f);
  for (const FieldRow& f : fields) {
    stored.insert(&f);
    auto w = wanted.find(&f);
    if (w == wanted.end()) {
      d.fieldsGone.push_back(f);
    } else if ((*w)->value != f.value) {
      d.fieldsChanged.push_back(**w);
    }
  }
  for (const FieldRow& f : want) {
    if (stored.count(&f) == 0) d.fieldsNew.push_back(f);
  }

  if (withHistory) {
    std::vector<PackageRow> old;
    old.reserve(packages.size());
    for (const StoredPackage& s : packages) old.push_back(s.row);
    d.history = DiffPackages(old, rows.packages);
  }
  return d;
}

}  // namespace vyksrv
