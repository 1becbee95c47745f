/*
 * Runs the server's admin commands against the store. RunAdminCommand picks a Cmd function by
 * exact command name; each one checks its operands, resolves a client where one is named, and
 * reads or changes the store. Results go to out as JSON, CSV or an aligned table, and diagnostics
 * go to err. Usage mistakes return 2, and failed lookups or store calls return 1. Commands the
 * running server must carry out (scan, inject-error, drop, delay) are queued as command rows and
 * polled until taken, so this side never reaches the server directly.
 */
#include "SrvAdmin.h"

#include <unistd.h>

#include <map>

#include "SrvCommon.h"
#include "SrvDocs.h"
#include "SrvEngine.h"
#include "SrvFleet.h"

namespace vyksrv {

namespace {

// Display width of UTF-8 text (code points; good enough for a table).
size_t Width(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (C3 A9) counts 1
  // and "ab" counts 2.
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Cell(const std::string& s) {
  // Control characters become spaces and line breaks are not kept, so one value cannot break a
  // table row; an empty result shows as "-" so the column stays visible.
  std::string out = TerminalText(s, false);
  return out.empty() ? "-" : out;
}

std::string Version(const ClientRow& c) { return c.version; }

std::string ClientJson(const ClientRow& c) {
  std::string j = "{";
  // Times are written as FormatTime text, not raw numbers, and the two flags as JSON booleans.
  j += "\"id\":" + std::to_string(c.id);
  j += ",\"asset_no\":" + JsonString(c.assetNo);
  j += ",\"client_id\":" + JsonString(c.clientId);
  j += ",\"host_id\":" + JsonString(c.hostId);
  j += ",\"computer_name\":" + JsonString(c.computerName);
  j += ",\"version\":" + JsonString(c.version);
  j += ",\"owner\":" + JsonString(c.owner);
  j += ",\"login_user\":" + JsonString(c.loginUser);
  j += ",\"address\":" + JsonString(c.address);
  j += ",\"registration\":" + JsonString(c.regState);
  j += ",\"audit\":" + JsonString(c.audit);
  j += ",\"first_seen\":" + JsonString(FormatTime(c.firstSeen));
  j += ",\"last_seen\":" + JsonString(FormatTime(c.lastSeen));
  j += std::string(",\"online\":") + (c.online ? "true" : "false");
  j += std::string(",\"report_requested\":") + (c.reportRequested ? "true" : "false");
  j += ",\"asset_type\":" + JsonString(c.assetType);
  j += ",\"vendor\":" + JsonString(c.vendor);
  j += ",\"policy_requests\":" + std::to_string(c.policyRequests);
  j += ",\"last_policy\":" + JsonString(FormatTime(c.lastPolicy));
  return j + "}";
}

int Usage(FILE* err, const char* what) {
  fprintf(err, "vyk-server: %s (see vyk-server --help)\n", what);
  // Exit status 2 marks a usage mistake, which callers pass straight back.
  return 2;
}

bool NeedOperands(const AdminArgs& a, size_t n, FILE* err) {
  // The count must match exactly; too few and too many are both rejected with status 2.
  if (a.operands.size() == n) return true;
  Usage(err, (a.command + ": wrong number of operands").c_str());
  return false;
}

int Resolve(CSrvStore& store, const std::string& text, ClientRow& c, FILE* err) {
  std::string why;
  // On failure the store's reason is printed and 1 is returned; 0 means c was filled, so callers
  // write `if (int rc = Resolve(...)) return rc;`.
  if (store.ResolveClient(text, c, why)) return 0;
  fprintf(err, "vyk-server: %s\n", why.c_str());
  return 1;
}

int CmdClients(CSrvStore& store, const AdminArgs& a, FILE* out) {
  std::vector<ClientRow> rows = store.Clients();
  if (a.json) {
    std::string j = "[";
    for (size_t i = 0; i < rows.size(); ++i) j += (i ? "," : "") + ClientJson(rows[i]);
    fprintf(out, "%s]\n", j.c_str());
    return 0;
  }
  std::vector<std::vector<std::string>> t;
  for (const ClientRow& c : rows) {
    // Column order here must match the header passed to FormatTable below. The registration cell
    // gets "/" and the audit state appended unless audit is "none", for example "/fail".
    t.push_back({Cell(c.assetNo), Cell(c.computerName), Cell(Version(c)), FormatTime(c.lastSeen),
                 c.online ? "yes" : "no", c.regState + (c.audit != "none" ? "/" + c.audit : ""), Cell(c.address),
                 c.clientId});
  }
  fputs(FormatTable({"ASSET NO", "COMPUTER", "VERSION", "LAST SEEN", "ONLINE", "REGISTRATION", "ADDRESS", "CLIENT ID"},
                    t)
            .c_str(),
        out);
  // The header is still printed when there are no rows; this note follows it.
  if (rows.empty()) fputs("(no clients yet)\n", out);
  return 0;
}

int CmdReports(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 1, err)) return 2;
  ClientRow c;
  if (int rc = Resolve(store, a.operands[0], c, err)) return rc;
  std::vector<ReportRow> rows = store.Reports(c.id);
  if (a.json) {
    std::string j = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const ReportRow& r = rows[i];
      j += std::string(i ? "," : "") + "{\"id\":" + std::to_string(r.id) + ",\"kind\":" + JsonString(r.kind) +
           ",\"received\":" + JsonString(FormatTime(r.received)) + ",\"size\":" + std::to_string(r.size) +
           ",\"stored\":" + std::to_string(r.stored) + "}";
    }
    fprintf(out, "%s]\n", j.c_str());
    return 0;
  }
  std::vector<std::vector<std::string>> t;
  for (const ReportRow& r : rows) {
    t.push_back({std::to_string(r.id), r.kind, FormatTime(r.received), std::to_string(r.size)});
  }
  fputs(FormatTable({"REPORT", "KIND", "RECEIVED", "BYTES"}, t).c_str(), out);
  if (rows.empty()) fputs("(no reports yet)\n", out);
  return 0;
}

