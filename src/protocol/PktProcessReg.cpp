// SPDX-License-Identifier: Apache-2.0
// The asset registration dialogue. Each kind runs on its own thread, at most
// one at a time: a running flag per kind is set under s_dlgLock before the
// thread starts and cleared by the thread as it ends, so two starters racing
// never start two dialogues of a kind, and a thread that ends at once never
// blocks its kind.
#include "PktProcessReg.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "AssetPktMng.h"
#include "PktProcess.h"
#include "TavroUtility.h"
#include "VykAgentUtil.h"
#include "VykClock.h"

namespace {

const char* const kTag = "vykPkt";
// The default answer wait, 301 * 1000 = 301000 ms, used while s_giveUpMs is negative.
const long long kDefaultGiveUpMs = 301 * 1000LL;
const auto kStopWait = std::chrono::seconds(10);

// Guards s_bDlgRunning and s_dlgThread; s_dlgCv is notified each time a thread clears its running
// flag, and StopRegDialogues waits on it.
std::mutex s_dlgLock;
std::condition_variable s_dlgCv;
bool s_bDlgRunning[REG_DLG_KINDS] = {};
std::thread s_dlgThread[REG_DLG_KINDS];
// True only while StopRegDialogues runs; together with the quit flag it makes every wait and every
// starter give up.
std::atomic<bool> s_stopDialogs{false};
// Negative means the default; SetRegDialogueGiveUp stores any count, so a negative duration brings
// the default back.
std::atomic<long long> s_giveUpMs{-1};
// Guards the replaceable senders. Each send copies its function out under the lock and calls it
// outside, so a slow sender holds nothing.
std::mutex s_senderLock;
std::function<BOOL()> s_sendDesc;
std::function<BOOL(const std::string&)> s_sendFinal;

BOOL SendDescReq() {
  std::function<BOOL()> send;
  {
    std::lock_guard<std::mutex> guard(s_senderLock);
    send = s_sendDesc;
  }
  // An empty function falls back to the agent's own request.
  return send ? send() : StartSendVykAssetDescPkt();
}

BOOL SendFinalReq(const std::string& assetInfor) {
  std::function<BOOL(const std::string&)> send;
  {
    std::lock_guard<std::mutex> guard(s_senderLock);
    send = s_sendFinal;
  }
  return send ? send(assetInfor) : SendVykAssetFinalReqPkt(assetInfor);
}

bool DialogShouldStop() { return g_bQuitProc.load() || s_stopDialogs.load(); }

// The initial -1 gives kDefaultGiveUpMs; after SetRegDialogueGiveUp of 2 s it gives 2000.
uint64_t GiveUpMs() {
  long long ms = s_giveUpMs.load();
  return static_cast<uint64_t>(ms >= 0 ? ms : kDefaultGiveUpMs);
}

// The dialogue could not go on: back to not registered, and the online loop
// starts over.
void GiveUpReg() {
  // Both statuses change before WriteStatusInfoToUi publishes them.
  g_eAssetRegStatus = ARS_NO_REG;
  g_eVykOnlineStatus = DOS_TO_ONLINE;
  WriteStatusInfoToUi();
}

// Runs body on the dialogue thread of `kind`, unless one runs already.
BOOL StartDialog(EnumRegDialogKind kind, const char* failure, std::function<void()> onStart,
                 std::function<void()> body) {
  // The check and the marking happen under one lock, so a second racing starter of the same kind
  // sees the flag and returns TRUE without starting anything.
  std::unique_lock<std::mutex> guard(s_dlgLock);
  if (s_bDlgRunning[kind]) return TRUE;
  // While stopping, no thread starts and the running flag stays clear.
  if (DialogShouldStop()) {
    tavro::log(kTag, 2, "registration dialogue %d not started: stopping.", static_cast<int>(kind));
    return FALSE;
  }
  // A program that exits without StopRegDialogues (a tool, a test) must
  // neither abort on a joinable thread nor leave one waiting on statics that
  // exit destroys: an exit handler registered now runs before those go.
  static std::once_flag s_atExit;
  std::call_once(s_atExit, [] { std::atexit([] { StopRegDialogues(); }); });
  // A thread of this kind that already ended is only waiting to be joined.
  if (s_dlgThread[kind].joinable()) s_dlgThread[kind].join();
  s_bDlgRunning[kind] = true;
  // Runs under the lock, so the registration status moves only when a dialogue really starts; the
  // confirm and automatic kinds pass none.
  if (onStart) onStart();
  // The dialogue's waits go through the agent clock.
  vyk::ClockExpectThread();
  try {
    // kind and body are copied into the thread. After body it takes s_dlgLock to clear its flag,
    // which StopRegDialogues relies on before it joins.
    s_dlgThread[kind] = std::thread([kind, body]() {
      vyk::ClockThread onClock(vyk::ClockThread::kExpected);
      body();
      std::lock_guard<std::mutex> g(s_dlgLock);
      s_bDlgRunning[kind] = false;
      s_dlgCv.notify_all();
    });
  } catch (const std::system_error& e) {
    // Takes back the expectation announced before the start, clears the flag so a later start can
    // try again, and drops the lock before the logs and GiveUpReg.
    vyk::ClockUnexpectThread();
    s_bDlgRunning[kind] = false;
    guard.unlock();
    utl_WriteLog(kTag, 1, "%s", failure);
    tavro::log(kTag, 1, "%s (%s)", failure, e.what());
    GiveUpReg();
    return FALSE;
  }
  return TRUE;
}

// Waits for the answer of a dialogue, on the agent clock. Returns TRUE with
// an answer; FALSE when the dialogue is to give up (no usable answer in time,
// or quitting).
class CAnswerWait {
 public:
  explicit CAnswerWait(EnumRegAnswerKind kind) : m_kind(kind) { Restart(); }

