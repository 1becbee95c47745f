// SPDX-License-Identifier: Apache-2.0
// A stored report as rows: what the store keeps of each client's current
// inventory. A whole report carries every section; a change report carries
// package additions and removals and replaces the sections it lists.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vyksrv {

struct PackageRow {
  std::string name, version, installDate, license;
};

// One item of a hardware or system section: field -> value. Nested lists in
// an item (DNS servers, IPv6 addresses) are joined with ", ".
using ItemFields = std::vector<std::pair<std::string, std::string>>;

struct SectionRows {
  std::string name;                // element name: OSInfo, CPU, NIC, routeList, ...
  std::vector<ItemFields> items;   // a record section (OSInfo, memory) has one
};

struct WholeReportBasis;  // SrvRowDiff.h

struct ReportRows {
  std::string changeTime;
  std::vector<SectionRows> sections;              // present in the report; each replaces the stored one
  bool hasPackages = false;                       // the report had an installedSoft section
  std::vector<PackageRow> packages;               // whole list (whole report)
  std::vector<std::pair<bool, PackageRow>> packageChanges;  // change report: (added?, package)
  // The request that carried the report (session, type, packet id): the
  // same request sent again, to this server or another, is stored once.
  std::string request;
  // A whole report's difference to the client's stored rows, worked out off
  // the writer; used only while those rows are still the ones it was read
  // from (the store checks), else the writer works it out again.
  std::shared_ptr<const WholeReportBasis> basis;
};

// False when the text is not a msg document with a content element.
// Processes, services and connections are not kept (they change by the
// minute); the packages go to their own rows.
bool ParseReportRows(const std::string& xml, ReportRows& out);

// One entry of the software history.
struct PackageChange {
  std::string change;  // added, removed, changed
  std::string name, version, oldVersion;
};

// The history entries between two package lists (a whole report after an
// earlier one): a name whose versions differ is one "changed" entry when it
// has one version on each side.
std::vector<PackageChange> DiffPackages(const std::vector<PackageRow>& before, const std::vector<PackageRow>& after);
// The history entries of a change report's additions and removals.
std::vector<PackageChange> ChangesOf(const std::vector<std::pair<bool, PackageRow>>& changes);

}  // namespace vyksrv