int CmdShow(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 1, err)) return 2;
  std::string text = a.operands[0];
  // "#12" and "12" name the same report, since the leading '#' is dropped before parsing.
  if (!text.empty() && text[0] == '#') text = text.substr(1);
  unsigned long id = 0;
  ReportRow r;
  // The bound is INT64_MAX, so the cast to int64_t can never turn negative. The error quotes the
  // operand as typed, '#' included.
  if (!ParseUInt(text, 0x7fffffffffffffffUL, id) || !store.GetReport(static_cast<int64_t>(id), r)) {
    fprintf(err, "vyk-server: no report %s\n", a.operands[0].c_str());
    return 1;
  }
  if (a.json) {
    fprintf(out,
            "{\"id\":%lld,\"client\":%lld,\"kind\":%s,\"received\":%s,\"size\":%lld,\"document\":%s,"
            "\"blocked_usb\":%s}\n",
            static_cast<long long>(r.id), static_cast<long long>(r.client), JsonString(r.kind).c_str(),
            JsonString(FormatTime(r.received)).c_str(), static_cast<long long>(r.size), JsonString(r.document).c_str(),
            BlockedUsbJson(store, r.client).c_str());
    return 0;
  }
  // Standard output holds the document alone, declared as what it is now
  // (UTF-8), so XML tools read it; what it is goes to standard error.
  fprintf(err, "report %lld, %s, received %s, %lld bytes\n", static_cast<long long>(r.id), r.kind.c_str(),
          FormatTime(r.received).c_str(), static_cast<long long>(r.size));
  // PrettyXml reflows the stored one-line document, TerminalText keeps its line breaks and tabs,
  // and DeclaredUtf8 makes the declaration name UTF-8.
  const std::string doc = DeclaredUtf8(TerminalText(PrettyXml(r.document), true));
  fputs(doc.c_str(), out);
  // Makes sure the document ends with a newline, so a shell prompt does not join its last line.
  if (doc.empty() || doc.back() != '\n') fputc('\n', out);
  // The machine's blocked devices, which no report carries: beside the
  // summary line, so standard output stays one document.
  fputs(BlockedUsbTable(store, r.client).c_str(), err);
  return 0;
}

