// SPDX-License-Identifier: Apache-2.0
// The server tests' agent stand-in: datagrams built and read with the hand
// encoder of the protocol tests (not with the codec the server uses), GBK
// through iconv directly, zlib directly; and an engine running on its own
// thread over a scratch database.
#pragma once

#include <arpa/inet.h>
#include <iconv.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../platform/PlatformTestUtil.h"
#include "../protocol/HandWire.h"
#include "SrvCommon.h"
#include "SrvEngine.h"
#include "SrvSqliteStore.h"

namespace srvtest {

inline std::string Iconv(const std::string& in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = &out[0];
  size_t ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::string();
  out.resize(out.size() - ol);
  return out;
}
inline std::string ToGbk(const std::string& utf8) { return Iconv(utf8, "GBK", "UTF-8"); }
inline std::string FromGbk(const std::string& gbk) { return Iconv(gbk, "UTF-8", "GBK"); }

inline std::string Zip(const std::string& text) {
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  out.resize(n);
  return out;
}

inline const char* kDecl = "<?xml version=\"1.0\" encoding=\"GBK\"?>";

inline std::string OnlineDoc(const std::string& clientId, const std::string& assetNo = "",
                             const std::string& host = "pc-01", const std::string& version = "00") {
  std::string x = std::string(kDecl) + "<msg><content>";
  if (!assetNo.empty()) x += "<assetNo>" + assetNo + "</assetNo>";
  x += "<clientID>" + clientId + "</clientID><clientDisVersion>" + version + "</clientDisVersion><clientVersion>00</clientVersion>";
  x += "<computerName>" + host + "</computerName><fingerprint><diskDriveID>HOSTID</diskDriveID></fingerprint>";
  return x + "</content></msg>";
}
inline std::string AssetDoc(const std::string& assetNo, const std::string& infoFragment = "") {
  std::string x = std::string(kDecl) + "<msg><content><assetNo>" + assetNo + "</assetNo>";
  if (!infoFragment.empty()) x += "<assetInfor>" + infoFragment + "</assetInfor>";
  return x + "</content></msg>";
}

// A reply as the test reads it.
struct Reply {
  handwire::Parsed dg;
  std::vector<uint8_t> raw;  // the datagram as received
  std::string text;          // UTF-8, padding removed
};

// One agent: its own socket on 127.0.0.1 and its session.
class TestAgent {
 public:
  // `local`: the address it sends from (another 127.x.y.z stands for
  // another machine).
  explicit TestAgent(uint16_t serverPort, uint32_t local = INADDR_LOOPBACK) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(local);
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    m_server = a;
    m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_server.sin_port = htons(serverPort);
  }
  ~TestAgent() { close(m_fd); }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  void SendRaw(const std::vector<uint8_t>& d) {
    ASSERT_EQ(sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server)),
              static_cast<ssize_t>(d.size()));
  }
  // Builds (GBK, optional zlib with the trailing NUL, TEA) and sends; returns
  // the packet id used.
  uint32_t Send(uint16_t type, const std::string& utf8, bool zip = false, uint8_t encrypt = 1, uint32_t id = 0) {
    std::string body = utf8.empty() ? std::string() : ToGbk(utf8);
    if (zip) body = Zip(body + std::string(1, '\0'));
    if (encrypt == 1 && !body.empty()) body = handwire::Tea(body);
    handwire::Head h;
    h.encrypt = encrypt;
    h.compress = zip ? 1 : 0;
    h.idLow = id ? id : ++m_nextId;
    h.sessHigh = type == 0x1001 ? 0 : sessHigh;
    h.sessLow = type == 0x1001 ? 0 : sessLow;
    h.type = type;
    SendRaw(handwire::Datagram(h, body));
    return h.idLow;
  }
  bool Recv(Reply& r, int timeoutMs = 3000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    std::vector<uint8_t> buf(70000);
    ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !handwire::Decode(buf.data(), static_cast<size_t>(n), r.dg)) return false;
    r.raw.assign(buf.begin(), buf.begin() + n);
    std::string body = r.dg.body;
    if (r.dg.head.encrypt == 1 && !body.empty()) body = handwire::Tea(body, handwire::kKey, true);
    while (!body.empty() && body.back() == '\0') body.pop_back();
    r.text = FromGbk(body);
    return true;
  }
  // Sends and waits (bounded) for the answer of that packet id; answers to
  // earlier datagrams that a busy server sends late are passed over.
  bool Exchange(uint16_t type, const std::string& doc, Reply& r, bool zip = false) {
    uint32_t id = Send(type, doc, zip);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (!Recv(r, 1000)) continue;
      if (r.dg.head.idLow == id) return true;
    }
    return false;
  }
  // The online exchange; takes the session id of the reply.
  bool Online(const std::string& clientId, Reply& r, const std::string& assetNo = "",
              const std::string& version = "00") {
    if (!Exchange(0x1001, OnlineDoc(clientId, assetNo, "pc-01", version), r) || r.dg.head.type != 0x1002) return false;
    sessHigh = r.dg.head.sessHigh;
    sessLow = r.dg.head.sessLow;
    return true;
  }
  // Sends from now on to the server at `port` (another server of the same
  // database, as a balancer would), keeping the session.
  void SwitchTo(uint16_t port) { m_server.sin_port = htons(port); }
  // Sends `doc` again as packet `id` and waits (bounded) for its answer.
  bool Resend(uint16_t type, const std::string& doc, uint32_t id, Reply& r, bool zip = false) {
    Send(type, doc, zip, 1, id);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (Recv(r, 1000) && r.dg.head.idLow == id) return true;
    }
    return false;
  }
  uint32_t LastId() const { return m_nextId; }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }

  uint32_t sessHigh = 0, sessLow = 0;

 private:
  int m_fd = -1;
  sockaddr_in m_server{};
  uint32_t m_nextId = 0;
};

