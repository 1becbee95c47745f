// SPDX-License-Identifier: Apache-2.0
// The report cycle: the report thread that decides once a second whether to
// collect, queues whole, difference or no-change documents, sends the queue
// head by head and acts on each acknowledgement.
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "AssetInfoMng.h"
#include "IdlePriority.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykAgentUtil.h"
#include "VykClock.h"
#include "VykIdentity.h"
#include "VykPktChannel.h"
#include "VykPktCipher.h"
#include "VykPktCommon.h"
#include "VykPolicyInfo.h"
#include "VykWire.h"
#include "assetGather.h"
#include "assetXML.h"

namespace {

const char* const kTag = "AssetInfoMng";
const ULONG kDefaultChgChkPeriod = 600;
const double kSecondsPerDay = 86400.0;
const unsigned kCycleMs = 1000;
const unsigned kAfterSendMs = 500;
const unsigned kBeforeScanRspMs = 100;

// Start and stop of the thread are serialised; the stop request wakes the
// thread's pause at once.
std::mutex s_threadLock;
bool s_threadRunning = false;
std::mutex s_waitLock;
std::condition_variable s_wake;
std::atomic<bool> s_stop{false};

time_t SystemNow() { return time(nullptr); }

// On the agent's clock, like the protocol's waits.
void StopAwarePause(unsigned ms) {
  std::unique_lock<std::mutex> lock(s_waitLock);
  vyk::ClockWaitUntil(vyk::ClockDeadline(ms), [] { return s_stop.load(); }, std::chrono::milliseconds(ms), &lock,
                      &s_wake);
}

int GatherAll(CAssetInfo& out) {
  CAssetInfoGather gatherer;
  int rc = gatherer.gather();
  out = std::move(gatherer.asset);
  return rc;
}

bool LogAbove3() { return utl_GetLogLevel() > 3; }

bool FileThere(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The document as the channel's compressing push sends it: GBK, characters
// GBK lacks as character references, then zlib. Nothing goes out when the
// conversion fails: the UTF-8 bytes would be read as GBK.
bool CompressDoc(const std::string& doc, std::unique_ptr<unsigned char[]>& out, size_t& outLen) {
  char* gbk = nullptr;
  int gbkLen = 0;
  int rc = UTF8ToGBKXml(doc.data(), static_cast<int>(doc.size()), gbk, gbkLen);
  std::unique_ptr<char[]> gbkOwner(gbk);
  if (rc != 0 || gbk == nullptr) {
    tavro::log(kTag, 1, "CAssetManager: converting a document to GBK failed (%d).", rc);
    return false;
  }
  const char* text = gbk;
  const size_t textLen = static_cast<size_t>(gbkLen);
  uLongf len = compressBound(static_cast<uLong>(textLen));
  out.reset(new (std::nothrow) unsigned char[len]);
  if (!out) return false;
  if (compress(out.get(), &len, reinterpret_cast<const Bytef*>(text), static_cast<uLong>(textLen)) != Z_OK)
    return false;
  outLen = len;
  return true;
}

// A process or connection field is at most this many bytes: a local user
// names their programs, and a few thousand long paths would otherwise make
// every report too large for one datagram.
const size_t kVolatileFieldMax = 256;

void CutAtCharacter(std::string& text) {
  if (text.size() <= kVolatileFieldMax) return;
  size_t cut = kVolatileFieldMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

void BoundVolatileFields(CAssetInfo& asset) {
  for (CProcessInfo& p : asset.m_oProcesses) {
    for (std::string* f : {&p.name, &p.creationTime, &p.pid, &p.path}) CutAtCharacter(*f);
  }
  for (CConnectInfo& c : asset.m_oConnections) {
    for (std::string* f : {&c.srcAddr, &c.srcPort, &c.dstAddr, &c.dstPort, &c.protocol, &c.state, &c.pid,
                           &c.procName, &c.procPath})
      CutAtCharacter(*f);
  }
}

const char* const kVolatileLeftOut =
    "<!-- processes and connections left out: the report did not fit one datagram -->";

}  // namespace

// A document that does not fit one datagram loses its processes and
// connections (said in a comment, which any reader skips) before it would be
// dropped whole with the installed software in it.
std::string CAssetManager::encodeFitting(USHORT type, const CAssetInfo& asset,
                                         const std::function<std::string(const CAssetInfo&)>& encode) {
  std::string doc = encode(asset);
  if (asset.m_oProcesses.empty() && asset.m_oConnections.empty()) return doc;
  std::unique_ptr<unsigned char[]> body;
  size_t bodyLen = 0;
  if (!CompressDoc(doc, body, bodyLen) || wireBodyLen(type, bodyLen) <= vykwire::kMaxBody) return doc;
  CAssetInfo lean = asset;
  lean.m_oProcesses.clear();
  lean.m_oConnections.clear();
  std::string leanDoc = encode(lean) + kVolatileLeftOut;
  tavro::log(kTag, 1,
             "CAssetManager::encodeFitting: report of %zu compressed bytes does not fit one packet; %zu processes "
             "and %zu connections left out.",
             wireBodyLen(type, bodyLen), asset.m_oProcesses.size(), asset.m_oConnections.size());
  return leanDoc;
}

const ReportCycleHooks CAssetManager::kDefaultHooks = {PushVykPacketWithErr, PushVykPacket, SystemNow,
                                                       StopAwarePause, GatherAll, GetPktEncryType};
ReportCycleHooks CAssetManager::hooks = CAssetManager::kDefaultHooks;

bool CAssetManager::stopping() { return g_bQuitProc.load() != 0 || s_stop.load(); }

int CAssetManager::collectAsset(CAssetInfo& out) { return hooks.gather(out); }

size_t CAssetManager::wireBodyLen(USHORT type, size_t len) {
  // TEA works on whole 8-byte blocks; the last one is zero-padded.
  if (len > 0 && hooks.encryptType(type) != ENCRYPT_TYPE_NONE) return (len + 7) / 8 * 8;
  return len;
}

int CAssetManager::startReportThread() {
  std::lock_guard<std::mutex> guard(s_threadLock);
  if (s_threadRunning) return 0;
  s_stop = false;
  vyk::ClockExpectThread();
  if (pthread_create(&report_thread, nullptr, reportThreadEntry, nullptr) != 0) {
    vyk::ClockUnexpectThread();
    tavro::log(kTag, 4, "create asset report thread failed.");
    return -1;
  }
  s_threadRunning = true;
  tavro::log(kTag, 4, "create asset report thread successfully.");
  return 0;
}

int CAssetManager::stopReportThread() {
  std::lock_guard<std::mutex> guard(s_threadLock);
  if (!s_threadRunning) return 0;
  {
    std::lock_guard<std::mutex> lock(s_waitLock);
    s_stop = true;
  }
  s_wake.notify_all();
  // The thread cannot wait for itself; it ends at its next check anyway.
  if (pthread_equal(pthread_self(), report_thread)) return 0;
  pthread_join(report_thread, nullptr);
  s_threadRunning = false;
  s_stop = false;
  // A thread stopped between taking a scan and answering it leaves this set,
  // and the next thread would wait for it for ever.
  g_bAssetScanDealing = 0;
  return 0;
}

namespace {
std::atomic<bool> s_wholeRequested{false};
}  // namespace

void CAssetManager::requestWholeReport() { s_wholeRequested = true; }

int CAssetManager::reset() {
  tavro::log(kTag, 4, "CAssetManager::reset stop report thread.");
  stopReportThread();

  tavro::log(kTag, 4, "CAssetManager::reset remove data file.");
  {
    CAssetManager files(AimFilePath(), SnapFilePath());
    files.removeAimFile();
    files.removeSanpFile();
  }

  tavro::log(kTag, 4, "CAssetManager::reset reset global data.");
  g_iAssetReportInterval = 0;
  g_assetLastReportTime = 0;
  g_bTotalAssetReported = 0;
  SaveCfgFile();

  tavro::log(kTag, 4, "CAssetManager::reset start new thread.");
  if (startReportThread() < 0) {
    tavro::log(kTag, 4, "CAssetManager::reset start new thread failed.");
    return -1;
  }
  return 0;
}

void* CAssetManager::reportThreadEntry(void*) {
  vyk::ClockThread onClock(vyk::ClockThread::kExpected);
  // Collections (and the tools they start) must never be felt at the desk.
  vyk::EnterIdlePriority();
  VykSetPushAbort([] { return s_stop.load(); });
  {
    CAssetManager manager(AimFilePath(), SnapFilePath());
    manager.reportInterval = g_iAssetReportInterval;
    manager.lastReportTime = g_assetLastReportTime;
    manager.loadAssetSnap();
    manager.startReportLoop();
  }
  return nullptr;
}

int CAssetManager::startReportLoop() {
  unsigned long cycles = 0;
  while (!stopping()) {
    hooks.pause(kCycleMs);
    if (stopping()) break;
    reportCycle(cycles);
  }
  return 0;
}

void CAssetManager::reportCycle(unsigned long& cycles) {
  tavro::log(kTag, 4, "CAssetManager::startReportLoop loop start %d.", static_cast<int>(cycles));
  if (!IsAssetRegDone() || g_bAssetScanDealing) {
    if (LogAbove3())
      tavro::log(kTag, 4, "CAssetManager::startReportLoop don't register or scan dealing %d/%d.", IsAssetRegDone(),
                 static_cast<int>(cycles));
    cycles = 0;
    tavro::log(kTag, 4, "CAssetManager::startReportLoop loop end 1.");
    return;
  }

  ULONG period = g_vykPolicy.Get().vykConmmonPolicy.ulAssetChgChkPeriod;
  if (period == 0) {
    g_vykPolicy.Update([](VykPolicyInfo& p) {
      if (p.vykConmmonPolicy.ulAssetChgChkPeriod == 0) p.vykConmmonPolicy.ulAssetChgChkPeriod = kDefaultChgChkPeriod;
    });
    period = kDefaultChgChkPeriod;
  }

  // Whole reports are due only for a server that can take them; offline the
  // interval would otherwise send every cycle into a new whole collection.
  const bool online = IsVykAgentOnline();
  if (online) m_bCollectedOffline = false;
  if (online && timeToReport()) {
    tavro::log(kTag, 4, "CAssetManager::startReportLoop time to report whole %d.", static_cast<int>(cycles));
    removeSanpFile();
    m_oAssetSnap.clear();
  }
  // Removing the snapshot file alone would report only the difference
  // against the snapshot still held here.
  if (s_wholeRequested.exchange(false)) {
    tavro::log(kTag, 2, "CAssetManager::startReportLoop the server asked for a whole report.");
    removeSanpFile();
    m_oAssetSnap.clear();
  }

  const bool snapThere = FileThere(m_strSnapFile);
  const bool pending = g_bAssetScanPending.load() != 0;
  if (LogAbove3())
    tavro::log(kTag, 4, "CAssetManager::startReportLoop check condition1 %d/%d/%d/%d.", snapThere ? 1 : 0,
               pending ? 1 : 0, static_cast<int>(cycles), static_cast<int>(period));

  bool report = false;
  if (!snapThere && m_bQueueFailed && !pending && cycles <= period) {
    // The queue could not take the last report (a full disk, say): the next
    // try waits a period rather than rerunning the tools every second.
  } else if (!snapThere) {
    // Offline the document is still queued for later, but at most once a
    // period: a snapshot that cannot be written must not rerun the tools
    // every second. A scan stays pending until the agent is online.
    if (online) {
      if (pending) g_bAssetScanDealing = 1;
      report = true;
    } else if (!m_bCollectedOffline || cycles > period) {
      m_bCollectedOffline = true;
      report = true;
    }
  } else if (pending || cycles > period) {
    if (online) {
      if (pending) g_bAssetScanDealing = 1;
      report = true;
    } else {
      if (LogAbove3())
        tavro::log(kTag, 4, "CAssetManager::startReportLoop check condition2 %d/%d.", snapThere ? 1 : 0,
                   IsVykAgentOnline());
      g_bAssetScanDealing = 0;
      cycles = 0;
      tavro::log(kTag, 4, "CAssetManager::startReportLoop loop end 2.");
      return;
    }
  }
  if (!report) {
    ++cycles;
    tavro::log(kTag, 4, "CAssetManager::startReportLoop loop end 4.");
    return;
  }

  reportAssetInfo();
  // Stopped half way: a scan taken stays pending for the next thread.
  if (stopping()) return;
  if (g_bAssetScanDealing) {
    g_bAssetScanPending = 0;
    g_bAssetScanDealing = 0;
  }
  cycles = 0;
  tavro::log(kTag, 4, "CAssetManager::startReportLoop loop end 3.");
}

bool CAssetManager::timeToReport() {
  if (reportInterval == 0) tavro::log(kTag, 4, "no saved report interval.");

  const ULONG fromServer = g_vykPolicy.Get().vykConmmonPolicy.ulAssetReportInterval;
  if (fromServer != 0) {
    // Days beyond INT_MAX would turn negative.
    const int days = fromServer > static_cast<ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(fromServer);
    reportInterval = days;
    if (g_iAssetReportInterval.exchange(days) != days) SaveCfgFile();
    tavro::log(kTag, 4, "set report interval %d which from server.", days);
  }
  if (reportInterval == 0) {
    tavro::log(kTag, 4, "no get report interval from server, don't report.");
    return false;
  }

  const time_t now = hooks.now();
  if (lastReportTime == 0) {
    tavro::log(kTag, 4, "no saved last reported time, set to now and start to report next time.");
    lastReportTime = now;
    g_assetLastReportTime = now;
    SaveCfgFile();
    return false;
  }

  const double days = difftime(now, lastReportTime) / kSecondsPerDay;
  tavro::log(kTag, 4, "%f days after last report.interval %d.", days, reportInterval);
  if (days < 0) {
    // The clock went back: the interval starts again from now, also after a
    // restart.
    lastReportTime = now;
    g_assetLastReportTime = now;
    SaveCfgFile();
    return false;
  }
  if (days >= reportInterval) {
    tavro::log(kTag, 4, "time to report.");
    return true;
  }
  tavro::log(kTag, 4, "need to wait a while.");
  return false;
}

int CAssetManager::reportAssetInfo() {
  if (gatherAndProcess() < 0) {
    tavro::log(kTag, 4, "CAssetManager::reportAssetInfo gather and process failed.");
    return -1;
  }
  if (!IsVykAgentOnline()) {
    tavro::log(kTag, 4, "CAssetManager::reportAssetInfo vyk isn't online, ");
    return 0;
  }
  if (stopping()) return 0;
  if (getFileSize(m_strAimFile.c_str()) < 1) {
    tavro::log(kTag, 4, "CAssetManager::reportAssetInfo deal no change.");
    dealNoChange();
    return 0;
  }
  tavro::log(kTag, 4, "CAssetManager::reportAssetInfo send asset info.");
  sendAssetInfo();
  return 0;
}

int CAssetManager::gatherAndProcess() {
  CAssetInfo collected;
  if (collectAsset(collected) < 0) {
    tavro::log(kTag, 4, "CAssetManager::gatherAndProcess: gather asset info failed.");
    return -1;
  }
  // A stop during the collection drops it before anything is written.
  if (stopping()) return -1;
  BoundVolatileFields(collected);
  m_oAsset = std::move(collected);

  // The scan's own choice counts only once the scan is taken: a whole
  // request read while another report runs waits for its scan.
  const bool dealing = g_bAssetScanDealing.load() != 0;
  CAssetXML encoder;
  if (m_oAssetSnap.empty() || (dealing && g_bAllAssetScanReply)) {
    tavro::log(kTag, 2, "CAssetManager::gatherAndProcess: need to report whole asset info.");
    g_bTotalAssetReported = 0;
    if (dealing) g_bAllAssetScanReply = 0;
    aimItemType = ASSET_INFO_TYPE_TOTAL;
    aimItem = encodeFitting(VYK_ASSET_INFO_UP, m_oAsset, [](const CAssetInfo& a) {
      CAssetXML encoder;
      return std::string(encoder.toXML(a));
    });
  } else {
    tavro::log(kTag, 4, "CAssetManager::gatherAndProcess: need to report diff asset info.");
    aimItemType = ASSET_INFO_TYPE_CHANGE;
    const std::string diff = encoder.diffXML(m_oAssetSnap, m_oAsset);
    // Only the volatile lists make a difference large; a difference without
    // software changes stays empty (nothing to queue).
    if (diff.empty()) {
      aimItem.clear();
    } else {
      aimItem = encodeFitting(VYK_ASSET_CHANGE_UP, m_oAsset, [this](const CAssetInfo& a) {
        CAssetXML diffEncoder;
        return std::string(diffEncoder.diffXML(m_oAssetSnap, a));
      });
    }
  }

  if (utl_GetLogLevel() > 9) LogRawAssetInfo();

  // The report is queued before the snapshot moves on, and the snapshot is
  // gone while they disagree: a crash in between leaves no snapshot, so the
  // next collection is whole and replaces the queue. A report is never lost
  // and the server's picture never drifts from the machine.
  if (!aimItem.empty()) {
    if (FileThere(m_strSnapFile)) removeSanpFile();
    // A whole report supersedes everything pending.
    if (WriteToAimFile(aimItemType == ASSET_INFO_TYPE_TOTAL) < 0) {
      tavro::log(kTag, 4, "CAssetManager::gatherAndProcess:append to aim file failed.");
      // Not queued: the next collection reports whole.
      m_oAssetSnap.clear();
      m_bQueueFailed = true;
      return -1;
    }
    m_bQueueFailed = false;
  }

  m_oAssetSnap = m_oAsset;
  if (WriteToSnapFile() < 0) tavro::log(kTag, 1, "CAssetManager::gatherAndProcess:update snap file failed.");

  if (aimItem.empty()) tavro::log(kTag, 2, "CAssetManager::gatherAndProcess:asset info not change.");
  return 0;
}

int CAssetManager::sendAssetInfo() {
  int read = -1;
  while (!stopping()) {
    read = readFromAimFile();
    if (read < 1) break;
    const bool whole = aimItemType != ASSET_INFO_TYPE_CHANGE;
    tavro::log(kTag, 4, "CAssetManager::sendAssetInfo read item T = %d, L = %d.", aimItemType, read);
    const USHORT type = whole ? VYK_ASSET_INFO_UP : VYK_ASSET_CHANGE_UP;
    const size_t item = static_cast<size_t>(read) + 9;
    // Taking a whole item for sending restarts the interval even when it
    // cannot go out, or every cycle would collect it again.
    if (whole) lastReportTime = hooks.now();

    // One datagram or nothing: an item that can never be sent would block
    // every later report and scan answer at the head of the queue.
    const size_t body = wireBodyLen(type, static_cast<size_t>(read));
    if (body > vykwire::kMaxBody) {
      tavro::log(kTag, 1,
                 "CAssetManager::sendAssetInfo aim item T = %d too large for one packet, %zu bytes (limit %zu), "
                 "dropped.",
                 aimItemType, body, vykwire::kMaxBody);
      if (removeAimItem(item) < 0) {
        read = -1;
        break;
      }
      continue;
    }

    if (hooks.pushWithErr(type, reinterpret_cast<const unsigned char*>(cbuf), static_cast<size_t>(read), 1)) {
      tavro::log(kTag, 2, "CAssetManager::sendAssetInfo send aim item successfully.");
      if (whole) {
        g_bTotalAssetReported = 1;
        // Saved so that a restart measures the interval from this report.
        g_assetLastReportTime = lastReportTime;
        SaveCfgFile();
      }
      // An item that stays at the head would go out again and again.
      if (removeAimItem(item) < 0) {
        tavro::log(kTag, 1, "CAssetManager::sendAssetInfo remove sent aim item failed.");
        read = -1;
        break;
      }
      hooks.pause(kAfterSendMs);
      continue;
    }

    tavro::log(kTag, 1, "CAssetManager::sendAssetInfo send aim item failed.");
    if (!g_exceptPkt.bAssetInfoFine) {
      tavro::log(kTag, 1, "CAssetManager::sendAssetInfo asset info fine status not set.");
      g_exceptPkt.bAssetInfoFine = 1;
      if (g_exceptPkt.bNeedReCollect) {
        // Refused whole with a request for a new collection: as for a change
        // report, or the request stays set and misleads a later refusal.
        tavro::log(kTag, 1, "CAssetManager::sendAssetInfo need recollect.");
        g_exceptPkt.bNeedReCollect = 0;
        Recollect();
      } else {
        removeAimFile();
      }
    } else if (!g_exceptPkt.bAssetChgFine && g_exceptPkt.bNeedReCollect) {
      tavro::log(kTag, 1, "CAssetManager::sendAssetInfo asset change fine status not set.");
      tavro::log(kTag, 1, "CAssetManager::sendAssetInfo need recollect.");
      g_exceptPkt.bAssetChgFine = 1;
      g_exceptPkt.bNeedReCollect = 0;
      Recollect();
    } else if (!g_exceptPkt.bAssetChgFine) {
      tavro::log(kTag, 1, "CAssetManager::sendAssetInfo asset change fine status not set.");
      tavro::log(kTag, 1, "CAssetManager::sendAssetInfo ignore send failed, remove aim item.");
      g_exceptPkt.bAssetChgFine = 1;
      removeAimItem(item);
    }
    // Otherwise nothing came back (or the agent is quitting): the item stays.
    break;
  }

  if (read == -2 && g_bAssetScanDealing) hooks.push(VYK_ASSET_SCAN_RSP, nullptr, 0, 0);
  return 0;
}

int CAssetManager::dealNoChange() {
  if (!g_bAssetScanDealing) {
    tavro::log(kTag, 4, "CAssetManager::dealNoChange:no change and not deal asset scan, do nothing.");
    return 0;
  }
  const std::string doc = encodeFitting(VYK_ASSET_CHANGE_UP, m_oAsset, [](const CAssetInfo& a) {
    CAssetXML encoder;
    return std::string(encoder.scanNoChangeXML(a));
  });

  // Compressed here rather than by the channel so that the size checked is
  // the size sent.
  std::unique_ptr<unsigned char[]> body;
  size_t bodyLen = 0;
  if (!CompressDoc(doc, body, bodyLen)) {
    tavro::log(kTag, 1, "CAssetManager::dealNoChange:send no change scan result failed.");
    return -1;
  }
  const size_t onWire = wireBodyLen(VYK_ASSET_CHANGE_UP, bodyLen);
  if (onWire > vykwire::kMaxBody) {
    tavro::log(kTag, 1, "CAssetManager::dealNoChange:no change scan result too large for one packet, %zu bytes (limit %zu).",
               onWire, vykwire::kMaxBody);
    tavro::log(kTag, 1, "CAssetManager::dealNoChange:send no change scan result failed.");
    return -1;
  }
  if (!hooks.pushWithErr(VYK_ASSET_CHANGE_UP, body.get(), bodyLen, 1)) {
    tavro::log(kTag, 1, "CAssetManager::dealNoChange:send no change scan result failed.");
    return -1;
  }
  hooks.pause(kBeforeScanRspMs);
  hooks.push(VYK_ASSET_SCAN_RSP, nullptr, 0, 0);
  return 0;
}

void CAssetManager::Recollect() {
  if (FileThere(m_strAimFile)) removeAimFile();
  if (FileThere(m_strSnapFile)) removeSanpFile();
  m_oAssetSnap.clear();
  g_bTotalAssetReported = 0;
  SaveCfgFile();
}