int CmdInventory(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 1, err)) return 2;
  ClientRow c;
  if (int rc = Resolve(store, a.operands[0], c, err)) return rc;
  std::vector<ReportRow> rows = store.InventoryReports(c.id);
  if (rows.empty()) {
    // Nothing to rebuild from without at least one stored report.
    fprintf(err, "vyk-server: no whole report of %s stored yet\n", a.operands[0].c_str());
    return 1;
  }
  // docs is sized once and never resized, so the pointers pushed into changes stay valid.
  std::vector<InventoryDoc> docs(rows.size());
  std::vector<const InventoryDoc*> changes;
  for (size_t i = 0; i < rows.size(); ++i) {
    // An unreadable report is reported and skipped; it is left out of changes.
    if (!ParseInventoryDoc(rows[i].document, docs[i])) {
      fprintf(err, "vyk-server: report %lld is not a readable document; skipped\n", static_cast<long long>(rows[i].id));
      continue;
    }
    // The first row is taken as the whole report; each later readable row is a change report
    // applied on top of it, in row order.
    if (i > 0) changes.push_back(&docs[i]);
  }
  const InventoryDoc& whole = docs[0];
  // soft is the installed-software list after every change report was applied, not the list of the
  // whole report alone.
  std::vector<SoftwareItem> soft = ApplySoftwareChanges(whole.software, changes);
  // A client without an asset number is shown as "#" and its row id, for example "#7".
  std::string asset = c.assetNo.empty() ? "#" + std::to_string(c.id) : c.assetNo;
  if (a.json) {
    std::string j = "{\"client\":" + JsonString(asset) + ",\"computer_name\":" + JsonString(c.computerName) +
                    ",\"whole_report\":" + std::to_string(rows[0].id) + ",\"collected\":" +
                    JsonString(whole.changeTime) + ",\"changes_applied\":" + std::to_string(changes.size()) +
                    ",\"sections\":{";
    for (size_t i = 0; i < whole.sections.size(); ++i) {
      j += (i ? "," : "") + JsonString(whole.sections[i].first) + ":" + std::to_string(whole.sections[i].second);
    }
    j += "},\"software\":[";
    for (size_t i = 0; i < soft.size(); ++i) {
      j += std::string(i ? "," : "") + "{\"name\":" + JsonString(soft[i].name) + ",\"version\":" +
           JsonString(soft[i].version) + "}";
    }
    // The closing "]}" ends both the software array and the outer object opened above.
    fprintf(out, "%s]}\n", j.c_str());
    return 0;
  }
  fprintf(out, "inventory of %s (%s): whole report %lld collected %s, %zu later change report(s) applied\n",
          asset.c_str(), Cell(c.computerName).c_str(), static_cast<long long>(rows[0].id),
          Cell(whole.changeTime).c_str(), changes.size());
  std::vector<std::vector<std::string>> t;
  for (const auto& s : whole.sections) t.push_back({s.first, std::to_string(s.second)});
  // An extra row gives the package count after the changes, next to the counts the whole report
  // itself holds.
  t.push_back({"installedSoft (now)", std::to_string(soft.size())});
  fputs(FormatTable({"SECTION", "ITEMS"}, t).c_str(), out);
  fputc('\n', out);
  std::vector<std::vector<std::string>> st;
  for (const SoftwareItem& s : soft) st.push_back({Cell(s.name), Cell(s.version)});
  fputs(FormatTable({"PACKAGE", "VERSION"}, st).c_str(), out);
  return 0;
}

