// SPDX-License-Identifier: Apache-2.0
// What the web console asks of the store beyond the fleet questions: its
// logins (the web_users table) and the questions of its pages. Part of the
// store interface (CSrvStore derives from it), so the console runs on either
// engine; each engine implements it with prepared statements
// (SrvSqliteConsole.cpp, SrvPgConsole.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vyksrv {

struct ClientRow;
struct ReportRow;

// A console login: role "admin" or "viewer", the password's PBKDF2 hash.
struct WebUser {
  std::string name, role, hash;
};

// The client list's question (parsed by ParseClientQuery, SrvWebApi.h):
// text in asset no, computer, client id, owner, user or address
// (case-insensitive for ASCII); state online, offline, unregistered, audit,
// stale (no contact for staleDays); sort asset_no, computer_name, version,
// last_seen, last_report or state.
struct ClientQuery {
  std::string text;
  std::string state;
  int staleDays = 30;
  std::string sort = "asset_no";
  bool descending = false;
  int page = 1;
  int perPage = 50;
};

// The fleet matching the text, by state; `matching` also matches the state.
struct ClientCounts {
  int64_t all = 0, online = 0, offline = 0, unregistered = 0, audit = 0, stale = 0, matching = 0;
};

enum class DeleteOutcome { Deleted, Online, Missing, Failed };

class CConsoleStore {
 public:
  virtual ~CConsoleStore() = default;

  // ---- logins
  // Creates the web_users table when missing (servers starting at once on a
  // shared database create it once).
  virtual bool EnsureConsoleTables(std::string& err) = 0;
  // Creates or replaces the login.
  virtual bool SaveWebUser(const WebUser& user, std::string& err) = 0;
  // False for an unknown name (or no table yet: nobody can log in).
  virtual bool LoadWebUser(const std::string& name, WebUser& out) = 0;

  // ---- the console's questions
  // The counts and the page of the client list; clients last seen before
  // `staleCutoff` count as stale.
  virtual bool ConsoleClients(const ClientQuery& q, int64_t staleCutoff, ClientCounts& counts,
                              std::vector<ClientRow>& page) = 0;
  // The client's reports from its `wholeReports`-th newest whole report on,
  // oldest first, with their documents; none without a whole report.
  virtual std::vector<ReportRow> ReportsFromWhole(int64_t client, int wholeReports) = 0;
  // Change and scan reports received at or after `since`, oldest first, at
  // most `limit`, with their documents.
  virtual std::vector<ReportRow> ChangeReportsSince(int64_t since, int limit) = 0;
  // The newest whole report of every client (client, report id; 0: none),
  // by client id.
  virtual std::vector<std::pair<int64_t, int64_t>> NewestWholeReports() = 0;
  // The client's reports without documents, newest first, at most `limit`.
  virtual std::vector<ReportRow> RecentReports(int64_t client, int limit) = 0;
  // Deletes the client with everything of it, as DeleteClient, only when it
  // is offline (checked in the same transaction), and logs a server-wide
  // "client deleted" event with `detail`.
  virtual DeleteOutcome DeleteOfflineClient(int64_t client, const std::string& detail) = 0;
};

}  // namespace vyksrv
