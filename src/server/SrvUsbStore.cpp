// SPDX-License-Identifier: Apache-2.0
// The usb_events table: the USB device events the agents report, one row per
// agent record, indexed for the questions of `vyk-server usb` and `show`.
#include <sqlite3.h>

#include "SrvCommon.h"
#include "SrvSqliteStore.h"

namespace vyksrv {

// Schema step 2.
extern const char kSchemaUsbEvents[];
const char kSchemaUsbEvents[] =
    "CREATE TABLE usb_events("
    " id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id),"
    " record_id TEXT NOT NULL,"
    " time INTEGER NOT NULL,"
    " received INTEGER NOT NULL,"
    " action TEXT NOT NULL,"
    " vid TEXT NOT NULL,"
    " pid TEXT NOT NULL,"
    " serial TEXT NOT NULL DEFAULT '',"
    " dev_class INTEGER NOT NULL DEFAULT 0,"
    " interface_classes TEXT NOT NULL DEFAULT '',"
    " kind TEXT NOT NULL DEFAULT '',"
    " rule TEXT NOT NULL DEFAULT '',"
    " user TEXT NOT NULL DEFAULT '',"
    " UNIQUE(client, record_id));"
    "CREATE INDEX usb_events_by_time ON usb_events(time, id);"
    "CREATE INDEX usb_events_by_client ON usb_events(client, time);"
    "CREATE INDEX usb_events_by_device ON usb_events(vid, pid, time);"
    "CREATE INDEX usb_events_by_action ON usb_events(action, time);";

namespace {

class UsbStmt {
 public:
  UsbStmt(sqlite3* db, const char* sql) {
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr) != SQLITE_OK) m_st = nullptr;
  }
  ~UsbStmt() { sqlite3_finalize(m_st); }
  UsbStmt(const UsbStmt&) = delete;
  UsbStmt& operator=(const UsbStmt&) = delete;
  explicit operator bool() const { return m_st != nullptr; }
  UsbStmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  UsbStmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(m_st, i, v);
    return *this;
  }
  int Step() { return sqlite3_step(m_st); }
  int Changes() { return sqlite3_changes(sqlite3_db_handle(m_st)); }
  void Reset() {
    sqlite3_reset(m_st);
    sqlite3_clear_bindings(m_st);
  }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(m_st, col);
    int n = sqlite3_column_bytes(m_st, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(m_st, col); }

 private:
  sqlite3_stmt* m_st = nullptr;
};

const char kUsbCols[] =
    "u.id, u.client, c.asset_no, c.computer_name, u.record_id, u.time, u.received, u.action, u.vid, u.pid, "
    "u.serial, u.dev_class, u.interface_classes, u.kind, u.rule, u.user";

UsbEventRow ReadUsb(UsbStmt& st) {
  UsbEventRow r;
  r.id = st.Int(0);
  r.client = st.Int(1);
  r.assetNo = st.Text(2);
  r.computerName = st.Text(3);
  r.recordId = st.Text(4);
  r.time = st.Int(5);
  r.received = st.Int(6);
  r.action = st.Text(7);
  r.vid = st.Text(8);
  r.pid = st.Text(9);
  r.serial = st.Text(10);
  r.devClass = st.Int(11);
  r.interfaceClasses = st.Text(12);
  r.kind = st.Text(13);
  r.rule = st.Text(14);
  r.user = st.Text(15);
  return r;
}

}  // namespace

bool CSqliteStore::StoreUsbEvents(int64_t client, const std::vector<UsbEventRow>& rows, int64_t dropped, int& added) {
  added = 0;
  if (!Begin()) return false;
  UsbStmt st(m_db,
          "INSERT OR IGNORE INTO usb_events(client, record_id, time, received, action, vid, pid, serial, dev_class, "
          "interface_classes, kind, rule, user) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st) {
    Fail("store usb events");
    Rollback();
    return false;
  }
  const int64_t now = NowSeconds();
  for (const UsbEventRow& r : rows) {
    st.Reset();
    st.Bind(1, client).Bind(2, r.recordId).Bind(3, r.time).Bind(4, now).Bind(5, r.action).Bind(6, r.vid);
    st.Bind(7, r.pid).Bind(8, r.serial).Bind(9, r.devClass).Bind(10, r.interfaceClasses).Bind(11, r.kind);
    st.Bind(12, r.rule).Bind(13, r.user);
    if (st.Step() != SQLITE_DONE) {
      Fail("store usb event");
      Rollback();
      return false;
    }
    if (st.Changes() == 0) continue;  // sent again after a lost acknowledgement
    ++added;
    if (r.action == "blocked" &&
        !EventInTx(client, "usb blocked",
                   r.vid + ":" + r.pid + (r.serial.empty() ? "" : " serial " + r.serial) + " (" + r.kind +
                       (r.rule.empty() ? "" : ", " + r.rule) + ") at " + FormatTime(r.time))) {
      Rollback();
      return false;
    }
  }
  if (dropped > 0 &&
      !EventInTx(client, "usb dropped", std::to_string(dropped) + " event(s) dropped by the agent (record file full)")) {
    Rollback();
    return false;
  }
  return Commit();
}

std::vector<UsbEventRow> CSqliteStore::UsbEvents(const UsbEventQuery& q) {
  std::vector<UsbEventRow> out;
  // One statement for every filter: a filter that is off matches everything.
  const std::string sql = std::string("SELECT * FROM (SELECT ") + kUsbCols +
                          " FROM usb_events u JOIN clients c ON c.id=u.client"
                          " WHERE (?1=0 OR u.client=?1) AND u.time>=?2 AND (?3=0 OR u.action='blocked')"
                          " AND (?4='' OR (u.vid=?4 AND u.pid=?5))"
                          " ORDER BY u.time DESC, u.id DESC LIMIT ?6) ORDER BY time, id";
  UsbStmt st(m_db, sql.c_str());
  if (!st) {
    Fail("list usb events");
    return out;
  }
  st.Bind(1, q.client).Bind(2, q.since).Bind(3, static_cast<int64_t>(q.blockedOnly ? 1 : 0)).Bind(4, q.vid);
  st.Bind(5, q.pid).Bind(6, static_cast<int64_t>(q.limit));
  while (st.Step() == SQLITE_ROW) out.push_back(ReadUsb(st));
  return out;
}

std::vector<UsbEventRow> CSqliteStore::BlockedUsbDevices(int64_t client) {
  std::vector<UsbEventRow> out;
  UsbStmt st(m_db,
          "SELECT vid, pid, serial, kind, rule, MAX(time), COUNT(*) FROM usb_events"
          " WHERE client=? AND action='blocked' GROUP BY vid, pid, serial ORDER BY MAX(time) DESC, vid, pid, serial");
  if (!st) {
    Fail("list blocked usb devices");
    return out;
  }
  st.Bind(1, client);
  while (st.Step() == SQLITE_ROW) {
    UsbEventRow r;
    r.client = client;
    r.action = "blocked";
    r.vid = st.Text(0);
    r.pid = st.Text(1);
    r.serial = st.Text(2);
    r.kind = st.Text(3);
    r.rule = st.Text(4);
    r.time = st.Int(5);
    r.count = st.Int(6);
    out.push_back(r);
  }
  return out;
}

}  // namespace vyksrv