int CmdEvents(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (a.operands.size() > 1) return Usage(err, "events takes at most one client");
  ClientRow c;
  if (a.operands.size() == 1) {
    if (int rc = Resolve(store, a.operands[0], c, err)) return rc;
  }
  // With no operand c stays default-constructed, and its id is passed unchanged; a.limit caps how
  // many rows the store returns.
  std::vector<EventRow> rows = store.Events(c.id, a.limit);
  if (a.json) {
    std::string j = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      // Rows are written last to first, so a store result [e1, e2, e3] prints as e3, e2, e1; the
      // table below uses the same order.
      const EventRow& e = rows[rows.size() - 1 - i];
      j += std::string(i ? "," : "") + "{\"id\":" + std::to_string(e.id) + ",\"time\":" +
           JsonString(FormatTime(e.time)) + ",\"client\":" + std::to_string(e.client) + ",\"asset_no\":" + JsonString(e.assetNo) + ",\"kind\":" +
           JsonString(e.kind) + ",\"detail\":" + JsonString(e.detail) + "}";
    }
    fprintf(out, "%s]\n", j.c_str());
    return 0;
  }
  std::vector<std::vector<std::string>> t;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    t.push_back({std::to_string(it->id), FormatTime(it->time),
                 !it->assetNo.empty() ? it->assetNo : it->client ? "#" + std::to_string(it->client) : "-",
                 it->kind, Cell(it->detail)});
  }
  fputs(FormatTable({"EVENT", "TIME", "ASSET NO", "KIND", "DETAIL"}, t).c_str(), out);
  return 0;
}

int CmdAudit(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 2, err)) return 2;
  const std::string& state = a.operands[1];
  // Only these two states are accepted; anything else is a usage error before the store is
  // touched.
  if (state != "success" && state != "fail") return Usage(err, "audit ASSETNO success|fail");
  std::string why;
  // The asset number goes to the store as typed, with no Resolve step; the store's reason is
  // printed on failure.
  if (!store.SetAudit(a.operands[0], state, why)) {
    fprintf(err, "vyk-server: %s\n", why.c_str());
    return 1;
  }
  if (a.json) {
    fprintf(out, "{\"asset_no\":%s,\"audit\":%s}\n", JsonString(a.operands[0]).c_str(), JsonString(state).c_str());
  } else {
    fprintf(out, "audit of %s: %s (the client learns it at its next online request)\n", a.operands[0].c_str(),
            state.c_str());
  }
  return 0;
}

int CmdRequestReport(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 1, err)) return 2;
  ClientRow c;
  if (int rc = Resolve(store, a.operands[0], c, err)) return rc;
  // Only a flag is set here; the text is the reason stored with it.
  if (!store.SetReportRequested(c.id, true, "report requested")) {
    fprintf(err, "vyk-server: %s\n", store.LastError().c_str());
    return 1;
  }
  if (a.json) {
    fprintf(out, "{\"asset_no\":%s,\"report_requested\":true}\n",
            JsonString(c.assetNo.empty() ? "#" + std::to_string(c.id) : c.assetNo).c_str());
  } else {
    fprintf(out, "whole report requested from %s; it is asked for in the answer to its next heartbeat\n",
            a.operands[0].c_str());
  }
  return 0;
}

// Queues a command for the running server and waits for it to be taken.
int Queue(CSrvStore& store, const AdminArgs& a, const std::string& kind, int64_t client, const std::string& arg,
          FILE* out, FILE* err) {
  int64_t id = 0;
  if (!store.AddCommand(kind, client, arg, id)) {
    fprintf(err, "vyk-server: %s\n", store.LastError().c_str());
    return 1;
  }
  // The outcome: a line, or with --json {"command":ID,"state":...,"result":...}.
  auto report = [&](const std::string& state, const std::string& result) {
    // "done" and "pending" count as success and go to out with status 0; any other state goes to
    // err with status 1.
    bool ok = state == "done" || state == "pending";
    if (a.json) {
      fprintf(ok ? out : err, "{\"command\":%lld,\"state\":%s,\"result\":%s}\n", static_cast<long long>(id),
              JsonString(state).c_str(), JsonString(result).c_str());
    } else {
      fprintf(ok ? out : err, "%s%s\n", ok ? "" : "vyk-server: ", result.c_str());
    }
    return ok ? 0 : 1;
  };
  // With --no-wait the command stays queued and success is reported at once.
  if (a.noWait) return report("pending", "command " + std::to_string(id) + " queued");
  int64_t until = MonotonicMs() + a.waitMs;
  CommandRow c;
  // Polls every 50 ms on a monotonic clock until waitMs has passed; a waitMs of 2000 gives about
  // 40 polls.
  while (MonotonicMs() < until) {
    if (store.GetCommand(id, c) && c.state != "pending") return report(c.state, c.result);
    usleep(50000);
  }
  // When the cancel fails and the row is no longer pending, the server took the command after the
  // last poll, so its real outcome is reported rather than a timeout.
  if (!store.CancelCommand(id, "not taken in time") && store.GetCommand(id, c) && c.state != "pending") {
    return report(c.state, c.result);
  }
  return report("failed", "command " + std::to_string(id) + " not taken within " + std::to_string(a.waitMs) +
                              " ms; is the server running on this database?");
}

