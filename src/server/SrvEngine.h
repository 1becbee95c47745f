// SPDX-License-Identifier: Apache-2.0
// The server's protocol engine: one UDP socket, one thread, one session per
// client. Each datagram is checked (framing, checksum, session, source
// address) before anything about it is believed; a request repeated with the
// same packet id gets the same answer again without being processed twice.
// Every write goes through the writer (SrvWriter.h): this thread never waits
// on a commit, and an answer that needs a write leaves once it committed.
// Administrator commands reach it through the commands table of the store.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SrvCommon.h"
#include "SrvConfig.h"
#include "SrvInventory.h"
#include "SrvPool.h"
#include "SrvStore.h"
#include "SrvWriter.h"

namespace vyksrv {

// Packet types the server deals with (the agent's EnumVykPktType values).
enum : uint16_t {
  PT_ONLINE_REQ = 0x1001,
  PT_ONLINE_RSP = 0x1002,
  PT_DESC_REQ = 0x1003,
  PT_DESC_RSP = 0x1004,
  PT_FINAL_REQ = 0x1005,
  PT_FINAL_RSP = 0x1006,
  PT_POLICY_REQ = 0x1007,
  PT_POLICY_RSP = 0x1008,
  PT_HEARTBEAT_REQ = 0x1013,
  PT_HEARTBEAT_ACK = 0x1014,
  PT_INFO_UP = 0x1101,
  PT_INFO_ACK = 0x1102,
  PT_CHANGE_UP = 0x1103,
  PT_CHANGE_ACK = 0x1104,
  PT_SCAN_REQ = 0x1106,
  PT_SCAN_RSP = 0x1107,
  PT_USB_UP = 0x1301,
  PT_USB_ACK = 0x1302,
};

// Test and trial faults, keyed by the request type they answer.
struct FaultPlan {
  struct Inject {
    unsigned long code = 0;
    int remaining = 1;  // < 0: every time
  };
  std::map<uint16_t, std::deque<Inject>> inject;
  std::map<uint16_t, int> drop;      // replies still to drop
  std::map<uint16_t, int> delayMs;   // every reply of the type waits this long
};

// "online", "desc", "final", "policy", "heartbeat", "info" (whole report),
// "change" (change report), or the request type as 0x1101 / 4353.
bool ParseRequestType(const std::string& name, uint16_t& type);
const char* RequestTypeName(uint16_t type);
// TYPE:CODE[:COUNT] (COUNT 0 = every time, default 1), TYPE:N, TYPE:SECONDS.
bool AddInjectSpec(FaultPlan& plan, const std::string& spec, std::string& err);
bool AddDropSpec(FaultPlan& plan, const std::string& spec, std::string& err);
bool AddDelaySpec(FaultPlan& plan, const std::string& spec, std::string& err);

struct EngineOptions {
  std::string listen = "127.0.0.1:9029";
  SharedKeys keys;
  ServerConfig cfg;
  std::string policyPath;
  FaultPlan faults;
  int commandPollMs = 200;
  int64_t sessionIdleSeconds = 3600;
  // Clocks (tests set them): session ages, limits and the log's once-a-second
  // follow the monotonic one; the store's times follow the wall clock.
  int64_t (*monotonicMs)() = nullptr;
  int64_t (*wallSeconds)() = nullptr;
};

struct EngineStats {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> replies{0};
  std::atomic<uint64_t> repeats{0};  // requests answered again from the reply cache
  std::atomic<uint64_t> reports{0};  // reports stored
  std::atomic<uint64_t> refused{0};  // replays, stale or foreign online requests, requests over a limit
};

class CSrvEngine {
 public:
  CSrvEngine(CSrvStore& store, EngineOptions opts);
  ~CSrvEngine();
  CSrvEngine(const CSrvEngine&) = delete;
  CSrvEngine& operator=(const CSrvEngine&) = delete;

