// SPDX-License-Identifier: Apache-2.0
// vykctl register: the registration dialogue answered as a person at the
// front end would, from options or the terminal.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "TavroUtility.h"
#include "Vykctl.h"

namespace fe {

namespace {

// What the server said about a number the agent asks again for.
const char* ReasonText(DWORD r) {
  // r comes from dwExtraVal of an asset-number question. 0 gives the empty string, which
  // AnswerAssetNo takes as no reason to print.
  switch (r) {
    case 0: return "";
    case 5: return "the server refused the number as invalid";
    case 6: return "the number belongs to another asset";
    case 7: return "the answer was not usable";
    default: return "asked again";
  }
}

// Each have* flag records that its option was given, even with an empty value such as --config "".
// type starts at 4, "other", when --type is absent.
struct RegisterOptions {
  std::string assetNo;
  bool haveAssetNo = false;
  int confirm = -1;  // 1 confirm, 0 cancel, -1 not given
  bool haveInfo = false;
  DWORD type = 4;
  std::string config, position, vendor, description;
  int timeoutS = kDefaultRegisterTimeoutS;
  bool json = false;
};

// room is the field's size including its terminating NUL, so a value of room - 1 bytes fits and
// one of room bytes is refused.
bool TakeText(const char* opt, const char* value, size_t room, std::string* out) {
  // "--asset-no --confirm" lacks its value: an option is never one.
  if (value == nullptr || strncmp(value, "--", 2) == 0) {
    fprintf(stderr, "vykctl: %s needs a value\n", opt);
    return false;
  }
  if (strlen(value) >= room) {
    fprintf(stderr, "vykctl: %s longer than %zu bytes\n", opt, room - 1);
    return false;
  }
  *out = value;
  return true;
}

// Accepts a word from kTypeWords in any letter case, or its number 0 to 4. Anything else fails and
// leaves *type unchanged.
bool ParseType(const char* text, DWORD* type) {
  if (text == nullptr) return false;
  for (DWORD i = 0; i < 5; ++i)
    if (strcasecmp(text, kTypeWords[i]) == 0) {
      *type = i;
      return true;
    }
  unsigned long v = 0;
  if (!ParseUnsigned(text, 4, &v)) return false;
  *type = v;
  return true;
}

// d is null and is used only inside sizeof, which is never evaluated, so it just names each
// field's size. An option that takes a value consumes the next argument through used; flags clear
// used.
bool ParseRegisterOptions(int argc, char** argv, RegisterOptions* o) {
  const AssetDescInfo* d = nullptr;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true, used = true;
    if (a == "--json") {
      o->json = true;
      used = false;
    } else if (a == "--confirm" || a == "--cancel") {
      // --confirm and --cancel together, or either one twice, is refused.
      if (o->confirm != -1) ok = false;
      o->confirm = a == "--confirm";
      used = false;
    } else if (a == "--asset-no") {
      // An empty asset number is refused. haveAssetNo is set even then, but the bad value ends the
      // parse below anyway.
      ok = TakeText("--asset-no", v, sizeof(d->szAssetID), &o->assetNo) && !o->assetNo.empty();
      o->haveAssetNo = true;
    } else if (a == "--type") {
      ok = ParseType(v, &o->type);
      o->haveInfo = true;
    } else if (a == "--config") {
      ok = TakeText("--config", v, sizeof(d->szAssetConfig), &o->config);
      o->haveInfo = true;
    } else if (a == "--position") {
      ok = TakeText("--position", v, sizeof(d->szAssetPosition), &o->position);
      o->haveInfo = true;
    } else if (a == "--vendor") {
      ok = TakeText("--vendor", v, sizeof(d->szAssetVendor), &o->vendor);
      o->haveInfo = true;
    } else if (a == "--description") {
      ok = TakeText("--description", v, sizeof(d->szAssetDescription), &o->description);
      o->haveInfo = true;
    } else if (a == "--timeout") {
      unsigned long t = 0;
      // The timeout must be 1 to 86400 seconds; 0 is refused.
      ok = ParseUnsigned(v, 86400, &t) && t > 0;
      o->timeoutS = static_cast<int>(t);
    } else {
      fprintf(stderr, "vykctl: unknown option \"%s\"\n", a.c_str());
      return false;
    }
    if (!ok) {
      fprintf(stderr, "vykctl: bad value for %s\n", a.c_str());
      return false;
    }
    // Skips the value this option consumed.
    if (used) ++i;
  }
  return true;
}

// One line typed at the terminal; false at end of input.
bool Ask(const char* prompt, std::string* line) {
  fprintf(stderr, "%s", prompt);
  fflush(stderr);
  char buf[2048];
  if (fgets(buf, sizeof(buf), stdin) == nullptr) return false;
  *line = buf;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

// Polls the agent's status and question segments every kPollMs until registered, timed out or
// interrupted. Each option answers only the first question of its kind. A later one is asked at
// the terminal, or ends the session with 3 when stdin is not a terminal.
class CRegisterSession {
 public:
  explicit CRegisterSession(const RegisterOptions& o) : m_opt(o), m_out(o.json), m_tty(isatty(STDIN_FILENO)) {}

  int Run() {
    CatchInterrupts();
    auto status = NewRecord<ShareMemSrvcToUiStatusInfo>();
    auto question = NewRecord<ShareMemAssetReg>();
    // One deadline covers the whole session, including the wait for the first status.
    long deadline = MonotonicMs() + m_opt.timeoutS * 1000L;
    // An agent that is starting publishes its status first.
    while (!ReadRecord(VYK_SHM_SRVC2UI_STATUS, status.get())) {
      if (s_interrupted || MonotonicMs() > deadline) {
        fprintf(stderr, "vykctl: no status published (segment \"%s\" not found): is the agent running?\n",
                VYK_SHM_SRVC2UI_STATUS);
        return 1;
      }
      usleep(kPollMs * 1000);
    }
    bool auditShown = false;
    while (!s_interrupted) {
      if (ReadRecord(VYK_SHM_SRVC2UI_STATUS, status.get())) {
        // 6 is "registered" in RegWord's table.
        if (status->dwVykRegStatus == 6) {
          m_out.Text("event", nullptr, "registered")
              .Text("asset_no", "registered as", FieldText(status->szAssetNo))
              .Text("owner", "owner", FieldText(status->szAssetOwner))
              .Print();
          return 0;
        }
        // Online code 4 is printed once each time the agent enters it: auditShown follows the last
        // status read, so leaving and re-entering prints it again.
        bool audit = status->dwVykOnlineStatus == 4;
        if (audit && !auditShown) m_out.Text("event", "waiting", "audit").Print();
        auditShown = audit;
      }
      // A question counts as new when its mark differs from the last one handled. m_lastQuestion
      // starts at 0, so a question already waiting at start is answered too.
      if (ReadRecord(VYK_SHM_SRVC2UI_REG, question.get()) && question->dwTickCount != m_lastQuestion) {
        m_lastQuestion = question->dwTickCount;
        int rc = OnQuestion(*question);
        // -1 means keep polling; any other value ends Run with that status.
        if (rc >= 0) return rc;
      }
      if (MonotonicMs() > deadline) {
        fprintf(stderr, "vykctl: not registered after %d s\n", m_opt.timeoutS);
        return 1;
      }
      usleep(kPollMs * 1000);
    }
    return 1;
  }

 private:
  // Answers one record of the agent; >= 0 ends the session with that status.
  int OnQuestion(const ShareMemAssetReg& q) {
    if (q.dwOpType == OP_TYPE_UI_HINT) {
      m_out.Text("event", nullptr, "hint").Text("hint", "hint", FieldText(q.infoAsset.szAssetDescription)).Print();
      return -1;
    }
    // Other operation types are ignored without answering.
    if (q.dwOpType != OP_TYPE_INPUT_ID && q.dwOpType != OP_TYPE_CONFIRM_INFO && q.dwOpType != OP_TYPE_INPUT_INFO)
      return -1;
    // A question some front end answered already is not asked again: our
    // answers carry the mark of the question they answer.
    auto prior = NewRecord<ShareMemAssetReg>();
    // A prior mark of 0 means no answer record has been written yet.
    if (ReadRecord(VYK_SHM_UI2SRVC_REG, prior.get()) && prior->dwTickCount != 0 &&
        prior->infoAsset.dwExtraVal == q.dwTickCount)
      return -1;
    auto answer = NewRecord<ShareMemAssetReg>();
    // The answer carries the question's mark in dwExtraVal, which is what the check above compares
    // against.
    answer->infoAsset.dwExtraVal = q.dwTickCount;
    bool answered = false;
    if (q.dwOpType == OP_TYPE_INPUT_ID) answered = AnswerAssetNo(q, *answer);
    if (q.dwOpType == OP_TYPE_CONFIRM_INFO) answered = AnswerConfirm(q, *answer);
    if (q.dwOpType == OP_TYPE_INPUT_INFO) answered = AnswerInfo(q, *answer);
    if (!answered) {
      m_out.Text("event", "unanswered", "no answer given for this question").Print();
      return 3;
    }
    // Derived from the previous answer's mark so that the agent sees a higher mark on this record.
    answer->dwTickCount = NewMark(prior->dwTickCount);
    // create is false: the agent must already have made the answer segment.
    if (!WriteAndSignal(VYK_SHM_UI2SRVC_REG, answer.get(), sizeof(*answer), VYK_EVT_UI_TRIG_ASSET_REG, false))
      return 1;
    return -1;
  }

  bool AnswerAssetNo(const ShareMemAssetReg& q, ShareMemAssetReg& a) {
    m_out.Text("event", nullptr, "question")
        .Text("question", "question", "asset number")
        .Number("reason", nullptr, q.infoAsset.dwExtraVal);
    if (*ReasonText(q.infoAsset.dwExtraVal)) m_out.Text("reason_text", "because", ReasonText(q.infoAsset.dwExtraVal));
    m_out.Print();
    std::string no;
    // --asset-no answers only the first asset-number question. A repeat after the server refuses
    // the number goes to the terminal.
    if (m_opt.haveAssetNo && !m_usedAssetNo) {
      no = m_opt.assetNo;
      m_usedAssetNo = true;
    } else if (!m_tty || !Ask("asset number (empty to close): ", &no)) {
      return false;
    }
    // An empty answer closes the dialogue (OP_TYPE_UI_DOWN) and is reported as "closed".
    if (no.empty()) {
      a.dwOpType = OP_TYPE_UI_DOWN;
    } else if (no.size() >= sizeof(a.infoAsset.szAssetID)) {
      fprintf(stderr, "vykctl: asset number longer than %zu bytes\n", sizeof(a.infoAsset.szAssetID) - 1);
      return false;
    } else {
      a.dwOpType = OP_TYPE_UP_ID;
      SetFieldText(a.infoAsset.szAssetID, no);
    }
    m_out.Text("event", nullptr, "answer").Text("answer", "answer", no.empty() ? "closed" : no).Print();
    return true;
  }

  bool AnswerConfirm(const ShareMemAssetReg& q, ShareMemAssetReg& a) {
    const AssetDescInfo& d = q.infoAsset;
    m_out.Text("event", nullptr, "question")
        .Text("question", "question", "confirm the asset information")
        .Text("asset_no", "asset number", FieldText(d.szAssetID))
        .Text("owner", "owner", FieldText(d.szAssetOwner))
        .Text("group", "group", FieldText(d.szAssetGroup))
        .Text("config", "config", FieldText(d.szAssetConfig))
        .Text("position", "position", FieldText(d.szAssetPosition))
        .Text("type", "type", TypeWord(d.dwAssetType))
        .Text("vendor", "vendor", FieldText(d.szAssetVendor))
        .Text("description", "description", FieldText(d.szAssetDescription))
        .Print();
    int yes = -1;
    // --confirm or --cancel answers only the first confirmation.
    if (m_opt.confirm != -1 && !m_usedConfirm) {
      yes = m_opt.confirm;
      m_usedConfirm = true;
    } else if (m_tty) {
      std::string line;
      if (!Ask("confirm? [y/n]: ", &line)) return false;
      // Any reply not starting with y or Y, including an empty line, cancels.
      yes = !line.empty() && (line[0] == 'y' || line[0] == 'Y');
    } else {
      return false;
    }
    a.dwOpType = yes ? OP_TYPE_ACK_INFO : OP_TYPE_CANCEL_INFO;
    m_out.Text("event", nullptr, "answer").Text("answer", "answer", yes ? "confirmed" : "cancelled").Print();
    return true;
  }

  bool AnswerInfo(const ShareMemAssetReg& q, ShareMemAssetReg& a) {
    m_out.Text("event", nullptr, "question")
        .Text("question", "question", "asset information")
        .Text("choices", "choices", FieldText(q.infoAsset.szAssetToUi))
        .Print();
    // Works on a copy so typed answers never alter m_opt. The options serve only the first
    // information question.
    RegisterOptions info = m_opt;
    if (!m_opt.haveInfo || m_usedInfo) {
      if (!m_tty) return false;
      std::string type;
      if (!Ask("type (pc, laptop, workstation, server, other): ", &type)) return false;
      // An unrecognised type word becomes 4, "other", instead of failing.
      if (!ParseType(type.c_str(), &info.type)) info.type = 4;
      if (!Ask("config: ", &info.config) || !Ask("position: ", &info.position) || !Ask("vendor: ", &info.vendor) ||
          !Ask("description: ", &info.description))
        return false;
    }
    m_usedInfo = true;
    AssetDescInfo& d = a.infoAsset;
    d.dwAssetType = info.type;
    // Typed text can reach 2047 bytes, so a value that does not fit its field ends the session.
    if (!SetFieldText(d.szAssetConfig, info.config) || !SetFieldText(d.szAssetPosition, info.position) ||
        !SetFieldText(d.szAssetVendor, info.vendor) || !SetFieldText(d.szAssetDescription, info.description)) {
      fprintf(stderr, "vykctl: a text does not fit its field\n");
      return false;
    }
    a.dwOpType = OP_TYPE_UP_INFO;
    m_out.Text("event", nullptr, "answer").Text("answer", "answer", TypeWord(info.type)).Print();
    return true;
  }

  RegisterOptions m_opt;
  Output m_out;
  bool m_tty;
  DWORD m_lastQuestion = 0;
  bool m_usedAssetNo = false, m_usedConfirm = false, m_usedInfo = false;
};

}  // namespace

// Returns 2 for bad options. Otherwise it returns the session's status: 0 when registered; 1 for
// no status, timeout, interrupt or a failed write; 3 for a question that could not be answered.
int Register(int argc, char** argv) {
  RegisterOptions o;
  if (!ParseRegisterOptions(argc, argv, &o)) return 2;
  return CRegisterSession(o).Run();
}

}  // namespace fe
