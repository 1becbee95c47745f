// SPDX-License-Identifier: Apache-2.0
// A tiny management server for the channel tests, built on the test's own
// datagram encoder (HandWire.h): it records every datagram the agent sends
// (deciphered and inflated) and answers through a scripted responder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HandWire.h"
#include "VykClock.h"

namespace fakesrv {

// The session id the fake server writes into its replies. ChannelTest::Open gives the agent this
// same pair, and Reply::otherSession adds 1 to the high word to produce an id the agent does not
// hold.
const uint32_t kSessHigh = 0x00C0FFEE;
const uint32_t kSessLow = 0x5E551011;

// One record per datagram that decoded with a good checksum; the header is kept as it was read.
struct Received {
  handwire::Head head;
  std::string text;   // deciphered, inflated body
  uint64_t stamp = 0; // the stamp source's value when it arrived
  uint64_t clock = 0; // the agent's clock when it arrived
};

// A reply the responder asks for. With encrypt set to 1, the body is TEA-enciphered with
// handwire::kKey before framing; with 0, it goes out as it is.
struct Reply {
  uint16_t type = 0;
  std::string body;
  uint8_t encrypt = 1;
  int64_t idLowDelta = 0;      // answer another id than the request's
  bool otherSession = false;   // a session id the agent does not hold
};

// What to answer to the n-th datagram (0-based) of its type.
using Responder = std::function<std::vector<Reply>(const Received&, int nthOfType)>;

// The output buffer is 1 MiB. If zlib reports any failure, including a body that would inflate
// past that size, the function returns a marker text, so the record is still kept and the test
// sees the marker.
inline std::string Inflate(const std::string& packed) {
  std::string out(1 << 20, '\0');
  uLongf outLen = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &outLen, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK)
    return "<inflate failed>";
  out.resize(outLen);
  return out;
}

// One socket and one receiving thread. Run hands each datagram to Take, which decodes it, records
// it, wakes WaitFor, and then sends the responder's replies. Readers get copies taken under
// m_lock.
class FakeServer {
 public:
  explicit FakeServer(std::function<uint64_t()> stamp = nullptr) : m_stamp(std::move(stamp)) {
    m_sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is value-initialised with port 0, so the kernel picks a free loopback port;
    // getsockname then reads which port was chosen.
    bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    m_stop = true;
    // shutdown wakes a recvfrom that is blocked in Run so the thread can see m_stop and join. The
    // socket is closed only after the thread has ended.
    shutdown(m_sock, SHUT_RDWR);
    m_thread.join();
    close(m_sock);
  }

  uint16_t port() const { return m_port; }

  void SetResponder(Responder r) {
    std::lock_guard<std::mutex> g(m_lock);
    m_responder = std::move(r);
  }