// Turns a SQLite database of schema version 4 into one of version 1 (the
// clients, reports, events and commands kept); BackToSchema
// (SrvStoreEngines.h) comes from the current version first.
inline const char* kBackToSchemaV1 =
    "DROP INDEX reports_by_request; DROP INDEX clients_by_session; ALTER TABLE reports DROP COLUMN request;"
    "DROP TABLE usb_events; DROP TABLE packages; DROP TABLE inventory; DROP TABLE software_history;"
    "DROP INDEX clients_by_last_report; DROP INDEX clients_online_by_last_seen; DROP INDEX commands_pending;"
    "ALTER TABLE clients DROP COLUMN last_report; PRAGMA user_version=1;";

inline vyksrv::SharedKeys TestKeys() {
  vyksrv::SharedKeys k;
  memcpy(k.wire.key, handwire::kKey, sizeof(k.wire.key));
  memcpy(k.wire.suffix, handwire::kSuffix, 28);
  return k;
}

// Inits `engine` and lets it serve on `thread`; use under ASSERT_NO_FATAL_FAILURE.
inline void StartServing(std::unique_ptr<vyksrv::CSrvEngine>& engine, std::thread& thread) {
  std::string err;
  ASSERT_TRUE(engine->Init(err)) << err;
  thread = std::thread([&engine] { engine->Run(); });
}

inline void StopServing(std::unique_ptr<vyksrv::CSrvEngine>& engine, std::thread& thread) {
  if (engine) {
    engine->Stop();
    thread.join();
  }
}

// An engine over a scratch database, serving on its own thread.
class EngineTest : public ::testing::Test {
 protected:
  vyksrv::EngineOptions Options() {
    vyksrv::EngineOptions o;
    o.listen = "127.0.0.1:0";
    o.keys = TestKeys();
    o.commandPollMs = 20;
    return o;
  }
  void Start(vyksrv::EngineOptions o, std::function<void(vyksrv::CSrvEngine&)> hook = nullptr) {
    std::string err;
    ASSERT_TRUE(m_store.Open(DbPath(), true, err)) << err;
    m_engine.reset(new vyksrv::CSrvEngine(m_store, o));
    if (hook) hook(*m_engine);
    ASSERT_NO_FATAL_FAILURE(StartServing(m_engine, m_thread));
  }
  void TearDown() override { StopServing(m_engine, m_thread); }
  std::string DbPath() const { return m_dir.file("server.db"); }
  uint16_t Port() const { return m_engine->Port(); }
  // A second connection, as the administrator commands have.
  std::unique_ptr<vyksrv::CSrvStore> Admin() {
    std::unique_ptr<vyksrv::CSqliteStore> s(new vyksrv::CSqliteStore);
    std::string err;
    EXPECT_TRUE(s->Open(DbPath(), false, err)) << err;
    return s;
  }

  ScratchDir m_dir;
  vyksrv::CSqliteStore m_store;
  std::unique_ptr<vyksrv::CSrvEngine> m_engine;
  std::thread m_thread;
};

}  // namespace srvtest
