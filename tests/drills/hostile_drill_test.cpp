// SPDX-License-Identifier: Apache-2.0
// Hostile-datagram drill: while the agent is online with vyk-server on
// 127.0.0.1, datagrams of every hostile kind are sent at its bound port from
// 127.0.0.1: random bytes, valid headers with wrong checksums, right
// checksums with wrong session ids, lengths that lie, truncated ciphertext,
// zlib bombs, XML with huge element texts and deep nesting, and replies to
// exchanges that are not pending (with the right session id, learnt from the
// server's log). They are sent from the server's address and port (a raw
// socket; the agent drops anything from another sender first), and one kind
// from another port. Two kinds are replays: one scan request sent again and
// again with the same id (acted on once at most), and the agent's online
// request as someone elsewhere would replay it at the server, without and
// with a stale freshness value (the session must not move). Afterwards the
// agent still runs, its memory is back to its level before, it is still
// online and registered with the same asset number at the same address, and
// its next report is acknowledged.
//
// VYK_DRILL_DATAGRAMS sets the number of datagrams (default 10,000; the long
// form by scripts/drill-hostile.sh is 100,000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <openssl/md5.h>
#include <sys/socket.h>

#include <random>

#include "DrillUtil.h"
#include "VykWire.h"

using namespace drill;

namespace {

const char* const kPolicy =
    "[common]\npolicyInterval = 60\nheartbeatInterval = 5\nreHeartbeatCount = 3\nreheartbeatInterval = 2\n"
    "[asset]\nassetChangeInterval = 600\nreportAssetInfoInterval = 7\n";

const char* const kKinds[] = {"random bytes",     "wrong checksum", "wrong session id",  "lying lengths",
                              "truncated cipher", "zlib bomb",      "huge element text", "deep nesting",
                              "reply not pending", "not from the server", "replayed scan request",
                              "replayed online request"};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

// Server-to-agent types: replies, acknowledgements and server requests.
const uint16_t kInboundTypes[] = {0x1002, 0x1004, 0x1006, 0x1008, 0x1014, 0x1102, 0x1104,
                                  0x1106, 0x1202, 0x1206, 0x1302, 0x1304, 0x1306, 0x130A};

long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

class Forge {
 public:
  Forge(const vykwire::WireKeys& keys, uint32_t sessHigh, uint32_t sessLow, unsigned seed)
      : m_keys(keys), m_sessHigh(sessHigh), m_sessLow(sessLow), m_rng(seed) {
    // A zlib stream of 40 MiB of one byte: about 40 KB on the wire.
    std::vector<uint8_t> zeros(40u << 20, 'A');
    vykwire::Compress(zeros.data(), zeros.size(), m_bomb);
    std::string huge = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><scanAllAsset>" +
                       std::string(60000, 'x') + "</scanAllAsset><assetNo>" + std::string(2000, 'N') +
                       "</assetNo></content></msg>";
    m_huge.assign(huge.begin(), huge.end());
    std::string deep = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg>";
    for (int i = 0; i < 7000; ++i) deep += "<a>";
    for (int i = 0; i < 7000; ++i) deep += "</a>";
    deep += "</msg>";
    m_deep.assign(deep.begin(), deep.end());
  }

  // The agent's online request as captured and replayed: its client id, no
  // freshness or a stale value.
  std::vector<uint8_t> OnlineReplay(const std::string& clientId) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><clientID>" + clientId +
                      "</clientID><clientDisVersion>00</clientDisVersion><clientVersion>00</clientVersion>"
                      "<computerName>elsewhere</computerName><fingerprint><diskDriveID>x</diskDriveID></fingerprint>";
    if (m_rng() % 2) doc += "<sentAt>1.0</sentAt>";
    doc += "</content></msg>";
    std::vector<uint8_t> plain(doc.begin(), doc.end()), cipher, out;
    vykwire::TeaEncipher(plain.data(), plain.size(), m_keys.key, cipher);
    vykwire::PktHead h;
    h.type = 0x1001;
    h.encryptType = vykwire::kEncryptTea;
    h.pktIdLow = 1 + m_rng() % 64;
    vykwire::BuildDatagram(h, cipher.data(), cipher.size(), m_keys, out);
    return out;
  }

