// SPDX-License-Identifier: Apache-2.0
// vyk-loadgen: N simulated agents with distinct client ids doing the agent's
// exchange with a running vyk-server: online (and registration when the
// server numbers a new machine), policy, whole reports, change reports and
// heartbeats, each answered by packet id and sent again as the agent does
// (requests every 5 s up to four times, heartbeats every reheartbeat
// interval, change reports once). It prints what it measured: whole reports
// acknowledged per second, acknowledgement latency, resends, errors and,
// with --server-pid, the server's CPU time and resident memory.
// Usage and a server set-up for it: bench/README.md.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "SrvCommon.h"
#include "SrvEngine.h"
#include "LoadgenDocs.h"
#include "VykWire.h"

namespace {

// Steady clock in microseconds, so wall-clock changes move neither due times nor latencies.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const int64_t kResendUs = 5000000;  // the agent's cycle between sends of one request
const int kMaxResends = 4;          // then the request fails (a report stays queued at the agent)
// Also the stride of m_whole: machine m's generation g is at m * kGenerations + g.
const size_t kGenerations = 4;      // successive whole reports of one machine

struct Options {
  std::string server = "127.0.0.1:9029";
  // Relative to the working directory unless --shared is given.
  std::string shared = "install/conf/VykShared.conf";
  size_t agents = 100;
  double rate = 0;          // whole reports a second in all; < 0: as fast as answered (--rate max)
  double changeRate = 0;    // change reports a second in all
  size_t window = 64;       // --rate max: reports outstanding at once
  double duration = 10;     // seconds measured
  double heartbeat = 0;     // seconds between one agent's heartbeats; 0: none
  int reheartbeat = 5;      // seconds between sends of one heartbeat
  int reheartbeatCount = 3; // its resends before the agent goes online again
  size_t packages = 700;    // packages in a whole report
  size_t variants = 16;     // distinct whole reports in rotation
  size_t sockets = 8;       // local sockets the agents share
  // The most requests of any kind that GoOnline lets be pending at once.
  size_t onlineWindow = 256;
  // With 0, ServerCpu reads nothing and the server lines are not printed.
  long serverPid = 0;
  bool json = false;
  bool documentsOnly = false;
  bool warmup = false;
};

// Indexes kTypes, Agent::inFlight and m_cursor; kKinds is their size.
enum Kind : uint8_t { kOnline, kFinal, kPolicy, kBeat, kWhole, kChange, kKinds };

// One unanswered request, keyed by packet id in m_pending. sends counts transmissions including
// the first. dg holds the whole datagram, so a resend is byte-identical. Latency runs from
// firstUs, so resends add to it.
struct Pending {
  uint32_t agent = 0;
  Kind kind = kOnline;
  uint8_t sends = 1;
  int64_t firstUs = 0, lastUs = 0;
  std::vector<uint8_t> dg;
};

// The session ids and assetNo come from the server's online answer. inFlight allows one request of
// each kind at a time.
struct Agent {
  std::string id;
  std::string assetNo;
  uint32_t sessHigh = 0, sessLow = 0;
  bool ready = false;         // online and given its policy
  bool inFlight[kKinds] = {};
  uint32_t wholeSent = 0;     // whole reports so far (the next one's generation)
};

// Reset after GoOnline and after WarmUp, so it holds only the measured phase.
struct Counters {
  uint64_t wholeAcked = 0, changeAcked = 0, beatsAcked = 0;
  uint64_t wholeSent = 0, changeSent = 0, beatsSent = 0;
  uint64_t resends = 0, errors = 0, sessionLost = 0, failed = 0, skipped = 0, badReplies = 0;
  std::vector<int64_t> latencyUs;  // whole and change reports
  std::vector<int64_t> beatUs;     // heartbeats
};

class LoadGen {
 public:
  explicit LoadGen(const Options& o) : m_o(o) {}