  // A full give-up period again from now; the dialogues call it after a re-asked question, a
  // cancel or a resume.
  void Restart() { m_start = vyk::ClockNowMs(); }
  // Whole seconds since the last Restart, rounded down: 65400 ms gives 65.
  unsigned Seconds() const { return static_cast<unsigned>((vyk::ClockNowMs() - m_start) / 1000); }

  BOOL Next(ShareMemAssetReg& answer) {
    const uint64_t giveUp = GiveUpMs();
    // Saturating add: an enormous give-up gives an endless deadline instead of one that wraps
    // below now.
    const uint64_t deadline = giveUp > UINT64_MAX - m_start ? UINT64_MAX : m_start + giveUp;
    // The deadline counts from the last Restart, not from this call, so an unusable answer does
    // not extend the wait; TakeRegAnswer returning empty just loops.
    while (!DialogShouldStop()) {
      if (vyk::ClockNowMs() >= deadline) return FALSE;
      if (TakeRegAnswer(m_kind, answer, deadline, DialogShouldStop)) return TRUE;
    }
    return FALSE;
  }

 private:
  EnumRegAnswerKind m_kind;
  uint64_t m_start = 0;
};

// Zeroed byte by byte, so every text field reaches the front end empty and terminated.
std::unique_ptr<AssetDescInfo> NewDescInfo() {
  std::unique_ptr<AssetDescInfo> info(new AssetDescInfo());
  std::memset(info.get(), 0, sizeof(*info));
  return info;
}

void AskAssetId(int reason) {
  auto question = NewDescInfo();
  // The reason reaches the front end in dwExtraVal.
  question->dwExtraVal = static_cast<DWORD>(reason);
  WriteInfoToUiReg(OP_TYPE_INPUT_ID, question.get());
}

void InputAssetIdProcThrdEntry(int reason) {
  tavro::log(kTag, 4, "[InputAssetIdProcThrdEntry] begin");
  // Cleared before the question goes out, so this cannot remove the answer to this question.
  ClearRegAnswer(REG_ANSWER_ID);
  WriteStatusInfoToUi();
  AskAssetId(reason);
  CAnswerWait wait(REG_ANSWER_ID);
  std::unique_ptr<ShareMemAssetReg> answer(new ShareMemAssetReg());
  while (wait.Next(*answer)) {
    tavro::log(kTag, 4, "[InputAssetIdProcThrdEntry] TRUE == g_bGetReturnReg");
    switch (answer->dwOpType) {
      case OP_TYPE_UP_ID: {
        // The front end may fill the whole field with no NUL.
        const char* id = answer->infoAsset.szAssetID;
        size_t len = strnlen(id, sizeof(answer->infoAsset.szAssetID));
        // An empty number, or one Set refuses, re-asks with REG_REASON_UI_ERROR and restarts the
        // window; the dialogue stays on this thread.
        if (len == 0 || g_szRegAssetNo.Set(id, len) == FALSE) {
          tavro::log(kTag, 1, "InputAssetIdProcThrdEntry: asset number of %zu bytes refused (1 to %zu).", len,
                     g_szRegAssetNo.kSize - 1);
          AskAssetId(REG_REASON_UI_ERROR);
          wait.Restart();
          continue;
        }
        tavro::log(kTag, 4, "InputAssetIdProcThrdEntry: assetid = %s.", g_szRegAssetNo.Get().c_str());
        // The dialogue ends here whatever SendDescReq returns.
        SendDescReq();
        return;
      }
      case OP_TYPE_UI_DOWN:
        tavro::log(kTag, 2, "ui Is Down");
        GiveUpReg();
        return;
      // A cancel only restarts the window and asks nothing, so the front end can resume with
      // OP_TYPE_REG_RESUME_ID.
      case OP_TYPE_CANCEL_ID:
        tavro::log(kTag, 2, "input-id canceled at %u.", wait.Seconds());
        wait.Restart();
        break;
      case OP_TYPE_REG_RESUME_ID:
        tavro::log(kTag, 2, "resuming ID-input.");
        AskAssetId(reason);
        wait.Restart();
        break;
      // An unknown type does not restart the window, so it cannot stretch the wait.
      default:
        tavro::log(kTag, 2, "waitEnterAsstId got an invalid type %u.", static_cast<unsigned>(answer->dwOpType));
        break;
    }
  }
  // Reached at the deadline or on a stop.
  tavro::log(kTag, 2, "[InputAssetIdProcThrdEntry] no asset number after %u s, giving up.", wait.Seconds());
  GiveUpReg();
}

void AskAssetInfo() {
  auto question = NewDescInfo();
  // The choices come from the current g_assetMap at the time of asking; a resume asks again with a
  // fresh list.
  std::string choices = BuildAssetChoiceList(g_assetMap.Get());
  SetFieldText(question->szAssetToUi, choices);
  WriteInfoToUiReg(OP_TYPE_INPUT_INFO, question.get());
}

void InputAssetInfoProcThrdEntry() {
  tavro::log(kTag, 4, "[InputAssetInfoProcThrdEntry] begin");
  ClearRegAnswer(REG_ANSWER_INFO);
  WriteStatusInfoToUi();
  AskAssetInfo();
  CAnswerWait wait(REG_ANSWER_INFO);
  std::unique_ptr<ShareMemAssetReg> answer(new ShareMemAssetReg());
  while (wait.Next(*answer)) {
    switch (answer->dwOpType) {
      case OP_TYPE_UP_INFO:
        // The final request goes out, and the dialogue ends without waiting for its reply.
        SendFinalReq(BuildAssetInfoFragment(answer->infoAsset));
        return;
      case OP_TYPE_UI_DOWN:
        tavro::log(kTag, 2, "ui Is Down");
        GiveUpReg();
        return;
      case OP_TYPE_CANCEL_INPUT_INFO:
        tavro::log(kTag, 2, "input-info canceled at %u.", wait.Seconds());
        wait.Restart();
        break;
      case OP_TYPE_REG_RESUME_INFO:
        tavro::log(kTag, 2, "resuming Info-input.");
        AskAssetInfo();
        wait.Restart();
        break;
      default:
        tavro::log(kTag, 2, "waitInputInfo got an invalid type %u.", static_cast<unsigned>(answer->dwOpType));
        break;
    }
  }
  tavro::log(kTag, 2, "[InputAssetInfoProcThrdEntry] no asset information after %u s, giving up.",
             wait.Seconds());
  GiveUpReg();
}

// Copies a server text into a question field, cut to the field.
template <size_t N>
void CopyServerText(char (&field)[N], const std::string& text, const char* what) {
  // N - 1 leaves one byte of the field for its terminator; the log tells when text was lost.
  std::string cut = CutUtf8(text, N - 1);
  if (cut.size() < text.size()) tavro::log(kTag, 4, "ConfirmAssetInfo: %s of %zu bytes cut to %zu.", what,
                                           text.size(), cut.size());
  SetFieldText(field, cut);
}

// Shared ownership keeps the question alive on this thread after the starter has returned.
void ConfirmAssetInfoProcThrdEntry(std::shared_ptr<AssetDescInfo> g_assetInfo, int status) {
  tavro::log(kTag, 4, "[ConfirmAssetInfoProcThrdEntry] begin");
  ClearRegAnswer(REG_ANSWER_CONFIRM);
  WriteStatusInfoToUi();
  WriteInfoToUiReg(OP_TYPE_CONFIRM_INFO, g_assetInfo.get());
  CAnswerWait wait(REG_ANSWER_CONFIRM);
  std::unique_ptr<ShareMemAssetReg> answer(new ShareMemAssetReg());
  while (wait.Next(*answer)) {
    switch (answer->dwOpType) {
      case OP_TYPE_ACK_INFO:
        // An acknowledged confirmation sends the final request with an empty assetInfor fragment.
        SendFinalReq("");
        return;
      case OP_TYPE_UI_DOWN:
      case OP_TYPE_CANCEL_INFO:
        tavro::log(kTag, 2, "[ConfirmAssetInfoProcThrdEntry] not confirmed (type %u).",
                   static_cast<unsigned>(answer->dwOpType));
        // A new number, or an existing one while the client assigns numbers, goes back to asking
        // for a number; every other case gives up. Starting another kind from here works because
        // this thread holds no lock.
        if (status == ASSET_ID_NEW || (status == ASSET_ID_EXIST && g_eAssetNoType == ASSET_NO_TYPE_CLIENT)) {
          StartInputAssetIdProcThread(REG_REASON_FIRST);
        } else {
          GiveUpReg();
        }
        return;
      default:
        tavro::log(kTag, 2, "waitCnfrmInfo got an invalid type %u.", static_cast<unsigned>(answer->dwOpType));
        break;
    }
  }
  tavro::log(kTag, 2, "[ConfirmAssetInfoProcThrdEntry] no confirmation after %u s, giving up.", wait.Seconds());
  GiveUpReg();
}

}  // namespace