  // Loads the policy file and binds the socket; Port() is then the bound port.
  bool Init(std::string& err);
  uint16_t Port() const { return m_port; }
  std::string ListenAddress() const;
  // Serves until Stop(); marks every client offline on the way out.
  void Run();
  // Safe from a signal handler and from other threads.
  void Stop() { m_stop.store(true); }

  const EngineStats& Stats() const { return m_stats; }

  // Called on the engine thread just before a reply datagram leaves (tests:
  // the acknowledgement-after-commit check).
  std::function<void(uint16_t replyType)> onBeforeSend;
  // Called on the writer thread just before a group commits (tests: stop
  // the server at that moment).
  std::function<void(size_t jobs, size_t bytes)> onBeforeCommit;

 private:
  struct Cached {
    uint32_t idHigh = 0, idLow = 0;
    std::vector<uint8_t> datagram;
  };
  struct Session {
    uint32_t idHigh = 0, idLow = 0;
    int64_t client = 0;
    std::string clientId;
    sockaddr_in addr{};
    uint8_t encrypt = 0;
    int64_t lastSeen = 0;     // monotonic seconds
    int64_t lastTouch = 0;    // last store update of last_seen (monotonic seconds)
    uint32_t serverPktId = 0;
    std::map<uint16_t, Cached> cache;  // by request type
    // Highest report packet id answered, by type: the agent's ids only grow
    // within a session, so one at or below it is a replay.
    std::map<uint16_t, uint64_t> lastReportId;
    int64_t scanCommand = 0;
    int64_t scanSince = 0;    // monotonic seconds
    // report_requested as last read with the pending commands: a heartbeat
    // reads nothing from the database.
    bool reportRequested = false;
    // Requests (type, packet id) whose answer waits for the writer: a resend
    // meanwhile is answered when it commits, never handled twice.
    std::set<std::pair<uint16_t, uint64_t>> inFlight;
  };
  // What the answer to a request needs once its write committed.
  struct Answer {
    std::string doc;
    bool evenIfNotStored = false;  // e.g. "session does not exist" for a deleted client
    bool endSession = false;
    std::string note;              // logged (level 2) when answered
    bool reportStored = false;     // counted in the stats once committed
  };
  // Requests counted in one-minute windows.
  struct Window {
    int64_t startMs = 0;
    unsigned long count = 0;
  };
  struct Delayed {
    sockaddr_in to{};
    std::vector<uint8_t> datagram;
  };
  // A report's body as the CPU-bound steps left it (on a worker of the pool,
  // or on this thread when there is none).
  struct DecodedReport {
    bool decoded = false;
    std::string why;          // when not decoded
    std::string text, wire;   // the document; the deflated payload as sent
    size_t elements = 0;      // counted up to the limit + 1
    bool parsed = false;      // read into rows (not tried beyond the limit)
    std::shared_ptr<ReportRows> rows;
  };

