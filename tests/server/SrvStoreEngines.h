// SPDX-License-Identifier: Apache-2.0
// The store's tests run on both engines: a value-parametrized fixture takes
// an Engine, and StoreLocation gives it a fresh SQLite file or a fresh
// PostgreSQL database of the test's own cluster (SrvPgCluster.h). Raw SQL
// for the tests that reach under the store goes through RawExec / RawCount.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "../platform/PlatformTestUtil.h"
#include "SrvPgCluster.h"
#include "SrvPgStore.h"
#include "SrvStoredDoc.h"
#include "SrvTestUtil.h"

namespace srvtest {

enum class Engine { Sqlite, Postgres };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}
inline void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::Sqlite ? "Sqlite" : "Postgres"); }

// Where a fresh store of `e` lives; empty with `why` when PostgreSQL is
// missing here.
inline std::string StoreLocation(Engine e, const ScratchDir& dir, std::string& why) {
  if (e == Engine::Sqlite) return dir.file("server.db");
  if (!PgCluster::Shared().Ready(why)) return std::string();
  std::string url = PgCluster::Shared().NewDatabase();
  if (url.empty()) why = "CREATE DATABASE failed";
  return url;
}

// Skips the test where PostgreSQL is missing, except where it must run
// (VYK_REQUIRE_POSTGRES=1, set by scripts/test.sh): there it fails.
#define VYK_SKIP_OR_FAIL_WITHOUT_PG(why)                                                  \
  do {                                                                                    \
    const char* req = getenv("VYK_REQUIRE_POSTGRES");                                     \
    if (req != nullptr && std::string(req) == "1") FAIL() << "PostgreSQL needed: " << why; \
    GTEST_SKIP() << "PostgreSQL tests skipped: " << why;                                  \
  } while (0)

// A statement (or several) of raw SQL on the store at `where`.
inline bool RawExec(const std::string& where, const std::string& sql) {
  if (vyksrv::IsPgUrl(where)) {
    PGconn* c = PQconnectdb(where.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return ok;
  }
  sqlite3* raw = nullptr;
  bool ok = sqlite3_open(where.c_str(), &raw) == SQLITE_OK &&
            sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  return ok;
}

// The first column of the first row as a number; -1 when it fails.
inline int64_t RawCount(const std::string& where, const std::string& sql) {
  if (vyksrv::IsPgUrl(where)) {
    std::string v = PgCluster::Value(where, sql);
    return v == "(error)" ? -1 : std::strtoll(v.c_str(), nullptr, 10);
  }
  sqlite3* raw = nullptr;
  sqlite3_open(where.c_str(), &raw);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr);
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return n;
}

// The first column of the first row as text; "(error)" when it fails.
inline std::string RawText(const std::string& where, const std::string& sql) {
  if (vyksrv::IsPgUrl(where)) return PgCluster::Value(where, sql);
  sqlite3* raw = nullptr;
  sqlite3_open(where.c_str(), &raw);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr);
  std::string v = "(error)";
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    v = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return v;
}

inline std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string UnHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Turns a store of the current schema into one of version 5 (no package
// count, no table of names), 4 (documents kept as UTF-8 text) or 1 (clients,
// reports, events and commands kept), for the tests of the schema steps.
inline void BackToSchema(const std::string& where, int version) {
  const bool pg = vyksrv::IsPgUrl(where);
  ASSERT_TRUE(RawExec(where, pg ? "DROP TRIGGER package_names_added ON packages; DROP FUNCTION package_names_add();"
                                  "DROP TABLE package_names; ALTER TABLE clients DROP COLUMN package_count;"
                                  "DROP INDEX clients_report_requested; UPDATE schema_version SET version=5;"
                                : "DROP TRIGGER package_name_added; DROP TRIGGER package_name_removed;"
                                  "DROP TABLE package_names; ALTER TABLE clients DROP COLUMN package_count;"
                                  "DROP INDEX clients_report_requested; PRAGMA user_version=5;"));
  if (version == 5) return;
  std::string ids = RawText(where, pg ? "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM reports"
                                      : "SELECT coalesce(group_concat(id), '') FROM reports");
  ASSERT_NE(ids, "(error)");
  std::string sql;
  for (size_t at = 0; at < ids.size();) {
    size_t end = ids.find(',', at);
    if (end == std::string::npos) end = ids.size();
    const std::string id = ids.substr(at, end - at);
    at = end + 1;
    const std::string hex = RawText(where, std::string("SELECT ") + (pg ? "encode(document, 'hex')" : "hex(document)") +
                                               " FROM reports WHERE id=" + id);
    const std::string encoding = RawText(where, "SELECT encoding FROM reports WHERE id=" + id);
    std::string text;
    ASSERT_TRUE(vyksrv::UnpackDocument(encoding, UnHex(hex), text)) << "report " << id;
    sql += "UPDATE reports SET document=" +
           (pg ? "decode('" + HexText(text) + "', 'hex')" : "CAST(X'" + HexText(text) + "' AS TEXT)") +
           ", encoding='text' WHERE id=" + id + ";";
  }
  if (pg) {
    sql += "DROP INDEX reports_as_text, reports_whole, events_by_time; ALTER TABLE reports DROP COLUMN encoding;"
           "ALTER TABLE reports ALTER COLUMN document TYPE text USING convert_from(document, 'UTF8');"
           "ALTER TABLE clients DROP COLUMN applied_report, DROP COLUMN policy_requests, DROP COLUMN last_policy;"
           "UPDATE schema_version SET version=4;";
  } else {
    sql += "DROP INDEX reports_as_text; DROP INDEX reports_whole; DROP INDEX events_by_time;"
           "ALTER TABLE reports DROP COLUMN encoding; ALTER TABLE clients DROP COLUMN applied_report;"
           "ALTER TABLE clients DROP COLUMN policy_requests; ALTER TABLE clients DROP COLUMN last_policy;"
           "PRAGMA user_version=4;";
  }
  if (version < 4) {
    sql += pg ? "DROP INDEX reports_by_request, clients_by_session; ALTER TABLE reports DROP COLUMN request;"
                "DROP TABLE usb_events, packages, inventory, software_history;"
                "DROP INDEX clients_by_last_report, clients_online_by_last_seen, commands_pending;"
                "ALTER TABLE clients DROP COLUMN last_report; UPDATE schema_version SET version=1;"
              : kBackToSchemaV1;
  }
  ASSERT_TRUE(RawExec(where, sql));
}

}  // namespace srvtest