BOOL IsRegDialogueRunning(EnumRegDialogKind kind) {
  std::lock_guard<std::mutex> guard(s_dlgLock);
  return s_bDlgRunning[kind] ? TRUE : FALSE;
}

std::string BuildAssetChoiceList(const VykAssetMap& map) {
  std::string list;
  // {A:[x,y], B:[z]} gives "A:x;y^" and "B:z^", so the list is "A:x;y^B:z"; a vendor with no types
  // turns "A:" into "A^".
  for (const auto& vendor : map) {
    std::string part = vendor.first + ":";
    for (const std::string& type : vendor.second) part += type + ";";
    part.back() = '^';
    list += part;
  }
  if (!list.empty() && list.back() == '^') list.pop_back();
  // Room for the text in szAssetToUi, keeping one byte for the terminator.
  const size_t room = sizeof(AssetDescInfo::szAssetToUi) - 1;
  if (list.size() > room) {
    tavro::log(kTag, 2, "[InputAssetInfoProcThrdEntry] choice list of %zu bytes cut to %zu.", list.size(), room);
    list = CutUtf8(list, room);
  }
  return list;
}

std::string BuildAssetInfoFragment(const AssetDescInfo& info) {
  static const char* const kTypeWords[] = {"pc", "laptop", "workstation", "server", "other"};
  // A type number the front end made up is "other", never a table index.
  DWORD type = info.dwAssetType <= ASSET_TYPE_OTHER ? info.dwAssetType : static_cast<DWORD>(ASSET_TYPE_OTHER);
  std::string config = FieldText(info.szAssetConfig);
  std::string position = FieldText(info.szAssetPosition);
  std::string vendor = FieldText(info.szAssetVendor);
  std::string description = FieldText(info.szAssetDescription);
  std::string xml;
  // Empty fields are left out; the type element is always present, in the order config, position,
  // type, vendor, description.
  if (!config.empty()) xml += "<config>" + ShiftStringForXmlFine(config) + "</config>";
  if (!position.empty()) xml += "<position>" + ShiftStringForXmlFine(position) + "</position>";
  xml += std::string("<type>") + kTypeWords[type] + "</type>";
  if (!vendor.empty()) xml += "<vendor>" + ShiftStringForXmlFine(vendor) + "</vendor>";
  if (!description.empty()) xml += "<description>" + ShiftStringForXmlFine(description) + "</description>";
  return xml;
}

