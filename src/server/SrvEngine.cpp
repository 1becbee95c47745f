/*
 * The engine of a UDP server for the agents' exchange. Run's loop polls the socket, the writer's
 * wake descriptor and the decode pool's, then hands each datagram to HandleDatagram, which checks
 * the header and checksum, finds or takes over the session, answers repeats from a cache and sends
 * each request to its handler. Store writes go to a writer thread on a connection of its own, and
 * an answer that depends on a write leaves only from that write's completion, which RunDone runs
 * on the polling thread. Sessions live in m_sessions, keyed by the 64-bit session id, with two
 * indexes, by client row and by client id, that EndSession keeps in step. Injected faults, per
 * client or server-wide, can drop, delay or replace answers; Init must succeed before Run.
 */
#include "SrvEngine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <random>

#include "SrvDocs.h"
#include "SrvEngineUtil.h"
#include "SrvRowDiff.h"

namespace vyksrv {

namespace {

// The whole report and the change report: the only types that get replay refusal, per-minute
// limits and the decode pool.
bool IsReport(uint16_t type) { return type == PT_INFO_UP || type == PT_CHANGE_UP; }

}  // namespace

bool ParseListen(const std::string& text, sockaddr_in& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  unsigned long port = 0;
  if (!ParseUInt(text.substr(colon + 1), 65535, port)) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  out = a;
  return true;
}

// The "a.b.c.d:port" form produced here is also what Touch stores, and TakeOverSession compares
// the stored row address with it. "?" stays if inet_ntop fails.
std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The store is held by reference, so it must outlive the engine. The policy object only gets its
// path here; nothing is read until Init.
CSrvEngine::CSrvEngine(CSrvStore& store, EngineOptions opts)
    : m_store(store), m_opts(std::move(opts)), m_policy(m_opts.policyPath) {}

CSrvEngine::~CSrvEngine() {
  if (m_fd >= 0) close(m_fd);
}

// Gives the address Init read back from the socket, so with port 0 in --listen it shows the port
// the kernel chose.
std::string CSrvEngine::ListenAddress() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = m_bindAddr;
  a.sin_port = htons(m_port);
  return AddrText(a);
}

// Order matters: the policy is loaded first so that PublishPolicy has text to write, and it is
// published on this thread's connection because no writer exists yet. Socket, bind, offline
// marking, the writer, the readers and the pool follow; any failure returns false with `err` set.
bool CSrvEngine::Init(std::string& err) {
  if (!m_policy.Init(err)) return false;
  PublishPolicy();
  AdoptPolicy();
  sockaddr_in addr{};
  if (!ParseListen(m_opts.listen, addr)) {
    err = "--listen needs ADDR:PORT with an IPv4 address, not \"" + m_opts.listen + "\"";
    return false;
  }
  // Non-blocking, so Run's receive batch ends on EAGAIN instead of waiting.
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) {
    err = std::string("socket: ") + strerror(errno);
    return false;
  }
  // Reports arrive in bursts from many clients at once.
  int rcvbuf = 4 << 20;
  // 4 << 20 asks for 4 MiB; the kernel may cap the value, and the result is not checked.
  setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = "bind " + m_opts.listen + ": " + strerror(errno);
    close(m_fd);
    m_fd = -1;
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  // Reads back the real port and address, which matter when the configured port was 0.
  getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  m_port = ntohs(bound.sin_port);
  m_bindAddr = bound.sin_addr;
  // On a shared database the other servers' clients are online: silence
  // alone marks a client offline there.
  if (!m_store.Shared()) {
    // Only an unshared database can assume that every online row belongs to this server's earlier
    // run.
    int n = m_store.MarkAllOffline();
    if (n > 0) Log(2, "%d client(s) of an earlier run marked offline", n);
  }
  // The writer gets its own connection, so its batches never share a connection with this thread's
  // reads.
  std::unique_ptr<CSrvStore> ws = m_store.OpenAnother(err);
  if (!ws) {
    err = "the writer's connection: " + err;
    return false;
  }
  WriterOptions wo;
  wo.maxBatch = m_opts.cfg.groupMaxWrites;
  wo.maxWaitMs = static_cast<int>(m_opts.cfg.groupMaxWaitMs);
  wo.maxQueuedBytes = m_opts.cfg.writerQueueBytes;
  m_writer.reset(new CSrvWriter(std::move(ws), wo));
  // The hook is copied when Init runs, so it must be set on the engine before Init.
  m_writer->onBeforeCommit = onBeforeCommit;
  if (!m_writer->Start(err)) return false;
  const size_t threads = DecodeThreads(m_opts.cfg);
  if (threads > 0) {
    // One connection per decode worker, and only when the store keeps a whole-report basis. The
    // index of each Reader is the worker number the pool passes to its job; without a basis
    // m_readers stays empty and workers skip the comparison.
    for (size_t i = 0; m_store.HasWholeBasis() && i < threads; ++i) {
      std::unique_ptr<Reader> r(new Reader);
      r->store = m_store.OpenAnother(err);
      if (!r->store) {
        err = "a decode worker's connection: " + err;
        return false;
      }
      m_readers.push_back(std::move(r));
    }
    // The pool's queue is bounded by the same byte budget as the writer's queue.
    m_pool.reset(new CSrvPool(threads, m_opts.cfg.writerQueueBytes));
    if (!m_pool->Start(err)) {
      err = "the decode pool: " + err;
      return false;
    }
  }
  return true;
}

// Returns false when the writer refuses the job; then neither `work` nor `done` runs. `done`
// receives whether the work committed and runs when the polling thread calls the writer's RunDone.
bool CSrvEngine::Write(std::function<bool(CSrvStore&)> work, std::function<void(bool)> done, size_t bytes) {
  WriteJob job;
  job.work = std::move(work);
  job.done = std::move(done);
  job.bytes = bytes;
  return m_writer->Submit(std::move(job));
}

// Fire and forget: no completion, so a failed event write goes unnoticed here.
void CSrvEngine::WriteEvent(int64_t client, const std::string& kind, const std::string& detail) {
  Write([client, kind, detail](CSrvStore& st) { return st.AddEvent(client, kind, detail); });
}

