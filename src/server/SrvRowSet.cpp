// SPDX-License-Identifier: Apache-2.0
#include "SrvRowSet.h"

#include <algorithm>
#include <functional>

namespace vyksrv {

namespace {

// Combines v into h so that order matters: the same strings in another order give another hash.
uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2))) * 0xff51afd7ed558ccdull; }
uint64_t HashOf(std::string_view s) { return std::hash<std::string_view>()(s); }

// Index pairs (hash, position) sorted by hash, ties by position.
using Keyed = std::vector<std::pair<uint64_t, size_t>>;
// Pairs sort by hash, then by position, so each run of equal hashes lists positions in ascending
// order.
void SortKeyed(Keyed& k) { std::sort(k.begin(), k.end()); }

// Calls match(a, b) for the pairs of the two sorted lists that share a hash;
// it returns whether they match (each side taken at most once).
template <typename Match>
void MatchByHash(const Keyed& left, const Keyed& right, std::vector<char>& leftUsed, std::vector<char>& rightUsed,
                 Match match) {
  size_t i = 0, j = 0;
  // This is a merge walk over the two sorted lists. Only runs with the same hash are compared, and
  // both lists move past a run once it is handled.
  while (i < left.size() && j < right.size()) {
    if (left[i].first < right[j].first) {
      ++i;
    } else if (right[j].first < left[i].first) {
      ++j;
    } else {
      const uint64_t h = left[i].first;
      size_t i2 = i, j2 = j;
      while (i2 < left.size() && left[i2].first == h) ++i2;
      while (j2 < right.size() && right[j2].first == h) ++j2;
      // Of equal stored rows the last ones are kept (the first ones go).
      for (size_t b = j; b < j2; ++b) {
        // Left positions in the run are visited from highest to lowest. For example, with two
        // identical stored rows and one in the report, the report row pairs with the later stored
        // row, and the earlier one goes.
        for (size_t a = i2; a-- > i;) {
          if (leftUsed[left[a].second] || !match(left[a].second, right[b].second)) continue;
          // Each right entry is visited once by the outer loop, and marking the left entry keeps
          // it from pairing twice.
          leftUsed[left[a].second] = rightUsed[right[b].second] = 1;
          break;
        }
      }
      i = i2;
      j = j2;
    }
  }
}

}  // namespace

void CStoredRows::Add(int64_t handle, int64_t number, std::string_view a, std::string_view b, std::string_view c,
                      std::string_view d) {
  Row r{handle, number, {}};
  const std::string_view f[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    // Each field's start offset is saved before appending, and off[4] marks the end, so Field(i,
    // f) spans off[f] to off[f+1]. For example, "ab", "c", "", "d" appended to an empty buffer
    // give offsets 0, 2, 3, 3, 4.
    r.off[i] = static_cast<uint32_t>(m_text.size());
    m_text.append(f[i].data(), f[i].size());
  }
  r.off[4] = static_cast<uint32_t>(m_text.size());
  m_rows.push_back(r);
}