BOOL StartInputAssetIdProcThread(int reason) {
  return StartDialog(
      REG_DLG_INPUT_ID, "[StartInputAssetIdProcThread] Create thread failed!",
      [] { g_eAssetRegStatus = ARS_WAIT_INPUT_ID; }, [reason] { InputAssetIdProcThrdEntry(reason); });
}

BOOL StartInputAssetInfoProcThread() {
  return StartDialog(
      REG_DLG_INPUT_INFO, "[StartInputAssetInfoProcThread] Create thread failed!",
      [] { g_eAssetRegStatus = ARS_WAIT_INPUT_INFO; }, [] { InputAssetInfoProcThrdEntry(); });
}

BOOL StartConfirmAssetInfoProcThread(const VykAssetDescRspInfo& reply, int status) {
  // The information to confirm, taken from the reply now: the reply is gone
  // once the handler returns.
  std::shared_ptr<AssetDescInfo> g_assetInfo(NewDescInfo().release());
  // Tells the front end who assigns the asset number.
  g_assetInfo->dwExtraVal = static_cast<DWORD>(g_eAssetNoType.load());
  // The server's number, or the one the user entered when the reply carries none.
  CopyServerText(g_assetInfo->szAssetID, reply.strAssetNo.empty() ? g_szRegAssetNo.Get() : reply.strAssetNo,
                 "assetNo");
  const VykAssetDescInfo& desc = reply.vykAssetDescInfo;
  CopyServerText(g_assetInfo->szAssetOwner, desc.strOwner, "owner");
  CopyServerText(g_assetInfo->szAssetGroup, desc.strAssetGroup, "group");
  CopyServerText(g_assetInfo->szAssetConfig, desc.strCfgDesc, "config");
  CopyServerText(g_assetInfo->szAssetPosition, desc.strLocation, "position");
  CopyServerText(g_assetInfo->szAssetVendor, desc.strVendor, "vendor");
  CopyServerText(g_assetInfo->szAssetDescription, desc.strDescription, "description");
  g_assetInfo->dwAssetType = static_cast<DWORD>(GetAssetType(desc.strAssetType));
  return StartDialog(REG_DLG_CONFIRM_INFO, "[StartConfirmAssetInfoProcThread] Create thread failed!", nullptr,
                     [g_assetInfo, status] { ConfirmAssetInfoProcThrdEntry(g_assetInfo, status); });
}

