// SPDX-License-Identifier: Apache-2.0
// Shared memory and events with the front end: the agent's records, the three
// threads that wait for the front end's signals, and the hand-over of its
// registration answers to the dialogue.
#include "VykaSharedMemMng.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykAgentUtil.h"
#include "VykClock.h"
#include "VykGlobalData.h"
#include "VykUpcalls.h"
#include "pipc.h"

namespace {

const char* const kTag = "shmMng";
// Byte limits for hint, owner and message text. CutUtf8 applies them so that no UTF-8 sequence is
// split.
const size_t kHintMaxBytes = 1024;
const size_t kOwnerMaxBytes = 32;
const size_t kMsgMaxBytes = 1024;
// Cap on the log level a front-end record can set; higher values are lowered to it.
const DWORD kMaxUiLogLevel = 5;
// Default pauses before each outgoing event is signalled, unless a test override or gate replaces
// them.
const long long kStatusPauseMs = 500;
const long long kRegPauseMs = 500;
const long long kMsgPauseMs = 1000;
// How long a waiting thread blocks before it looks at the stop flags again.
const int kWaitSliceMs = 500;
// Answers of one kind kept for a dialogue that has not taken them yet.
const size_t kMaxQueuedAnswers = 16;
// How often a dialogue waiting for its answer looks at its stop condition
// when nothing wakes it.
const auto kAnswerLook = std::chrono::milliseconds(1000);

// A negative value means no override, so PauseBeforeSignal uses the caller's default. Zero means
// no pause.
std::atomic<long long> s_pauseOverrideMs{-1};
std::mutex s_gateLock;
// When set, it is called with the segment or event name in place of any pause.
std::function<void(const char*)> s_signalGate;
std::atomic<uint64_t> s_regRecordsHandled{0};
std::atomic<uint64_t> s_uiCfgRecordsHandled{0};

// `what`: the segment or event about to be signalled.
void PauseBeforeSignal(long long defaultMs, const char* what) {
  // The gate is copied under s_gateLock and called after the lock is released, so a gate that
  // blocks does not hold the lock against SetUiSignalGateForTest.
  std::function<void(const char*)> gate;
  {
    std::lock_guard<std::mutex> guard(s_gateLock);
    gate = s_signalGate;
  }
  if (gate) {
    gate(what);
    return;
  }
  long long ms = s_pauseOverrideMs.load();
  if (ms < 0) ms = defaultMs;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A change mark: the time in seconds, but always past the previous mark of
// the same record, so two writes in one second still differ.
DWORD NextMark(DWORD& last) {
  // Example: last 1000 with the clock at 1000 gives 1001, and a second call in that same second
  // gives 1002. Once the clock passes, the mark follows it again.
  DWORD now = static_cast<DWORD>(time(nullptr));
  last = std::max(now, last + 1);
  return last;
}

// One agent-to-front-end segment: its handle, its event, its record and the
// lock held from filling the record to signalling it.
template <typename Record>
struct OutSegment {
  const char* shmName;
  const char* evtName;
  // Held from clearing rec through SetEvent, so two writers of one segment never mix fields and
  // each signal follows its own write.
  std::mutex lock;
  PIPC_HANDLE shm = nullptr;
  PIPC_HANDLE evt = nullptr;
  // The last mark written. NextMark uses it so that successive records of this segment always
  // differ.
  DWORD lastMark = 0;
  std::unique_ptr<Record> rec{new Record()};

  OutSegment(const char* s, const char* e) : shmName(s), evtName(e) {}

  // Creates (again) the segment and opens its event; FALSE after logging.
  BOOL Create() {
    std::lock_guard<std::mutex> guard(lock);
    // Earlier handles are destroyed first, so calling Create again replaces them. When only the
    // event fails, shm stays set and evt is null, so Publish writes without signalling.
    if (shm != nullptr) DestroySharedMem(shm);
    shm = CreateSharedMem(shmName, sizeof(Record));
    if (shm == nullptr) {
      tavro::log(kTag, 1, "create shared memory %s failed.", shmName);
      return FALSE;
    }
    if (evt != nullptr) DestroyEvent(evt);
    evt = CreateEvent(evtName);
    if (evt == nullptr) {
      tavro::log(kTag, 1, "create event %s failed.", evtName);
      return FALSE;
    }
    return TRUE;
  }

  // Called with the lock held, after the record was filled.
  void Publish(long long pauseMs) {
    // A failed write returns before signalling, so the front end is not woken for data that never
    // reached the segment.
    if (WriteSharedMem(shm, rec.get(), sizeof(Record)) != 0) {
      tavro::log(kTag, 1, "WriteSharedMem %s failed.", shmName);
      return;
    }
    PauseBeforeSignal(pauseMs, shmName);
    if (evt != nullptr) SetEvent(evt);
  }
};

// Each outgoing channel pairs a segment name with the event that tells the front end it was
// rewritten.
OutSegment<ShareMemSrvcToUiStatusInfo> s_status(VYK_SHM_SRVC2UI_STATUS, VYK_EVT_STATUS_CHANGED);
OutSegment<ShareMemAssetReg> s_reg(VYK_SHM_SRVC2UI_REG, VYK_EVT_BCK_TRIG_ASSET_REG);
OutSegment<ShareMemSrvcToUiMsgShow> s_msg(VYK_SHM_SRVC2UI_MSGSHOW, VYK_EVT_MSGSHOW_REQ);

// The front-end-to-agent segments exist only while we hold them.
std::mutex s_inLock;
PIPC_HANDLE s_hUiCfg = nullptr;
PIPC_HANDLE s_hUiReg = nullptr;

// The configuration last taken.
std::mutex s_uiCfgLock;
// Starts at tick 0, so the first record with any other tick is applied. ResetFrontEndStateForTest
// restores these values.
ShareMemUiToSrvcUiCfg gg_shareMemUiCfg = {0, 1033, 2};

// Hand-over of the front end's registration records: the last one handed
// over (its tick decides what is new) and, per dialogue kind, the answers
// not taken yet. All of it under s_regLock.
std::mutex s_regLock;
std::condition_variable s_regCv;
std::unique_ptr<ShareMemAssetReg> gg_shareMemRegFromUi{new ShareMemAssetReg()};
// Indexed by the kinds RegAnswerKindOf returns. Each queue is kept at most kMaxQueuedAnswers long.
std::deque<std::unique_ptr<ShareMemAssetReg>> s_regAnswers[REG_ANSWER_KINDS];
// Bumped by WakeRegDialogues. A waiter compares it with the value it saw on entry, so every
// current waiter returns even with an empty queue.
unsigned s_regWakeGen = 0;

// Stops the three waiting threads without the process-wide quit flag.
std::atomic<bool> s_stopThreads{false};
std::mutex s_threadLock;
// A slot is joinable once its thread has started and until StopFrontEndThreads joins it.
std::thread s_thrInfo, s_thrUiCfg, s_thrRegOrder;

// Checked between wait slices, so a thread notices a stop within about kWaitSliceMs.
bool ShouldStop() { return g_bQuitProc.load() || s_stopThreads.load(); }

// Which dialogue an answer is meant for; -1 for all of them (the front end
// closed, or a type no dialogue knows: each waiting one logs it).
int RegAnswerKindOf(DWORD op) {
  switch (op) {
    case OP_TYPE_UP_ID:
    case OP_TYPE_CANCEL_ID:
    case OP_TYPE_REG_RESUME_ID:
      return REG_ANSWER_ID;
    case OP_TYPE_UP_INFO:
    case OP_TYPE_CANCEL_INPUT_INFO:
    case OP_TYPE_REG_RESUME_INFO:
      return REG_ANSWER_INFO;
    case OP_TYPE_ACK_INFO:
    case OP_TYPE_CANCEL_INFO:
      return REG_ANSWER_CONFIRM;
    default:
      return -1;
  }
}

// The caller holds s_regLock. A full queue drops and logs its oldest answer, so the newest
// kMaxQueuedAnswers are kept.
void QueueAnswerLocked(int kind, const ShareMemAssetReg& rec) {
  auto& q = s_regAnswers[kind];
  if (q.size() >= kMaxQueuedAnswers) {
    tavro::log(kTag, 1, "ftchAsstReg: %zu answers of kind %d not taken, oldest (type %lu) dropped.", q.size(),
               kind, q.front()->dwOpType);
    q.pop_front();
  }
  q.emplace_back(new ShareMemAssetReg(rec));
}

// gg_shareMemRegFromUi always takes the whole latest record. An answer of unknown type is copied
// into every queue, and notify_all wakes every waiter, each of which checks its own queue.
void HandRegRecordToDialogue(const ShareMemAssetReg& rec) {
  std::lock_guard<std::mutex> guard(s_regLock);
  *gg_shareMemRegFromUi = rec;
  int kind = RegAnswerKindOf(rec.dwOpType);
  if (kind >= 0) {
    QueueAnswerLocked(kind, rec);
  } else {
    for (int k = 0; k < REG_ANSWER_KINDS; ++k) QueueAnswerLocked(k, rec);
  }
  s_regCv.notify_all();
}

// Waits on ev for one slice; true when signalled. An error waits the slice
// out so that a broken handle does not spin.
bool WaitSlice(PIPC_HANDLE ev) {
  // A return of 0 means signalled. Any other non-negative result is taken as a timeout.
  int rc = WaitEvent(ev, kWaitSliceMs);
  if (rc == 0) return true;
  if (rc < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
  return false;
}

// Each value is set only when the held one reads back and differs, so an unchanged record causes
// no set call and no log line. A zero port is never applied; a zero address is.
void ApplyTavroInfo(const ShareMemTavroToVyka& info) {
  // The front end may fill the whole field without a NUL.
  std::string user = FieldText(info.szTavroUserName);
  std::string held;
  if (CVykGlobalData::get_tavro_user(held) == 0 && held != user) {
    tavro::log(kTag, 4, "ftchTavro: user name \"%s\".", user.c_str());
    CVykGlobalData::set_tavro_user(user);
  }
  ULONG ip = 0;
  if (CVykGlobalData::get_server_ip(ip) == 0 && ip != info.ulProxyIpV4) {
    tavro::log(kTag, 5, "ftchTavro: proxy ipv4--- %lu, ---new %lu.", ip, info.ulProxyIpV4);
    CVykGlobalData::set_server_ip(info.ulProxyIpV4);
  }
  USHORT port = 0;
  if (info.usProxyPort != 0 && CVykGlobalData::get_server_port(port) == 0 && port != info.usProxyPort) {
    CVykGlobalData::set_server_port(info.usProxyPort);
  }
}

void FetchTavroInfoThrdEntry() {
  tavro::log(kTag, 4, "[FetchTavroInfoThrdEntry]HI-----.");
  PIPC_HANDLE ev = CreateEvent(VYK_EVT_TAVRO_INFO_CHG);
  if (ev == nullptr) {
    tavro::log(kTag, 1, "[FetchTavroInfoThrdEntry]CreateEvent %s failed.", VYK_EVT_TAVRO_INFO_CHG);
    return;
  }
  // Read the record once at start, whatever the front end did before.
  SetEvent(ev);
  while (!ShouldStop()) {
    if (!WaitSlice(ev)) continue;
    tavro::log(kTag, 4, "[FetchTavroInfoThrdEntry]WaitEvent in.");
    ShareMemTavroToVyka info;
    // A failed read skips this signal. The record is read again only on the next one.
    if (ReadSharedMem(VYK_SHM_TAVRO2VYKA_INFO, &info, sizeof(info)) < 0) {
      tavro::log(kTag, 2, "[FetchTavroInfoThrdEntry]ReadSharedMem %s failed.", VYK_SHM_TAVRO2VYKA_INFO);
      continue;
    }
    tavro::log(kTag, 4, "[FetchTavroInfoThrdEntry]ReadSharedMem succ.");
    ApplyTavroInfo(info);
  }
  DestroyEvent(ev);
}

// The tick alone decides what is new: a record with the last tick is ignored even if its fields
// differ. The level is capped, so 9 becomes 5.
void ApplyUiCfg(const ShareMemUiToSrvcUiCfg& cfg) {
  DWORD level;
  {
    std::lock_guard<std::mutex> guard(s_uiCfgLock);
    tavro::log(kTag, 4,
               "[SyncUiCfgThrdEntry]gg_shareMemUiCfg.dwTickCount = %lu,dwTickCount = %lu, "
               "g.dwLogLevel=%lu,utl_GetLogLevel=%d.",
               gg_shareMemUiCfg.dwTickCount, cfg.dwTickCount, gg_shareMemUiCfg.dwLogLevel,
               static_cast<int>(utl_GetLogLevel()));
    if (cfg.dwTickCount == gg_shareMemUiCfg.dwTickCount) return;
    gg_shareMemUiCfg.dwTickCount = cfg.dwTickCount;
    gg_shareMemUiCfg.dwLangCode = cfg.dwLangCode;
    gg_shareMemUiCfg.dwLogLevel = std::min(cfg.dwLogLevel, kMaxUiLogLevel);
    level = gg_shareMemUiCfg.dwLogLevel;
  }
  // Runs outside s_uiCfgLock. The global level and stdout routing change only when the capped
  // level differs, and the status record is then republished with the new level.
  if (level == utl_GetLogLevel()) return;
  utl_SetLogLevel(static_cast<unsigned char>(level));
  RouteStdOutByLogLevel(utl_GetLogLevel());
  tavro::log(kTag, 1, "%s%s%lu", "syncUiCfgThrd: ", "cur-log-level is ", level);
  WriteStatusInfoToUi();
}

void SyncUiCfgThrdEntry() {
  tavro::log(kTag, 4, "SyncUiCfgThrdEntry HI");
  PIPC_HANDLE ev = CreateEvent(VYK_EVT_UICFG_CHANGED);
  if (ev == nullptr) {
    tavro::log(kTag, 2, "syncUiCfgThrd: quit for createEvnt failed with ErrNo %d.", errno);
    return;
  }
  while (!ShouldStop()) {
    if (!WaitSlice(ev)) continue;
    tavro::log(kTag, 4, "SyncUiCfgThrdEntry after WaitEvent.");
    ShareMemUiToSrvcUiCfg cfg;
    if (ReadSharedMem(VYK_SHM_UI2SRVC_UICFG, &cfg, sizeof(cfg)) < 0) {
      tavro::log(kTag, 2, "syncUiCfgThrd: readShm failed with [Err,SysErr] [-1,%d].", errno);
      continue;
    }
    ApplyUiCfg(cfg);
    ++s_uiCfgRecordsHandled;
    tavro::log(kTag, 4, "SyncUiCfgThrdEntry before WaitEvent.");
  }
  DestroyEvent(ev);
  tavro::log(kTag, 4, "SyncUiCfgThrdEntry end.");
}

// A resume order whose dialogue is not running starts that dialogue instead of being handed over.
// Any other new record goes to HandRegRecordToDialogue.
void TakeRegRecord(const ShareMemAssetReg& rec) {
  {
    std::lock_guard<std::mutex> guard(s_regLock);
    if (rec.dwTickCount == gg_shareMemRegFromUi->dwTickCount) return;
    // Remember the mark at once, so the same record signalled twice is not
    // taken twice even when it only started a dialogue.
    gg_shareMemRegFromUi->dwTickCount = rec.dwTickCount;
  }
  tavro::log(kTag, 2, "[ftchAsstReg] gg_shareMemRegFromUi.dwTickCount != shmAssetReg.dwTickCount");
  if (rec.dwOpType == OP_TYPE_REG_RESUME_ID || rec.dwOpType == OP_TYPE_REG_RESUME_INFO) {
    // Once registered, asking again would stop reports and heartbeats.
    if (IsAssetRegDone()) {
      tavro::log(kTag, 2, "ftchAsstReg: resume order %lu ignored, registration done.", rec.dwOpType);
      return;
    }
    if (rec.dwOpType == OP_TYPE_REG_RESUME_ID && !GetVykUpcalls().regDialogueRunning(REG_DLG_INPUT_ID)) {
      tavro::log(kTag, 2, "ftchAsstReg: need to start input-asst-id thrd.");
      GetVykUpcalls().askAssetId(0);
      return;
    }
    if (rec.dwOpType == OP_TYPE_REG_RESUME_INFO && !GetVykUpcalls().regDialogueRunning(REG_DLG_INPUT_INFO)) {
      tavro::log(kTag, 2, "ftchAsstReg: need to start input-asst-info thrd.");
      GetVykUpcalls().askAssetInfo();
      return;
    }
  }
  HandRegRecordToDialogue(rec);
}

void FetchAssetRegOrderThrdEntry() {
  PIPC_HANDLE ev = CreateEvent(VYK_EVT_UI_TRIG_ASSET_REG);
  if (ev == nullptr) {
    tavro::log(kTag, 1, "ftchAsstRegThrd: quit for createEvnt failed with ErrNo %d.", errno);
    return;
  }
  std::unique_ptr<ShareMemAssetReg> rec(new ShareMemAssetReg());
  while (!ShouldStop()) {
    if (!WaitSlice(ev)) continue;
    if (ReadSharedMem(VYK_SHM_UI2SRVC_REG, rec.get(), sizeof(*rec)) < 0) {
      tavro::log(kTag, 2, "ReadSharedMem %s failed.", VYK_SHM_UI2SRVC_REG);
      continue;
    }
    TakeRegRecord(*rec);
    ++s_regRecordsHandled;
  }
  DestroyEvent(ev);
}

// A joinable slot is left alone, even when its thread already returned (for example after its
// CreateEvent failed), until StopFrontEndThreads joins it. std::thread throws system_error when it
// cannot start a thread.
BOOL StartFrontEndThread(std::thread& slot, void (*entry)(), const char* failure) {
  std::lock_guard<std::mutex> guard(s_threadLock);
  if (slot.joinable()) return TRUE;  // already running
  try {
    slot = std::thread(entry);
  } catch (const std::system_error& e) {
    utl_WriteLog("vykPkt", 1, "%s (%s)", failure, e.what());
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Steps back over continuation bytes (10xxxxxx) so the cut lands on a sequence start. Example:
// bytes 61 C3 A9 with maxBytes 2 give text[2] = A9, so cut moves to 1 and "a" is returned.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

BOOL CreateSrvcToUiSharedMems() {
  // && stops at the first failure, leaving the later segments uncreated.
  return s_status.Create() && s_reg.Create() && s_msg.Create() ? TRUE : FALSE;
}

// Existing handles are replaced. A failure on the first segment returns before the second is
// touched.
BOOL CreateUiToSrvcSharedMems() {
  std::lock_guard<std::mutex> guard(s_inLock);
  if (s_hUiCfg != nullptr) DestroySharedMem(s_hUiCfg);
  s_hUiCfg = CreateSharedMem(VYK_SHM_UI2SRVC_UICFG, sizeof(ShareMemUiToSrvcUiCfg));
  if (s_hUiCfg == nullptr) {
    tavro::log(kTag, 2, "CreateSharedMem %s failed.", VYK_SHM_UI2SRVC_UICFG);
    return FALSE;
  }
  if (s_hUiReg != nullptr) DestroySharedMem(s_hUiReg);
  s_hUiReg = CreateSharedMem(VYK_SHM_UI2SRVC_REG, sizeof(ShareMemAssetReg));
  if (s_hUiReg == nullptr) {
    tavro::log(kTag, 1, "CreateSharedMem %s failed.", VYK_SHM_UI2SRVC_REG);
    return FALSE;
  }
  return TRUE;
}

void WriteStatusInfoToUi() {
  tavro::log(kTag, 4, "WriteStatusInfoToUi HI");
  std::lock_guard<std::mutex> guard(s_status.lock);
  if (s_status.shm == nullptr) return;
  tavro::log(kTag, 4, "WriteStatusInfoToUi write.");
  ShareMemSrvcToUiStatusInfo& st = *s_status.rec;
  // Zeroed first, so fields not set below hold zeros and no text from the previous record remains.
  std::memset(&st, 0, sizeof(st));
  st.dwTickCount = NextMark(s_status.lastMark);
  st.dwVykOnlineStatus = static_cast<DWORD>(g_eVykOnlineStatus.load());
  st.dwVykRegStatus = static_cast<DWORD>(g_eAssetRegStatus.load());
  ULONG ip = g_vykEntry.ulProxyIpV4.load();
  char dotted[16];
  snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", static_cast<unsigned>((ip >> 24) & 0xFF),
           static_cast<unsigned>((ip >> 16) & 0xFF), static_cast<unsigned>((ip >> 8) & 0xFF),
           static_cast<unsigned>(ip & 0xFF));
  // The dotted text is also kept in g_szProxyIpV4, and the record takes its bytes from there.
  g_szProxyIpV4.Set(dotted);
  g_szProxyIpV4.CopyBytes(st.szProxyIpV4);
  st.dwVYKIPMode = static_cast<DWORD>(g_vykEntry.eVYKIPMode.load());
  g_szAssetNo.CopyBytes(st.szAssetNo);
  SetFieldText(st.szAssetOwner, CutUtf8(g_ExtrInfo.Get().strOwner, kOwnerMaxBytes));
  st.dwLogLevel = utl_GetLogLevel();
  s_status.Publish(kStatusPauseMs);
}

// Other operation types return without writing anything. Info is copied only for the four types
// that carry it, and only when info is non-null; the rest send it zeroed.
void WriteInfoToUiReg(DWORD opType, const AssetDescInfo* info) {
  tavro::log(kTag, 4, "WriteInfoToUiReg HI");
  bool withInfo = false;
  switch (opType) {
    case OP_TYPE_INPUT_ID:
    case OP_TYPE_CONFIRM_INFO:
    case OP_TYPE_INPUT_INFO:
    case OP_TYPE_UI_HINT:
      withInfo = true;
      break;
    case OP_TYPE_IDLE:
    case OP_TYPE_SOFT_INFO_CHG:
      break;
    default:
      return;
  }
  std::lock_guard<std::mutex> guard(s_reg.lock);
  if (s_reg.shm == nullptr) return;
  ShareMemAssetReg& rec = *s_reg.rec;
  std::memset(&rec, 0, sizeof(rec));
  rec.dwTickCount = NextMark(s_reg.lastMark);
  rec.dwOpType = opType;
  if (withInfo && info != nullptr) rec.infoAsset = *info;
  tavro::log(kTag, 4, "WriteInfoToUiReg WriteSharedMem");
  s_reg.Publish(kRegPauseMs);
}

void SendHint(const std::string& text) {
  // Zeroed so that every field other than the description is zero.
  std::unique_ptr<AssetDescInfo> info(new AssetDescInfo());
  std::memset(info.get(), 0, sizeof(*info));
  std::string hint = CutUtf8(text, kHintMaxBytes);
  if (hint.size() < text.size()) {
    tavro::log(kTag, 2, "SendHint: hint of %zu bytes cut to %zu.", text.size(), hint.size());
  }
  SetFieldText(info->szAssetDescription, hint);
  WriteInfoToUiReg(OP_TYPE_UI_HINT, info.get());
}

void WriteMsgShowToUi(const std::string& text) {
  std::lock_guard<std::mutex> guard(s_msg.lock);
  if (s_msg.shm == nullptr) return;
  ShareMemSrvcToUiMsgShow& rec = *s_msg.rec;
  std::memset(&rec, 0, sizeof(rec));
  rec.dwTickCount = NextMark(s_msg.lastMark);
  SetFieldText(rec.szMsgShow, CutUtf8(text, kMsgMaxBytes));
  s_msg.Publish(kMsgPauseMs);
}

// Only an event is signalled, after the usual pause; no shared memory is written. The handle is
// released right away.
BOOL EvntSetProxyInfoFromTavro() {
  PIPC_HANDLE ev = CreateEvent(VYK_EVT_RESET_INFO);
  if (ev == nullptr) {
    tavro::log(kTag, 1, "create event %s failed.", VYK_EVT_RESET_INFO);
    return FALSE;
  }
  PauseBeforeSignal(kRegPauseMs, VYK_EVT_RESET_INFO);
  SetEvent(ev);
  DestroyEvent(ev);
  return TRUE;
}

BOOL StartThreadFetchTavroInfo() {
  return StartFrontEndThread(s_thrInfo, FetchTavroInfoThrdEntry, "FetchTavroInfoThrdEntry  failed!");
}

BOOL StartThreadSyncUiCfg() {
  return StartFrontEndThread(s_thrUiCfg, SyncUiCfgThrdEntry, "SyncUiCfgThrdEntry  failed!");
}

BOOL StartThreadFetchAssetRegOrder() {
  return StartFrontEndThread(s_thrRegOrder, FetchAssetRegOrderThrdEntry, "FetchAssetRegOrderThrdEntry  failed!");
}

void StopFrontEndThreads() {
  // Holds s_threadLock throughout, so no thread can be started while they stop. The flag is
  // cleared after all three are joined, so the threads can be started again.
  std::lock_guard<std::mutex> guard(s_threadLock);
  s_stopThreads = true;
  for (std::thread* t : {&s_thrInfo, &s_thrUiCfg, &s_thrRegOrder})
    if (t->joinable()) t->join();
  s_stopThreads = false;
}

ShareMemUiToSrvcUiCfg GetUiCfg() {
  std::lock_guard<std::mutex> guard(s_uiCfgLock);
  return gg_shareMemUiCfg;
}

// Answers queued before this call are no longer returned by TakeRegAnswer for kind.
void ClearRegAnswer(EnumRegAnswerKind kind) {
  std::lock_guard<std::mutex> guard(s_regLock);
  s_regAnswers[kind].clear();
}

// The wait ends when kind's queue has an answer, when WakeRegDialogues is called, when the process
// quits, when stop returns true, or at deadlineMs. Only a non-empty queue yields TRUE, with its
// oldest answer.
BOOL TakeRegAnswer(EnumRegAnswerKind kind, ShareMemAssetReg& out, uint64_t deadlineMs,
                   const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> guard(s_regLock);
  // Read under s_regLock, so any WakeRegDialogues call after this point changes the generation and
  // ends the wait.
  unsigned gen = s_regWakeGen;
  vyk::ClockWaitUntil(
      deadlineMs,
      [&] { return !s_regAnswers[kind].empty() || s_regWakeGen != gen || g_bQuitProc.load() || (stop && stop()); },
      kAnswerLook, &guard, &s_regCv);
  if (s_regAnswers[kind].empty()) return FALSE;
  out = *s_regAnswers[kind].front();
  s_regAnswers[kind].pop_front();
  return TRUE;
}

void WakeRegDialogues() {
  std::lock_guard<std::mutex> guard(s_regLock);
  // Waiters also return on a changed generation. With an empty queue, TakeRegAnswer then gives
  // FALSE.
  ++s_regWakeGen;
  s_regCv.notify_all();
}

// A negative count restores the default pauses; zero removes them.
void SetUiSignalPauseForTest(std::chrono::milliseconds pause) { s_pauseOverrideMs = pause.count(); }

void SetUiSignalGateForTest(std::function<void(const char*)> gate) {
  std::lock_guard<std::mutex> guard(s_gateLock);
  s_signalGate = std::move(gate);
}

uint64_t RegRecordsHandledForTest() { return s_regRecordsHandled.load(); }

uint64_t UiCfgRecordsHandledForTest() { return s_uiCfgRecordsHandled.load(); }

// Restores the starting configuration, zeroes the last registration record so its tick is 0, and
// empties the answer queues. The wake generation and counters are left as they are.
void ResetFrontEndStateForTest() {
  {
    std::lock_guard<std::mutex> guard(s_uiCfgLock);
    gg_shareMemUiCfg = {0, 1033, 2};
  }
  std::lock_guard<std::mutex> guard(s_regLock);
  std::memset(gg_shareMemRegFromUi.get(), 0, sizeof(ShareMemAssetReg));
  for (auto& q : s_regAnswers) q.clear();
}