// Everything the answer needs is copied now, because the session may end or be replaced before the
// write commits; the completion looks the session up again by its key. The request is marked in
// flight so that a resend is held back rather than stored twice. If the job is not queued, the
// mark is removed and false means nothing will answer.
bool CSrvEngine::AnswerAfterWrite(Session& s, const vykwire::PktHead& head,
                                  std::function<bool(CSrvStore&, Answer&)> work, size_t bytes) {
  const uint64_t key = SessionKey(s.idHigh, s.idLow);
  const std::pair<uint16_t, uint64_t> flight(head.type, SessionKey(head.pktIdHigh, head.pktIdLow));
  const sockaddr_in to = s.addr;
  const uint32_t hi = s.idHigh, lo = s.idLow;
  const uint8_t encrypt = s.encrypt;
  const int64_t client = s.client;
  auto answer = std::make_shared<Answer>();
  auto run = [work, answer](CSrvStore& st) { return work(st, *answer); };
  auto done = [this, key, flight, to, hi, lo, encrypt, client, head, answer](bool stored) {
    auto it = m_sessions.find(key);
    Session* live = it == m_sessions.end() ? nullptr : &it->second;
    if (live != nullptr) live->inFlight.erase(flight);
    // A failed write normally goes unanswered, so the agent retries. `evenIfNotStored` lets work
    // that answers regardless, such as an error document, still reply.
    if (!stored && !answer->evenIfNotStored) {
      // Unanswered: the agent sends it again.
      Log(1, "request %x of client #%lld not stored; not answered", head.type, static_cast<long long>(client));
      return;
    }
    if (!answer->note.empty()) Log(2, "%s", answer->note.c_str());
    if (stored && answer->reportStored) m_stats.reports.fetch_add(1);
    // The session may have ended meanwhile: the agent still learns the outcome.
    Reply(answer->endSession ? nullptr : live, to, head, ReplyTypeOf(head.type), hi, lo, encrypt, answer->doc);
    if (answer->endSession && live != nullptr) EndSession(it);
  };
  s.inFlight.insert(flight);
  // Inserted before Write so that the mark exists even if the completion runs at once.
  if (Write(run, done, bytes)) return true;
  s.inFlight.erase(flight);
  return false;
}

bool CSrvEngine::AnswerAfterWrite(Session& s, const vykwire::PktHead& head, std::function<bool(CSrvStore&)> work,
                                  const std::string& doc) {
  return AnswerAfterWrite(s, head, [work, doc](CSrvStore& st, Answer& a) {
    a.doc = doc;
    return work(st);
  });
}

// A configured value wins. Otherwise it is three heartbeat periods with their retries, never below
// 90 s. Example: heartbeat 30, 3 retries of 10 gives 60, so 180; heartbeat 20 with no retries
// gives 60, raised to 90.
unsigned long CSrvEngine::OfflineAfter() const {
  if (m_opts.cfg.offlineAfter != 0) return m_opts.cfg.offlineAfter;
  const ServerPolicy& p = m_policy.Get();
  unsigned long beat = p.heartbeatInterval + p.reHeartbeatCount * p.reHeartbeatInterval;
  unsigned long v = 3 * beat;
  return v < 90 ? 90 : v;
}

// Each turn waits at most 100 ms, less when a delayed reply falls due sooner. It then runs
// completions, reads up to 256 datagrams and does the timed work.
void CSrvEngine::Run() {
  static const size_t kBuf = 65536;
  std::vector<uint8_t> buf(kBuf);
  while (!m_stop.load()) {
    int timeout = 100;
    if (!m_delayed.empty()) {
      int64_t wait = m_delayed.begin()->first - Mono();
      if (wait < timeout) timeout = wait < 0 ? 0 : static_cast<int>(wait);
    }
    // With no pool the third descriptor is -1, which poll ignores.
    pollfd p[3] = {{m_fd, POLLIN, 0}, {m_writer->WakeFd(), POLLIN, 0}, {m_pool ? m_pool->WakeFd() : -1, POLLIN, 0}};
    int rc = poll(p, 3, timeout);
    // EINTR just starts the next turn; any other error sleeps 100 ms so a lasting failure does not
    // spin.
    if (rc < 0 && errno != EINTR) {
      Log(1, "poll: %s", strerror(errno));
      usleep(100000);
    }
    // Completions run before new datagrams, so answers and in-flight marks are settled before any
    // resends are looked at.
    if (rc > 0 && (p[1].revents & POLLIN)) m_writer->RunDone();
    if (rc > 0 && (p[2].revents & POLLIN)) m_pool->RunDone();
    // From here `rc` only says whether the socket is readable.
    rc = rc > 0 && (p[0].revents & POLLIN) ? 1 : 0;
    // A bounded batch, so that commands and delayed replies are not starved.
    for (int i = 0; rc > 0 && i < 256 && !m_stop.load(); ++i) {
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      // MSG_TRUNC makes recvfrom return the datagram's full length even when it was cut to the
      // buffer, so the size check below also catches datagrams longer than 65536 bytes.
      ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Log(1, "recvfrom: %s", strerror(errno));
        break;
      }
      m_stats.received.fetch_add(1);
      if (static_cast<size_t>(n) > vykwire::kMaxDatagram) {
        Drop(from, "oversized datagram");
        continue;
      }
      HandleDatagram(buf.data(), static_cast<size_t>(n), from);
    }
    FlushDelayed();
    int64_t now = Mono();
    // Commands are polled every commandPollMs and housekeeping runs once a second, both timed by
    // the monotonic clock.
    if (now - m_lastCommandPoll >= m_opts.commandPollMs) {
      m_lastCommandPoll = now;
      PollCommands();
    }
    if (now - m_lastHousekeeping >= 1000) {
      m_lastHousekeeping = now;
      Housekeeping();
    }
  }
  // Reports still being decoded were not answered: their agents send them again.
  if (m_pool) m_pool->Stop();
  m_writer->Stop();  // commits what is queued
  m_writer->RunDone();
  if (m_store.Shared()) {
    Log(2, "stopping; the sessions stay in the database for the other servers");
    return;
  }
  // Only an unshared database is marked offline at shutdown.
  int n = m_store.MarkAllOffline();
  Log(2, "stopping; %d client(s) marked offline", n);
}

// Both clocks can be replaced through the options, so tests can drive time.
int64_t CSrvEngine::Mono() const { return m_opts.monotonicMs ? m_opts.monotonicMs() : MonotonicMs(); }

int64_t CSrvEngine::Wall() const { return m_opts.wallSeconds ? m_opts.wallSeconds() : NowSeconds(); }

// A session counts as live while it has been heard from within one heartbeat
// period and its retries.
unsigned long CSrvEngine::LiveSeconds() const {
  // The same sum OfflineAfter uses, without its factor or floor: heartbeat 30 with 3 retries of 10
  // gives 60 s.
  const ServerPolicy& p = m_policy.Get();
  return p.heartbeatInterval + p.reHeartbeatCount * p.reHeartbeatInterval;
}

