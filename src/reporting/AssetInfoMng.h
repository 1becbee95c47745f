// SPDX-License-Identifier: Apache-2.0
// The asset manager: the snapshot of the last queued collection, the on-disk
// queue of compressed reports not yet acknowledged, and the report
// bookkeeping kept in the settings file. Only the report thread uses a
// manager and its files.
//
// The queue, the snapshot and their temporaries are opened only as regular
// files of root's: never through a link, never blocking on a FIFO; failures
// are printed as before and logged at level 1 with the system's reason.
//
// Durability: an appended queue item and a rewritten snapshot are on disk
// before the call returns; removing the queue head, queuing a whole report
// (which supersedes the queue) and rewriting a snapshot replace the file by
// an atomic rename, so a crash leaves either the old or the new file, never a
// torn or missing one. A queue item cut short by a crash
// (or a zero-filled tail, which reads as items of length 0) is dropped with
// every byte after it the next time the queue is read or appended to;
// complete items before it are kept.
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <string>

#include "VykAgentCommon.h"
#include "VykTypes.h"
#include "asset.h"

// What the report cycle calls outside itself, replaceable by tests. The
// defaults are the channel's pushes, the system clock, a pause that a stop
// request cuts short, the full collection and the session's encryption.
struct ReportCycleHooks {
  BOOL (*pushWithErr)(USHORT type, const unsigned char* data, size_t len, int compressed);
  BOOL (*push)(USHORT type, const unsigned char* data, size_t len, int compressed);
  time_t (*now)();
  void (*pause)(unsigned ms);
  int (*gather)(CAssetInfo& out);  // 0 or negative
  unsigned char (*encryptType)(USHORT type);
};

// The report bookkeeping flags (the scan-request hand-over with the
// packet-processing thread, and what SaveCfgFile persists) live in
// VykAgentCommon.h, below both layers.

class CAssetManager {
 public:
  CAssetManager(const std::string& aimFile, const std::string& snapFile);
  ~CAssetManager();
  CAssetManager(const CAssetManager&) = delete;
  CAssetManager& operator=(const CAssetManager&) = delete;

  // Reads the persisted bookkeeping and creates the data directory.
  // 0, or -1 when the data directory cannot be created.
  static int init();

  // <installation directory>/Data and the files in it.
  static std::string DataDir();
  static std::string AimFilePath();
  static std::string SnapFilePath();

  int setReportInterval(int days);  // returns the previous value
  int getReportInterval() const { return reportInterval; }
  int setLastReportTime(time_t t);
  int setLastReportTime();  // now
  time_t getLastReportTime() const { return lastReportTime; }

  // Appends aimItem as one queue item, or with `replace` makes it the whole
  // queue in one step; 0 or -1 (the queue as it was).
  int WriteToAimFile(bool replace = false);
  // The queue head into aimItemType and cbuf: L on success, -1 on failure,
  // -2 when the queue holds no (complete) item. A head item of unknown type,
  // or whose payload does not inflate to one NUL-terminated text, is dropped
  // (logged) and the next one is read.
  int readFromAimFile();
  // Drops the first n bytes of the queue; 0 or -1.
  int removeAimItem(size_t n);
  // Drops the queue head whatever its length; 0 or -1.
  int removeAimItem();
  int removeAimFile();
  int removeSanpFile();
  // Both snapshot files from m_oAssetSnap; 0 or -1.
  int WriteToSnapFile();
  // m_oAssetSnap = what the snapshot file holds (installed software only).
  int readFromSnapFile();
  int loadAssetSnap();
  // Deletes the temporaries a crash left in the data directory (the queue
  // copy, the snapshot writes'). Only while this agent holds the instance lock.
  static void removeStaleTemps();
  // aimItem into a new time-stamped file of the data directory (debug aid).
  int LogRawAssetInfo();

  // The report cycle (report thread).
  static int startReportThread();
  // Stops the thread at its next pause or between two steps, waits for it
  // and clears the scan-dealing flag; 0.
  static int stopReportThread();
  static int reset();
  // The server asked for a whole report: the next collection is whole,
  // whatever snapshot the report thread holds in memory.
  static void requestWholeReport();
  static void* reportThreadEntry(void* arg);
  int startReportLoop();
  // One pass of the loop after its sleep; `cycles` is the loop's counter.
  void reportCycle(unsigned long& cycles);
  bool timeToReport();
  int reportAssetInfo();
  int gatherAndProcess();
  int sendAssetInfo();
  int dealNoChange();
  // Every collection runs through here.
  static int collectAsset(CAssetInfo& out);
  // Bytes the body of a compressed report of `len` bytes takes on the wire.
  static size_t wireBodyLen(USHORT type, size_t len);
  // The document of `asset`, without its processes and connections when it
  // would not fit one datagram of `type` otherwise.
  static std::string encodeFitting(USHORT type, const CAssetInfo& asset,
                                   const std::function<std::string(const CAssetInfo&)>& encode);
  // True once the thread was asked to stop or the process to quit.
  static bool stopping();

  static ReportCycleHooks hooks;
  static const ReportCycleHooks kDefaultHooks;

  // Crash-injection point for tests: runs when a new queue is on disk just
  // before it replaces the queue file (the shortened copy, a replacing
  // item), and when an appended item is on disk.
  static void (*beforeAimReplaceHook)();

  CAssetInfo m_oAsset;
  CAssetInfo m_oAssetSnap;
  char aimItemType;
  std::string aimItem;
  const std::string m_strAimFile;
  const std::string m_strSnapFile;
  size_t cbufLen;
  char* cbuf;  // compression and queue-read buffer; grows, never shrinks
  time_t lastReportTime;
  int reportInterval;
  static pthread_t report_thread;
  // A collection was made while offline since the agent was last online.
  bool m_bCollectedOffline = false;
  bool m_bQueueFailed = false;  // the last report could not be queued

 private:
  // Queue and snapshot gone, the next collection whole.
  void Recollect();
  bool growBuf(size_t need);
  // The queue file for reading, or -1 after printing why not.
  int openAimFile(const char* sig) const;
  // Reads the queue head as it is, damaged or not (readFromAimFile's results).
  int readAimHead();
  // Cuts an incomplete last item off the queue; the queue's complete length,
  // or -1 when the file cannot be examined.
  long long trimAimFile(int fd);
};