int CmdScan(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 1, err)) return 2;
  ClientRow c;
  if (int rc = Resolve(store, a.operands[0], c, err)) return rc;
  // --all turns the queued kind into "scan-all"; the argument is empty.
  return Queue(store, a, a.all ? "scan-all" : "scan", c.id, "", out, err);
}

// SPEC [CLIENT]: with a client, for that client's requests, taken by the
// server that serves it.
int CmdFault(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  // One operand is accepted as is; otherwise exactly two are required.
  if (a.operands.size() != 1 && !NeedOperands(a, 2, err)) return 2;
  FaultPlan probe;
  std::string why;
  // The spec is parsed into a throwaway FaultPlan only to check it; the queued argument is the
  // spec text itself, and the command name becomes the queued kind.
  bool ok = a.command == "inject-error" ? AddInjectSpec(probe, a.operands[0], why)
            : a.command == "drop"       ? AddDropSpec(probe, a.operands[0], why)
                                        : AddDelaySpec(probe, a.operands[0], why);
  if (!ok) return Usage(err, (a.command + ": " + why).c_str());
  ClientRow c;
  if (a.operands.size() == 2) {
    if (int rc = Resolve(store, a.operands[1], c, err)) return rc;
  }
  return Queue(store, a, a.command, c.id, a.operands[0], out, err);
}

int Render(const AdminArgs& a, const std::vector<Record>& recs, const std::vector<std::string>& keys, FILE* out,
           const char* none) {
  if (a.json) {
    fputs(RenderJson(recs).c_str(), out);
  } else if (a.csv) {
    fputs(RenderCsv(recs, keys).c_str(), out);
  } else {
    fputs(RenderTable(recs, keys).c_str(), out);
    // The "(none)" note appears only in table form; JSON and CSV stay machine-readable when empty.
    if (recs.empty()) fprintf(out, "(%s)\n", none);
  }
  return 0;
}

int CmdSoftware(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 1, err)) return 2;
  // An empty package name is rejected before the store is searched.
  if (a.operands[0].empty()) return Usage(err, "software NAME [--version V] [--like]");
  return Render(a, RecordsOf(store.MachinesWithPackage(a.operands[0], a.version, a.like)),
                {"asset_no", "computer", "package", "version", "installed", "last_contact", "client_id"}, out,
                "no machine has it");
}

int CmdStale(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 0, err)) return 2;
  if (a.days < 0) return Usage(err, "stale --days N");
  // The cutoff is now minus days times 86400 seconds; --days 7 looks back 604800 seconds, and
  // --days 0 means now.
  return Render(a, RecordsOf(store.StaleMachines(NowSeconds() - a.days * 86400)),
                {"asset_no", "computer", "last_report", "last_contact", "online", "client_id"}, out,
                "every machine reported since");
}

int CmdChanges(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (a.operands.size() > 1) return Usage(err, "changes takes at most one client");
  ClientRow c;
  if (a.operands.size() == 1) {
    if (int rc = Resolve(store, a.operands[0], c, err)) return rc;
  }
  // Defaults of 0 and INT64_MAX leave a side unbounded when its option is not given.
  int64_t since = 0, until = INT64_MAX;
  if ((!a.since.empty() && !ParseLocalTime(a.since, since)) || (!a.until.empty() && !ParseLocalTime(a.until, until)))
    return Usage(err, "--since and --until take YYYY-MM-DD or \"YYYY-MM-DD HH:MM[:SS]\" (local time)");
  return Render(a, RecordsOf(store.SoftwareChanges(c.id, since, until)),
                {"time", "asset_no", "computer", "change", "package", "version", "old_version", "report"}, out,
                "no software changes");
}