  // Returns false after printing why. The keys must load before BuildDocuments because Deflate
  // enciphers with m_keys.
  bool Init() {
    std::string err;
    vyksrv::SharedKeys k;
    if (!vyksrv::LoadSharedKeys(m_o.shared, k, err)) {
      fprintf(stderr, "vyk-loadgen: %s\n", err.c_str());
      return false;
    }
    m_keys = k.wire;
    if (!vyksrv::ParseListen(m_o.server, m_to)) {
      fprintf(stderr, "vyk-loadgen: --server needs ADDR:PORT\n");
      return false;
    }
    for (size_t i = 0; i < std::max<size_t>(1, m_o.sockets); ++i) {
      // Non-blocking, so Pump's recv loop stops when a socket is empty instead of waiting.
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        fprintf(stderr, "vyk-loadgen: socket: %s\n", strerror(errno));
        return false;
      }
      int buf = 8 << 20;
      // Failures are ignored; the kernel may grant less than 8 MiB.
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
      m_fds.push_back(fd);
    }
    m_agents.resize(m_o.agents);
    // With pid 0x12345, run is 0x2345 and agent 7 is "loadgen-2345-00000007", so runs under
    // different pids present different client ids.
    const unsigned run = static_cast<unsigned>(getpid()) & 0xffffu;
    for (size_t i = 0; i < m_agents.size(); ++i) {
      char id[64];
      snprintf(id, sizeof(id), "loadgen-%04x-%08zu", run, i);
      m_agents[i].id = id;
    }
    BuildDocuments();
    return true;
  }

  int Run() {
    // Builds and sizes the documents only, with no network traffic.
    if (m_o.documentsOnly) {
      printf("whole reports: %zu machines x %zu of %zu bytes of XML, %zu on the wire; %zu change reports\n",
             m_whole.size() / kGenerations, kGenerations,
             m_wholeXmlBytes, m_wholeWireBytes, m_change.size());
      return 0;
    }
    if (!GoOnline()) return 1;
    // The order matters: all agents are ready before any report is sent, and m_cpu0 is sampled
    // just before m_t0, so the CPU figure and the rate cover the same span.
    if (m_o.warmup) WarmUp();
    m_measuring = true;
    m_cpu0 = ServerCpu();
    m_t0 = NowUs();
    const int64_t end = m_t0 + static_cast<int64_t>(m_o.duration * 1e6);
    ScheduleHeartbeats();
    while (NowUs() < end) {
      SendDue();
      // A 1 ms poll bounds how late a due send can start.
      Pump(1);
    }
    // From here on, answers still complete pending requests but add nothing to the counters or
    // latencies. secs and the server sample are taken before the drain, so the drain stays out of
    // the measured span.
    m_measuring = false;
    const double secs = (NowUs() - m_t0) / 1e6;
    Cpu cpu = ServerCpu();
    // What is still outstanding gets the time the agent gives it.
    const int64_t drainEnd = NowUs() + kResendUs + 1000000;
    while (!m_pending.empty() && NowUs() < drainEnd) Pump(10);
    Print(secs, cpu);
    return 0;
  }

 private:
  // ------------------------------------------------------------ documents
  void BuildDocuments() {
    // With the defaults of 16 variants, this gives 16 × 4 = 64 whole documents. The divisions turn
    // the byte totals into averages per document; m_whole is never empty because at least one
    // machine is made.
    LoadgenDocs docs = MakeLoadgenDocs(m_o.packages, m_o.variants, kGenerations);
    for (const std::string& doc : docs.whole) {
      m_wholeXmlBytes += doc.size();
      m_whole.push_back(Deflate(doc));
      m_wholeWireBytes += m_whole.back().size();
    }
    m_wholeXmlBytes /= m_whole.size();
    m_wholeWireBytes /= m_whole.size();
    for (const std::string& doc : docs.change) m_change.push_back(Deflate(doc));
  }