  std::vector<uint8_t> Make(int kind) {
    std::vector<uint8_t> out;
    if (kind == 10) {  // the same scan request, id and all, every time
      if (m_scanReplay.empty()) {
        vykwire::PktHead h;
        h.type = 0x1106;
        h.pktIdLow = 0x7777;
        h.sessionIdHigh = m_sessHigh;
        h.sessionIdLow = m_sessLow;
        const std::string doc = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><scanAllAsset>true"
                                "</scanAllAsset></content></msg>";
        vykwire::BuildDatagram(h, reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), m_keys, m_scanReplay);
      }
      return m_scanReplay;
    }
    vykwire::PktHead h;
    h.type = kInboundTypes[m_rng() % (sizeof kInboundTypes / sizeof kInboundTypes[0])];
    h.pktIdHigh = 0;
    h.pktIdLow = m_rng() % 64;  // near the agent's own ids, which count up from 1
    h.sessionIdHigh = m_sessHigh;
    h.sessionIdLow = m_sessLow;
    std::vector<uint8_t> body = Xml();
    switch (kind) {
      case 0:  // random bytes, sometimes with our magic in front
        out.resize(m_rng() % 1500);
        for (auto& b : out) b = static_cast<uint8_t>(m_rng());
        if (out.size() >= 4 && m_rng() % 2) out[0] = 0x3C, out[1] = 0x81, out[2] = 0xC1, out[3] = 0xF5;
        return out;
      case 1:
        vykwire::BuildDatagram(h, body.data(), body.size(), m_keys, out);
        out[6 + m_rng() % 16] ^= static_cast<uint8_t>(1 + m_rng() % 255);
        return out;
      case 2:
        h.sessionIdLow ^= 1 + m_rng() % 0xFFFF;
        vykwire::BuildDatagram(h, body.data(), body.size(), m_keys, out);
        return out;
      case 3: {
        vykwire::BuildDatagram(h, body.data(), body.size(), m_keys, out);
        const unsigned what = m_rng() % 3;
        if (what == 0) {  // data length past the end
          Put16(out, 50, static_cast<uint16_t>(out.size() - 52 + 1 + m_rng() % 2000));
        } else if (what == 1) {  // data length short of the body
          Put16(out, 50, static_cast<uint16_t>(m_rng() % (out.size() - 52 + 1)));
        } else {  // header length past the end, or below 52
          Put16(out, 4, static_cast<uint16_t>(m_rng() % 2 ? out.size() + m_rng() % 100 : m_rng() % 52));
        }
        Seal(out);
        return out;
      }
      case 4: {  // enciphered body whose length is no multiple of 8
        h.encryptType = vykwire::kEncryptTea;
        std::vector<uint8_t> cipher;
        vykwire::TeaEncipher(body.data(), body.size(), m_keys.key, cipher);
        cipher.resize(cipher.size() - 1 - m_rng() % 7);
        vykwire::BuildDatagram(h, cipher.data(), cipher.size(), m_keys, out);
        return out;
      }
      case 5:
        h.compressType = vykwire::kCompressZip;
        h.type = m_rng() % 2 ? 0x1106 : h.type;
        vykwire::BuildDatagram(h, m_bomb.data(), m_bomb.size(), m_keys, out);
        return out;
      case 6:
        h.type = m_rng() % 2 ? 0x1106 : h.type;
        vykwire::BuildDatagram(h, m_huge.data(), m_huge.size(), m_keys, out);
        return out;
      case 7:
        h.type = m_rng() % 2 ? 0x1106 : h.type;
        vykwire::BuildDatagram(h, m_deep.data(), m_deep.size(), m_keys, out);
        return out;
      case 9:  // a well-formed reply, sent from another port than the server's
      default: {  // a reply whose exchange is not pending, TEA or plain
        static const uint16_t kReplies[] = {0x1002, 0x1004, 0x1006, 0x1008, 0x1014, 0x1102, 0x1104};
        h.type = kReplies[m_rng() % 7];
        if (m_rng() % 2) {
          h.encryptType = vykwire::kEncryptTea;
          std::vector<uint8_t> cipher;
          vykwire::TeaEncipher(body.data(), body.size(), m_keys.key, cipher);
          body = cipher;
        }
        vykwire::BuildDatagram(h, body.data(), body.size(), m_keys, out);
        return out;
      }
    }
  }

 private:
  // Documents a server could send, some of them saying things that must not
  // be believed outside their exchange (another asset number, an error).
  std::vector<uint8_t> Xml() {
    static const char* const kDocs[] = {
        "<content><assetNo>EVIL-1</assetNo><isAssetExist>new</isAssetExist><assetNoType>server</assetNoType>"
        "<autoRegister>true</autoRegister></content>",
        "<content><isAssetExist>notExist</isAssetExist></content>",
        "<exception><errorCode>67596</errorCode><errorMsgEn>no</errorMsgEn></exception>",
        "<content><commonPolicy><heartbeatInterval>1</heartbeatInterval></commonPolicy></content>",
        "<content><reportAssetInfo>true</reportAssetInfo><delSnapFile>true</delSnapFile></content>",
        "<content><waitAudit>true</waitAudit></content>",
        "<content><scanAllAsset>true</scanAllAsset></content>",
        "",
    };
    const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"GBK\"?><msg>") +
                            kDocs[m_rng() % (sizeof kDocs / sizeof kDocs[0])] + "</msg>";
    return std::vector<uint8_t>(doc.begin(), doc.end());
  }

  static void Put16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
    d[at] = static_cast<uint8_t>(v >> 8);
    d[at + 1] = static_cast<uint8_t>(v);
  }

  // The checksum over the datagram as it now is.
  void Seal(std::vector<uint8_t>& d) const {
    std::fill(d.begin() + 6, d.begin() + 22, 0);
    std::vector<uint8_t> all(d);
    all.insert(all.end(), m_keys.suffix, m_keys.suffix + vykwire::kSuffixLen);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(all.data(), all.size(), d.data() + 6);
#pragma GCC diagnostic pop
  }

  vykwire::WireKeys m_keys;
  uint32_t m_sessHigh, m_sessLow;
  std::mt19937 m_rng;
  std::vector<uint8_t> m_bomb, m_huge, m_deep, m_scanReplay;
};