  // The datagram engine (SrvEngine.cpp): checks, sessions, replies, commands.
  void HandleDatagram(const uint8_t* data, size_t len, const sockaddr_in& from);
  // `wire`, when given: the deflated payload as received (deciphered), which
  // the store keeps as it is once the text it inflated to was read.
  bool DecodeBody(const vykwire::PktHead& head, const uint8_t* body, std::string& text, std::string& why,
                  std::string* wire = nullptr);
  // Builds the reply to `req` (same packet id) and sends it, applying the
  // faults of the request type. The datagram is also cached for repeats.
  void Reply(Session* s, const sockaddr_in& to, const vykwire::PktHead& req, uint16_t replyType,
             uint32_t sessHigh, uint32_t sessLow, uint8_t encrypt, const std::string& doc);
  bool BuildReply(uint16_t type, uint32_t idHigh, uint32_t idLow, uint32_t sessHigh, uint32_t sessLow,
                  uint8_t encrypt, const std::string& doc, std::vector<uint8_t>& out);
  // `client`: whose request it answers (0: not known), for its own faults.
  void Transmit(uint16_t reqType, uint16_t replyType, const sockaddr_in& to, const std::vector<uint8_t>& dg,
                int64_t client = 0);
  void SendNow(const sockaddr_in& to, const std::vector<uint8_t>& dg);
  // The client's own faults first, then the server-wide ones.
  bool TakeInjected(uint16_t reqType, unsigned long& code, int64_t client = 0);
  void Drop(const sockaddr_in& from, const char* why);
  void Refuse(const sockaddr_in& from, const std::string& why);
  // The log of drops and refusals: at most one line a second, with the count.
  void NoteDropped(const sockaddr_in& from, const std::string& why);
  void FlushDropNote();
  // Counts one request in `w`; false when `limit` (0: none) is reached.
  bool Allow(Window& w, unsigned long limit);
  void AnswerUnknownSession(const vykwire::PktHead& head, size_t len, const sockaddr_in& from, uint16_t replyType);
  void EndSession(std::map<uint64_t, Session>::iterator it);
  int64_t Mono() const;        // ms
  int64_t MonoSeconds() const { return Mono() / 1000; }
  int64_t Wall() const;        // s
  unsigned long LiveSeconds() const;

  void PollCommands();
  // Takes the command with its outcome through the writer (it is not taken
  // again meanwhile); `then` runs once the store says this server took it,
  // never when another server did.
  void FinishCommand(int64_t id, bool ok, const std::string& result, std::function<void()> then = nullptr);
  void RunCommand(const CommandRow& cmd);
  // The session of the command's client here; null when this server does not
  // hold it: the command is then left to the server that does (shared
  // database, the client online there) or failed.
  Session* SessionForCommand(const CommandRow& cmd);
  void Housekeeping();
  void FlushDelayed();
  Session* FindSession(uint32_t high, uint32_t low);
  Session* TakeOverSession(const vykwire::PktHead& head, const sockaddr_in& from);
  // A shared database carries the policy: a server with a policy file
  // publishes it, one without takes the published one (read once a second).
  void PublishPolicy();
  void AdoptPolicy();
  // Whether any session belongs to this address (a datagram that fails the
  // checksum or the decipher from an address without one points at keys
  // that differ from ours).
  bool HasSessionFrom(const sockaddr_in& from) const;
  // A new session for the client; its earlier one ends, and when the table
  // is full a silent one ends (never a live one).
  // Whether a new session for the client fits (max_sessions): there is room,
  // the client's own session is replaced, or a silent one can end.
  bool HasRoomForSession(const std::string& clientId) const;
  // The session silent longest, when it is no longer live; end() otherwise.
  std::map<uint64_t, Session>::const_iterator SilentSession() const;
  Session& OpenSession(int64_t client, const std::string& clientId, uint32_t hi, uint32_t lo, const sockaddr_in& from,
                       uint8_t encrypt);
  void EndSession(int64_t client);
  void NewSessionId(uint32_t& high, uint32_t& low);
  unsigned long OfflineAfter() const;

  // Queues a write for the writer; `done` runs on this thread once it
  // committed (true) or could not be stored (false). False: not queued.
  bool Write(std::function<bool(CSrvStore&)> work, std::function<void(bool)> done = nullptr, size_t bytes = 0);
  void WriteEvent(int64_t client, const std::string& kind, const std::string& detail);
  // Answers `head` of `s` with the Answer that `work` fills on the writer
  // thread, once its writes committed. False: the writer's queue is full
  // (the request stays unanswered; the agent sends it again).
  bool AnswerAfterWrite(Session& s, const vykwire::PktHead& head, std::function<bool(CSrvStore&, Answer&)> work,
                        size_t bytes = 0);
  bool AnswerAfterWrite(Session& s, const vykwire::PktHead& head, std::function<bool(CSrvStore&)> work,
                        const std::string& doc);

