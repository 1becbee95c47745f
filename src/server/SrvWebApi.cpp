/*
 * Answers the web console's JSON API from the store. Each CWebApi method first checks its query
 * parameters, answering 400 for one it does not know, one given twice or a bad value. It then
 * reads rows through CSrvStore and builds the JSON body by string concatenation, quoting text with
 * JsonString. A client id in a path goes through LoadClient, which gives 400 or 404. A client's
 * software is rebuilt by applying its change reports, in order, onto its newest whole report. OsOf
 * keeps an OS cache keyed by report id, shared across requests under m_mu. The writing endpoints
 * check the client's state first, write through the store and log the acting user.
 */
#include "SrvWebApi.h"

#include <tinyxml2.h>

#include <algorithm>
#include <set>
#include <vector>

#include "SrvAdmin.h"
#include "SrvCommon.h"
#include "SrvDocs.h"
#include "SrvFleet.h"
#include "SrvStoredDoc.h"

namespace vyksrv {

namespace {

// Builds a result from only a status and a body; the type and filename keep their defaults.
ApiResult Json(int status, std::string body) {
  ApiResult r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Every store failure becomes a 500 that carries the store's last error text.
ApiResult StoreFailed(CSrvStore& db) { return ApiError(500, "database: " + db.LastError()); }

std::string Bool(bool b) { return b ? "true" : "false"; }
std::string Num(int64_t v) { return std::to_string(v); }

// The one value of a parameter; false when given twice.
bool Param(const WebParams& p, const std::string& name, std::string& out, std::string& err) {
  auto range = p.equal_range(name);
  // An absent parameter leaves `out` untouched, so a caller's default such as format "json"
  // survives.
  if (range.first == range.second) return true;
  // A name given twice is refused rather than one of its values being picked.
  if (std::next(range.first) != range.second) {
    err = "parameter " + name + " given more than once";
    return false;
  }
  out = range.first->second;
  return true;
}

// Reads an integer parameter that must lie in [lo, hi]. When the parameter is absent, `out` keeps
// the caller's default.
bool IntParam(const WebParams& p, const std::string& name, long lo, long hi, int& out, std::string& err) {
  std::string v;
  if (!Param(p, name, v, err)) return false;
  if (v.empty() && p.find(name) == p.end()) return true;
  unsigned long n = 0;
  // ParseUInt enforces the upper bound and the lower one is checked after it. With lo 1 and hi
  // 500, for example, both 0 and 501 are refused.
  if (!ParseUInt(v, static_cast<unsigned long>(hi), n) || static_cast<long>(n) < lo) {
    err = "parameter " + name + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

// Every parameter must be one of `known`. The error quotes the unknown name through Printable with
// a 64 limit.
bool OnlyKnown(const WebParams& p, std::initializer_list<const char*> known, std::string& err) {
  for (const auto& kv : p) {
    bool ok = false;
    for (const char* k : known) ok = ok || kv.first == k;
    if (!ok) {
      err = "unknown parameter " + Printable(kv.first, 64);
      return false;
    }
  }
  return true;
}

// Holds the part of a client that the JSON writers use. Software fills in only the id, asset
// number and computer name.
struct WebClient {
  int64_t id = 0;
  std::string assetNo, clientId, computer, version, owner, loginUser, address, reg, audit;
  int64_t firstSeen = 0, lastSeen = 0, lastReport = 0;
  bool online = false, reportRequested = false;
  std::string assetType, vendor, config, position, description, hostId;
};

// Copies field by field, renaming computerName to computer and regState to reg.
WebClient FromRow(const ClientRow& r) {
  WebClient c;
  c.id = r.id;
  c.assetNo = r.assetNo;
  c.clientId = r.clientId;
  c.computer = r.computerName;
  c.version = r.version;
  c.owner = r.owner;
  c.loginUser = r.loginUser;
  c.address = r.address;
  c.reg = r.regState;
  c.audit = r.audit;
  c.firstSeen = r.firstSeen;
  c.lastSeen = r.lastSeen;
  c.online = r.online;
  c.reportRequested = r.reportRequested;
  c.lastReport = r.lastReport;
  c.assetType = r.assetType;
  c.vendor = r.vendor;
  c.config = r.config;
  c.position = r.position;
  c.description = r.description;
  c.hostId = r.hostId;
  return c;
}

// Gives the short id, asset number and computer name object that is nested inside lists and other
// answers.
std::string ClientBrief(const WebClient& c) {
  return "{\"id\":" + Num(c.id) + ",\"asset_no\":" + JsonString(c.assetNo) +
         ",\"computer_name\":" + JsonString(c.computer) + "}";
}

// With `full`, adds the descriptive fields (host id, asset type, vendor, config, position,
// description). A last_report of 0 is written as null.
std::string ClientJson(const WebClient& c, bool full) {
  std::string j = "{\"id\":" + Num(c.id) + ",\"asset_no\":" + JsonString(c.assetNo) +
                  ",\"client_id\":" + JsonString(c.clientId) + ",\"computer_name\":" + JsonString(c.computer) +
                  ",\"version\":" + JsonString(c.version) + ",\"owner\":" + JsonString(c.owner) +
                  ",\"login_user\":" + JsonString(c.loginUser) + ",\"address\":" + JsonString(c.address) +
                  ",\"registration\":" + JsonString(c.reg) + ",\"audit\":" + JsonString(c.audit) +
                  ",\"first_seen\":" + Num(c.firstSeen) + ",\"last_seen\":" + Num(c.lastSeen) +
                  ",\"last_report\":" + (c.lastReport ? Num(c.lastReport) : "null") + ",\"online\":" +
                  Bool(c.online) + ",\"report_requested\":" + Bool(c.reportRequested);
  if (full) {
    j += ",\"host_id\":" + JsonString(c.hostId) + ",\"asset_type\":" + JsonString(c.assetType) +
         ",\"vendor\":" + JsonString(c.vendor) + ",\"config\":" + JsonString(c.config) +
         ",\"position\":" + JsonString(c.position) + ",\"description\":" + JsonString(c.description);
  }
  return j + "}";
}

// 400 for a malformed id, 404 for an unknown one.
bool LoadClient(CSrvStore& db, const std::string& id, WebClient& out, ApiResult& fail) {
  int64_t row = 0;
  if (!ParseRowId(id, row)) {
    fail = ApiError(400, "a client is named by its id (digits)");
    return false;
  }
  ClientRow c;
  if (!db.GetClient(row, c)) {
    fail = ApiError(404, "no client " + id);
    return false;
  }
  out = FromRow(c);
  return true;
}

// Only A to Z change, so other bytes, including those of UTF-8 text, are left as they are and
// matching ignores ASCII case only.
std::string ToLowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// `readable` is false when the stored document is empty, which is how ReadReport leaves one that
// does not decode, or when it does not parse as an inventory.
struct StoredReport {
  int64_t id = 0, received = 0;
  std::string kind;
  InventoryDoc doc;
  bool readable = false;
};

// A client's reports from its `wholeReports`-th newest whole report on,
// oldest first, read.
std::vector<StoredReport> ReadReports(CSrvStore& db, int64_t client, int wholeReports) {
  std::vector<StoredReport> out;
  for (const ReportRow& row : db.ReportsFromWhole(client, wholeReports)) {
    StoredReport r;
    r.id = row.id;
    r.kind = row.kind;
    r.received = row.received;
    r.readable = !row.document.empty() && ParseInventoryDoc(row.document, r.doc);
    out.push_back(std::move(r));
  }
  return out;
}

// The installed software now: the newest whole report with what came after.
bool CurrentSoftware(CSrvStore& db, int64_t client, std::vector<SoftwareItem>& out, const StoredReport** whole,
                     std::vector<StoredReport>& keep) {
  // ReportsFromWhole(client, 1) starts at the newest whole report, so keep[0] is taken as the
  // base. An unreadable base means no current inventory, while an unreadable later report is just
  // skipped.
  keep = ReadReports(db, client, 1);
  if (keep.empty() || !keep[0].readable) return false;
  std::vector<const InventoryDoc*> changes;
  for (size_t i = 1; i < keep.size(); ++i) {
    if (keep[i].readable) changes.push_back(&keep[i].doc);
  }
  out = ApplySoftwareChanges(keep[0].doc.software, changes);
  // `whole` points into `keep`, so the caller has to hold `keep` for as long as it uses the
  // pointer.
  if (whole) *whole = &keep[0];
  return true;
}

// Reads the root's content/system/OSInfo element. A missing Name or Version child gives an empty
// string; false comes only when the XML does not parse or that path is missing.
bool ReadOsInfo(const std::string& xml, std::string& name, std::string& version) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr) return false;
  const tinyxml2::XMLElement* e = doc.RootElement()->FirstChildElement("content");
  // Each step descends one level, and a missing element turns every later step into null.
  for (const char* step : {"system", "OSInfo"}) e = e ? e->FirstChildElement(step) : nullptr;
  if (e == nullptr) return false;
  auto text = [&](const char* n) {
    const tinyxml2::XMLElement* c = e->FirstChildElement(n);
    return c && c->GetText() ? std::string(c->GetText()) : std::string();
  };
  // The agent passes os-release values on with their quotes.
  auto unquote = [](std::string v) {
    // For example, "Ubuntu" in quotes becomes Ubuntu, while a value with only one quote is kept as
    // it is.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  };
  name = unquote(text("Name"));
  version = unquote(text("Version"));
  return true;
}

std::string ChangeItemJson(const StoredReport& r, bool added, const SoftwareItem& s) {
  return "{\"report\":" + Num(r.id) + ",\"time\":" + Num(r.received) + ",\"change\":" +
         (added ? "\"added\"" : "\"removed\"") + ",\"name\":" + JsonString(s.name) +
         ",\"version\":" + JsonString(s.version) + "}";
}

// An empty wanted name matches everything. `wantLower` must already be lowercase, since only
// `name` is lowered here. `like` chooses a substring match over equality.
bool NameMatches(const std::string& name, const std::string& wantLower, bool like) {
  if (wantLower.empty()) return true;
  std::string n = ToLowerAscii(name);
  return like ? n.find(wantLower) != std::string::npos : n == wantLower;
}

ApiResult Accepted(const std::string& body) { return Json(202, body); }

}  // namespace

ApiResult ApiError(int status, const std::string& message) {
  return Json(status, "{\"error\":" + JsonString(message) + "}");
}

// Accepts 1 to INT64_MAX; 0 is refused because no row has that id.
bool ParseRowId(const std::string& text, int64_t& out) {
  unsigned long v = 0;
  if (!ParseUInt(text, 0x7fffffffffffffffUL, v) || v == 0) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// Plain digits are taken as Unix seconds first. Otherwise the text must be a YYYY-MM-DD date from
// 1970 on, which gives its midnight UTC.
bool ParseSince(const std::string& text, int64_t& out) {
  unsigned long v = 0;
  if (ParseUInt(text, 0x7fffffffffffffffUL, v)) {
    out = static_cast<int64_t>(v);
    return true;
  }
  // The text must be exactly ten characters with dashes at positions 4 and 7.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  unsigned long y = 0, m = 0, d = 0;
  if (!ParseUInt(text.substr(0, 4), 9999, y) || !ParseUInt(text.substr(5, 2), 12, m) ||
      !ParseUInt(text.substr(8, 2), 31, d) || y < 1970 || m < 1 || d < 1)
    return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The leap rule makes 29 February valid only in leap years, so 1900 is refused and 2000 is
  // accepted.
  if (d > static_cast<unsigned long>(kDays[m - 1] + (m == 2 && leap ? 1 : 0))) return false;
  // Days since 1970-01-01 (civil-from-days inverse).
  long yy = static_cast<long>(y) - (m <= 2 ? 1 : 0);
  long era = yy / 400;
  long yoe = yy - era * 400;
  long mp = (static_cast<long>(m) + 9) % 12;
  long doy = (153 * mp + 2) / 5 + static_cast<long>(d) - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  out = static_cast<int64_t>(era * 146097 + doe - 719468) * 86400;
  return true;
}

// Allows q up to 200 bytes. An empty state lists every client, an empty sort becomes asset_no, and
// a missing order means ascending. Integer parameters that are absent keep ClientQuery's defaults.
bool ParseClientQuery(const WebParams& p, ClientQuery& q, std::string& err) {
  if (!OnlyKnown(p, {"q", "state", "stale_days", "sort", "order", "page", "per_page"}, err)) return false;
  std::string order;
  if (!Param(p, "q", q.text, err) || !Param(p, "state", q.state, err) || !Param(p, "sort", q.sort, err) ||
      !Param(p, "order", order, err))
    return false;
  if (q.text.size() > 200) {
    err = "parameter q is longer than 200 bytes";
    return false;
  }
  static const std::set<std::string> kStates = {"", "online", "offline", "unregistered", "audit", "stale"};
  static const std::set<std::string> kSorts = {"asset_no", "computer_name", "version", "last_seen", "last_report",
                                               "state"};
  if (kStates.count(q.state) == 0) {
    err = "parameter state must be online, offline, unregistered, audit or stale";
    return false;
  }
  if (q.sort.empty()) q.sort = "asset_no";
  if (kSorts.count(q.sort) == 0) {
    err = "parameter sort must be asset_no, computer_name, version, last_seen, last_report or state";
    return false;
  }
  if (order != "" && order != "asc" && order != "desc") {
    err = "parameter order must be asc or desc";
    return false;
  }
  q.descending = order == "desc";
  return IntParam(p, "stale_days", 1, 3650, q.staleDays, err) && IntParam(p, "page", 1, 1000000, q.page, err) &&
         IntParam(p, "per_page", 1, 500, q.perPage, err);
}

CWebApi::CWebApi(Clock now) : m_now(std::move(now)) {}

ApiResult CWebApi::Clients(CSrvStore& db, const WebParams& p) {
  ClientQuery cq;
  std::string err;
  if (!ParseClientQuery(p, cq, err)) return ApiError(400, err);
  // The stale cutoff is staleDays back from now; with 30 days it is now minus 2592000 seconds.
  const int64_t cutoff = m_now() - static_cast<int64_t>(cq.staleDays) * 86400;
  ClientCounts n;
  std::vector<ClientRow> page;
  // One store call fills both the per-state counts and the requested page.
  if (!db.ConsoleClients(cq, cutoff, n, page)) return StoreFailed(db);
  std::string j = "{\"total\":" + Num(n.matching) + ",\"page\":" + Num(cq.page) + ",\"per_page\":" + Num(cq.perPage) +
                  ",\"counts\":{\"all\":" + Num(n.all) + ",\"online\":" + Num(n.online) + ",\"offline\":" +
                  Num(n.offline) + ",\"unregistered\":" + Num(n.unregistered) + ",\"audit\":" + Num(n.audit) +
                  ",\"stale\":" + Num(n.stale) + "},\"clients\":[";
  bool first = true;
  for (const ClientRow& c : page) {
    j += (first ? "" : ",") + ClientJson(FromRow(c), false);
    first = false;
  }
  return Json(200, j + "]}");
}

// Gives the inventory as null when the client has no readable newest whole report. Otherwise it
// adds that report's OS, its section sizes and the size of the rebuilt software list.
ApiResult CWebApi::Client(CSrvStore& db, const std::string& id) {
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  std::string j = "{\"client\":" + ClientJson(c, true);
  std::vector<StoredReport> keep;
  std::vector<SoftwareItem> soft;
  const StoredReport* whole = nullptr;
  if (CurrentSoftware(db, c.id, soft, &whole, keep)) {
    std::pair<std::string, std::string> os = OsOf(db, whole->id);
    // changes_applied counts every report read after the whole one, whether or not it was
    // readable.
    j += ",\"inventory\":{\"whole_report\":" + Num(whole->id) + ",\"received\":" + Num(whole->received) +
         ",\"collected\":" + JsonString(whole->doc.changeTime) + ",\"changes_applied\":" + Num(keep.size() - 1) +
         ",\"os\":{\"name\":" + JsonString(os.first) + ",\"version\":" + JsonString(os.second) +
         "},\"software_count\":" + Num(static_cast<int64_t>(soft.size())) + ",\"sections\":[";
    for (size_t i = 0; i < whole->doc.sections.size(); ++i) {
      j += std::string(i ? "," : "") + "{\"name\":" + JsonString(whole->doc.sections[i].first) +
           ",\"items\":" + Num(whole->doc.sections[i].second) + "}";
    }
    j += "]}";
  } else {
    j += ",\"inventory\":null";
  }
  return Json(200, j + "}");
}

// Replays the last 20 whole reports and the reports between them, oldest first. A whole report
// starts `current` over, and each change report is applied onto it. `history` keeps only changes
// whose name contains the filter, while `counts` gives the software total after every readable
// report, unfiltered.
ApiResult CWebApi::ClientSoftware(CSrvStore& db, const std::string& id, const WebParams& p) {
  std::string err, filter;
  if (!OnlyKnown(p, {"q"}, err) || !Param(p, "q", filter, err)) return ApiError(400, err);
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  filter = ToLowerAscii(filter);
  // History over the last 20 whole reports and what came between them.
  std::vector<StoredReport> reports = ReadReports(db, c.id, 20);
  std::vector<SoftwareItem> now;
  std::string history, counts;
  std::vector<SoftwareItem> current;
  for (const StoredReport& r : reports) {
    if (!r.readable) continue;
    if (r.kind == "whole") {
      current = ApplySoftwareChanges(r.doc.software, {});
    } else {
      // A change report met before any whole one is applied onto an empty list.
      current = ApplySoftwareChanges(current, {&r.doc});
      for (const auto& ch : r.doc.changes) {
        if (!NameMatches(ch.second.name, filter, true)) continue;
        history += (history.empty() ? "" : ",") + ChangeItemJson(r, ch.first, ch.second);
      }
    }
    counts += std::string(counts.empty() ? "" : ",") + "{\"report\":" + Num(r.id) + ",\"time\":" + Num(r.received) +
              ",\"kind\":" + JsonString(r.kind) + ",\"count\":" + Num(static_cast<int64_t>(current.size())) + "}";
  }
  std::string list;
  // The listed software is the state after the last readable report, filtered by name.
  for (const SoftwareItem& s : current) {
    if (!NameMatches(s.name, filter, true)) continue;
    list += std::string(list.empty() ? "" : ",") + "{\"name\":" + JsonString(s.name) +
            ",\"version\":" + JsonString(s.version) + "}";
  }
  return Json(200, "{\"client\":" + ClientBrief(c) + ",\"software\":[" + list + "],\"history\":[" + history +
                       "],\"counts\":[" + counts + "]}");
}

// Lists at most 500 of the client's reports as RecentReports returns them, without their
// documents.
ApiResult CWebApi::ClientReports(CSrvStore& db, const std::string& id) {
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  std::string j;
  for (const ReportRow& r : db.RecentReports(c.id, 500)) {
    j += std::string(j.empty() ? "" : ",") + "{\"id\":" + Num(r.id) + ",\"kind\":" + JsonString(r.kind) +
         ",\"received\":" + Num(r.received) + ",\"size\":" + Num(r.size) + "}";
  }
  return Json(200, "{\"client\":" + ClientBrief(c) + ",\"reports\":[" + j + "]}");
}

ApiResult CWebApi::Report(CSrvStore& db, const std::string& id) {
  int64_t row = 0;
  if (!ParseRowId(id, row)) return ApiError(400, "a report is named by its id (digits)");
  ReportRow r;
  if (!db.GetReport(row, r)) return ApiError(404, "no report " + id);
  // The document goes out as GetReport left it, which is empty when it did not decode.
  return Json(200, "{\"id\":" + Num(r.id) + ",\"client\":" + Num(r.client) + ",\"kind\":" + JsonString(r.kind) +
                       ",\"received\":" + Num(r.received) + ",\"size\":" + Num(r.size) +
                       ",\"document\":" + JsonString(r.document) + "}");
}

namespace {
// A client of 0 asks the store for events of every client. An event with no client is written with
// a null client.
std::string EventsJson(CSrvStore& db, int64_t client, int limit) {
  std::string j;
  for (const EventRow& e : db.Events(client, limit)) {
    j += std::string(j.empty() ? "" : ",") + "{\"id\":" + Num(e.id) + ",\"time\":" + Num(e.time) +
         ",\"client\":" + (e.client ? Num(e.client) : "null") + ",\"kind\":" + JsonString(e.kind) +
         ",\"detail\":" + JsonString(e.detail) + "}";
  }
  return "[" + j + "]";
}
}  // namespace

ApiResult CWebApi::ClientEvents(CSrvStore& db, const std::string& id, const WebParams& p) {
  std::string err;
  int limit = 100;
  if (!OnlyKnown(p, {"limit"}, err) || !IntParam(p, "limit", 1, 1000, limit, err)) return ApiError(400, err);
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  return Json(200, "{\"client\":" + ClientBrief(c) + ",\"events\":" + EventsJson(db, c.id, limit) + "}");
}

ApiResult CWebApi::Events(CSrvStore& db, const WebParams& p) {
  std::string err, client;
  int limit = 100;
  if (!OnlyKnown(p, {"limit", "client"}, err) || !IntParam(p, "limit", 1, 1000, limit, err) ||
      !Param(p, "client", client, err))
    return ApiError(400, err);
  int64_t row = 0;
  // A given client is checked through LoadClient, so an unknown one gives 404 rather than an empty
  // list.
  if (!client.empty()) {
    WebClient c;
    ApiResult fail;
    if (!LoadClient(db, client, c, fail)) return fail;
    row = c.id;
  }
  return Json(200, "{\"events\":" + EventsJson(db, row, limit) + "}");
}

namespace {
// Rows of the blocked list come from ReadBlocked, which fills only the device fields, the time and
// the count. So those rows get a count and leave out received, dev_class and interface_classes,
// and their asset number and computer name are empty.
std::string UsbJson(const UsbEventRow& e, bool blockedList) {
  std::string j = "{\"client\":" + Num(e.client) + ",\"asset_no\":" + JsonString(e.assetNo) +
                  ",\"computer_name\":" + JsonString(e.computerName) + ",\"time\":" + Num(e.time) +
                  ",\"action\":" + JsonString(e.action) + ",\"vid\":" + JsonString(e.vid) +
                  ",\"pid\":" + JsonString(e.pid) + ",\"serial\":" + JsonString(e.serial) +
                  ",\"kind\":" + JsonString(e.kind) + ",\"rule\":" + JsonString(e.rule) +
                  ",\"user\":" + JsonString(e.user);
  if (blockedList) return j + ",\"count\":" + Num(e.count) + "}";
  return j + ",\"received\":" + Num(e.received) + ",\"dev_class\":" + Num(e.devClass) +
         ",\"interface_classes\":" + JsonString(e.interfaceClasses) + "}";
}

// since, blocked (0/1), device (VID:PID, four hex digits each), limit.
bool UsbQuery(const WebParams& p, UsbEventQuery& q, std::string& err) {
  std::string since, blocked, device;
  if (!Param(p, "since", since, err) || !Param(p, "blocked", blocked, err) || !Param(p, "device", device, err) ||
      !IntParam(p, "limit", 1, 1000, q.limit, err))
    return false;
  if (!since.empty() && !ParseSince(since, q.since)) {
    err = "parameter since must be YYYY-MM-DD or Unix seconds";
    return false;
  }
  if (blocked != "" && blocked != "0" && blocked != "1") {
    err = "parameter blocked must be 0 or 1";
    return false;
  }
  q.blockedOnly = blocked == "1";
  if (!device.empty()) {
    bool ok = device.size() == 9 && device[4] == ':';
    // Every position except the colon must be a hex digit, so "046D:C52B" passes and "46D:C52B0"
    // fails.
    for (size_t i = 0; ok && i < 9; ++i) ok = i == 4 || isxdigit(static_cast<unsigned char>(device[i]));
    if (!ok) {
      err = "parameter device must be VID:PID (four hex digits each)";
      return false;
    }
    // The halves are lowercased; UsbEvents compares u.vid and u.pid with them exactly.
    q.vid = ToLowerAscii(device.substr(0, 4));
    q.pid = ToLowerAscii(device.substr(5));
  }
  return true;
}
}  // namespace

ApiResult CWebApi::DeviceEvents(CSrvStore& db, const WebParams& p) {
  std::string err, client;
  UsbEventQuery q;
  if (!OnlyKnown(p, {"client", "since", "blocked", "device", "limit"}, err) || !Param(p, "client", client, err) ||
      !UsbQuery(p, q, err))
    return ApiError(400, err);
  if (!client.empty()) {
    WebClient c;
    ApiResult fail;
    if (!LoadClient(db, client, c, fail)) return fail;
    q.client = c.id;
  }
  std::string j;
  for (const UsbEventRow& e : db.UsbEvents(q)) j += (j.empty() ? "" : ",") + UsbJson(e, false);
  return Json(200, "{\"device_events\":[" + j + "]}");
}

// The blocked list covers every blocked device of the client and ignores the since, device and
// limit filters, which apply to device_events only.
ApiResult CWebApi::ClientDeviceEvents(CSrvStore& db, const std::string& id, const WebParams& p) {
  std::string err;
  UsbEventQuery q;
  if (!OnlyKnown(p, {"since", "blocked", "device", "limit"}, err) || !UsbQuery(p, q, err)) return ApiError(400, err);
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  q.client = c.id;
  std::string j, b;
  for (const UsbEventRow& e : db.UsbEvents(q)) j += (j.empty() ? "" : ",") + UsbJson(e, false);
  for (const UsbEventRow& e : db.BlockedUsbDevices(c.id)) b += (b.empty() ? "" : ",") + UsbJson(e, true);
  return Json(200, "{\"client\":" + ClientBrief(c) + ",\"device_events\":[" + j + "],\"blocked\":[" + b + "]}");
}

ApiResult CWebApi::Software(CSrvStore& db, const WebParams& p) {
  std::string err, name, version, like;
  if (!OnlyKnown(p, {"name", "version", "like"}, err) || !Param(p, "name", name, err) ||
      !Param(p, "version", version, err) || !Param(p, "like", like, err))
    return ApiError(400, err);
  // A name is required. An empty one would make the search match every package.
  if (name.empty() || name.size() > 200) return ApiError(400, "parameter name must hold 1 to 200 bytes");
  if (like != "" && like != "0" && like != "1") return ApiError(400, "parameter like must be 0 or 1");
  const std::string want = ToLowerAscii(name);
  // From the current inventory's rows; the substring search of the store
  // ignores ASCII case, and an exact name here does too.
  std::map<std::pair<std::string, std::string>, std::vector<WebClient>> found;
  // The store is always asked for a substring match, and NameMatches then narrows the rows to an
  // exact name when like is not "1".
  for (const PackageHolderRow& h : db.MachinesWithPackage(name, version, true)) {
    if (!NameMatches(h.name, want, like == "1")) continue;
    auto& who = found[{h.name, h.version}];
    // Only a client repeated right after itself is skipped, so a later repeat of the same client
    // under the same name and version is not caught here.
    if (!who.empty() && who.back().id == h.client) continue;
    WebClient c;
    c.id = h.client;
    c.assetNo = h.assetNo;
    c.computer = h.computerName;
    who.push_back(c);
  }
  std::string j;
  for (auto& kv : found) {
    // Each group's clients are sorted by id, and the map orders the groups by name and then
    // version.
    std::sort(kv.second.begin(), kv.second.end(), [](const WebClient& a, const WebClient& b) { return a.id < b.id; });
    std::string list;
    for (const WebClient& c : kv.second) list += (list.empty() ? "" : ",") + ClientBrief(c);
    j += std::string(j.empty() ? "" : ",") + "{\"name\":" + JsonString(kv.first.first) +
         ",\"version\":" + JsonString(kv.first.second) + ",\"count\":" + Num(static_cast<int64_t>(kv.second.size())) +
         ",\"clients\":[" + list + "]}";
  }
  return Json(200, "{\"software\":[" + j + "]}");
}

// Lists the changes in at most 2000 change reports since the given time. Client rows are looked up
// once per client and kept in `clients`. A report whose client row is gone, or whose document does
// not parse, is skipped.
ApiResult CWebApi::Changes(CSrvStore& db, const WebParams& p) {
  std::string err, since;
  if (!OnlyKnown(p, {"since"}, err) || !Param(p, "since", since, err)) return ApiError(400, err);
  int64_t from = 0;
  if (!ParseSince(since, from)) return ApiError(400, "parameter since must be YYYY-MM-DD or Unix seconds");
  std::map<int64_t, WebClient> clients;
  std::string j;
  for (const ReportRow& row : db.ChangeReportsSince(from, 2000)) {
    StoredReport r;
    r.id = row.id;
    r.kind = row.kind;
    r.received = row.received;
    if (row.document.empty() || !ParseInventoryDoc(row.document, r.doc)) continue;
    auto it = clients.find(row.client);
    if (it == clients.end()) {
      ClientRow c;
      if (!db.GetClient(row.client, c)) continue;
      it = clients.emplace(row.client, FromRow(c)).first;
    }
    for (const auto& ch : r.doc.changes) {
      std::string item = ChangeItemJson(r, ch.first, ch.second);
      // Inserting at position 1 puts the client object right after the item's opening brace.
      item.insert(1, "\"client\":" + ClientBrief(it->second) + ",");
      j += (j.empty() ? "" : ",") + item;
    }
  }
  return Json(200, "{\"since\":" + Num(from) + ",\"changes\":[" + j + "]}");
}

ApiResult CWebApi::Export(CSrvStore& db, const WebParams& p) {
  std::string err, format = "json";
  if (!OnlyKnown(p, {"format"}, err) || !Param(p, "format", format, err)) return ApiError(400, err);
  if (format != "json" && format != "csv") return ApiError(400, "parameter format must be json or csv");
  std::vector<ClientRow> rows = db.Clients();
  // An empty list with an error set is a store failure, while an empty list with no error is just
  // an empty fleet.
  if (rows.empty() && !db.LastError().empty()) return StoreFailed(db);
  ApiResult r;
  r.filename = "vyk-clients." + format;
  if (format == "csv") {
    r.type = "text/csv; charset=utf-8";
    r.body = "id,asset_no,computer_name,client_id,version,owner,login_user,address,registration,audit,online,"
             "first_seen,last_seen,last_report\r\n";
    for (const ClientRow& row : rows) {
      WebClient c = FromRow(row);
      for (const std::string& cell :
           {Num(c.id), c.assetNo, c.computer, c.clientId, c.version, c.owner, c.loginUser, c.address, c.reg, c.audit,
            std::string(c.online ? "yes" : "no"), Num(c.firstSeen), Num(c.lastSeen),
            c.lastReport ? Num(c.lastReport) : std::string()}) {
        r.body += CsvQuote(cell) + ",";
      }
      // Each cell is followed by a comma, and the last comma of a row becomes the \r of its CRLF.
      // A row "1,A,x," thus ends as "1,A,x\r\n".
      r.body.back() = '\r';
      r.body += "\n";
    }
    return r;
  }
  std::string j;
  for (const ClientRow& row : rows) j += (j.empty() ? "" : ",") + ClientJson(FromRow(row), true);
  r.body = "{\"clients\":[" + j + "]}";
  return r;
}

// The lock is not held during the store read, so two requests may both read the same report; both
// then store the same value. A report that is missing or unparsable is cached as an empty pair.
std::pair<std::string, std::string> CWebApi::OsOf(CSrvStore& db, int64_t reportId) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_osCache.find(reportId);
    if (it != m_osCache.end()) return it->second;
  }
  std::pair<std::string, std::string> os;
  ReportRow r;
  if (db.GetReport(reportId, r)) ReadOsInfo(r.document, os.first, os.second);
  std::lock_guard<std::mutex> lock(m_mu);
  // The whole cache is dropped once it holds 100000 entries, which bounds its size without
  // tracking age.
  if (m_osCache.size() >= 100000) m_osCache.clear();
  m_osCache[reportId] = os;
  return os;
}

ApiResult CWebApi::Stats(CSrvStore& db, const WebParams& p) {
  std::string err;
  if (!OnlyKnown(p, {}, err)) return ApiError(400, err);
  const int64_t now = m_now();
  // Days since the last report: never, under 1, 1-7, 7-30, over 30.
  static const char* kBuckets[] = {"today", "1-7 days", "7-30 days", "over 30 days", "never"};
  int64_t fresh[5] = {0, 0, 0, 0, 0};
  std::map<std::string, int64_t> os;
  std::vector<ClientRow> clients = db.Clients();
  if (clients.empty() && !db.LastError().empty()) return StoreFailed(db);
  for (const ClientRow& c : clients) {
    // A client that never reported goes into "never". Otherwise it is bucketed by age; for
    // example, 3 days (259200 s) falls into "1-7 days".
    if (c.lastReport == 0) {
      ++fresh[4];
    } else {
      int64_t age = now - c.lastReport;
      ++fresh[age < 86400 ? 0 : age < 7 * 86400 ? 1 : age < 30 * 86400 ? 2 : 3];
    }
  }
  for (const auto& cw : db.NewestWholeReports()) {
    std::string label = "unknown";
    // A client whose newest whole report id is 0 counts as "unknown", and so does one whose report
    // gives no OS name. The label is the name followed by the version when there is one.
    if (cw.second != 0) {
      std::pair<std::string, std::string> o = OsOf(db, cw.second);
      if (!o.first.empty()) label = o.first + (o.second.empty() ? "" : " " + o.second);
    }
    ++os[label];
  }
  std::string j = "{\"freshness\":[";
  for (int i = 0; i < 5; ++i) {
    j += std::string(i ? "," : "") + "{\"label\":" + JsonString(kBuckets[i]) + ",\"clients\":" + Num(fresh[i]) + "}";
  }
  j += "],\"os\":[";
  bool first = true;
  for (const auto& kv : os) {
    j += std::string(first ? "" : ",") + "{\"label\":" + JsonString(kv.first) + ",\"clients\":" + Num(kv.second) + "}";
    first = false;
  }
  return Json(200, j + "]}");
}

ApiResult CWebApi::Command(CSrvStore& db, const std::string& id) {
  int64_t row = 0;
  if (!ParseRowId(id, row)) return ApiError(400, "a command is named by its id (digits)");
  CommandRow c;
  if (!db.GetCommand(row, c)) return ApiError(404, "no command " + id);
  return Json(200, "{\"id\":" + Num(c.id) + ",\"kind\":" + JsonString(c.kind) + ",\"client\":" + Num(c.client) +
                       ",\"state\":" + JsonString(c.state) + ",\"result\":" + JsonString(c.result) + "}");
}

// csrf is accepted but not read here. The client must be online; all=1 queues a "scan-all" command
// instead of "scan", and the answer is 202 with the command still pending.
ApiResult CWebApi::Scan(CSrvStore& db, const std::string& id, const WebParams& p, const std::string& user) {
  std::string err, all;
  if (!OnlyKnown(p, {"all", "csrf"}, err) || !Param(p, "all", all, err)) return ApiError(400, err);
  if (all != "" && all != "0" && all != "1") return ApiError(400, "parameter all must be 0 or 1");
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  if (!c.online) return ApiError(409, "client " + id + " is offline; a scan needs it online");
  int64_t cmd = 0;
  if (!db.AddCommand(all == "1" ? "scan-all" : "scan", c.id, "", cmd)) return StoreFailed(db);
  Log(2, "web: %s asked client #%lld for a scan%s (command %lld)", user.c_str(), static_cast<long long>(c.id),
      all == "1" ? " of everything" : "", static_cast<long long>(cmd));
  return Accepted("{\"command\":" + Num(cmd) + ",\"state\":\"pending\"}");
}

// Unlike Scan, this does not need the client online; it sets the client's report_requested flag
// through the store.
ApiResult CWebApi::RequestReport(CSrvStore& db, const std::string& id, const std::string& user) {
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  if (!db.SetReportRequested(c.id, true, "report requested")) return StoreFailed(db);
  Log(2, "web: %s asked client #%lld for a whole report", user.c_str(), static_cast<long long>(c.id));
  return Json(200, "{\"report_requested\":true}");
}

ApiResult CWebApi::Audit(CSrvStore& db, const std::string& id, const WebParams& p, const std::string& user) {
  std::string err, decision;
  if (!OnlyKnown(p, {"decision", "csrf"}, err) || !Param(p, "decision", decision, err)) return ApiError(400, err);
  if (decision != "success" && decision != "fail") return ApiError(400, "parameter decision must be success or fail");
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  // Only a client whose audit state is "wait" and which has an asset number can be decided, since
  // SetAudit takes the asset number rather than the row id.
  if (c.audit != "wait" || c.assetNo.empty()) return ApiError(409, "client " + id + " is not waiting for audit");
  if (!db.SetAudit(c.assetNo, decision, err)) return ApiError(500, err);
  Log(2, "web: %s decided the audit of %s: %s", user.c_str(), Printable(c.assetNo).c_str(), decision.c_str());
  return Json(200, "{\"audit\":" + JsonString(decision) + "}");
}

ApiResult CWebApi::Delete(CSrvStore& db, const std::string& id, const std::string& user) {
  WebClient c;
  ApiResult fail;
  if (!LoadClient(db, id, c, fail)) return fail;
  // The engine holds an online client's session and would write to its row.
  if (c.online) return ApiError(409, "client " + id + " is online; delete it once it is offline");
  // Checked again in the delete's transaction: it may have come online.
  switch (db.DeleteOfflineClient(c.id, "#" + Num(c.id) + " " + c.assetNo + " " + c.computer + " by " + user)) {
    case DeleteOutcome::Deleted:
      break;
    case DeleteOutcome::Online:
      return ApiError(409, "client " + id + " came online; delete it once it is offline");
    case DeleteOutcome::Missing:
      return ApiError(404, "no client " + id);
    case DeleteOutcome::Failed:
      return StoreFailed(db);
  }
  Log(2, "web: %s deleted client #%lld (%s)", user.c_str(), static_cast<long long>(c.id), Printable(c.assetNo).c_str());
  return Json(200, "{\"deleted\":" + Num(c.id) + "}");
}

}  // namespace vyksrv