// Sends from 127.0.0.1: from the server's own port (a raw socket writing the
// IP and UDP headers, root only) so that the datagrams reach the checks
// behind the agent's sender check, or from an ordinary socket.
class Sender {
 public:
  Sender(unsigned serverPort, unsigned agentPort) : m_serverPort(serverPort), m_agentPort(agentPort) {
    m_raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    m_plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(static_cast<uint16_t>(agentPort));
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() {
    if (m_raw >= 0) close(m_raw);
    if (m_plain >= 0) close(m_plain);
  }
  bool Spoofing() const { return m_raw >= 0; }

  bool Send(const std::vector<uint8_t>& d, bool asServer) {
    if (!asServer || m_raw < 0)
      return sendto(m_plain, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to) >= 0;
    return SendRaw(d, INADDR_LOOPBACK, m_serverPort, m_agentPort);
  }

  // To the server, from another machine's address (127.0.0.2); only with the
  // raw socket, as an ordinary one would send from the agent's own address.
  bool SendToServerFromElsewhere(const std::vector<uint8_t>& d) {
    return m_raw >= 0 && SendRaw(d, 0x7F000002, 40000 + static_cast<unsigned>(d.size() % 1000), m_serverPort);
  }

 private:
  bool SendRaw(const std::vector<uint8_t>& d, uint32_t from, unsigned fromPort, unsigned toPort) {
    sockaddr_in to = m_to;
    to.sin_port = htons(static_cast<uint16_t>(toPort));
    std::vector<uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + d.size());
    iphdr* ip = reinterpret_cast<iphdr*>(pkt.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = htonl(from);
    ip->daddr = htonl(INADDR_LOOPBACK);
    ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));  // the kernel fills in the id and checksum
    udphdr* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
    udp->source = htons(static_cast<uint16_t>(fromPort));
    udp->dest = htons(static_cast<uint16_t>(toPort));
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + d.size()));
    udp->check = 0;  // none, as IPv4 allows
    if (!d.empty()) memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), d.data(), d.size());
    return sendto(m_raw, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
  }

  unsigned m_serverPort, m_agentPort;
  int m_raw = -1, m_plain = -1;
  sockaddr_in m_to{};
};

}  // namespace

