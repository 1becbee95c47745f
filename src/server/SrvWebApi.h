// The console's JSON API over the server's store (either engine), apart from
// HTTP: each call takes a connection of its own (the HTTP threads never share the
// engine's) and the request's parameters, and returns a status and a body.
// docs/server.md lists the routes with an example each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "SrvStore.h"

namespace vyksrv {

using WebParams = std::multimap<std::string, std::string>;

struct ApiResult {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  std::string filename;  // set: offered as a download of that name
};
// {"error": message} with the status.
ApiResult ApiError(int status, const std::string& message);

// The client list's question, from the query parameters:
//   q (text in asset no, computer, client id, owner, user, address),
//   state (online, offline, unregistered, audit, stale), stale_days (1-3650,
//   default 30), sort (asset_no, computer_name, version, last_seen,
//   last_report, state), order (asc, desc), page (from 1), per_page (1-500).
// Anything else, or a value out of range, is refused with its name.
bool ParseClientQuery(const WebParams& params, ClientQuery& out, std::string& err);
// A date "YYYY-MM-DD" (UTC midnight) or Unix seconds.
bool ParseSince(const std::string& text, int64_t& out);
// A row id: decimal digits, 1 to 2^63-1.
bool ParseRowId(const std::string& text, int64_t& out);

class CWebApi {
 public:
  using Clock = std::function<int64_t()>;  // seconds
  explicit CWebApi(Clock now);

  // ---- questions
  ApiResult Clients(CSrvStore& db, const WebParams& p);
  ApiResult Client(CSrvStore& db, const std::string& id);
  ApiResult ClientSoftware(CSrvStore& db, const std::string& id, const WebParams& p);
  ApiResult ClientReports(CSrvStore& db, const std::string& id);
  ApiResult ClientEvents(CSrvStore& db, const std::string& id, const WebParams& p);
  ApiResult Report(CSrvStore& db, const std::string& id);
  ApiResult Events(CSrvStore& db, const WebParams& p);
  ApiResult Software(CSrvStore& db, const WebParams& p);
  ApiResult Changes(CSrvStore& db, const WebParams& p);
  ApiResult Export(CSrvStore& db, const WebParams& p);
  ApiResult Stats(CSrvStore& db, const WebParams& p);
  ApiResult Command(CSrvStore& db, const std::string& id);
  // USB device events the agents reported: client, since, blocked, device
  // (VID:PID), limit; a client's also lists its blocked devices.
  ApiResult DeviceEvents(CSrvStore& db, const WebParams& p);
  ApiResult ClientDeviceEvents(CSrvStore& db, const std::string& id, const WebParams& p);

  // ---- actions (the caller checked the role and the CSRF token)
  ApiResult Scan(CSrvStore& db, const std::string& id, const WebParams& p, const std::string& user);
  ApiResult RequestReport(CSrvStore& db, const std::string& id, const std::string& user);
  ApiResult Audit(CSrvStore& db, const std::string& id, const WebParams& p, const std::string& user);
  ApiResult Delete(CSrvStore& db, const std::string& id, const std::string& user);

 private:
  // The OS name and version of a whole report, remembered by report id.
  std::pair<std::string, std::string> OsOf(CSrvStore& db, int64_t reportId);

  Clock m_now;
  std::mutex m_mu;
  std::map<int64_t, std::pair<std::string, std::string>> m_osCache;
};

}  // namespace vyksrv
