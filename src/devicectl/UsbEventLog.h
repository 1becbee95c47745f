// SPDX-License-Identifier: Apache-2.0
// The USB device events waiting for the server, in the record file
// "/etc/Vyk/UDMonInfoMap.uim".
//
// A record is on disk (appended and synced) before Record returns; records
// leave the file only when the server acknowledged them, by a rewrite that
// replaces the file in one rename. A frame cut short or damaged by a crash
// is dropped with everything after it when the file is opened. The file
// holds at most `max` records: past that the oldest go, and their number
// travels with the next batch so the server knows what it missed.
//
// File layout, frames back to back:
//   offset 0  1 byte   kind: 'E' one record, 'D' records dropped so far
//   offset 1  4 bytes  payload length L, unsigned little-endian
//   offset 5  4 bytes  CRC-32 of the payload, little-endian
//   offset 9  L bytes  'E': the record's XML element (UTF-8);
//                      'D': the count as decimal text
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "VykTypes.h"

// One USB device event.
struct SUsbEvent {
  std::string strId;      // unique per record: the server keeps it once
  time_t tTime = 0;       // seconds since the epoch
  std::string strAction;  // "attached", "blocked", "readmitted", "removed"
  std::string strVid;
  std::string strPid;
  std::string strSerial;
  int nDevClass = 0;
  std::string strInterfaceClasses;  // "8" or "8,3": every interface, in order
  std::string strKind;              // "storage", "other", "phone", "hub"
  std::string strRule;              // the rule file that blocks it, if any
  std::string strUser;              // the desktop user at the time
};

// The record's XML element (<usbEvent>…</usbEvent>), escaped and with
// control characters replaced, so it always parses.
std::string UsbEventXml(const SUsbEvent& ev);

class CUsbEventLog {
 public:
  static constexpr size_t kDefaultMax = 5000;
  static constexpr size_t kFrameHead = 9;
  static constexpr size_t kMaxPayload = 16384;  // a record is far smaller

  // One batch taken for sending: the records up to `lastSeq`, and the
  // dropped count it reports.
  struct Batch {
    std::string strEvents;  // the records' elements, back to back
    size_t count = 0;
    uint64_t lastSeq = 0;
    uint64_t dropped = 0;
  };

  // Opens (creating) `path`; drops a torn tail. FALSE when the file cannot
  // be opened: Record then fails too and nothing is lost silently.
  BOOL Open(const std::string& path, size_t max = kDefaultMax);
  void Close();
  BOOL IsOpen();

  // Appends one record and syncs it. FALSE when it could not be written.
  BOOL Record(SUsbEvent ev);
  // The oldest records whose elements fit in `budget` bytes (at least one).
  // FALSE when there is nothing to send (no records, no dropped count).
  BOOL TakeBatch(size_t budget, Batch& out);
  // The server acknowledged `batch`: its records and its dropped count go.
  BOOL Acknowledge(const Batch& batch);
  // The server cannot read `batch`: its records go and count as dropped.
  BOOL Discard(const Batch& batch);

  size_t Count();
  uint64_t Dropped();
  // Makes new records' ids and times reproducible (tests).
  void SetClock(std::function<time_t()> now);

 private:
  struct Item {
    uint64_t seq;
    std::string xml;
  };
  BOOL Rewrite();
  void Trim();

  std::mutex m_lock;
  std::string m_path;
  int m_fd = -1;
  size_t m_max = kDefaultMax;
  size_t m_framesInFile = 0;  // 'E' frames the file holds, trimmed or not
  std::deque<Item> m_items;
  uint64_t m_nextSeq = 1;
  uint64_t m_dropped = 0;
  std::function<time_t()> m_now;
};

extern CUsbEventLog g_usbEventLog;