TEST(HostileDrill, AgentStaysOnlineUnderHostileDatagrams) {
  const long count = EnvNumber("VYK_DRILL_DATAGRAMS", 10000);
  DrillRig rig(kPolicy);
  rig.StartServer();
  rig.StartAgent();

  std::string assetNo, clients;
  ASSERT_TRUE(WaitFor(
      [&] {
        clients = rig.ClientsJson();
        assetNo = JsonField(clients, "asset_no");
        return clients.find("\"registration\":\"registered\"") != std::string::npos;
      },
      60, 100))
      << "the agent did not register: " << clients;
  ASSERT_TRUE(WaitFor([&] { return rig.ReportCount(assetNo) > 0; }, 60, 100)) << "no first report";
  const std::string address = JsonField(clients, "address");
  const std::string clientId = JsonField(clients, "client_id");
  const unsigned agentPort = static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1)));

  // The session id of the agent's last online request, as the server logs it.
  const std::string log = ReadFile(rig.scratch + "/server.log");
  const size_t at = log.rfind(", session ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string sess = log.substr(at + 10, 16);
  const uint32_t sessHigh = static_cast<uint32_t>(std::stoul(sess.substr(0, 8), nullptr, 16));
  const uint32_t sessLow = static_cast<uint32_t>(std::stoul(sess.substr(8, 8), nullptr, 16));

  vykwire::WireKeys keys;
  ASSERT_TRUE(vykwire::LoadWireKeys(keys));
  Forge forge(keys, sessHigh, sessLow, static_cast<unsigned>(EnvNumber("VYK_DRILL_SEED", 1)));

  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rssBefore = RssKib(rig.agent);
  const size_t reportsBefore = rig.ReportCount(assetNo);

  Sender sender(static_cast<unsigned>(rig.port), agentPort);
  long sent[kKindCount] = {};
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const int kind = static_cast<int>(i % kKindCount);
    if (kind == 11) {
      if (sender.SendToServerFromElsewhere(forge.OnlineReplay(clientId))) ++sent[kind];
      continue;
    }
    const std::vector<uint8_t> d = forge.Make(kind);
    // The datagram size limit leaves room for the IP and UDP headers only
    // up to 65507 bytes of payload.
    if (sender.Send(d, kind != 9)) ++sent[kind];
    // About 4,000 a second: the agent keeps up, and the server's real
    // replies still find room in its socket buffer.
    if (i % 40 == 39) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i % 1000 == 999) {
      ASSERT_TRUE(rig.AgentAlive()) << "the agent ended after " << i + 1 << " datagrams";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Settled: the agent runs, online and registered as before.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(rig.AgentAlive()) << "status " << rig.agentExit << ": " << ReadFile(rig.scratch + "/agent.err");
  const long rssAfter = RssKib(rig.agent);
  clients = rig.ClientsJson();
  EXPECT_NE(clients.find("\"online\":true"), std::string::npos) << clients;
  EXPECT_NE(clients.find("\"registration\":\"registered\""), std::string::npos) << clients;
  EXPECT_EQ(JsonField(clients, "asset_no"), assetNo);
  EXPECT_EQ(JsonField(clients, "address"), address) << "the session stayed with the agent";
  EXPECT_EQ(rig.PlainAssetNo(), assetNo);

  // The next report is acknowledged: a scan for the whole inventory.
  // A forged scan request among the datagrams is a valid one (right keys,
  // the server's address), and the agent refuses a second scan while one is
  // pending, as the protocol says; on a loaded machine the forged one may
  // still be pending, so the administrator asks again.
  const size_t reportsMid = rig.ReportCount(assetNo);
  bool answered = false;
  for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
    rig.Admin({"scan", assetNo, "--all"});
    answered = WaitFor([&] { return rig.ReportCount(assetNo) > reportsMid; }, 20, 200);
  }
  EXPECT_TRUE(answered) << "no report after the datagrams";
  EXPECT_TRUE(rig.AgentAlive());

  printf("hostile drill: %ld datagrams in %.1f s, %s (", count, seconds,
         sender.Spoofing() ? "from the server's address and port" : "from another port (no raw socket)");
  for (int k = 0; k < kKindCount; ++k) printf("%s%s %ld", k ? ", " : "", kKinds[k], sent[k]);
  printf("); agent alive, RSS %ld KiB before, %ld KiB after; reports during the datagrams %zu, "
         "after the scan %zu\n",
         rssBefore, rssAfter, reportsMid - reportsBefore, rig.ReportCount(assetNo) - reportsMid);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory in quarantine; without them the
  // datagrams must leave nothing behind beyond allocator slack (a few
  // hundred KiB to 2 MiB here, the same for 10,000 or 100,000 datagrams).
  EXPECT_LE(rssAfter, rssBefore + 4096) << "memory grew under the datagrams";
#endif
}