  // As the agent sends a report: the GBK text (ASCII here) with its NUL,
  // deflated, then enciphered.
  std::vector<uint8_t> Deflate(const std::string& xml) {
    std::vector<uint8_t> z;
    // The +1 sends the terminating NUL along with the text.
    vykwire::Compress(reinterpret_cast<const uint8_t*>(xml.c_str()), xml.size() + 1, z);
    std::vector<uint8_t> enc;
    vykwire::TeaEncipher(z.data(), z.size(), m_keys.key, enc);
    return enc;
  }
  // For session exchanges: enciphered only, not compressed, and without a NUL.
  std::vector<uint8_t> Plain(const std::string& xml) {
    std::vector<uint8_t> enc;
    vykwire::TeaEncipher(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), m_keys.key, enc);
    return enc;
  }

  // ------------------------------------------------------------ sending
  void Send(uint32_t agent, Kind kind, const std::vector<uint8_t>& body, bool zip) {
    // Builds the header, sends the datagram, marks the agent busy for this kind and queues the
    // first resend. A body that BuildDatagram rejects ends the program.
    Agent& a = m_agents[agent];
    vykwire::PktHead h;
    h.encryptType = vykwire::kEncryptTea;
    h.compressType = zip ? vykwire::kCompressZip : vykwire::kCompressNone;
    h.pktIdLow = ++m_nextId;  // one counter: each agent's ids grow, as the agent's do
    // The online request carries zero session ids; every other kind uses the session from the last
    // online answer.
    h.sessionIdHigh = kind == kOnline ? 0 : a.sessHigh;
    h.sessionIdLow = kind == kOnline ? 0 : a.sessLow;
    static const uint16_t kTypes[kKinds] = {vyksrv::PT_ONLINE_REQ, vyksrv::PT_FINAL_REQ, vyksrv::PT_POLICY_REQ,
                                            vyksrv::PT_HEARTBEAT_REQ, vyksrv::PT_INFO_UP, vyksrv::PT_CHANGE_UP};
    h.type = kTypes[kind];
    h.dataLen = static_cast<uint16_t>(body.size());
    Pending p;
    p.agent = agent;
    p.kind = kind;
    if (!vykwire::BuildDatagram(h, body.data(), body.size(), m_keys, p.dg)) {
      fprintf(stderr, "vyk-loadgen: a body of %zu bytes does not fit one datagram\n", body.size());
      exit(1);
    }
    p.firstUs = p.lastUs = NowUs();
    Transmit(agent, p.dg);
    a.inFlight[kind] = true;
    if (kind == kWhole) ++m_inFlightReports;
    const int64_t every = kind == kBeat ? m_o.reheartbeat * 1000000LL : kResendUs;
    // Due one interval after this send; a stale entry is skipped later if the packet was answered
    // in the meantime.
    m_resendQueue.push_back({p.lastUs + every, h.pktIdLow});
    // p is moved only after its times have been read.
    m_pending.emplace(h.pktIdLow, std::move(p));
  }

  void Transmit(uint32_t agent, const std::vector<uint8_t>& dg) {
    // An agent always uses the same socket, so its source port stays fixed: with 8 sockets, agent
    // 13 uses socket 5.
    int fd = m_fds[agent % m_fds.size()];
    // On a full buffer it waits up to 10 ms for room and tries again. On any other error the
    // datagram is counted and dropped, and the resend path retries it.
    while (sendto(fd, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to)) < 0) {
      if (errno != EAGAIN && errno != ENOBUFS) {
        ++m_c.errors;
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }

  // Wraps a body in the message envelope; the content is ASCII even though the declaration says
  // GBK.
  static std::string Doc(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content>" + inner + "</content></msg>";
  }
  // Clears ready until the policy answer comes back. The first online of a run carries no assetNo,
  // and later ones carry the number the server gave.
  void StartOnline(uint32_t i) {
    Agent& a = m_agents[i];
    a.ready = false;
    std::string inner;
    if (!a.assetNo.empty()) inner += "<assetNo>" + a.assetNo + "</assetNo>";
    inner += "<clientID>" + a.id + "</clientID><clientDisVersion>loadgen</clientDisVersion><clientVersion>loadgen"
             "</clientVersion><computerName>" + a.id + "</computerName><fingerprint><diskDriveID>disk-" + a.id +
             "</diskDriveID></fingerprint>";
    Send(i, kOnline, Plain(Doc(inner)), false);
  }
  // Agent i is machine i % variants for good; its whole reports go through
  // that machine's generations.
  void SendWhole(uint32_t i) {
    // With 16 machines, agent 21 is machine 5; its third report (wholeSent 2) is m_whole[5 * 4 +
    // 2], index 22. After four reports the cycle starts over.
    const size_t machine = i % (m_whole.size() / kGenerations);
    Send(i, kWhole, m_whole[machine * kGenerations + m_agents[i].wholeSent++ % kGenerations], true);
  }
  // SendFinal and SendPolicy send the same body and differ only in packet type.
  void SendFinal(uint32_t i) {
    Send(i, kFinal, Plain(Doc("<assetNo>" + m_agents[i].assetNo + "</assetNo><userName>user</userName>")), false);
  }
  void SendPolicy(uint32_t i) {
    Send(i, kPolicy, Plain(Doc("<assetNo>" + m_agents[i].assetNo + "</assetNo><userName>user</userName>")), false);
  }

  // ------------------------------------------------------------ receiving
  void Pump(int ms) {
    std::vector<pollfd> p;
    for (int fd : m_fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), ms) > 0) {
      for (const pollfd& f : p) {
        if ((f.revents & POLLIN) == 0) continue;
        for (int n = 0; n < 1024; ++n) {
          ssize_t got = recv(f.fd, m_buf, sizeof(m_buf), 0);
          if (got <= 0) break;
          Received(m_buf, static_cast<size_t>(got));
        }
      }
    }
    const int64_t now = NowUs();
    // Entries for packets that are no longer pending are discarded.
    while (!m_resendQueue.empty() && m_resendQueue.front().first <= now) {
      uint32_t id = m_resendQueue.front().second;
      m_resendQueue.pop_front();
      auto it = m_pending.find(id);
      if (it != m_pending.end()) Unanswered(it, now);
    }
  }

  // Change reports allow 0 resends, so they fail at their first timeout. A whole report fails when
  // sends reaches 5, after 4 resends, about 25 s after it was first sent. A heartbeat with the
  // default 3 allowed resends fails after 4 sends.
  void Unanswered(std::unordered_map<uint32_t, Pending>::iterator it, int64_t now) {
    Pending& p = it->second;
    const int most = p.kind == kBeat ? m_o.reheartbeatCount : p.kind == kChange ? 0 : kMaxResends;
    if (p.sends > most) {
      // Failed: a report stays queued at the agent for later; a heartbeat
      // or a session exchange that fails sends the agent online again.
      ++m_c.failed;
      const uint32_t agent = p.agent;
      const Kind kind = p.kind;
      m_agents[agent].inFlight[kind] = false;
      if (kind == kWhole) --m_inFlightReports;
      m_pending.erase(it);
      // Reports are simply dropped. Heartbeats and session exchanges start the online exchange
      // again.
      if (kind != kWhole && kind != kChange) StartOnline(agent);
      return;
    }
    ++p.sends;
    ++m_c.resends;
    p.lastUs = now;
    Transmit(p.agent, p.dg);
    const int64_t every = p.kind == kBeat ? m_o.reheartbeat * 1000000LL : kResendUs;
    m_resendQueue.push_back({now + every, it->first});
  }

  // Returns the text between the first "<name>" and the next "<", unescaped, or an empty string if
  // either is missing; where the tag sits in the document is not checked.
  static std::string Element(const std::string& text, const char* name) {
    const std::string open = std::string("<") + name + ">";
    size_t a = text.find(open);
    if (a == std::string::npos) return std::string();
    a += open.size();
    size_t b = text.find('<', a);
    return b == std::string::npos ? std::string() : text.substr(a, b - a);
  }

  void Received(const uint8_t* data, size_t len) {
    vykwire::PktHead h;
    // Replies with a bad head or checksum are counted and ignored.
    if (vykwire::ParseHead(data, len, h) != vykwire::HeadResult::Ok || !vykwire::ChecksumMatches(data, len, m_keys)) {
      ++m_c.badReplies;
      return;
    }
    auto it = m_pending.find(h.pktIdLow);
    // Ids that are not pending are also answers to requests that already failed.
    if (it == m_pending.end()) return;  // the answer to a resend already answered
    std::string text;
    // Only a TEA body with data is deciphered; anything else is read as plain text.
    if (h.encryptType == vykwire::kEncryptTea && h.dataLen > 0) {
      std::vector<uint8_t> plain;
      if (!vykwire::TeaDecipher(data + h.headLen, h.dataLen, m_keys.key, plain)) {
        ++m_c.badReplies;
        return;
      }
      text.assign(plain.begin(), plain.end());
    } else {
      text.assign(reinterpret_cast<const char*>(data + h.headLen), h.dataLen);
    }
    // Moved out before the erase, because it lives in the map.
    Pending p = std::move(it->second);
    m_pending.erase(it);
    Agent& a = m_agents[p.agent];
    a.inFlight[p.kind] = false;
    if (p.kind == kWhole) --m_inFlightReports;
    const std::string code = Element(text, "errorCode");
    if (code == "67510") {  // session does not exist: online again, as the agent does
      ++m_c.sessionLost;
      // The online is started again when the agent was ready or when the failed request was
      // something other than an online. An online that gets this code for an agent that is not
      // ready is not retried, so that agent stays down.
      if (a.ready || p.kind != kOnline) StartOnline(p.agent);
      return;
    }
    // Any other code is counted and only the first five are printed; session-setup kinds go online
    // again, while reports and heartbeats are dropped.
    if (!code.empty()) {
      ++m_c.errors;
      if (m_c.errors <= 5) fprintf(stderr, "vyk-loadgen: error %s answering request kind %d\n", code.c_str(), p.kind);
      if (p.kind == kOnline || p.kind == kFinal || p.kind == kPolicy) StartOnline(p.agent);
      return;
    }
    const int64_t now = NowUs();
    switch (p.kind) {
      case kOnline: {
        a.sessHigh = h.sessionIdHigh;
        a.sessLow = h.sessionIdLow;
        const std::string no = Element(text, "assetNo");
        // A machine the server numbers as new registers with a final request first; otherwise the
        // agent goes straight to policy and keeps its previous assetNo if the reply has none.
        if (Element(text, "isAssetExist") == "new" && !no.empty()) {
          a.assetNo = no;
          SendFinal(p.agent);
        } else {
          if (!no.empty()) a.assetNo = no;
          SendPolicy(p.agent);
        }
        break;
      }
      case kFinal:
        SendPolicy(p.agent);
        break;
      case kPolicy:
        // m_ready rises when an agent goes from not ready to ready.
        if (!a.ready) ++m_ready;
        a.ready = true;
        break;
      case kBeat:
        // Answers that come outside the measured phase are not counted.
        if (m_measuring) {
          ++m_c.beatsAcked;
          m_c.beatUs.push_back(now - p.firstUs);
        }
        break;
      case kWhole:
      case kChange:
        if (m_measuring) {
          ++(p.kind == kWhole ? m_c.wholeAcked : m_c.changeAcked);
          m_c.latencyUs.push_back(now - p.firstUs);
        }
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------ phases
  bool GoOnline() {
    if (!m_o.json) fprintf(stderr, "vyk-loadgen: %zu agents going online\n", m_agents.size());
    size_t next = 0;
    int64_t lastNote = NowUs(), lastProgress = NowUs();
    size_t readyBefore = 0;
    // Gives up after a minute in which no agent came online.
    while (m_ready < m_agents.size() && NowUs() - lastProgress < 60000000) {
      while (next < m_agents.size() && m_pending.size() < m_o.onlineWindow) StartOnline(static_cast<uint32_t>(next++));
      Pump(5);
      if (m_ready != readyBefore) {
        readyBefore = m_ready;
        lastProgress = NowUs();
      }
      if (!m_o.json && NowUs() - lastNote > 10000000) {
        lastNote = NowUs();
        fprintf(stderr, "vyk-loadgen: %zu of %zu online\n", m_ready, m_agents.size());
      }
    }
    // Counted again from here: the measured phase starts now.
    m_c = Counters();
    if (m_ready < m_agents.size()) {
      fprintf(stderr, "vyk-loadgen: only %zu of %zu agents came online\n", m_ready, m_agents.size());
      return false;
    }
    return true;
  }

  // One whole report per agent, a window at a time, before measuring: the
  // server then holds every machine's rows, as it does in service.
  void WarmUp() {
    if (!m_o.json) fprintf(stderr, "vyk-loadgen: one whole report from each agent first\n");
    size_t next = 0;
    while (next < m_agents.size() || m_inFlightReports > 0) {
      while (next < m_agents.size() && m_inFlightReports < m_o.window) {
        SendWhole(static_cast<uint32_t>(next++));
      }
      Pump(5);
    }
    m_c = Counters();
  }

  // With --heartbeat 30 and 100 agents, agent i is first due at m_t0 + 0.3 s × i. This must run
  // after m_t0 is set.
  void ScheduleHeartbeats() {
    if (m_o.heartbeat <= 0) return;
    // Spread over the period, as agents started at different times.
    const int64_t period = static_cast<int64_t>(m_o.heartbeat * 1e6);
    for (size_t i = 0; i < m_agents.size(); ++i)
      m_beats.push_back({m_t0 + period * static_cast<int64_t>(i) / static_cast<int64_t>(m_agents.size()),
                         static_cast<uint32_t>(i)});
  }

  // Finds an agent ready for a report of `kind` (an agent sends one at a time).
  bool NextIdle(Kind kind, uint32_t& out) {
    for (size_t tries = 0; tries < m_agents.size(); ++tries) {
      uint32_t i = static_cast<uint32_t>(m_cursor[kind]++ % m_agents.size());
      if (m_agents[i].ready && !m_agents[i].inFlight[kind]) {
        out = i;
        return true;
      }
    }
    return false;
  }

  // Open loop: at --rate 50 and 2.5 s, 125 reports are due, and the issued count catches up to
  // that number. An issue with no idle agent is counted as skipped and not deferred. --rate 0
  // sends no whole reports.
  void SendDue() {
    const int64_t now = NowUs();
    const double secs = (now - m_t0) / 1e6;
    // Whole reports: open loop at --rate, or a window kept full (--rate max).
    uint64_t wholeDue = m_o.rate < 0 ? UINT64_MAX : static_cast<uint64_t>(secs * m_o.rate);
    while (m_wholeIssued < wholeDue) {
      // --rate max: the due count is unbounded, so only the window stops the loop.
      if (m_o.rate < 0 && m_inFlightReports >= m_o.window) break;
      uint32_t i = 0;
      ++m_wholeIssued;
      if (!NextIdle(kWhole, i)) {
        ++m_c.skipped;
        continue;
      }
      SendWhole(i);
      ++m_c.wholeSent;
    }
    uint64_t changeDue = static_cast<uint64_t>(secs * m_o.changeRate);
    while (m_changeIssued < changeDue && !m_change.empty()) {
      uint32_t i = 0;
      ++m_changeIssued;
      if (!NextIdle(kChange, i)) {
        ++m_c.skipped;
        continue;
      }
      // Rotates through the change documents by agent and issue count.
      Send(i, kChange, m_change[(i + m_changeIssued) % m_change.size()], true);
      ++m_c.changeSent;
    }
    const int64_t period = static_cast<int64_t>(m_o.heartbeat * 1e6);
    // Each heartbeat slot is requeued one period later even when it was skipped because the agent
    // was not ready or its last beat was still out.
    while (!m_beats.empty() && m_beats.front().first <= now) {
      auto b = m_beats.front();
      m_beats.pop_front();
      Agent& a = m_agents[b.second];
      if (a.ready && !a.inFlight[kBeat]) {
        // A heartbeat has no body.
        Send(b.second, kBeat, {}, false);
        ++m_c.beatsSent;
      }
      m_beats.push_back({b.first + period, b.second});
    }
  }

  // ------------------------------------------------------------ results
  struct Cpu {
    double seconds = 0;
    long rssKiB = 0;
  };
  // Returns zeros when no pid was given or /proc cannot be read.
  Cpu ServerCpu() {
    Cpu c;
    if (m_o.serverPid == 0) return c;
    std::ifstream st("/proc/" + std::to_string(m_o.serverPid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The process name can contain spaces and parentheses, so the fields are taken after the last
    // ')'.
    size_t close = all.rfind(')');
    if (close == std::string::npos) return c;
    std::istringstream in(all.substr(close + 2));
    std::vector<std::string> v;
    for (std::string f; in >> f;) v.push_back(f);
    // v[0] is the state field, so v[11] and v[12] are the user and system times in clock ticks,
    // converted to seconds with _SC_CLK_TCK.
    if (v.size() > 13) c.seconds = (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(m_o.serverPid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // VmRSS is given in kB.
      if (line.compare(0, 6, "VmRSS:") == 0) c.rssKiB = std::stol(line.substr(6));
    }
    return c;
  }

  // Percentiles are nearest-rank: element floor(q × n), capped at the last one. With 200
  // latencies, p99 is index 198. Values are printed in ms.
  void Print(double secs, const Cpu& cpu) {
    std::vector<int64_t>& l = m_c.latencyUs;
    std::sort(l.begin(), l.end());
    std::sort(m_c.beatUs.begin(), m_c.beatUs.end());
    auto pctOf = [](const std::vector<int64_t>& v, double q) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))] / 1000.0;
    };
    auto pct = [&](double q) { return pctOf(l, q); };
    const double cpuSecs = cpu.seconds - m_cpu0.seconds;
    // Server CPU per report divides by whole and change reports together. The text output gives
    // the per-heartbeat figure only when no report was answered.
    const uint64_t reports = m_c.wholeAcked + m_c.changeAcked;
    const double wholeRate = m_c.wholeAcked / secs;
    if (m_o.json) {
      printf("{\"agents\":%zu,\"seconds\":%.2f,\"whole_sent\":%llu,\"whole_acked\":%llu,\"whole_per_second\":%.1f,"
             "\"change_sent\":%llu,\"change_acked\":%llu,\"heartbeats_sent\":%llu,\"heartbeats_acked\":%llu,"
             "\"ack_p50_ms\":%.2f,\"ack_p90_ms\":%.2f,\"ack_p99_ms\":%.2f,\"ack_max_ms\":%.2f,"
             "\"resends\":%llu,\"errors\":%llu,\"session_lost\":%llu,\"failed\":%llu,\"skipped\":%llu,"
             "\"heartbeat_p50_ms\":%.2f,\"heartbeat_p99_ms\":%.2f,"
             "\"bad_replies\":%llu,\"unanswered_at_end\":%zu,\"whole_xml_bytes\":%zu,\"whole_wire_bytes\":%zu",
             m_agents.size(), secs, U(m_c.wholeSent), U(m_c.wholeAcked), wholeRate, U(m_c.changeSent),
             U(m_c.changeAcked), U(m_c.beatsSent), U(m_c.beatsAcked), pct(0.5), pct(0.9), pct(0.99),
             l.empty() ? 0.0 : l.back() / 1000.0, U(m_c.resends), U(m_c.errors), U(m_c.sessionLost), U(m_c.failed),
             U(m_c.skipped), pctOf(m_c.beatUs, 0.5), pctOf(m_c.beatUs, 0.99), U(m_c.badReplies), m_pending.size(),
             m_wholeXmlBytes, m_wholeWireBytes);
      if (m_o.serverPid != 0) {
        printf(",\"server_cpu_seconds\":%.2f,\"server_cpu_percent\":%.1f,\"server_cpu_ms_per_report\":%.3f,"
               "\"server_cpu_ms_per_heartbeat\":%.3f,\"server_rss_kib\":%ld",
               cpuSecs, 100.0 * cpuSecs / secs, reports ? 1000.0 * cpuSecs / static_cast<double>(reports) : 0.0,
               m_c.beatsAcked ? 1000.0 * cpuSecs / static_cast<double>(m_c.beatsAcked) : 0.0, cpu.rssKiB);
      }
      printf("}\n");
      return;
    }
    printf("agents %zu, %.1f s measured\n", m_agents.size(), secs);
    printf("whole reports: %llu sent, %llu acknowledged = %.1f/s (documents of %zu bytes, %zu on the wire)\n",
           U(m_c.wholeSent), U(m_c.wholeAcked), wholeRate, m_wholeXmlBytes, m_wholeWireBytes);
    if (m_o.changeRate > 0)
      printf("change reports: %llu sent, %llu acknowledged\n", U(m_c.changeSent), U(m_c.changeAcked));
    if (m_o.heartbeat > 0)
      printf("heartbeats: %llu sent, %llu answered, p50 %.1f ms, p99 %.1f ms\n", U(m_c.beatsSent), U(m_c.beatsAcked),
             pctOf(m_c.beatUs, 0.5), pctOf(m_c.beatUs, 0.99));
    if (!l.empty())
      printf("acknowledgement latency: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.5), pct(0.9),
             pct(0.99), l.back() / 1000.0);
    printf("resends %llu, errors %llu, session lost %llu, failed %llu, no idle agent %llu, bad replies %llu, "
           "unanswered at the end %zu\n",
           U(m_c.resends), U(m_c.errors), U(m_c.sessionLost), U(m_c.failed), U(m_c.skipped), U(m_c.badReplies),
           m_pending.size());
    if (m_o.serverPid != 0) {
      printf("server: CPU %.2f s = %.1f %% of one core", cpuSecs, 100.0 * cpuSecs / secs);
      if (reports > 0) printf(", %.3f ms per report", 1000.0 * cpuSecs / static_cast<double>(reports));
      else if (m_c.beatsAcked > 0) printf(", %.3f ms per heartbeat", 1000.0 * cpuSecs / static_cast<double>(m_c.beatsAcked));
      printf(", resident %ld KiB\n", cpu.rssKiB);
    }
  }
  // Casts for %llu, since the width of uint64_t differs between platforms.
  static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

  Options m_o;
  vykwire::WireKeys m_keys;
  sockaddr_in m_to{};
  std::vector<int> m_fds;
  std::vector<Agent> m_agents;
  std::vector<std::vector<uint8_t>> m_whole, m_change;
  size_t m_wholeXmlBytes = 0, m_wholeWireBytes = 0;
  std::unordered_map<uint32_t, Pending> m_pending;
  std::deque<std::pair<int64_t, uint32_t>> m_resendQueue;  // due, packet id (a constant interval keeps it ordered)
  std::deque<std::pair<int64_t, uint32_t>> m_beats;        // due, agent
  uint32_t m_nextId = 0;
  size_t m_ready = 0;
  // Where NextIdle resumes for each kind.
  size_t m_cursor[kKinds] = {};
  // Issues include those skipped for lack of an idle agent.
  uint64_t m_wholeIssued = 0, m_changeIssued = 0;
  size_t m_inFlightReports = 0;
  bool m_measuring = false;
  int64_t m_t0 = 0;
  Cpu m_cpu0;
  Counters m_c;
  // Large enough for any UDP datagram.
  uint8_t m_buf[70000];
};