// Counted once noted: a reader of the count (a test driving the clock) sees
// the log's decision about this one already taken.
void CSrvEngine::Drop(const sockaddr_in& from, const char* why) {
  // Drop counts datagrams that are malformed or unserved; Refuse, below, counts well-formed ones
  // the server declines, such as replays and requests over a limit.
  NoteDropped(from, why);
  m_stats.dropped.fetch_add(1);
}

void CSrvEngine::Refuse(const sockaddr_in& from, const std::string& why) {
  NoteDropped(from, why);
  m_stats.refused.fetch_add(1);
}

// A flood of junk or replays must not flood the log: one line a second at
// most, with the count since the last line and the latest reason.
void CSrvEngine::NoteDropped(const sockaddr_in& from, const std::string& why) {
  ++m_dropPending;
  m_dropLast = AddrText(from) + ": " + why;
  const int64_t now = Mono();
  // After the first line, further drops within a second of the last line are only counted;
  // Housekeeping logs them once the second has passed. The `now >= m_dropNoteMs` test lets an
  // injected clock that moved back log at once. Example: 500 junk datagrams in 0.3 s give one line
  // at once and one line for the other 499.
  if (m_dropNoted && now >= m_dropNoteMs && now - m_dropNoteMs < 1000) return;
  FlushDropNote();
}

void CSrvEngine::FlushDropNote() {
  // Nothing is logged while no drop is pending, so Housekeeping's call is harmless when the count
  // is zero.
  if (m_dropPending == 0) return;
  Log(1, "dropped %llu datagram(s) since the last such line; the latest from %s",
      static_cast<unsigned long long>(m_dropPending), m_dropLast.c_str());
  m_dropPending = 0;
  m_dropNoted = true;
  m_dropNoteMs = Mono();
}

// A fixed 60-second window per key, not a sliding one, and a limit of 0 means no limit. Example:
// with limit 10, reports at 0–5 s pass, the eleventh is refused, and at 60 s a new window starts.
// A clock earlier than the window start also restarts it.
bool CSrvEngine::Allow(Window& w, unsigned long limit) {
  if (limit == 0) return true;
  const int64_t now = Mono();
  if (w.count == 0 || now < w.startMs || now - w.startMs >= 60000) {
    w.startMs = now;
    w.count = 0;
  }
  if (w.count >= limit) return false;
  ++w.count;
  return true;
}

void CSrvEngine::EndSession(std::map<uint64_t, Session>::iterator it) {
  const Session& s = it->second;
  auto byRow = m_sessionOfClient.find(s.client);
  // Each index entry is erased only if it still points at this session, so a newer session of the
  // same client keeps its entry. `it` is invalid afterwards.
  if (byRow != m_sessionOfClient.end() && byRow->second == it->first) m_sessionOfClient.erase(byRow);
  auto byId = m_sessionOfClientId.find(s.clientId);
  if (byId != m_sessionOfClientId.end() && byId->second == it->first) m_sessionOfClientId.erase(byId);
  m_sessions.erase(it);
}

// An unknown session is told to go online again, but at most once a second
// per source address and never with more bytes than the request had: the
// answer must not make the server a reflector for forged sources.
void CSrvEngine::AnswerUnknownSession(const vykwire::PktHead& head, size_t len, const sockaddr_in& from,
                                      uint16_t replyType) {
  // A reply type of 0, such as for the scan answer, gets no reply.
  if (replyType == 0) return;
  const int64_t sec = MonoSeconds();
  auto last = m_unknownAnswered.find(from.sin_addr.s_addr);
  // Stamps are kept per source IP, ignoring the port, and per monotonic second; Housekeeping
  // prunes stamps of earlier seconds.
  if (last != m_unknownAnswered.end() && last->second == sec) return;
  std::vector<uint8_t> dg;
  // The reply repeats the request's packet id, session id and cipher, so the agent can match it to
  // what it sent.
  if (!BuildReply(replyType, head.pktIdHigh, head.pktIdLow, head.sessionIdHigh, head.sessionIdLow, head.encryptType,
                  "<msg><exception><errorCode>67510</errorCode></exception></msg>", dg) ||
      dg.size() > len)
    return;
  m_unknownAnswered[from.sin_addr.s_addr] = sec;
  // No client is passed, so only the server-wide fault plan applies.
  Transmit(head.type, replyType, from, dg);
}

// Another server on the same database opened the session (the balancer sent
// the agent here after a restart or a failover): the session is the client's
// current one in the database and the datagram comes from the address it
// last came from.
CSrvEngine::Session* CSrvEngine::TakeOverSession(const vykwire::PktHead& head, const sockaddr_in& from) {
  // Zero halves never come from NewSessionId, so they name no session that can be taken over.
  if (!m_store.Shared() || head.sessionIdHigh == 0 || head.sessionIdLow == 0) return nullptr;
  const std::string id = SessionText(head.sessionIdHigh, head.sessionIdLow);
  ClientRow row;
  if (!m_store.FindClientBySession(id, row) || row.address != AddrText(from)) return nullptr;
  Log(2, "session %s of client #%lld taken over from another server", id.c_str(), static_cast<long long>(row.id));
  // The cipher follows this server's configuration; nothing stored with the session is used for
  // it.
  return &OpenSession(row.id, row.clientId, head.sessionIdHigh, head.sessionIdLow, from,
                      m_opts.cfg.encrypt ? vykwire::kEncryptTea : vykwire::kEncryptNone);
}

void CSrvEngine::PublishPolicy() {
  // Only a server with a policy file publishes, and only to a shared database; the others adopt
  // what was published.
  if (!m_store.Shared() || m_policy.Path().empty()) return;
  const std::string text = m_policy.Text();
  // At start, before the writer runs, on this thread's own connection.
  if (!m_writer) {
    m_store.SetMeta("policy", text);
    return;
  }
  Write([text](CSrvStore& st) { return st.SetMeta("policy", text); });
}

void CSrvEngine::AdoptPolicy() {
  // The reverse case: only a server without a policy file takes the published text.
  if (!m_store.Shared() || !m_policy.Path().empty()) return;
  std::string text, err;
  // Remembering refused text means a bad policy is logged once instead of at every housekeeping
  // turn.
  if (!m_store.GetMeta("policy", text) || text == m_policy.Text() || text == m_refusedPolicy) return;
  if (!m_policy.Take(text, err)) {
    m_refusedPolicy = text;
    Log(1, "the policy in the database is not taken, the last one stays in force: %s", err.c_str());
    return;
  }
  Log(2, "policy taken from the database (published by a server with a policy file)");
}

