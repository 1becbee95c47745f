// SPDX-License-Identifier: Apache-2.0
// The request handlers: what the server does with each request the engine
// has checked and decoded, and the answer it sends.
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
  ClientRow before;
  const bool known = m_store.FindClient(req.clientId, before);
  if (!known && !Allow(m_newClientsBySource[from.sin_addr.s_addr], m_opts.cfg.newClientsPerSourceMinute)) {
    return Refuse(from, "online request of new client " + who + ": the source's limit of new clients a minute is reached");
  }
  uint32_t hi = 0, lo = 0;
  NewSessionId(hi, lo);
  uint8_t encrypt = m_opts.cfg.encrypt ? vykwire::kEncryptTea : vykwire::kEncryptNone;

  unsigned long code = 0;
  if (TakeInjected(PT_ONLINE_REQ, code)) {
    Log(2, "fault: answering online request of %s with error %lu", Printable(req.clientId).c_str(), code);
    m_store.AddEvent(0, "error injected", "online " + std::to_string(code) + " for " + Printable(req.clientId));
    Reply(nullptr, from, head, PT_ONLINE_RSP, hi, lo, encrypt, ErrorDoc(code, "服务器错误（测试）", "server error (injected)"));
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
  // An online request that changes nothing the server keeps writes no event.
  const bool changes = !known || !before.online || before.address != row.address || before.version != row.version ||
                       before.computerName != row.computerName || before.hostId != row.hostId;
  if (!m_store.ClientOnline(row, changes ? "session " + row.sessionId + " from " + row.address : std::string())) {
    Log(1, "online request of %s not answered: the store failed", Printable(req.clientId).c_str());
    return;
  }
  if (req.hasSentAt) m_sentAt[req.clientId] = std::make_pair(req.sentAtSeconds, req.sentAtCounter);

  // What the server knows decides the answer (docs/server.md, "Registration").
  const ServerConfig& cfg = m_opts.cfg;
  OnlineAnswer a;
  a.assetNoType = cfg.numbering == Numbering::Server ? "server" : "client";
  a.autoRegister = cfg.numbering == Numbering::Server && cfg.autoRegister;
  if (row.regState == "registered") {
    a.assetNo = row.assetNo;
    if (req.hasAssetNo && req.assetNo == row.assetNo) {
      a.isAssetExist = "done";
    } else {
      a.isAssetExist = "exist";
    }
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
                           (!m_store.FindClientByAssetNo(req.assetNo, holder) || holder.id == row.id);
    if (agentNumberFree && row.assetNo != req.assetNo && row.audit != "fail") {
      row.assetNo = req.assetNo;
      m_store.SaveRegistration(row, "numbered", "kept the agent's number " + row.assetNo);
      a.assetNo = row.assetNo;
      a.isAssetExist = "exist";
    } else if (cfg.numbering == Numbering::Server) {
      // Another server may have given the number to an agent that chose it
      // meanwhile: the unique asset number refuses this one, and the next
      // is taken.
      for (int attempt = 0; row.assetNo.empty(); ++attempt) {
        std::string no;
        if (!m_store.NextAssetNo(cfg.assetPrefix, no)) return;
        row.assetNo = no;
        if (m_store.SaveRegistration(row, "numbered", no)) break;
        row.assetNo.clear();
        if (attempt == 4) {
          Log(1, "online request of %s not answered: no asset number could be saved", Printable(req.clientId).c_str());
          return;
        }
      }
      a.assetNo = row.assetNo;
      a.isAssetExist = "new";
      if (row.audit == "fail") a.assetStatus = "auditFail";
    } else {
      a.isAssetExist = "noExist";
    }
  }

  Session& s = OpenSession(row.id, req.clientId, hi, lo, from, encrypt);

  Log(2, "online: client #%lld %s (%s) from %s, session %s: %s%s%s", static_cast<long long>(row.id),
      Printable(row.clientId).c_str(), Printable(row.computerName, 64).c_str(), row.address.c_str(),
      row.sessionId.c_str(), a.isAssetExist.c_str(), a.assetNo.empty() ? "" : " ", Printable(a.assetNo).c_str());
  Reply(&s, from, head, PT_ONLINE_RSP, hi, lo, encrypt, OnlineReplyDoc(a, cfg));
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
  m_store.AddEvent(row.id, "registration", "description asked for " + Printable(req.assetNo, 40) + ": " + status);
  Log(2, "description: client #%lld asks for %s: %s", static_cast<long long>(row.id),
      Printable(req.assetNo, 40).c_str(), status.c_str());
  Reply(&s, s.addr, head, PT_DESC_RSP, s.idHigh, s.idLow, s.encrypt, DescReplyDoc(status, req.assetNo, info));
}