BOOL StartAutoAssetInfoProcThread() {
  // The automatic information step asks nothing and sends only the type "other".
  return StartDialog(REG_DLG_AUTO_INFO, "[StartAutoAssetInfoProcThread] Create thread failed!", nullptr, [] {
    tavro::log(kTag, 4, "[AutoAssetInfoProcThrdEntry] begin");
    SendFinalReq("<type>other</type>");
  });
}

// The automatic confirmation sends the final request with an empty fragment at once.
BOOL StartAutoConfirmAssetInfoProcThread() {
  return StartDialog(REG_DLG_AUTO_CONFIRM, "[StartAutoConfirmAssetInfoProcThread] Create thread failed!", nullptr,
                     [] {
                       tavro::log(kTag, 4, "[AutoConfirmAssetInfoProcThread] begin");
                       SendFinalReq("");
                     });
}

void StopRegDialogues() {
  // Set before the wake, so every woken wait finds DialogShouldStop true.
  s_stopDialogs = true;
  WakeRegDialogues();
  std::unique_lock<std::mutex> guard(s_dlgLock);
  // A dialogue inside a push ends when the push does; do not hold the
  // shutdown for longer than that takes.
  s_dlgCv.wait_for(guard, kStopWait, [] {
    for (bool running : s_bDlgRunning)
      if (running) return false;
    return true;
  });
  for (int k = 0; k < REG_DLG_KINDS; ++k) {
    if (!s_dlgThread[k].joinable()) continue;
    // A thread still busy after kStopWait is detached rather than joined, so the stop never blocks
    // longer; it clears its flag when it ends, and until then its kind does not start again.
    if (s_bDlgRunning[k]) {
      tavro::log(kTag, 1, "registration dialogue %d still busy at stop, left to end by itself.", k);
      s_dlgThread[k].detach();
    } else {
      s_dlgThread[k].join();  // already past its last use of the lock
    }
  }
  // Cleared so that dialogues may start again after the stop.
  s_stopDialogs = false;
}

void SetRegDialogueGiveUp(std::chrono::milliseconds giveUp) { s_giveUpMs = giveUp.count(); }

void SetRegRequestSenders(std::function<BOOL()> sendDesc, std::function<BOOL(const std::string&)> sendFinal) {
  std::lock_guard<std::mutex> guard(s_senderLock);
  // Swapped under the lock; a send that copied the old function before this still uses it.
  s_sendDesc = std::move(sendDesc);
  s_sendFinal = std::move(sendFinal);
}