  // The request handlers (SrvHandlers.cpp).
  void HandleOnline(const vykwire::PktHead& head, const std::string& text, const sockaddr_in& from);
  void HandleDesc(Session& s, const vykwire::PktHead& head, const std::string& text);
  void HandleFinal(Session& s, const vykwire::PktHead& head, const std::string& text);
  void HandlePolicy(Session& s, const vykwire::PktHead& head, const std::string& text);
  void HandleHeartbeat(Session& s, const vykwire::PktHead& head);
  // Deciphers, inflates, converts, counts and reads a report's body: no
  // engine state, safe on a worker.
  static void DecodeReport(const vykwire::PktHead& head, const uint8_t* body, const vykwire::WireKeys& keys,
                           size_t maxBytes, size_t maxElements, DecodedReport& out);
  // A worker's own read connection: a whole report is compared there with
  // the client's stored rows, so the writer only writes the difference.
  struct Reader {
    std::unique_ptr<CSrvStore> store;
    CStoredRows packages, fields;  // kept from report to report
  };
  static void CompareWithStored(Reader& reader, int64_t client, ReportRows& rows);
  // Back on this thread: the session may have ended meanwhile.
  void ReportDecoded(uint64_t sessionKey, const vykwire::PktHead& head, const sockaddr_in& from,
                     DecodedReport& d);
  // What follows the decode: refusal of an unreadable body, an injected
  // error, or the report handed to the writer.
  void FinishReport(Session& s, const vykwire::PktHead& head, const sockaddr_in& from, DecodedReport& d);
  void HandleReport(Session& s, const vykwire::PktHead& head, DecodedReport& d);
  void HandleScanAnswer(Session& s);
  void HandleUsbEvents(Session& s, const vykwire::PktHead& head, const std::string& text);

  CSrvStore& m_store;  // reads; every write goes through m_writer
  std::unique_ptr<CSrvWriter> m_writer;
  // One per worker of the pool; declared first, so the pool's workers have
  // ended before these go.
  std::vector<std::unique_ptr<Reader>> m_readers;
  std::unique_ptr<CSrvPool> m_pool;  // reports' decode; none: on this thread
  EngineOptions m_opts;
  PolicySource m_policy;
  std::string m_refusedPolicy;  // a published policy text that did not parse
  int m_fd = -1;
  uint16_t m_port = 0;
  in_addr m_bindAddr{};
  std::atomic<bool> m_stop{false};
  EngineStats m_stats;
  std::map<uint64_t, Session> m_sessions;
  std::map<int64_t, uint64_t> m_sessionOfClient;
  std::map<std::string, uint64_t> m_sessionOfClientId;
  // Newest freshness accepted per client id (seconds, counter).
  std::map<std::string, std::pair<uint64_t, uint64_t>> m_sentAt;
  std::map<std::string, uint64_t> m_onlineInFlight;  // client id -> packet id of its online request with the writer
  std::set<int64_t> m_commandsTaken;  // commands run whose outcome is not committed yet
  std::map<int64_t, FaultPlan> m_clientFaults;  // fault commands that named a client, by client
  std::map<uint32_t, Window> m_newClientsBySource;
  std::map<uint32_t, Window> m_reportsBySource;
  std::map<int64_t, Window> m_reportsByClient;
  std::map<uint32_t, int64_t> m_unknownAnswered;  // source address -> second of the last answer
  std::multimap<int64_t, Delayed> m_delayed;  // due time (ms) -> datagram
  int64_t m_lastCommandPoll = 0;
  int64_t m_lastHousekeeping = 0;
  bool m_dropNoted = false;
  int64_t m_dropNoteMs = 0;      // when the last line was written
  uint64_t m_dropPending = 0;    // drops since then, not yet in a line
  std::string m_dropLast;        // the latest of them: source and reason
};

// "ADDR:PORT" into a socket address; false when malformed.
bool ParseListen(const std::string& text, sockaddr_in& out);
std::string AddrText(const sockaddr_in& a);

}  // namespace vyksrv