CSrvEngine::Session* CSrvEngine::FindSession(uint32_t high, uint32_t low) {
  auto it = m_sessions.find(SessionKey(high, low));
  return it == m_sessions.end() ? nullptr : &it->second;
}

void CSrvEngine::EndSession(int64_t client) {
  // An index entry whose session is already gone is simply removed.
  auto byRow = m_sessionOfClient.find(client);
  if (byRow == m_sessionOfClient.end()) return;
  auto it = m_sessions.find(byRow->second);
  if (it != m_sessions.end()) {
    EndSession(it);
  } else {
    m_sessionOfClient.erase(byRow);
  }
}

bool CSrvEngine::HasSessionFrom(const sockaddr_in& from) const {
  // A linear scan over all sessions. It only picks the wording of a drop message, on the checksum
  // and online-decode failure paths.
  for (const auto& kv : m_sessions) {
    if (kv.second.addr.sin_addr.s_addr == from.sin_addr.s_addr && kv.second.addr.sin_port == from.sin_port)
      return true;
  }
  return false;
}

void CSrvEngine::NewSessionId(uint32_t& high, uint32_t& low) {
  // One generator per thread, seeded once. Zero halves and keys already in use are drawn again.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  do {
    uint64_t v = rng();
    high = static_cast<uint32_t>(v >> 32);
    low = static_cast<uint32_t>(v);
  } while (high == 0 || low == 0 || m_sessions.count(SessionKey(high, low)) != 0);
}

bool CSrvEngine::HasRoomForSession(const std::string& clientId) const {
  const unsigned long max = m_opts.cfg.maxSessions;
  // There is room when there is no maximum, the table is below it, the client id already holds a
  // session, or a silent session can be pushed out.
  if (max == 0 || m_sessions.size() < max || m_sessionOfClientId.count(clientId) != 0) return true;
  return SilentSession() != m_sessions.end();
}

std::map<uint64_t, CSrvEngine::Session>::const_iterator CSrvEngine::SilentSession() const {
  auto oldest = m_sessions.end();
  // Finds the session heard from longest ago. If even it was heard within LiveSeconds, every
  // session is live and none is returned. Example: with LiveSeconds 60, an oldest seen 45 s ago
  // returns end(); one seen 61 s ago is returned.
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (oldest == m_sessions.end() || it->second.lastSeen < oldest->second.lastSeen) oldest = it;
  }
  if (oldest != m_sessions.end() && MonoSeconds() - oldest->second.lastSeen <= static_cast<int64_t>(LiveSeconds()))
    return m_sessions.end();
  return oldest;
}

CSrvEngine::Session& CSrvEngine::OpenSession(int64_t client, const std::string& clientId, uint32_t hi, uint32_t lo,
                                              const sockaddr_in& from, uint8_t encrypt) {
  // A client row holds one session: its earlier one ends before the new one is indexed.
  auto old = m_sessionOfClient.find(client);
  if (old != m_sessionOfClient.end()) {
    auto oldSession = m_sessions.find(old->second);
    if (oldSession != m_sessions.end()) EndSession(oldSession);
  }
  const unsigned long max = m_opts.cfg.maxSessions;
  // When the table is full, the silent session is evicted; if none is silent, the table simply
  // grows by one.
  if (max != 0 && m_sessions.size() >= max) {
    auto silent = SilentSession();
    if (silent != m_sessions.end()) {
      Log(2, "session table full (%zu); the session of client #%lld, silent for %lld s, ends", m_sessions.size(),
          static_cast<long long>(silent->second.client),
          static_cast<long long>(MonoSeconds() - silent->second.lastSeen));
      EndSession(m_sessions.find(silent->first));
    }
    // Else every session went live while this one was with the writer: the
    // table holds one more for now.
  }
  // Ids from NewSessionId and from a takeover are not in the table, so this creates a fresh entry
  // with an empty cache and in-flight set.
  Session& s = m_sessions[SessionKey(hi, lo)];
  s.idHigh = hi;
  s.idLow = lo;
  s.client = client;
  s.clientId = clientId;
  s.addr = from;
  s.encrypt = encrypt;
  // lastTouch starts at now, so the first Touch write comes 5 s after the session opens.
  s.lastSeen = s.lastTouch = MonoSeconds();
  m_sessionOfClient[client] = SessionKey(hi, lo);
  m_sessionOfClientId[clientId] = SessionKey(hi, lo);
  return s;
}

bool CSrvEngine::DecodeBody(const vykwire::PktHead& head, const uint8_t* body, std::string& text, std::string& why,
                            std::string* wire) {
  // maxReportBytes bounds the inflated size for every request type, not just reports.
  return DecodeRequestBody(head, body, m_opts.keys.wire, m_opts.cfg.maxReportBytes, text, why, wire);
}

// Converts the UTF-8 document to GBK, enciphers it with TEA when the session uses that and the
// body is not empty, and frames it with a header. False, after a log line, when a step fails or
// the body is over kMaxBody.
bool CSrvEngine::BuildReply(uint16_t type, uint32_t idHigh, uint32_t idLow, uint32_t sessHigh, uint32_t sessLow,
                            uint8_t encrypt, const std::string& doc, std::vector<uint8_t>& out) {
  std::string gbk;
  if (!Utf8ToGbk(doc, gbk)) {
    Log(1, "reply %x: the document does not convert to GBK", type);
    return false;
  }
  std::vector<uint8_t> body(gbk.begin(), gbk.end());
  if (encrypt == vykwire::kEncryptTea && !body.empty()) {
    std::vector<uint8_t> enc;
    if (!vykwire::TeaEncipher(body.data(), body.size(), m_opts.keys.wire.key, enc)) return false;
    body.swap(enc);
  }
  vykwire::PktHead h;
  h.encryptType = encrypt;
  h.compressType = vykwire::kCompressNone;  // the agent never inflates what the server sends
  h.pktIdHigh = idHigh;
  h.pktIdLow = idLow;
  h.sessionIdHigh = sessHigh;
  h.sessionIdLow = sessLow;
  h.type = type;
  h.dataLen = static_cast<uint16_t>(body.size());
  if (body.size() > vykwire::kMaxBody || !vykwire::BuildDatagram(h, body.data(), body.size(), m_opts.keys.wire, out)) {
    Log(1, "reply %x: %zu body bytes do not fit one datagram; not sent", type, body.size());
    return false;
  }
  return true;
}

