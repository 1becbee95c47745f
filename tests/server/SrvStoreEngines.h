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

// Turns a store of the current schema into one of version 1 (clients,
// reports, events and commands kept), for the tests of the schema steps.
inline std::string BackToSchemaV1(const std::string& where) {
  if (!vyksrv::IsPgUrl(where)) return kBackToSchemaV1;
  return "DROP INDEX reports_by_request, clients_by_session; ALTER TABLE reports DROP COLUMN request;"
         "DROP TABLE usb_events, packages, inventory, software_history;"
         "DROP INDEX clients_by_last_report, clients_online_by_last_seen, commands_pending;"
         "ALTER TABLE clients DROP COLUMN last_report; UPDATE schema_version SET version=1;";
}

}  // namespace srvtest
