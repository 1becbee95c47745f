// SPDX-License-Identifier: Apache-2.0
// vyk-retention: database bytes per client after D days of a realistic
// schedule, filled through the server's store as its engine fills it. Each
// simulated machine goes online once a day (a desktop boots daily), asks for
// its policy and heart-beats, sends a whole report every 7 days (the policy's
// reportAssetInfoInterval) and a change report every day (a few packages
// upgraded, one added, one removed), each as the agent sends it (GBK,
// NUL-ended, deflated) and stored from that payload; a retention pass runs
// once a simulated day. The store's clock is driven, so days pass at once.
//
//   vyk-retention [--clients N] [--days D] [--packages P] [--db FILE]
//                 [--config FILE] [--no-prune] [--json]
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LoadgenDocs.h"
#include "SrvCommon.h"
#include "SrvConfig.h"
#include "SrvInventory.h"
#include "SrvRetention.h"
#include "SrvSqliteStore.h"
#include "SyntheticAsset.h"
#include "VykWire.h"
#include "assetXML.h"

namespace {

using namespace vyksrv;

// Simulated clock in seconds. The store reads it through Now once SetClock is called at startup,
// so assigning g_now is how main moves time forward without waiting.
int64_t g_now = 1800000000;
int64_t Now() { return g_now; }

struct Options {
  size_t clients = 100;
  int days = 30;
  size_t packages = 700;  // a whole report of about 200 KB, as measured on a desktop
  std::string db = "vyk-retention.db";
  std::string config;
  bool prune = true;
  bool json = false;
};

// A day of package changes on machine `v`.
void Upgrade(CAssetInfo& a, size_t v, int day) {
  // Only the installed-software list changes. Versions, the new entry and the removal all depend
  // on the machine index and the day, so every run produces the same reports.
  auto& sw = a.m_oInstalledSoftWares;
  // Appends ".1" to at most three versions, starting at index 5+v+day and stepping by 41. For v=2
  // and day=1 those are indices 8, 49 and 90, and any index past the list's end is skipped.
  for (size_t p = 5 + v + static_cast<size_t>(day); p < sw.size() && p < 5 + v + day + 3 * 41; p += 41) {
    sw[p].version += ".1";
  }
  // Adds one package whose name combines v and day, so it differs on each machine and each day.
  sw.push_back({"new-tool-" + std::to_string(v) + "-" + std::to_string(day), "1.0-1", "2026-12-01T10:00:00", ""});
  // Removes one entry at (v + 7·day) modulo the current size. For v=2 and day=1 with 701 entries,
  // that is index 9.
  if (!sw.empty()) sw.erase(sw.begin() + static_cast<long>((v + day * 7) % sw.size()));
}

// Counts and byte totals of the reports actually stored, split by kind. The Xml fields sum the
// UTF-8 document lengths and the Wire fields sum the deflated payload lengths.
struct Totals {
  int64_t wholeReports = 0, wholeXml = 0, wholeWire = 0;
  int64_t changeReports = 0, changeXml = 0, changeWire = 0;
};

// Returns false at the first step that fails: conversion, compression, row parsing or storing.
// Totals change only after StoreReport succeeds, so a failed report is never counted.
bool Store(CSqliteStore& store, int64_t client, const std::string& kind, const std::string& xml, Totals& t) {
  std::string gbk;
  if (!Utf8ToGbk(xml, gbk)) return false;
  std::vector<uint8_t> z;
  // As the agent sends it: the GBK text with its NUL, deflated.
  if (!vykwire::Compress(reinterpret_cast<const uint8_t*>(gbk.c_str()), gbk.size() + 1, z)) return false;
  // Rows are parsed from the UTF-8 text, not from the GBK payload.
  ReportRows rows;
  if (!ParseReportRows(xml, rows)) return false;
  int64_t id = 0;
  if (!store.StoreReport(client, kind, xml, std::string(z.begin(), z.end()), rows, id)) return false;
  (kind == "whole" ? t.wholeReports : t.changeReports) += 1;
  (kind == "whole" ? t.wholeXml : t.changeXml) += static_cast<int64_t>(xml.size());
  (kind == "whole" ? t.wholeWire : t.changeWire) += static_cast<int64_t>(z.size());
  return true;
}

// Returns column 0 of the first row, or -1 if the statement does not prepare or yields no row.
// sqlite3_finalize accepts a null statement, so the failure path needs no special case.
int64_t Scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return v;
}