void CSrvEngine::SendNow(const sockaddr_in& to, const std::vector<uint8_t>& dg) {
  // Only a successful sendto counts as a reply; a failed one is logged and never retried.
  ssize_t n = sendto(m_fd, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (n < 0) {
    Log(1, "sendto %s: %s", AddrText(to).c_str(), strerror(errno));
    return;
  }
  m_stats.replies.fetch_add(1);
}

void CSrvEngine::Transmit(uint16_t reqType, uint16_t replyType, const sockaddr_in& to,
                          const std::vector<uint8_t>& dg, int64_t client) {
  // The client's own faults first, then the server-wide ones.
  auto it = client != 0 ? m_clientFaults.find(client) : m_clientFaults.end();
  FaultPlan* own = it != m_clientFaults.end() ? &it->second : nullptr;
  for (FaultPlan* plan : {own, &m_opts.faults}) {
    if (plan == nullptr) continue;
    auto d = plan->drop.find(reqType);
    if (d != plan->drop.end() && d->second > 0) {
      --d->second;
      Log(2, "fault: reply %x to %s dropped (%d more to drop)", replyType, AddrText(to).c_str(), d->second);
      WriteEvent(plan == own ? client : 0, "fault", std::string("dropped reply to ") + RequestTypeName(reqType));
      return;
    }
  }
  // Called for every reply that is not dropped, delayed ones included, just before they are
  // queued.
  if (onBeforeSend) onBeforeSend(replyType);
  for (FaultPlan* plan : {own, &m_opts.faults}) {
    // Delay faults are never used up: every reply to that request type is delayed while the fault
    // is in force.
    if (plan == nullptr) continue;
    auto l = plan->delayMs.find(reqType);
    if (l != plan->delayMs.end() && l->second > 0) {
      Log(2, "fault: reply %x to %s delayed %d ms", replyType, AddrText(to).c_str(), l->second);
      m_delayed.emplace(Mono() + l->second, Delayed{to, dg});
      return;
    }
  }
  SendNow(to, dg);
}

void CSrvEngine::FlushDelayed() {
  int64_t now = Mono();
  // Due replies leave in time order, since the queue is ordered by send time.
  while (!m_delayed.empty() && m_delayed.begin()->first <= now) {
    SendNow(m_delayed.begin()->second.to, m_delayed.begin()->second.datagram);
    m_delayed.erase(m_delayed.begin());
  }
}

void CSrvEngine::Reply(Session* s, const sockaddr_in& to, const vykwire::PktHead& req, uint16_t replyType,
                       uint32_t sessHigh, uint32_t sessLow, uint8_t encrypt, const std::string& doc) {
  std::vector<uint8_t> dg;
  if (!BuildReply(replyType, req.pktIdHigh, req.pktIdLow, sessHigh, sessLow, encrypt, doc, dg)) return;
  // Only the latest answer per request type is cached, keyed by the packet id it answered; a
  // resend of that id gets the same bytes. Without a session nothing is cached.
  if (s != nullptr) {
    Cached& c = s->cache[req.type];
    c.idHigh = req.pktIdHigh;
    c.idLow = req.pktIdLow;
    c.datagram = dg;
    if (IsReport(req.type)) {
      // The highest answered report id per type, compared as the 64-bit value SessionKey builds;
      // any lower id is then a replay.
      uint64_t& last = s->lastReportId[req.type];
      last = std::max(last, SessionKey(req.pktIdHigh, req.pktIdLow));
    }
  }
  Log(3, "reply %x to %s (packet id %x,%x, %zu bytes)", replyType, AddrText(to).c_str(), req.pktIdHigh,
      req.pktIdLow, dg.size());
  Transmit(req.type, replyType, to, dg, s != nullptr ? s->client : 0);
}

bool CSrvEngine::TakeInjected(uint16_t reqType, unsigned long& code, int64_t client) {
  auto own = client != 0 ? m_clientFaults.find(client) : m_clientFaults.end();
  // The client's own plan is tried before the server-wide one, and its front spec is used. A spec
  // with remaining 0 stays forever; remaining 2 answers twice, going 2→1→0, and is then removed.
  for (FaultPlan* plan : {own != m_clientFaults.end() ? &own->second : nullptr, &m_opts.faults}) {
    if (plan == nullptr) continue;
    auto it = plan->inject.find(reqType);
    if (it == plan->inject.end() || it->second.empty()) continue;
    FaultPlan::Inject& inj = it->second.front();
    code = inj.code;
    if (inj.remaining > 0 && --inj.remaining == 0) it->second.pop_front();
    return true;
  }
  return false;
}

// The order of checks matters: header, checksum and a served type first, then session and address,
// then repeat, in-flight and replay checks before any write or decode, so a resend never does its
// work twice.
void CSrvEngine::HandleDatagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
  vykwire::PktHead head;
  switch (vykwire::ParseHead(data, len, head)) {
    case vykwire::HeadResult::Ok:
      break;
    case vykwire::HeadResult::TooShort:
      return Drop(from, "shorter than a header");
    case vykwire::HeadResult::BadMagic:
      return Drop(from, "bad magic");
    case vykwire::HeadResult::BadHeadLen:
      return Drop(from, "bad header length");
    case vykwire::HeadResult::BadDataLen:
      return Drop(from, "body length differs from the header's");
  }
  if (!vykwire::ChecksumMatches(data, len, m_opts.keys.wire)) {
    // The likeliest deployment mistake: an agent set up with other keys.
    return Drop(from, HasSessionFrom(from) ? "checksum mismatch"
                                           : "checksum mismatch from an address without a session: its "
                                             "CHECKSUM_SUFFIX (or PACKET_KEY) differs from this server's");
  }
  const uint8_t* body = data + head.headLen;
  uint16_t replyType = ReplyTypeOf(head.type);
  // The agent's answer to a scan request has no reply type but is still accepted.
  if (replyType == 0 && head.type != PT_SCAN_RSP) {
    char why[64];
    snprintf(why, sizeof(why), "type %x is not a request this server serves", head.type);
    return Drop(from, why);
  }

  std::string text, why;
  // The online request is the only one that needs no session; it is what opens one.
  if (head.type == PT_ONLINE_REQ) {
    if (!DecodeBody(head, body, text, why)) {
      // The checksum matched, so the body was enciphered with another key.
      if (head.encryptType == vykwire::kEncryptTea && !HasSessionFrom(from))
        why += " (deciphered with this server's PACKET_KEY: the agent's differs)";
      return Drop(from, ("online request: " + why).c_str());
    }
    return HandleOnline(head, text, from);
  }

  Session* s = FindSession(head.sessionIdHigh, head.sessionIdLow);
  if (s == nullptr) s = TakeOverSession(head, from);
  // The session must match the source's address and port exactly; an agent that moved must go
  // online again.
  if (s == nullptr || s->addr.sin_addr.s_addr != from.sin_addr.s_addr || s->addr.sin_port != from.sin_port) {
    // A server restarted, or a session that expired: tell the agent to go
    // online again instead of leaving it to time out.
    char why[96];
    snprintf(why, sizeof(why), "request %x names %s session %s", head.type, s ? "another address's" : "an unknown",
             SessionText(head.sessionIdHigh, head.sessionIdLow).c_str());
    Drop(from, why);
    AnswerUnknownSession(head, len, from, replyType);
    return;
  }
  const int64_t now = MonoSeconds();
  s->lastSeen = now;
  // The store learns of the session's liveness at most every 5 s; lastSeen in memory is updated on
  // every datagram.
  if (now - s->lastTouch >= 5) {
    s->lastTouch = now;
    m_writer->Touch(s->client, AddrText(from), Wall());
  }

  auto c = s->cache.find(head.type);
  // The same packet id as the cached answer of this type: the answer is sent again without new
  // work.
  if (c != s->cache.end() && c->second.idHigh == head.pktIdHigh && c->second.idLow == head.pktIdLow) {
    m_stats.repeats.fetch_add(1);
    Log(2, "request %x (packet id %x,%x) repeated by %s; answering again", head.type, head.pktIdHigh,
        head.pktIdLow, AddrText(from).c_str());
    Transmit(head.type, replyType, from, c->second.datagram, s->client);
    return;
  }
  // Its write has not committed yet; nothing is sent now, and the completion answers.
  if (s->inFlight.count(std::make_pair(head.type, SessionKey(head.pktIdHigh, head.pktIdLow))) != 0) {
    m_stats.repeats.fetch_add(1);
    Log(2, "request %x (packet id %x,%x) repeated by %s; answered once its write commits", head.type,
        head.pktIdHigh, head.pktIdLow, AddrText(from).c_str());
    return;
  }
  // A report id at or below one already answered in this session is a
  // replay: never stored again (the last answer goes back, as for a repeat).
  if (IsReport(head.type)) {
    auto last = s->lastReportId.find(head.type);
    // Example: with report 7 answered, report 5 is refused and the cached answer to 7 is sent
    // again. Id 7 itself was already caught by the cache above.
    if (last != s->lastReportId.end() && SessionKey(head.pktIdHigh, head.pktIdLow) <= last->second) {
      char note[96];
      snprintf(note, sizeof(note), "report %x (packet id %x,%x) of client #%lld replayed", head.type, head.pktIdHigh,
               head.pktIdLow, static_cast<long long>(s->client));
      Refuse(from, note);
      if (c != s->cache.end()) Transmit(head.type, replyType, from, c->second.datagram, s->client);
      return;
    }
  }

  if (IsReport(head.type)) {
    // Over a limit: unanswered, so a genuine agent keeps the report and sends
    // it again later. Counted as it arrives, before any work on its body.
    if (!Allow(m_reportsByClient[s->client], m_opts.cfg.reportsPerClientMinute) ||
        !Allow(m_reportsBySource[s->addr.sin_addr.s_addr], m_opts.cfg.reportsPerSourceMinute)) {
      Refuse(s->addr, "report of client #" + std::to_string(s->client) + ": the limit of reports a minute is reached");
      return;
    }
    const size_t maxBytes = m_opts.cfg.maxReportBytes, maxElements = m_opts.cfg.maxReportElements;
    // Without a pool the report is decoded inline on the polling thread.
    if (!m_pool) {
      DecodedReport d;
      DecodeReport(head, body, m_opts.keys.wire, maxBytes, maxElements, d);
      return FinishReport(*s, head, from, d);
    }
    // The CPU work goes to the pool, keyed by client so that one client's
    // reports stay in order; meanwhile a resend counts as a repeat.
    const std::pair<uint16_t, uint64_t> flight(head.type, SessionKey(head.pktIdHigh, head.pktIdLow));
    auto d = std::make_shared<DecodedReport>();
    // The body is copied because the receive buffer is reused for the next datagram.
    auto bytes = std::make_shared<std::vector<uint8_t>>(body, body + head.dataLen);
    const vykwire::WireKeys* keys = &m_opts.keys.wire;
    const uint64_t key = SessionKey(s->idHigh, s->idLow);
    const int64_t client = s->client;
    // Each worker index uses its own Reader, so no connection is shared between threads; the
    // pointer is null when there are no readers.
    std::unique_ptr<Reader>* readers = m_readers.empty() ? nullptr : m_readers.data();  // one each
    const bool queued = m_pool->Submit(
        static_cast<uint64_t>(s->client), bytes->size() + 1,
        [head, bytes, keys, maxBytes, maxElements, d, client, readers](size_t worker) {
          DecodeReport(head, bytes->data(), *keys, maxBytes, maxElements, *d);
          if (readers != nullptr && d->parsed && head.type == PT_INFO_UP)
            CompareWithStored(*readers[worker], client, *d->rows);
        },
        [this, key, head, from, d] { ReportDecoded(key, head, from, *d); });
    // A full queue leaves the report unanswered, so the agent sends it again later.
    if (!queued) {
      Refuse(from, "report of client #" + std::to_string(s->client) + ": the decode queue is full");
      return;
    }
    s->inFlight.insert(flight);
    return;
  }
  if (!DecodeBody(head, body, text, why)) {
    char note[48];
    snprintf(note, sizeof(note), "request %x: ", head.type);
    // A USB document that cannot be decoded is answered with an error and recorded as an event;
    // other undecodable requests are dropped unanswered.
    if (head.type == PT_USB_UP) {
      const int64_t client = s->client;
      AnswerAfterWrite(*s, head, [client, why](CSrvStore& st) { return st.AddEvent(client, "usb refused", why); },
                       ErrorDoc(67502, "USB 事件报文无法解析", "USB event records cannot be read"));
    } else {
      Drop(from, (note + why).c_str());
    }
    return;
  }

  unsigned long code = 0;
  // Excludes the scan answer, which has no reply to replace.
  if (replyType != 0 && TakeInjected(head.type, code, s->client)) {
    Log(2, "fault: answering %s request of client #%lld with error %lu", RequestTypeName(head.type),
        static_cast<long long>(s->client), code);
    const int64_t client = s->client;
    const std::string detail = std::string(RequestTypeName(head.type)) + " " + std::to_string(code);
    AnswerAfterWrite(*s, head, [client, detail](CSrvStore& st) { return st.AddEvent(client, "error injected", detail); },
                     ErrorDoc(code, "服务器错误（测试）", "server error (injected)"));
    return;
  }

  switch (head.type) {
    case PT_DESC_REQ:
      return HandleDesc(*s, head, text);
    case PT_FINAL_REQ:
      return HandleFinal(*s, head, text);
    case PT_POLICY_REQ:
      return HandlePolicy(*s, head, text);
    case PT_HEARTBEAT_REQ:
      return HandleHeartbeat(*s, head);
    case PT_SCAN_RSP:
      return HandleScanAnswer(*s);
    case PT_USB_UP:
      return HandleUsbEvents(*s, head, text);
    default:
      return;
  }
}
// Runs on a pool worker or inline, and touches only its arguments. Elements are counted before any
// tree is built, so with too many elements `rows` is never set. CountElements stops past
// maxElements, which bounds the counting cost too.
void CSrvEngine::DecodeReport(const vykwire::PktHead& head, const uint8_t* body, const vykwire::WireKeys& keys,
                              size_t maxBytes, size_t maxElements, DecodedReport& out) {
  out.decoded = DecodeRequestBody(head, body, keys, maxBytes, out.text, out.why, &out.wire);
  if (!out.decoded) return;
  // Counted before any tree is built: a document of millions of tiny
  // elements would take the server's memory and time.
  out.elements = CountElements(out.text, maxElements);
  if (out.elements > maxElements) return;
  out.rows = std::make_shared<ReportRows>();
  out.parsed = ParseReportRows(out.text, *out.rows);
}

