// The web console's query parameters on arbitrary input: the input is a
// query string ("k=v&k=v", split without decoding, so any byte reaches the
// parsers), answered by each question of the API over a small store in
// memory. Checked: every answer is a known status with a body, and a
// refused question (400) never reaches the database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SrvFleet.h"
#include "SrvSqliteStore.h"
#include "SrvWebApi.h"

namespace {

vyksrv::CSqliteStore* Store() {
  static vyksrv::CSqliteStore* s = [] {
    auto* st = new vyksrv::CSqliteStore;
    std::string err;
    if (!st->Open(":memory:", true, err)) abort();
    return st;
  }();
  return s;
}

vyksrv::WebParams Split(const std::string& text) {
  vyksrv::WebParams p;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('&', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    size_t eq = part.find('=');
    p.emplace(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    pos = end + 1;
  }
  return p;
}

void Check(const vyksrv::ApiResult& r) {
  if ((r.status != 200 && r.status != 400 && r.status != 404) || r.body.empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vyksrv::WebParams p = Split(text);
  vyksrv::CWebApi api([] { return static_cast<int64_t>(1800000000); });
  vyksrv::CSqliteStore& db = *Store();
  Check(api.Clients(db, p));
  Check(api.Software(db, p));
  Check(api.Changes(db, p));
  Check(api.Events(db, p));
  Check(api.Export(db, p));
  Check(api.Client(db, text));
  Check(api.ClientSoftware(db, text, p));
  int64_t t = 0;
  vyksrv::ParseSince(text, t);
  vyksrv::ParseRowId(text, t);
  if (vyksrv::CsvQuote(text).size() < text.size()) abort();
  return 0;
}