int CmdExport(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 0, err)) return 2;
  return Render(a, RecordsOf(store.FleetExport()),
                {"asset_no", "computer", "client_id", "os", "os_version", "cpu", "memory", "disk_total", "addresses",
                 "macs", "packages", "registration", "last_contact", "last_report"},
                out, "no clients yet");
}

int CmdDeleteClient(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (!NeedOperands(a, 1, err)) return 2;
  ClientRow c;
  if (int rc = Resolve(store, a.operands[0], c, err)) return rc;
  if (!store.DeleteClient(c.id)) {
    fprintf(err, "vyk-server: %s\n", store.LastError().c_str());
    return 1;
  }
  // The label comes from the row read before deletion, so it can still be printed afterwards.
  std::string asset = c.assetNo.empty() ? "#" + std::to_string(c.id) : c.assetNo;
  if (a.json) {
    fprintf(out, "{\"deleted\":%s,\"client_id\":%s}\n", JsonString(asset).c_str(), JsonString(c.clientId).c_str());
  } else {
    fprintf(out, "client %s (%s) deleted with its reports, inventory and history\n", asset.c_str(),
            c.clientId.c_str());
  }
  return 0;
}

}  // namespace

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Quote, backslash and the three usual whitespace controls get their short escapes.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

std::string TerminalText(const std::string& s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(s[i]);
    // With keepLines only newline and tab survive; carriage return still becomes a space.
    if (keepLines && (u == '\n' || u == '\t')) {
      out.push_back(s[i]);
    } else if (u < 0x20 || u == 0x7f) {
      out.push_back(' ');
    } else if (u == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> w(header.size(), 0);
  // Each column is as wide as its widest cell or header; cells past the header's count are
  // ignored.
  for (size_t i = 0; i < header.size(); ++i) w[i] = Width(header[i]);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size() && i < w.size(); ++i) w[i] = std::max(w[i], Width(r[i]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t i = 0; i < w.size(); ++i) {
      std::string cell = i < cells.size() ? cells[i] : "";
      l += cell;
      // Cells are padded to column width plus two spaces: with width 5, "ab" gets 5 spaces. The
      // last column gets no padding, and the subtraction cannot underflow because w already covers
      // each cell.
      if (i + 1 < w.size()) l += std::string(w[i] - Width(cell) + 2, ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return l + "\n";
  };
  std::string out = line(header);
  for (const auto& r : rows) out += line(r);
  return out;
}

int RunAdminCommand(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  const std::string& c = a.command;
  // "clients" is the only command checked for operands here; the others check in their own
  // functions.
  if (c == "clients") return a.operands.empty() ? CmdClients(store, a, out) : Usage(err, "clients takes no operand");
  if (c == "reports") return CmdReports(store, a, out, err);
  if (c == "show") return CmdShow(store, a, out, err);
  if (c == "inventory") return CmdInventory(store, a, out, err);
  if (c == "events") return CmdEvents(store, a, out, err);
  if (c == "usb") return CmdUsb(store, a, out, err);
  if (c == "audit") return CmdAudit(store, a, out, err);
  if (c == "request-report") return CmdRequestReport(store, a, out, err);
  if (c == "scan") return CmdScan(store, a, out, err);
  if (c == "inject-error" || c == "drop" || c == "delay") return CmdFault(store, a, out, err);
  if (c == "software") return CmdSoftware(store, a, out, err);
  if (c == "stale") return CmdStale(store, a, out, err);
  if (c == "changes") return CmdChanges(store, a, out, err);
  if (c == "export") return CmdExport(store, a, out, err);
  if (c == "delete-client") return CmdDeleteClient(store, a, out, err);
  // Any name not matched above is a usage error with status 2.
  return Usage(err, ("unknown command " + c).c_str());
}

}  // namespace vyksrv
