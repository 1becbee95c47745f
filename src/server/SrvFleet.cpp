/*
 * Turns store query rows into Records, which are ordered lists of key, text and number flag. It
 * then renders them as JSON, as CSV with CRLF lines, or as a text table through FormatTable. The
 * order of fields in each RecordsOf sets the column order. RenderCsv and RenderTable take their
 * headers from `keys`, not from the fields, so callers must pass keys in that same order.
 * ParseLocalTime turns a typed date or time into epoch seconds.
 */
#include "SrvFleet.h"

#include <ctime>

#include "SrvAdmin.h"
#include "SrvCommon.h"

namespace vyksrv {

namespace {

Field Text(const char* key, const std::string& v) { return Field{key, v, false}; }
Field Number(const char* key, int64_t v) { return Field{key, std::to_string(v), true}; }
// A time of 0 becomes an empty text, which a table shows as "-".
Field Time(const char* key, int64_t t) { return Field{key, t == 0 ? "" : FormatTime(t), false}; }

// The asset number names a machine; a client without one shows its row id.
std::string Asset(const std::string& assetNo, int64_t client) {
  // An empty asset number with client 42 gives "#42".
  return assetNo.empty() ? "#" + std::to_string(client) : assetNo;
}

std::string Upper(const std::string& s) {
  std::string out;
  // "last_contact" becomes "LAST CONTACT".
  for (char c : s) out.push_back(c == '_' ? ' ' : static_cast<char>(toupper(static_cast<unsigned char>(c))));
  return out;
}


std::string TableCell(const std::string& s) {
  std::string out;
  // Control characters become spaces so a cell cannot break the table's lines.
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out.empty() ? "-" : out;
}

}  // namespace

std::vector<Record> RecordsOf(const std::vector<PackageHolderRow>& rows) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const PackageHolderRow& r : rows) {
    out.push_back({Text("asset_no", Asset(r.assetNo, r.client)), Text("computer", r.computerName),
                   Text("package", r.name), Text("version", r.version), Text("installed", r.installDate),
                   Time("last_contact", r.lastContact), Text("client_id", r.clientId)});
  }
  return out;
}

std::vector<Record> RecordsOf(const std::vector<StaleRow>& rows) {
  std::vector<Record> out;
  for (const StaleRow& r : rows) {
    out.push_back({Text("asset_no", Asset(r.assetNo, r.client)), Text("computer", r.computerName),
                   Time("last_report", r.lastReport), Time("last_contact", r.lastContact),
                   Text("online", r.online ? "yes" : "no"), Text("client_id", r.clientId)});
  }
  return out;
}

std::vector<Record> RecordsOf(const std::vector<SoftwareChangeRow>& rows) {
  std::vector<Record> out;
  for (const SoftwareChangeRow& r : rows) {
    out.push_back({Time("time", r.time), Text("asset_no", Asset(r.assetNo, r.client)),
                   Text("computer", r.computerName), Text("change", r.change), Text("package", r.name),
                   Text("version", r.version), Text("old_version", r.oldVersion), Number("report", r.report)});
  }
  return out;
}

std::vector<Record> RecordsOf(const std::vector<ExportRow>& rows) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const ExportRow& r : rows) {
    out.push_back({Text("asset_no", Asset(r.assetNo, r.client)), Text("computer", r.computerName),
                   Text("client_id", r.clientId), Text("os", r.os), Text("os_version", r.osVersion),
                   Text("cpu", r.cpu), Text("memory", r.memory), Number("disk_total", r.diskTotal),
                   Text("addresses", r.addresses), Text("macs", r.macs), Number("packages", r.packages),
                   Text("registration", r.registration), Time("last_contact", r.lastContact),
                   Time("last_report", r.lastReport)});
  }
  return out;
}

// Appended in place: an export of 10,000 machines is megabytes, and
// temporaries per field were a third of the command's time.
std::string RenderJson(const std::vector<Record>& records) {
  std::string j = "[";
  // The size guess is 32 bytes per field of the first record. No records gives "[]\n".
  j.reserve(records.empty() ? 4 : records.size() * records[0].size() * 32);
  for (size_t i = 0; i < records.size(); ++i) {
    j += i ? ",{" : "{";
    for (size_t k = 0; k < records[i].size(); ++k) {
      const Field& f = records[i][k];
      if (k) j += ',';
      j += JsonString(f.key);
      j += ':';
      // Number fields hold std::to_string of an integer, so bare output is valid JSON. Every other
      // field is quoted by JsonString.
      j += f.number ? f.text : JsonString(f.text);
    }
    j += '}';
  }
  return j + "]\n";
}

std::string RenderCsv(const std::vector<Record>& records, const std::vector<std::string>& keys) {
  std::string out;
  out.reserve(records.empty() ? 256 : records.size() * records[0].size() * 16);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    // Header keys are written unquoted. Only cells go through CsvQuote.
    out += keys[i];
  }
  out += "\r\n";
  for (const Record& r : records) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) out += ',';
      out += CsvQuote(r[i].text);
    }
    out += "\r\n";
  }
  return out;
}

std::string RenderTable(const std::vector<Record>& records, const std::vector<std::string>& keys) {
  std::vector<std::string> header;
  for (const std::string& k : keys) header.push_back(Upper(k));
  std::vector<std::vector<std::string>> t;
  for (const Record& r : records) {
    std::vector<std::string> row;
    for (const Field& f : r) row.push_back(TableCell(f.text));
    t.push_back(row);
  }
  return FormatTable(header, t);
}

bool ParseLocalTime(const std::string& text, int64_t& out) {
  struct tm tmv {};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // Only the three lengths of the accepted forms pass. The %c tail would make n 7, so trailing
  // text after the seconds is refused.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return false;
  int n = sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  // n is 3 for a date alone, 5 with hours and minutes (seconds stay 0), and 6 with seconds. A
  // seconds value of 60 is let through for a leap second.
  if (!(n == 3 || n == 5 || n == 6) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return false;
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies. mktime also normalises out-of-range
  // days, so day 31 of a 30-day month becomes the 1st of the next.
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  if (t == static_cast<time_t>(-1)) return false;
  out = static_cast<int64_t>(t);
  return true;
}

std::string CsvQuote(const std::string& text) {
  std::string s = text;
  // The prefix goes on before the quoting test. "=1,2" becomes "'=1,2" and then "\"'=1,2\"".
  if (!s.empty() && std::string("=+-@\t\r").find(s[0]) != std::string::npos) s = "'" + s;
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // Quotes are doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace vyksrv