void Usage() {
  fprintf(stderr,
          "usage: vyk-loadgen [--server ADDR:PORT] [--shared FILE] [--agents N] [--rate R|max] [--window W]\n"
          "                   [--change-rate R] [--heartbeat S] [--duration S] [--warmup] [--packages N] [--variants N]\n"
          "                   [--sockets N] [--server-pid PID] [--json] [--documents]\n");
}

}  // namespace

// Exits with 2 on a usage error, and with 1 if setup or going online fails.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "vyk-loadgen: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    // std::stoul, std::stod and std::stol throw on text that is not a number; the catch turns that
    // into exit 2.
    try {
      if (a == "--server") o.server = val();
      else if (a == "--shared") o.shared = val();
      else if (a == "--agents") o.agents = std::stoul(val());
      else if (a == "--rate") {
        std::string v = val();
        // "max" is stored as -1, the value SendDue treats as keeping the window full.
        o.rate = v == "max" ? -1 : std::stod(v);
      } else if (a == "--change-rate") o.changeRate = std::stod(val());
      else if (a == "--window") o.window = std::stoul(val());
      else if (a == "--duration") o.duration = std::stod(val());
      else if (a == "--heartbeat") o.heartbeat = std::stod(val());
      else if (a == "--packages") o.packages = std::stoul(val());
      else if (a == "--variants") o.variants = std::stoul(val());
      else if (a == "--sockets") o.sockets = std::stoul(val());
      else if (a == "--server-pid") o.serverPid = std::stol(val());
      else if (a == "--json") o.json = true;
      else if (a == "--documents") o.documentsOnly = true;
      else if (a == "--warmup") o.warmup = true;
      else {
        Usage();
        return 2;
      }
    } catch (const std::exception&) {
      fprintf(stderr, "vyk-loadgen: %s needs a number\n", a.c_str());
      return 2;
    }
  }
  // Requires 1 to 10,000,000 agents, a positive duration and at least one socket.
  if (o.agents == 0 || o.agents > 10000000 || o.duration <= 0 || o.sockets == 0) {
    Usage();
    return 2;
  }
  LoadGen g(o);
  if (!g.Init()) return 1;
  return g.Run();
}