// On a worker, through that worker's own connection: reads the client's stored whole-report basis
// into the reader's reused buffers and attaches the diff to the rows. If the read fails,
// `rows.basis` stays unset.
void CSrvEngine::CompareWithStored(Reader& reader, int64_t client, ReportRows& rows) {
  auto basis = std::make_shared<WholeReportBasis>();
  if (!reader.store->ReadWholeBasis(client, reader.packages, reader.fields, basis->appliedReport)) return;
  basis->diff = DiffWholeReport(reader.packages, reader.fields, rows, true);
  rows.basis = std::move(basis);
}

void CSrvEngine::ReportDecoded(uint64_t sessionKey, const vykwire::PktHead& head, const sockaddr_in& from,
                               DecodedReport& d) {
  auto it = m_sessions.find(sessionKey);
  if (it == m_sessions.end()) {
    // Unanswered: the agent sends it again in its next session.
    Log(2, "report %x (packet id %x,%x) from %s: its session ended while it was decoded", head.type, head.pktIdHigh,
        head.pktIdLow, AddrText(from).c_str());
    return;
  }
  Session& s = it->second;
  // The in-flight mark is removed before finishing, so a later resend is judged by the cache and
  // the replay check.
  s.inFlight.erase(std::make_pair(head.type, SessionKey(head.pktIdHigh, head.pktIdLow)));
  FinishReport(s, head, from, d);
}