int Usage() {
  fputs("usage: vyk-retention [--clients N] [--days D] [--packages P] [--db FILE] [--config FILE] [--no-prune] "
        "[--json]\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value. A missing value gives an empty string, which
    // strtoul and atoi turn into 0, so a trailing "--clients" or "--days" is rejected by the check
    // below.
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--clients") {
      o.clients = std::strtoul(val().c_str(), nullptr, 10);
    } else if (a == "--days") {
      o.days = std::atoi(val().c_str());
    } else if (a == "--packages") {
      o.packages = std::strtoul(val().c_str(), nullptr, 10);
    } else if (a == "--db") {
      o.db = val();
    } else if (a == "--config") {
      o.config = val();
    } else if (a == "--no-prune") {
      o.prune = false;
    } else if (a == "--json") {
      o.json = true;
    } else {
      return Usage();
    }
  }
  // The per-client figures divide by the client count, and the day loop needs at least one day.
  if (o.clients == 0 || o.days <= 0) return Usage();
  ServerConfig cfg;
  std::string err;
  // Without --config, the retention settings of a default ServerConfig are used.
  if (!o.config.empty() && !LoadServerConfig(o.config, cfg, err)) {
    fprintf(stderr, "vyk-retention: %s\n", err.c_str());
    return 1;
  }
  SetLogLevel(1);
  // Deletes the database together with its WAL and shared-memory files, so each run measures an
  // empty start and not rows left over from an earlier run.
  for (const char* tail : {"", "-wal", "-shm"}) unlink((o.db + tail).c_str());
  CSqliteStore store;
  if (!store.Open(o.db, true, err)) {
    fprintf(stderr, "vyk-retention: %s\n", err.c_str());
    return 1;
  }
  store.SetClock(Now);
  // Sizes do not depend on when pages reach the disk; the run's time does.
  sqlite3_exec(store.Handle(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);

  // machines[v] and ids[v] belong to client v because they are filled on day 0 in client order.
  std::vector<CAssetInfo> machines;
  std::vector<int64_t> ids;
  CAssetXML xml;
  Totals t;
  const int64_t start = g_now;
  for (int day = 0; day < o.days; ++day) {
    for (size_t v = 0; v < o.clients; ++v) {
      // Client v checks in v%3600 seconds after the start of the day. For day 2 and client 3605
      // that is start + 172800 + 5, which spreads check-ins over the first hour.
      g_now = start + day * 86400 + static_cast<int64_t>(v % 3600);
      ClientRow c;
      c.clientId = "client-" + std::to_string(v);
      c.computerName = "desk-" + std::to_string(1000 + v);
      c.lastSeen = g_now;
      if (!store.ClientOnline(c, "boot")) return fprintf(stderr, "online: %s\n", store.LastError().c_str()), 1;
      if (day == 0) {
        char no[32];
        // Asset numbers count from 1, so client 0 gets VYK-000001.
        snprintf(no, sizeof(no), "VYK-%06zu", v + 1);
        c.assetNo = no;
        c.regState = "registered";
        if (!store.SaveRegistration(c, "numbered", no)) return 1;
        ids.push_back(c.id);
        machines.push_back(LoadgenMachine(v, o.packages));
      }
      // The day's policy requests and heartbeats only move counters and times.
      store.CountPolicyRequest(c.id, g_now);
      store.Touch(c.id, "10.0.0.1:5000", g_now);
      // Each report is stamped one hour after that client's check-in.
      g_now += 3600;
      // Whole reports go out on days 0, 7, 14 and so on, and change reports on every other day. A
      // 30-day run gives each client 5 whole reports and 25 change reports.
      if (day % 7 == 0) {
        if (!Store(store, c.id, "whole", xml.toXML(machines[v]), t)) {
          return fprintf(stderr, "whole report: %s\n", store.LastError().c_str()), 1;
        }
      } else {
        // The copy keeps the state before the change so diffXML can compare. An empty diff is
        // neither stored nor counted.
        CAssetInfo before = machines[v];
        Upgrade(machines[v], v, day);
        const std::string diff = xml.diffXML(before, machines[v]);
        if (!diff.empty() && !Store(store, c.id, "change", diff, t)) {
          return fprintf(stderr, "change report: %s\n", store.LastError().c_str()), 1;
        }
      }
    }
    if (o.prune) {
      PruneProgress p;
      // The pass runs with the time of the next day's start, after all of this day's reports.
      if (!RunPrunePass(store, cfg.retention, start + (day + 1) * 86400, p)) {
        return fprintf(stderr, "prune: %s\n", store.LastError().c_str()), 1;
      }
    }
  }
  sqlite3* db = store.Handle();
  // Truncating the WAL moves its pages into the main file, so the stat below measures the whole
  // database.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  struct stat st {};
  stat(o.db.c_str(), &st);
  const double n = static_cast<double>(o.clients);
  const int64_t keptWhole = Scalar(db, "SELECT count(*) FROM reports WHERE kind='whole'");
  const int64_t keptReports = Scalar(db, "SELECT count(*) FROM reports");
  const int64_t docBytes = Scalar(db, "SELECT coalesce(sum(length(document)),0) FROM reports");
  // Average length of the stored document column for whole reports. It is printed as the stored
  // size.
  const int64_t wholeStored = Scalar(db, "SELECT coalesce(avg(length(document)),0) FROM reports WHERE kind='whole'");
  // Average of the size column for whole reports. It is printed as the size as text.
  const int64_t wholeSize = Scalar(db, "SELECT coalesce(avg(size),0) FROM reports WHERE kind='whole'");
  const int64_t pkgRows = Scalar(db, "SELECT count(*) FROM packages");
  const int64_t invRows = Scalar(db, "SELECT count(*) FROM inventory");
  const int64_t histRows = Scalar(db, "SELECT count(*) FROM software_history");
  const int64_t events = Scalar(db, "SELECT count(*) FROM events");
  // File size divided by the client count, with every table and free page included.
  const double perClient = static_cast<double>(st.st_size) / n;
  if (o.json) {
    printf("{\"clients\":%zu,\"days\":%d,\"packages\":%zu,\"prune\":%s,\"db_bytes\":%lld,\"bytes_per_client\":%.0f,"
           "\"whole_report_xml_bytes\":%lld,\"whole_report_stored_bytes\":%lld,\"reports_kept_per_client\":%.2f,"
           "\"whole_reports_kept_per_client\":%.2f,\"document_bytes_per_client\":%.0f,\"package_rows_per_client\":%.0f,"
           "\"inventory_rows_per_client\":%.0f,\"history_rows_per_client\":%.0f,\"events_per_client\":%.1f}\n",
           o.clients, o.days, o.packages, o.prune ? "true" : "false", static_cast<long long>(st.st_size), perClient,
           static_cast<long long>(wholeSize), static_cast<long long>(wholeStored), keptReports / n, keptWhole / n,
           docBytes / n, pkgRows / n, invRows / n, histRows / n, events / n);
  } else {
    printf("%zu clients, %d days, %zu packages, retention %s\n", o.clients, o.days, o.packages,
           o.prune ? "on" : "off");
    // Each per-report average is guarded so that a run with no reports of a kind prints 0 instead
    // of dividing by zero.
    printf("reports sent per client: %.1f whole (%.0f KB as XML, %.1f KB deflated), %.1f change (%.1f KB, %.1f KB)\n",
           t.wholeReports / n, t.wholeReports ? t.wholeXml / 1024.0 / t.wholeReports : 0.0,
           t.wholeReports ? t.wholeWire / 1024.0 / t.wholeReports : 0.0, t.changeReports / n,
           t.changeReports ? t.changeXml / 1024.0 / t.changeReports : 0.0,
           t.changeReports ? t.changeWire / 1024.0 / t.changeReports : 0.0);
    printf("whole report: %lld bytes as text, %lld bytes stored\n", static_cast<long long>(wholeSize),
           static_cast<long long>(wholeStored));
    printf("kept per client: %.1f reports (%.1f whole, %.0f KB of documents), %.0f package rows, %.0f inventory rows, "
           "%.0f history rows, %.1f events\n",
           keptReports / n, keptWhole / n, docBytes / 1024.0 / n, pkgRows / n, invRows / n, histRows / n, events / n);
    // 1048576 bytes is one MiB.
    printf("database: %lld bytes, %.0f bytes (%.2f MiB) per client\n", static_cast<long long>(st.st_size), perClient,
           perClient / 1048576.0);
  }
  return 0;
}