  // Returns a copy made under the lock, so callers can iterate over it while the server thread
  // keeps appending.
  std::vector<Received> Got() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_got;
  }
  std::vector<Received> Got(uint16_t type) const {
    std::vector<Received> out;
    for (const Received& r : Got())
      if (r.head.type == type) out.push_back(r);
    return out;
  }
  size_t Count(uint16_t type) const { return Got(type).size(); }

  // Waits (bounded) until pred() holds over what was received.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(m_lock);
    // The lock is released while pred runs because predicates such as Count call Got, which takes
    // the same non-recursive mutex. Take's notify_all triggers each re-check.
    return m_cv.wait_for(g, limit, [&] {
      g.unlock();
      bool ok = pred();
      g.lock();
      return ok;
    });
  }
  bool WaitCount(uint16_t type, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitFor([&] { return Count(type) >= n; }, limit);
  }

  // Sends a reply to the agent's last address, answering `to`'s id.
  void Answer(const Received& to, const Reply& r) { SendTo(m_peer, to.head, r); }

  // The datagram bytes of a reply (tests that send it from another socket).
  static std::vector<uint8_t> Build(const handwire::Head& request, const Reply& r) {
    handwire::Head h;
    h.type = r.type;
    h.idHigh = request.idHigh;
    // The reply answers the request's id. idLowDelta shifts the low word with 32-bit wraparound:
    // low word 0 with a delta of -1 gives 0xFFFFFFFF.
    h.idLow = static_cast<uint32_t>(request.idLow + r.idLowDelta);
    h.sessHigh = r.otherSession ? kSessHigh + 1 : kSessHigh;
    h.sessLow = kSessLow;
    h.encrypt = r.encrypt;
    std::string body = r.encrypt ? handwire::Tea(r.body) : r.body;
    return handwire::Datagram(h, body);
  }

  sockaddr_in peer() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_peer;
  }

  // Over every fake server of the process: datagrams taken (and answered),
  // and answers sent.
  static std::atomic<uint64_t>& TakenTotal() {
    // Function-local statics are shared by every FakeServer in the process, and
    // ChannelTest::Settled compares them with the agent's datagram counters.
    static std::atomic<uint64_t> n{0};
    return n;
  }
  static std::atomic<uint64_t>& AnsweredTotal() {
    static std::atomic<uint64_t> n{0};
    return n;
  }

 private:
  void SendTo(const sockaddr_in& to, const handwire::Head& request, const Reply& r) {
    std::vector<uint8_t> d = Build(request, r);
    // Only successful sends are counted as answers.
    if (sendto(m_sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0)
      ++AnsweredTotal();
  }

  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!m_stop) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(m_sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // After shutdown, recvfrom returns 0 or -1; the loop then re-tests m_stop and exits.
      if (n <= 0 || m_stop) continue;
      Take(buf.data(), static_cast<size_t>(n), from);
      // The count is raised after Take returns, by which point its replies are already counted in
      // AnsweredTotal, so anyone who sees the datagram as taken also sees its answers. Datagrams
      // that fail to decode are counted here too.
      ++TakenTotal();
    }
  }

  void Take(const uint8_t* data, size_t n, const sockaddr_in& from) {
    {
      handwire::Parsed p;
      if (!handwire::Decode(data, n, p)) return;
      Received r;
      r.head = p.head;
      std::string body = p.body;
      // Only non-empty bodies marked as encrypted are deciphered; compressed bodies are inflated
      // after deciphering.
      if (p.head.encrypt == 1 && !body.empty()) body = handwire::Tea(body, handwire::kKey, true);
      if (p.head.compress == 1) body = Inflate(body);
      while (!body.empty() && body.back() == '\0') body.pop_back();
      r.text = body;
      r.stamp = m_stamp ? m_stamp() : 0;
      r.clock = vyk::ClockNowMs();
      Responder responder;
      int nth = 0;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_peer = from;
        for (const Received& old : m_got)
          if (old.head.type == r.head.type) ++nth;
        m_got.push_back(r);
        // The responder is copied under the lock and called after it is released, so it may call
        // Got, Count or SetResponder without deadlocking.
        responder = m_responder;
      }
      m_cv.notify_all();
      if (responder) {
        // Replies go to the address this datagram came from, whereas Answer uses the last recorded
        // peer.
        for (const Reply& reply : responder(r, nth)) SendTo(from, r.head, reply);
      }
    }
  }

  int m_sock = -1;
  uint16_t m_port = 0;
  std::function<uint64_t()> m_stamp;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  Responder m_responder;
  std::vector<Received> m_got;
  sockaddr_in m_peer{};
  std::thread m_thread;
};

// Standard answers.
inline std::string OnlineDone(const char* assetNo = "A-100") {
  // An online reply reporting the asset as done, with the asset number placed as given.
  return std::string("<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><assetNo>") + assetNo +
         "</assetNo><isAssetExist>done</isAssetExist><assetNoType>client</assetNoType></content></msg>";
}
// A policy reply with the interval values written as decimal text.
inline std::string Policy(int policySecs, int hbSecs, int reCount = 2, int reInterval = 3) {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><commonPolicy><policyInterval>" +
         std::to_string(policySecs) + "</policyInterval><heartbeatInterval>" + std::to_string(hbSecs) +
         "</heartbeatInterval><reHeartbeatCount>" + std::to_string(reCount) +
         "</reHeartbeatCount><reheartbeatInterval>" + std::to_string(reInterval) +
         "</reheartbeatInterval></commonPolicy></content></msg>";
}
inline std::string Except(const char* code) {
  return std::string("<?xml version=\"1.0\" encoding=\"GBK\"?><msg><exception><errorCode>") + code +
         "</errorCode><errorMsgEn>refused</errorMsgEn></exception></msg>";
}

}  // namespace fakesrv
