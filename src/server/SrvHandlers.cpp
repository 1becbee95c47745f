// SPDX-License-Identifier: Apache-2.0
// The request handlers: what the server does with each request the engine
// has checked and decoded, and the answer it sends.
#include <algorithm>
#include <memory>

#include "SrvDocs.h"
#include "SrvEngine.h"
#include "SrvEngineUtil.h"

namespace vyksrv {

void CSrvEngine::HandleOnline(const vykwire::PktHead& head, const std::string& text, const sockaddr_in& from) {
  OnlineRequest req;
  if (!ParseOnlineRequest(text, req)) {
    return Drop(from, head.encryptType == vykwire::kEncryptTea && !HasSessionFrom(from)
                          ? "online request is not a request document (deciphered with this server's "
                            "PACKET_KEY: the agent's differs)"
                          : "online request is not a request document");
  }
  if (!IsIdentifier(req.clientId, 64)) return Drop(from, "online request without a usable clientID");
  if (req.hasAssetNo && !req.assetNo.empty() && !IsIdentifier(req.assetNo, 32)) {
    return Drop(from, "online request with an unusable assetNo");
  }
  // Anyone can send a captured online request again, from anywhere: what is
  // not newer than the last one accepted for the client, or (while no value
  // was accepted for it) what comes from another address than its live
  // session's, is refused without an answer and changes nothing.
  const std::string who = Printable(req.clientId);
  if (req.hasSentAt && !req.sentAtValid) return Refuse(from, "online request of " + who + " with an unusable sentAt");
  auto newest = m_sentAt.find(req.clientId);
  if (req.hasSentAt && newest != m_sentAt.end()) {
    if (std::make_pair(req.sentAtSeconds, req.sentAtCounter) <= newest->second)
      return Refuse(from, "online request of " + who + " is not newer than the last accepted (a replay)");
  } else {
    // Nothing to compare a freshness value with yet: the address decides.
    auto live = m_sessionOfClientId.find(req.clientId);
    Session* current = live == m_sessionOfClientId.end() ? nullptr : FindSession(
        static_cast<uint32_t>(live->second >> 32), static_cast<uint32_t>(live->second));
    if (current != nullptr && current->addr.sin_addr.s_addr != from.sin_addr.s_addr &&
        MonoSeconds() - current->lastSeen <= static_cast<int64_t>(LiveSeconds())) {
      return Refuse(from, "online request of " + who + " from another address than its live session's");
    }
  }
  // A resend while its first copy waits for the writer is answered with it.
  auto pending = m_onlineInFlight.find(req.clientId);
  const uint64_t pktId = SessionKey(head.pktIdHigh, head.pktIdLow);
  if (pending != m_onlineInFlight.end() && pending->second == pktId) {
    m_stats.repeats.fetch_add(1);
    return;
  }
  ClientRow before;
  const bool known = m_store.FindClient(req.clientId, before);
  if (!known && !Allow(m_newClientsBySource[from.sin_addr.s_addr], m_opts.cfg.newClientsPerSourceMinute)) {
    return Refuse(from, "online request of new client " + who + ": the source's limit of new clients a minute is reached");
  }
  if (!HasRoomForSession(req.clientId)) {
    return Refuse(from, "online request of " + who + ": every session is live and the table is full (max_sessions)");
  }
  uint32_t hi = 0, lo = 0;
  NewSessionId(hi, lo);
  uint8_t encrypt = m_opts.cfg.encrypt ? vykwire::kEncryptTea : vykwire::kEncryptNone;

  unsigned long code = 0;
  if (TakeInjected(PT_ONLINE_REQ, code)) {
    Log(2, "fault: answering online request of %s with error %lu", who.c_str(), code);
    const std::string detail = "online " + std::to_string(code) + " for " + who;
    const std::string doc = ErrorDoc(code, "服务器错误（测试）", "server error (injected)");
    Write([detail](CSrvStore& st) { return st.AddEvent(0, "error injected", detail); },
          [this, from, head, hi, lo, encrypt, doc](bool stored) {
            if (stored) Reply(nullptr, from, head, PT_ONLINE_RSP, hi, lo, encrypt, doc);
          });
    return;
  }

  ClientRow row;
  row.clientId = req.clientId;
  row.hostId = Cut(req.hostId, 200);
  row.computerName = Cut(req.computerName, 256);
  std::string version;
  if (!DecipherText(req.disVersion, version)) version = Printable(req.disVersion, 64);
  row.version = version;
  row.address = AddrText(from);
  row.sessionId = SessionText(hi, lo);
  row.lastSeen = Wall();

  // The client's row, its number and registration are read and written on
  // the writer's connection in one savepoint: two requests never take one
  // number. The answer leaves once that committed.
  struct Outcome {
    ClientRow row;
    OnlineAnswer a;
  };
  auto out = std::make_shared<Outcome>();
  out->row = row;
  const ServerConfig* cfgp = &m_opts.cfg;
  auto work = [out, req, cfgp](CSrvStore& st) {
    const ServerConfig& cfg = *cfgp;
    ClientRow& row = out->row;
    OnlineAnswer& a = out->a;
    ClientRow before;
    const bool known = st.FindClient(req.clientId, before);
    // An online request that changes nothing the server keeps writes no event.
    const bool changes = !known || !before.online || before.address != row.address ||
                         before.version != row.version || before.computerName != row.computerName ||
                         before.hostId != row.hostId;
    if (!st.ClientOnline(row, changes ? "session " + row.sessionId + " from " + row.address : std::string())) {
      return false;
    }
    // What the server knows decides the answer (docs/server.md, "Registration").
    a.assetNoType = cfg.numbering == Numbering::Server ? "server" : "client";
    a.autoRegister = cfg.numbering == Numbering::Server && cfg.autoRegister;
    if (row.regState == "registered") {
      a.assetNo = row.assetNo;
      a.isAssetExist = req.hasAssetNo && req.assetNo == row.assetNo ? "done" : "exist";
      if (row.audit == "success" && cfg.numbering == Numbering::Server) a.assetStatus = "auditSuccess";
    } else if (row.regState == "waiting") {
      a.assetNo = row.assetNo;
      a.isAssetExist = "exist";
      a.assetStatus = "waitToAudit";
    } else {
      // Not registered. A number the agent still holds, that nobody else has,
      // is kept (the server lost its records); otherwise server numbering
      // assigns one and client numbering asks the user for one.
      ClientRow holder;
      bool agentNumberFree = req.hasAssetNo && !req.assetNo.empty() &&
                             (!st.FindClientByAssetNo(req.assetNo, holder) || holder.id == row.id);
      if (agentNumberFree && row.assetNo != req.assetNo && row.audit != "fail") {
        row.assetNo = req.assetNo;
        if (!st.SaveRegistration(row, "numbered", "kept the agent's number " + row.assetNo)) return false;
        a.assetNo = row.assetNo;
        a.isAssetExist = "exist";
      } else if (cfg.numbering == Numbering::Server) {
        // Another server may have given the number to an agent that chose it
        // meanwhile: the unique asset number refuses this one, and the next
        // is taken.
        for (int attempt = 0; row.assetNo.empty(); ++attempt) {
          std::string no;
          if (!st.NextAssetNo(cfg.assetPrefix, no)) return false;
          row.assetNo = no;
          if (st.SaveRegistration(row, "numbered", no)) break;
          row.assetNo.clear();
          if (attempt == 4) {
            Log(1, "online request of %s not answered: no asset number could be saved",
                Printable(req.clientId).c_str());
            return false;
          }
        }
        a.assetNo = row.assetNo;
        a.isAssetExist = "new";
        if (row.audit == "fail") a.assetStatus = "auditFail";
      } else {
        a.isAssetExist = "noExist";
      }
    }
    return true;
  };
  const std::string clientId = req.clientId;
  const bool hasSentAt = req.hasSentAt;
  const auto sentAt = std::make_pair(req.sentAtSeconds, req.sentAtCounter);
  auto done = [this, out, clientId, pktId, hasSentAt, sentAt, head, from, hi, lo, encrypt](bool stored) {
    auto p = m_onlineInFlight.find(clientId);
    if (p != m_onlineInFlight.end() && p->second == pktId) m_onlineInFlight.erase(p);
    if (!stored) {
      Log(1, "online request of %s not answered: the store failed", Printable(clientId).c_str());
      return;
    }
    if (hasSentAt) {
      auto& newest = m_sentAt[clientId];
      newest = std::max(newest, sentAt);
    }
    const ClientRow& row = out->row;
    const OnlineAnswer& a = out->a;
    Session& s = OpenSession(row.id, clientId, hi, lo, from, encrypt);
    Log(2, "online: client #%lld %s (%s) from %s, session %s: %s%s%s", static_cast<long long>(row.id),
        Printable(row.clientId).c_str(), Printable(row.computerName, 64).c_str(), row.address.c_str(),
        row.sessionId.c_str(), a.isAssetExist.c_str(), a.assetNo.empty() ? "" : " ", Printable(a.assetNo).c_str());
    Reply(&s, from, head, PT_ONLINE_RSP, hi, lo, encrypt, OnlineReplyDoc(a, m_opts.cfg));
  };
  if (Write(work, done)) m_onlineInFlight[req.clientId] = pktId;
}

void CSrvEngine::HandleDesc(Session& s, const vykwire::PktHead& head, const std::string& text) {
  AssetRequest req;
  ClientRow row;
  if (!ParseAssetRequest(text, req) || !m_store.GetClient(s.client, row)) {
    Log(1, "asset-description request of client #%lld not understood", static_cast<long long>(s.client));
    return;
  }
  std::string status;
  const AssetDesc* info = nullptr;
  AssetDesc desc;
  ClientRow holder;
  if (!IsIdentifier(req.assetNo, 32)) {
    status = "invalid";
  } else if (m_store.FindClientByAssetNo(req.assetNo, holder) && holder.id != row.id) {
    status = "reduplicate";
  } else if (holder.id == row.id && !row.assetNo.empty() && row.assetNo == req.assetNo) {
    status = "exist";
    desc = {row.owner, "", row.config, row.position, row.assetType, row.vendor, row.description};
    info = &desc;
  } else if (m_opts.cfg.numbering == Numbering::Client && m_opts.cfg.acceptNewNumbers) {
    status = "new";
    desc.type = "pc";
    info = &desc;
  } else {
    status = "noExist";
  }
  const int64_t client = row.id;
  const std::string detail = "description asked for " + Printable(req.assetNo, 40) + ": " + status;
  Log(2, "description: client #%lld asks for %s: %s", static_cast<long long>(row.id),
      Printable(req.assetNo, 40).c_str(), status.c_str());
  AnswerAfterWrite(s, head, [client, detail](CSrvStore& st) { return st.AddEvent(client, "registration", detail); },
                   DescReplyDoc(status, req.assetNo, info));
}

void CSrvEngine::HandleFinal(Session& s, const vykwire::PktHead& head, const std::string& text) {
  AssetRequest req;
  if (!ParseAssetRequest(text, req)) {
    Log(1, "final registration request of client #%lld not understood", static_cast<long long>(s.client));
    return;
  }
  // Checked and saved on the writer's connection in one savepoint: two
  // clients never register one number.
  const int64_t client = s.client;
  const ServerConfig* cfgp = &m_opts.cfg;
  AnswerAfterWrite(s, head, [client, req, cfgp](CSrvStore& st, Answer& answer) {
    const ServerConfig& cfg = *cfgp;
    ClientRow row;
    if (!st.GetClient(client, row)) {
      answer.doc = ErrorDoc(67510, "会话不存在", "session does not exist");
      answer.evenIfNotStored = answer.endSession = true;
      return false;
    }
    ClientRow holder;
    bool taken = st.FindClientByAssetNo(req.assetNo, holder) && holder.id != row.id;
    bool foreign = cfg.numbering == Numbering::Server && !row.assetNo.empty() && req.assetNo != row.assetNo &&
                   !req.assetNo.empty() && st.FindClientByAssetNo(req.assetNo, holder);
    if (!IsIdentifier(req.assetNo, 32) || taken || foreign) {
      Log(1, "final registration of client #%lld refused: number \"%s\" %s", static_cast<long long>(row.id),
          Printable(req.assetNo, 40).c_str(), taken ? "belongs to another client" : "is not usable");
      answer.doc = ErrorDoc(67508, "资产编号不可用", "asset number not usable");
      return st.AddEvent(row.id, "registration refused", Printable(req.assetNo, 40));
    }
    row.assetNo = req.assetNo;
    if (!req.userName.empty()) row.loginUser = Cut(req.userName, 64);
    if (req.hasAssetInfo) {
      row.assetType = Cut(req.info.type, 32);
      row.vendor = Cut(req.info.vendor, 64);
      row.config = Cut(req.info.config, 256);
      row.position = Cut(req.info.position, 256);
      row.description = Cut(req.info.description, 1024);
      if (!req.info.owner.empty()) row.owner = Cut(req.info.owner, 32);
    }
    bool wait = cfg.auditRequired && row.audit != "success";
    row.regState = wait ? "waiting" : "registered";
    if (wait) row.audit = "wait";
    // Unanswered when it fails: the agent asks again.
    if (!st.SaveRegistration(row, "registration", row.assetNo + (wait ? " (waiting for audit)" : " registered")))
      return false;
    answer.note = "registration: client #" + std::to_string(row.id) + " is " + Printable(row.assetNo) +
                  (wait ? ", waiting for audit" : "");
    answer.doc = FinalReplyDoc(wait);
    return true;
  });
}

void CSrvEngine::HandlePolicy(Session& s, const vykwire::PktHead& head, const std::string& text) {
  AssetRequest req;
  ClientRow row;
  if (!ParseAssetRequest(text, req) || !m_store.GetClient(s.client, row)) {
    Log(1, "policy request of client #%lld not understood", static_cast<long long>(s.client));
    return;
  }
  if (m_policy.Refresh()) PublishPolicy();
  PolicyExtra extra;
  extra.assetNoType = m_opts.cfg.numbering == Numbering::Server ? "server" : "client";
  extra.owner = row.owner;
  extra.loginUser = req.userName.empty() ? row.loginUser : req.userName;
  const bool userChanged = !req.userName.empty() && req.userName != row.loginUser;
  const std::string user = Cut(req.userName, 64);
  const int64_t client = row.id;
  const int64_t now = Wall();
  AnswerAfterWrite(s, head, [client, userChanged, user, now](CSrvStore& st) {
    if (userChanged) {
      // Read again here: the row may have changed since the request arrived.
      ClientRow now;
      if (st.GetClient(client, now)) {
        now.loginUser = user;
        if (!st.SaveRegistration(now, "user", Printable(user, 64))) return false;
      }
    }
    // Counted, not logged: every client asks every few minutes.
    return st.CountPolicyRequest(client, now);
  }, PolicyReplyDoc(m_policy.Get(), extra));
}

void CSrvEngine::HandleHeartbeat(Session& s, const vykwire::PktHead& head) {
  // A plain heartbeat is answered at once; one that carries the request for
  // a whole report is answered once the request is marked sent.
  // While one such heartbeat waits, later ones are plain.
  auto waiting = s.inFlight.lower_bound(std::make_pair(PT_HEARTBEAT_REQ, uint64_t{0}));
  const bool asking = waiting != s.inFlight.end() && waiting->first == PT_HEARTBEAT_REQ;
  if (!asking && s.reportRequested) {
    const int64_t client = s.client;
    // Not stored: the flag is still set in the database and the next
    // command poll sets it here again.
    s.reportRequested = false;
    if (AnswerAfterWrite(s, head, [client](CSrvStore& st, Answer& a) {
          a.doc = HeartbeatAckDoc(true);
          a.note = "heartbeat: asking client #" + std::to_string(client) + " for a whole report";
          return st.SetReportRequested(client, false, "report request sent");
        }))
      return;
  }
  Reply(&s, s.addr, head, PT_HEARTBEAT_ACK, s.idHigh, s.idLow, s.encrypt, HeartbeatAckDoc(false));
}

void CSrvEngine::HandleReport(Session& s, const vykwire::PktHead& head, DecodedReport& d) {
  const int64_t client = s.client;
  const std::string unreadable = ErrorDoc(67591, "资产报文无法解析", "asset report cannot be analysed");
  if (d.elements > m_opts.cfg.maxReportElements) {
    Log(1, "report %x of client #%lld has more than %lu elements; refused", head.type,
        static_cast<long long>(s.client), m_opts.cfg.maxReportElements);
    const std::string detail = "more than " + std::to_string(m_opts.cfg.maxReportElements) + " elements";
    AnswerAfterWrite(s, head, [client, detail](CSrvStore& st) { return st.AddEvent(client, "report refused", detail); },
                     unreadable);
    return;
  }
  if (!d.parsed) {
    Log(1, "report %x of client #%lld is not a well-formed document; refused", head.type,
        static_cast<long long>(s.client));
    AnswerAfterWrite(s, head,
                     [client](CSrvStore& st) { return st.AddEvent(client, "report refused", "not well-formed XML"); },
                     unreadable);
    return;
  }
  std::shared_ptr<ReportRows> rows = d.rows;
  const std::string kind = head.type == PT_INFO_UP ? "whole" : (s.scanCommand != 0 ? "scan" : "change");
  // Sent again to another server, the same request finds this report.
  rows->request = SessionText(s.idHigh, s.idLow) + "/" + std::to_string(head.type) + "/" +
                  std::to_string(SessionKey(head.pktIdHigh, head.pktIdLow));
  auto doc = std::make_shared<const std::string>(std::move(d.text));
  auto payload = std::make_shared<const std::string>(std::move(d.wire));
  const bool queued = AnswerAfterWrite(s, head, [client, kind, doc, payload, rows](CSrvStore& st, Answer& a) {
    int64_t id = 0;
    if (!st.StoreReport(client, kind, *doc, *payload, *rows, id)) {
      ClientRow row;
      if (!st.GetClient(client, row)) {
        // Deleted by the administrator while online: the agent goes online
        // again and comes back as a new client with this report still queued.
        a.doc = ErrorDoc(67510, "会话不存在", "session does not exist");
        a.evenIfNotStored = a.endSession = true;
        a.note = "client #" + std::to_string(client) + " was deleted; its session ends";
      }
      return false;
    }
    a.reportStored = true;
    a.doc = ReportAckDoc();
    a.note = "report #" + std::to_string(id) + " (" + kind + ", " + std::to_string(doc->size()) +
             " bytes) of client #" + std::to_string(client) + " stored";
    return true;
  }, doc->size());
  // Not acknowledged: the report stays queued at the agent.
  if (!queued) Refuse(s.addr, "report of client #" + std::to_string(client) + ": the writer's queue is full");
}

void CSrvEngine::HandleScanAnswer(Session& s) {
  Log(2, "scan answered by client #%lld", static_cast<long long>(s.client));
  WriteEvent(s.client, "scan answered", s.scanCommand ? "command #" + std::to_string(s.scanCommand) : "");
  s.scanCommand = 0;
  s.scanSince = 0;
}

void CSrvEngine::HandleUsbEvents(Session& s, const vykwire::PktHead& head, const std::string& text) {
  UsbEventsDoc doc;
  const int64_t client = s.client;
  if (!ParseUsbEventsDoc(text, doc)) {
    // Sent again it would be refused again: the agent counts it as dropped.
    Log(1, "USB events of client #%lld are not a USB event document; refused", static_cast<long long>(s.client));
    AnswerAfterWrite(s, head,
                     [client](CSrvStore& st) { return st.AddEvent(client, "usb refused", "not a USB event document"); },
                     ErrorDoc(67502, "USB 事件报文无法解析", "USB event records cannot be read"));
    return;
  }
  auto rows = std::make_shared<std::vector<UsbEventRow>>();
  rows->reserve(doc.events.size());
  for (const UsbEventDoc& e : doc.events) {
    UsbEventRow r;
    r.recordId = e.id;
    r.time = e.time;
    r.action = e.action;
    r.vid = e.vid;
    r.pid = e.pid;
    r.serial = e.serial;
    r.devClass = e.devClass;
    r.interfaceClasses = e.interfaceClasses;
    r.kind = e.kind;
    r.rule = e.rule;
    r.user = e.user;
    rows->push_back(std::move(r));
  }
  const int64_t dropped = doc.dropped;
  const int refused = doc.refused;
  const size_t received = doc.events.size();
  // Not acknowledged until stored: the records stay in the agent's file.
  const bool queued = AnswerAfterWrite(s, head, [client, rows, dropped, refused, received](CSrvStore& st, Answer& a) {
    int added = 0;
    if (!st.StoreUsbEvents(client, *rows, dropped, added)) return false;
    if (refused > 0 && !st.AddEvent(client, "usb refused", std::to_string(refused) + " record(s) out of form left out"))
      return false;
    a.doc = ReportAckDoc();
    a.note = "USB events of client #" + std::to_string(client) + ": " + std::to_string(received) + " received, " +
             std::to_string(added) + " new, " + std::to_string(dropped) + " dropped by the agent, " +
             std::to_string(refused) + " refused";
    return true;
  }, text.size());
  if (!queued) Refuse(s.addr, "USB events of client #" + std::to_string(client) + ": the writer's queue is full");
}

}  // namespace vyksrv