void CSrvEngine::FinishReport(Session& s, const vykwire::PktHead& head, const sockaddr_in& from, DecodedReport& d) {
  // The same bytes would fail again, so the refusal is answered with an error instead of being
  // left for a resend.
  if (!d.decoded) {
    char note[48];
    snprintf(note, sizeof(note), "request %x: ", head.type);
    NoteDropped(from, note + d.why);
    // Resending will not help: tell the agent the report cannot be analysed.
    const int64_t client = s.client;
    const std::string why = d.why;
    AnswerAfterWrite(s, head, [client, why](CSrvStore& st) { return st.AddEvent(client, "report refused", why); },
                     ErrorDoc(67591, "资产报文无法解析", "asset report cannot be analysed"));
    return;
  }
  unsigned long code = 0;
  if (TakeInjected(head.type, code)) {
    Log(2, "fault: answering %s request of client #%lld with error %lu", RequestTypeName(head.type),
        static_cast<long long>(s.client), code);
    const int64_t client = s.client;
    const std::string detail = std::string(RequestTypeName(head.type)) + " " + std::to_string(code);
    AnswerAfterWrite(s, head, [client, detail](CSrvStore& st) { return st.AddEvent(client, "error injected", detail); },
                     ErrorDoc(code, "服务器错误（测试）", "server error (injected)"));
    return;
  }
  HandleReport(s, head, d);
}

void CSrvEngine::PollCommands() {
  int64_t now = Wall();
  // Requests for a whole report, from any process or server on this
  // database. One already on its way to a client is not taken again: its
  // clearing commits before its answer leaves.
  for (int64_t client : m_store.ReportRequestedClients()) {
    auto it = m_sessionOfClient.find(client);
    if (it == m_sessionOfClient.end()) continue;
    auto found = m_sessions.find(it->second);
    if (found == m_sessions.end()) continue;
    Session& s = found->second;
    // The in-flight set is ordered by type and then packet id, so lower_bound at (heartbeat, 0)
    // finds any heartbeat still in flight for this session.
    auto asking = s.inFlight.lower_bound(std::make_pair(PT_HEARTBEAT_REQ, uint64_t{0}));
    if (asking == s.inFlight.end() || asking->first != PT_HEARTBEAT_REQ) s.reportRequested = true;
  }
  for (const CommandRow& c : m_store.PendingCommands()) {
    // Taken already: its outcome is on its way to the store.
    if (m_commandsTaken.count(c.id) != 0) continue;
    // A scan queued while no server ran is stale by the time one starts.
    if (now - c.created > 60) {
      FinishCommand(c.id, false, "expired before a server took it");
      continue;
    }
    RunCommand(c);
  }
}

// The id is marked as taken so that PollCommands skips it until the outcome commits. The store
// reports through `*taken` whether this call took the command, and `then` runs only when the write
// committed and the take succeeded. If the job is not queued, the mark goes, so the next poll
// tries again.
void CSrvEngine::FinishCommand(int64_t id, bool ok, const std::string& result, std::function<void()> then) {
  m_commandsTaken.insert(id);
  auto taken = std::make_shared<bool>(false);
  const bool queued = Write([id, ok, result, taken](CSrvStore& st) { return st.FinishCommand(id, ok, result, *taken); },
                            [this, id, taken, then](bool stored) {
                              m_commandsTaken.erase(id);
                              if (stored && *taken && then) then();
                            });
  if (!queued) m_commandsTaken.erase(id);
}