void DiffPackageRows(const CStoredRows& stored, const std::vector<PackageRow>& after, PackageRowsDiff& out) {
  // The out vectors are cleared first, so the caller can reuse them from report to report.
  out.gone.clear();
  out.goneRows.clear();
  out.added.clear();
  auto hashOf = [](std::string_view n, std::string_view v, std::string_view d, std::string_view l) {
    return Mix(Mix(Mix(HashOf(n), HashOf(v)), HashOf(d)), HashOf(l));
  };
  Keyed have, want;
  have.reserve(stored.Size());
  want.reserve(after.size());
  for (size_t i = 0; i < stored.Size(); ++i)
    have.emplace_back(hashOf(stored.Field(i, 0), stored.Field(i, 1), stored.Field(i, 2), stored.Field(i, 3)), i);
  for (size_t i = 0; i < after.size(); ++i) {
    const PackageRow& p = after[i];
    want.emplace_back(hashOf(p.name, p.version, p.installDate, p.license), i);
  }
  SortKeyed(have);
  SortKeyed(want);
  std::vector<char> haveUsed(stored.Size(), 0), wantUsed(after.size(), 0);
  // A shared hash only proposes a pair, and all four texts must be equal to match. Rows left
  // unmatched on either side become gone or added.
  MatchByHash(have, want, haveUsed, wantUsed, [&](size_t s, size_t w) {
    const PackageRow& p = after[w];
    return stored.Field(s, 0) == p.name && stored.Field(s, 1) == p.version && stored.Field(s, 2) == p.installDate &&
           stored.Field(s, 3) == p.license;
  });
  for (size_t i = 0; i < stored.Size(); ++i) {
    if (haveUsed[i]) continue;
    out.gone.push_back(stored.Handle(i));
    out.goneRows.push_back({std::string(stored.Field(i, 0)), std::string(stored.Field(i, 1)),
                            std::string(stored.Field(i, 2)), std::string(stored.Field(i, 3))});
  }
  for (size_t i = 0; i < after.size(); ++i) {
    if (!wantUsed[i]) out.added.push_back(&after[i]);
  }
}

void DiffInventoryRows(const CStoredRows& stored, const std::vector<SectionRows>& sections, InventoryRowsDiff& out) {
  out.gone.clear();
  out.changed.clear();
  out.added.clear();
  // The value is left out of the key, so a field whose value changed still matches its stored row
  // and is reported as changed rather than as gone plus added.
  auto keyHash = [](std::string_view section, int64_t item, std::string_view field) {
    return Mix(Mix(HashOf(section), static_cast<uint64_t>(item)), HashOf(field));
  };
  std::vector<InventoryField> fields;
  for (const SectionRows& sec : sections) {
    for (size_t i = 0; i < sec.items.size(); ++i) {
      for (const auto& kv : sec.items[i]) fields.push_back({&sec.name, static_cast<int64_t>(i), &kv.first, &kv.second});
    }
  }
  Keyed want;
  want.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i)
    want.emplace_back(keyHash(*fields[i].section, fields[i].item, *fields[i].field), i);
  SortKeyed(want);
  // A key repeated in the report: the first (lowest position) stays.
  std::vector<char> repeated(fields.size(), 0);
  // Within a run of equal hashes a always has the lower position. A later copy of the same key is
  // marked, unless a is itself a copy already marked by an earlier one. For example, name = x then
  // name = y in one item marks y, so x is compared with the stored value.
  for (size_t a = 0; a < want.size(); ++a) {
    for (size_t b = a + 1; b < want.size() && want[b].first == want[a].first; ++b) {
      const InventoryField& x = fields[want[a].second];
      const InventoryField& y = fields[want[b].second];
      if (!repeated[want[a].second] && x.item == y.item && *x.section == *y.section && *x.field == *y.field)
        repeated[want[b].second] = 1;
    }
  }
  Keyed have;
  have.reserve(stored.Size());
  for (size_t i = 0; i < stored.Size(); ++i)
    have.emplace_back(keyHash(stored.Field(i, 0), stored.Number(i), stored.Field(i, 1)), i);
  SortKeyed(have);
  std::vector<char> haveUsed(stored.Size(), 0), wantUsed(fields.size(), 0);
  MatchByHash(have, want, haveUsed, wantUsed, [&](size_t s, size_t w) {
    const InventoryField& f = fields[w];
    // A repeated key never matches, so it is neither changed nor added.
    if (repeated[w] || stored.Number(s) != f.item || stored.Field(s, 0) != *f.section ||
        stored.Field(s, 1) != *f.field)
      return false;
    // Changed fields are recorded in hash order as pairs are found, not in report order.
    if (stored.Field(s, 2) != *f.value) out.changed.push_back(f);
    return true;
  });
  for (size_t i = 0; i < stored.Size(); ++i) {
    if (!haveUsed[i]) out.gone.push_back(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!wantUsed[i] && !repeated[i]) out.added.push_back(fields[i]);
  }
}

}  // namespace vyksrv
