// SPDX-License-Identifier: Apache-2.0
// The usb_events table: the USB device events the agents report, one row per
// agent record, indexed for the questions of `vyk-server usb` and `show`.
#include <sqlite3.h>

#include "SrvCommon.h"
#include "SrvSqliteStmt.h"
#include "SrvSqliteStore.h"
#include "SrvStoreRows.h"

namespace vyksrv {

// Schema step 2.
extern const char kSchemaUsbEvents[];
// The UNIQUE(client, record_id) constraint is what lets StoreUsbEvents insert with OR IGNORE and
// skip a record already stored. The indexes serve listing by time, by client, by VID/PID and by
// action, each ordered by time.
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

// All of a batch's rows and their events go in one transaction, so any failed insert or event
// rolls back the whole batch and returns false. In that case `added` may already have been counted
// up for rows that are no longer stored.
bool CSqliteStore::StoreUsbEvents(int64_t client, const std::vector<UsbEventRow>& rows, int64_t dropped, int& added) {
  added = 0;
  if (!Begin()) return false;
  // Every row of the batch gets the same received time.
  const int64_t now = NowSeconds();
  for (const UsbEventRow& r : rows) {
    Stmt st(this,
            "INSERT OR IGNORE INTO usb_events(client, record_id, time, received, action, vid, pid, serial, dev_class,"
            " interface_classes, kind, rule, user) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!st || st.Bind(1, client).Bind(2, r.recordId).Bind(3, r.time).Bind(4, now).Bind(5, r.action).Bind(6, r.vid)
                       .Bind(7, r.pid).Bind(8, r.serial).Bind(9, r.devClass).Bind(10, r.interfaceClasses)
                       .Bind(11, r.kind).Bind(12, r.rule).Bind(13, r.user).Step() != SQLITE_DONE) {
      Fail("store usb event");
      Rollback();
      return false;
    }
    // sqlite3_changes reads 0 when OR IGNORE skipped a duplicate (client, record_id); such a
    // record is neither counted nor logged as a second "usb blocked" event.
    if (sqlite3_changes(m_db) == 0) continue;  // sent again after a lost acknowledgement
    ++added;
    if (r.action == "blocked" && !EventInTx(client, "usb blocked", UsbBlockedDetail(r))) {
      Rollback();
      return false;
    }
  }
  // The agent's drop count is logged once per batch, even when the batch holds no rows.
  if (dropped > 0 && !EventInTx(client, "usb dropped", UsbDroppedDetail(dropped))) {
    Rollback();
    return false;
  }
  return Commit();
}

// The inner query takes the newest q.limit matching rows and the outer one turns them back to
// oldest first. For example, with limit 3 and matching events at times 1 to 5, the result is times
// 3, 4, 5. The pid is only compared when a vid is given.
std::vector<UsbEventRow> CSqliteStore::UsbEvents(const UsbEventQuery& q) {
  std::vector<UsbEventRow> out;
  // One statement for every filter: a filter that is off matches everything.
  Stmt st(this, std::string("SELECT * FROM (SELECT ") + kUsbCols +
                    " FROM usb_events u JOIN clients c ON c.id=u.client"
                    " WHERE (?1=0 OR u.client=?1) AND u.time>=?2 AND (?3=0 OR u.action='blocked')"
                    " AND (?4='' OR (u.vid=?4 AND u.pid=?5))"
                    " ORDER BY u.time DESC, u.id DESC LIMIT ?6) ORDER BY time, id");
  if (!st) return Fail("list usb events"), out;
  // blockedOnly goes in as the integer 0 or 1 because the SQL tests ?3=0.
  st.Bind(1, q.client).Bind(2, q.since).Bind(3, static_cast<int64_t>(q.blockedOnly ? 1 : 0)).Bind(4, q.vid);
  st.Bind(5, q.pid).Bind(6, static_cast<int64_t>(q.limit));
  while (st.Step() == SQLITE_ROW) out.push_back(ReadUsb(st));
  return out;
}

// Groups a client's "blocked" rows into one row per vid, pid and serial, with the latest time and
// the number of records. Devices blocked most recently come first.
std::vector<UsbEventRow> CSqliteStore::BlockedUsbDevices(int64_t client) {
  std::vector<UsbEventRow> out;
  Stmt st(this,
          "SELECT vid, pid, serial, kind, rule, MAX(time), COUNT(*) FROM usb_events"
          " WHERE client=? AND action='blocked' GROUP BY vid, pid, serial ORDER BY MAX(time) DESC, vid, pid, serial");
  if (!st) return Fail("list blocked usb devices"), out;
  st.Bind(1, client);
  while (st.Step() == SQLITE_ROW) out.push_back(ReadBlocked(st, client));
  return out;
}

}  // namespace vyksrv