CSrvEngine::Session* CSrvEngine::SessionForCommand(const CommandRow& cmd) {
  auto it = m_sessionOfClient.find(cmd.client);
  if (it != m_sessionOfClient.end()) {
    auto found = m_sessions.find(it->second);
    if (found != m_sessions.end()) return &found->second;
  }
  // The server that holds the client's session takes it.
  ClientRow row;
  // On a shared database, a client that is online with a session elsewhere leaves the command to
  // the server holding that session: null is returned without finishing the command.
  if (m_store.Shared() && m_store.GetClient(cmd.client, row) && row.online && !row.sessionId.empty()) return nullptr;
  // Both paths return null, so callers cannot tell a command left to another server from one that
  // failed.
  FinishCommand(cmd.id, false, "client has no session (not online since the server started)");
  return nullptr;
}

void CSrvEngine::RunCommand(const CommandRow& cmd) {
  std::string err;
  if (cmd.kind == "inject-error" || cmd.kind == "drop" || cmd.kind == "delay") {
    // Checked on a plan of its own: the faults change only once taken.
    FaultPlan probe;
    // By value: it runs again once the take committed, after `cmd` is gone.
    auto add = [kind = cmd.kind, arg = cmd.arg](FaultPlan& plan, std::string& why) {
      return kind == "inject-error" ? AddInjectSpec(plan, arg, why)
             : kind == "drop"       ? AddDropSpec(plan, arg, why)
                                    : AddDelaySpec(plan, arg, why);
    };
    // Parsed on a throwaway plan first: a bad spec fails the command and changes no fault in
    // force.
    if (!add(probe, err)) return FinishCommand(cmd.id, false, err);
    // A fault for one client: this server's only while it serves that client.
    if (cmd.client != 0 && SessionForCommand(cmd) == nullptr) return;
    const std::string what = cmd.kind + " " + cmd.arg;
    const std::string whose = cmd.client != 0 ? " for client #" + std::to_string(cmd.client) : "";
    const int64_t client = cmd.client;
    // The fault takes effect only after the take commits, so when two servers see the same
    // command, only one applies it.
    FinishCommand(cmd.id, true, what + " in force" + whose, [this, client, add, what] {
      std::string why;
      // m_clientFaults[client] creates the client's plan the first time it is needed.
      add(client != 0 ? m_clientFaults[client] : m_opts.faults, why);
      WriteEvent(client, "fault", what);
    });
    return;
  }
  if (cmd.kind != "scan" && cmd.kind != "scan-all") {
    FinishCommand(cmd.id, false, "unknown command " + cmd.kind);
    return;
  }
  Session* s = SessionForCommand(cmd);
  if (s == nullptr) return;
  const bool all = cmd.kind == "scan-all";
  const uint64_t key = SessionKey(s->idHigh, s->idLow);
  const int64_t client = cmd.client, id = cmd.id;
  // Taken first, then sent: a scan goes out once even when two servers see it.
  FinishCommand(cmd.id, true, "scan request sent to " + AddrText(s->addr), [this, key, client, id, all] {
    // The session is looked up again by key, because it may have ended while the take committed.
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) {
      Log(1, "scan command %lld: the session of client #%lld ended before the request went out",
          static_cast<long long>(id), static_cast<long long>(client));
      return;
    }
    Session& live = it->second;
    std::vector<uint8_t> dg;
    // A request the server starts uses packet id high 0 and a per-session counter.
    ++live.serverPktId;
    // Sent straight away with SendNow: no fault plan and no reply cache apply to scan requests.
    if (!BuildReply(PT_SCAN_REQ, 0, live.serverPktId, live.idHigh, live.idLow, live.encrypt, ScanRequestDoc(all), dg))
      return;
    if (onBeforeSend) onBeforeSend(PT_SCAN_REQ);
    SendNow(live.addr, dg);
    // Remembered for the scan answer; Housekeeping forgets it after 600 s.
    live.scanCommand = id;
    live.scanSince = MonoSeconds();
    WriteEvent(client, "scan requested", all ? "all" : "changes");
    Log(2, "scan%s request sent to client #%lld at %s", all ? " (all)" : "", static_cast<long long>(client),
        AddrText(live.addr).c_str());
  });
}

void CSrvEngine::Housekeeping() {
  // Session ages follow the monotonic clock: a jump of the wall clock ends
  // no session.
  const int64_t now = MonoSeconds();
  // A re-read policy file is recorded as an event and published to a shared database.
  if (m_policy.Refresh()) {
    WriteEvent(0, "policy", "re-read " + m_policy.Path());
    PublishPolicy();
  }
  AdoptPolicy();
  // Logs drops that were held back for more than a second.
  if (m_dropPending > 0 && Mono() - m_dropNoteMs >= 1000) FlushDropNote();
  // In wall seconds: example, with Wall 10000 and OfflineAfter 180, clients last heard before 9820
  // are marked offline.
  const int64_t cutoff = Wall() - static_cast<int64_t>(OfflineAfter());
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    Session& s = it->second;
    if (s.scanCommand != 0 && now - s.scanSince > 600) s.scanCommand = 0;  // never answered
    // Idle sessions end here; only an unshared database also marks their clients offline.
    if (now - s.lastSeen > m_opts.sessionIdleSeconds) {
      Log(2, "session of client #%lld ended after %lld s of silence", static_cast<long long>(s.client),
          static_cast<long long>(now - s.lastSeen));
      // On a shared database the client may live on at another server.
      const int64_t client = s.client;
      if (!m_store.Shared()) Write([client](CSrvStore& st) { return st.SetOffline(client); });
      // The next iterator is taken first because EndSession invalidates `it`.
      auto next = std::next(it);
      EndSession(it);
      it = next;
    } else {
      ++it;
    }
  }
  // Windows and answer stamps that have run out.
  const int64_t ms = Mono();
  // Allow would restart an expired window anyway; pruning only frees the entries of keys that have
  // gone quiet.
  auto prune = [ms](auto& windows) {
    for (auto w = windows.begin(); w != windows.end();) w = ms - w->second.startMs >= 60000 ? windows.erase(w) : std::next(w);
  };
  prune(m_newClientsBySource);
  prune(m_reportsBySource);
  prune(m_reportsByClient);
  for (auto a = m_unknownAnswered.begin(); a != m_unknownAnswered.end();)
    a = a->second < now ? m_unknownAnswered.erase(a) : std::next(a);
  const unsigned long after = OfflineAfter();
  // Runs on the writer every housekeeping turn; it always reports success, so a failed mark never
  // fails the batch.
  Write([cutoff, after](CSrvStore& st) {
    int n = st.MarkStaleOffline(cutoff);
    if (n > 0) Log(2, "%d client(s) silent for %lu s now count as offline", n, after);
    return true;
  });
}

}  // namespace vyksrv