void CSrvEngine::HandleFinal(Session& s, const vykwire::PktHead& head, const std::string& text) {
  AssetRequest req;
  ClientRow row;
  if (!ParseAssetRequest(text, req) || !m_store.GetClient(s.client, row)) {
    Log(1, "final registration request of client #%lld not understood", static_cast<long long>(s.client));
    return;
  }
  ClientRow holder;
  bool taken = m_store.FindClientByAssetNo(req.assetNo, holder) && holder.id != row.id;
  bool foreign = m_opts.cfg.numbering == Numbering::Server && !row.assetNo.empty() && req.assetNo != row.assetNo &&
                 !req.assetNo.empty() && m_store.FindClientByAssetNo(req.assetNo, holder);
  if (!IsIdentifier(req.assetNo, 32) || taken || foreign) {
    Log(1, "final registration of client #%lld refused: number \"%s\" %s", static_cast<long long>(row.id),
        Printable(req.assetNo, 40).c_str(), taken ? "belongs to another client" : "is not usable");
    m_store.AddEvent(row.id, "registration refused", Printable(req.assetNo, 40));
    Reply(&s, s.addr, head, PT_FINAL_RSP, s.idHigh, s.idLow, s.encrypt,
          ErrorDoc(67508, "资产编号不可用", "asset number not usable"));
    return;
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
  bool wait = m_opts.cfg.auditRequired && row.audit != "success";
  row.regState = wait ? "waiting" : "registered";
  if (wait) row.audit = "wait";
  if (!m_store.SaveRegistration(row, "registration", row.assetNo + (wait ? " (waiting for audit)" : " registered"))) {
    return;  // unanswered: the agent asks again
  }
  Log(2, "registration: client #%lld is %s%s", static_cast<long long>(row.id), Printable(row.assetNo).c_str(),
      wait ? ", waiting for audit" : "");
  Reply(&s, s.addr, head, PT_FINAL_RSP, s.idHigh, s.idLow, s.encrypt, FinalReplyDoc(wait));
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
  if (!req.userName.empty() && req.userName != row.loginUser) {
    row.loginUser = Cut(req.userName, 64);
    m_store.SaveRegistration(row, "user", Printable(row.loginUser, 64));
  }
  m_store.AddEvent(row.id, "policy sent",
                   !m_policy.Path().empty() ? m_policy.Path() : m_policy.Text().empty() ? "defaults" : "shared policy");
  Reply(&s, s.addr, head, PT_POLICY_RSP, s.idHigh, s.idLow, s.encrypt, PolicyReplyDoc(m_policy.Get(), extra));
}

void CSrvEngine::HandleHeartbeat(Session& s, const vykwire::PktHead& head) {
  ClientRow row;
  bool report = m_store.GetClient(s.client, row) && row.reportRequested;
  if (report) {
    m_store.SetReportRequested(row.id, false, "report request sent");
    Log(2, "heartbeat: asking client #%lld for a whole report", static_cast<long long>(row.id));
  }
  Reply(&s, s.addr, head, PT_HEARTBEAT_ACK, s.idHigh, s.idLow, s.encrypt, HeartbeatAckDoc(report));
}

void CSrvEngine::HandleReport(Session& s, const vykwire::PktHead& head, const std::string& text) {
  uint16_t ack = ReplyTypeOf(head.type);
  // Over a limit: unanswered, so a genuine agent keeps the report and sends
  // it again later.
  if (!Allow(m_reportsByClient[s.client], m_opts.cfg.reportsPerClientMinute) ||
      !Allow(m_reportsBySource[s.addr.sin_addr.s_addr], m_opts.cfg.reportsPerSourceMinute)) {
    Refuse(s.addr, "report of client #" + std::to_string(s.client) + ": the limit of reports a minute is reached");
    return;
  }
  // Counted before any tree is built: a document of millions of tiny
  // elements would take the server's memory and time.
  const size_t elements = CountElements(text, m_opts.cfg.maxReportElements);
  if (elements > m_opts.cfg.maxReportElements) {
    Log(1, "report %x of client #%lld has more than %lu elements; refused", head.type,
        static_cast<long long>(s.client), m_opts.cfg.maxReportElements);
    m_store.AddEvent(s.client, "report refused", "more than " + std::to_string(m_opts.cfg.maxReportElements) + " elements");
    Reply(&s, s.addr, head, ack, s.idHigh, s.idLow, s.encrypt,
          ErrorDoc(67591, "资产报文无法解析", "asset report cannot be analysed"));
    return;
  }
  ReportRows rows;
  if (!ParseReportRows(text, rows)) {
    Log(1, "report %x of client #%lld is not a well-formed document; refused", head.type,
        static_cast<long long>(s.client));
    m_store.AddEvent(s.client, "report refused", "not well-formed XML");
    Reply(&s, s.addr, head, ack, s.idHigh, s.idLow, s.encrypt,
          ErrorDoc(67591, "资产报文无法解析", "asset report cannot be analysed"));
    return;
  }
  std::string kind = head.type == PT_INFO_UP ? "whole" : (s.scanCommand != 0 ? "scan" : "change");
  // Sent again to another server, the same request finds this report.
  rows.request = SessionText(s.idHigh, s.idLow) + "/" + std::to_string(head.type) + "/" +
                 std::to_string(SessionKey(head.pktIdHigh, head.pktIdLow));
  int64_t id = 0;
  if (!m_store.StoreReport(s.client, kind, text, rows, id)) {
    ClientRow row;
    if (!m_store.GetClient(s.client, row)) {
      // Deleted by the administrator while online: the agent goes online
      // again and comes back as a new client with this report still queued.
      Log(2, "client #%lld was deleted; its session ends", static_cast<long long>(s.client));
      Reply(nullptr, s.addr, head, ack, s.idHigh, s.idLow, s.encrypt,
            ErrorDoc(67510, "会话不存在", "session does not exist"));
      EndSession(s.client);
      return;
    }
    // Not acknowledged: the report stays queued at the agent.
    Log(1, "report of client #%lld not stored: %s", static_cast<long long>(s.client), m_store.LastError().c_str());
    return;
  }
  m_stats.reports.fetch_add(1);
  Log(2, "report #%lld (%s, %zu bytes) of client #%lld stored", static_cast<long long>(id), kind.c_str(),
      text.size(), static_cast<long long>(s.client));
  Reply(&s, s.addr, head, ack, s.idHigh, s.idLow, s.encrypt, ReportAckDoc());
}

void CSrvEngine::HandleScanAnswer(Session& s) {
  Log(2, "scan answered by client #%lld", static_cast<long long>(s.client));
  m_store.AddEvent(s.client, "scan answered", s.scanCommand ? "command #" + std::to_string(s.scanCommand) : "");
  s.scanCommand = 0;
  s.scanSince = 0;
}

void CSrvEngine::HandleUsbEvents(Session& s, const vykwire::PktHead& head, const std::string& text) {
  UsbEventsDoc doc;
  if (!ParseUsbEventsDoc(text, doc)) {
    // Sent again it would be refused again: the agent counts it as dropped.
    Log(1, "USB events of client #%lld are not a USB event document; refused", static_cast<long long>(s.client));
    m_store.AddEvent(s.client, "usb refused", "not a USB event document");
    Reply(&s, s.addr, head, PT_USB_ACK, s.idHigh, s.idLow, s.encrypt,
          ErrorDoc(67502, "USB 事件报文无法解析", "USB event records cannot be read"));
    return;
  }
  std::vector<UsbEventRow> rows;
  rows.reserve(doc.events.size());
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
    rows.push_back(std::move(r));
  }
  int added = 0;
  if (!m_store.StoreUsbEvents(s.client, rows, doc.dropped, added)) {
    // Not acknowledged: the records stay in the agent's file.
    Log(1, "USB events of client #%lld not stored: %s", static_cast<long long>(s.client),
        m_store.LastError().c_str());
    return;
  }
  if (doc.refused > 0) {
    m_store.AddEvent(s.client, "usb refused", std::to_string(doc.refused) + " record(s) out of form left out");
  }
  Log(2, "USB events of client #%lld: %zu received, %d new, %lld dropped by the agent, %d refused",
      static_cast<long long>(s.client), doc.events.size(), added, doc.dropped, doc.refused);
  Reply(&s, s.addr, head, PT_USB_ACK, s.idHigh, s.idLow, s.encrypt, ReportAckDoc());
}

}  // namespace vyksrv
