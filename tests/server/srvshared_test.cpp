// SPDX-License-Identifier: Apache-2.0
// Several servers on one PostgreSQL database: an agent the balancer moves to
// another server keeps its session, a report sent again to another server is
// stored once, two servers numbering at once give unique numbers, and a
// killed server loses no acknowledged report.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/VykServerProcess.h"
#include "SrvAdmin.h"
#include "SrvPgStore.h"
#include "SrvStoreEngines.h"
#include "SrvTestUtil.h"

using namespace srvtest;
using vyksrv::CSrvEngine;
using vyksrv::CSrvStore;

namespace {

const char kWhole[] =
    "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><software><installedSoft>"
    "<installSoftItem><name>bash</name><version>5.2</version></installSoftItem>"
    "</installedSoft></software></content></msg>";
const char kChange[] =
    "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><software><installedSoft>"
    "<installSoftItem><type>add</type><name>zsh</name><version>5.9</version></installSoftItem>"
    "</installedSoft></software></content></msg>";

// One server: its own connection to the shared database, its own thread.
struct Server {
  std::unique_ptr<CSrvStore> store;
  std::unique_ptr<CSrvEngine> engine;
  std::thread thread;
  ~Server() { StopServing(engine, thread); }
};

class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    m_url = StoreLocation(Engine::Postgres, m_dir, why);
    if (m_url.empty()) VYK_SKIP_OR_FAIL_WITHOUT_PG(why);
  }
  vyksrv::EngineOptions Options() {
    vyksrv::EngineOptions o;
    o.listen = "127.0.0.1:0";
    o.keys = TestKeys();
    o.commandPollMs = 20;
    o.cfg.newClientsPerSourceMinute = 0;
    return o;
  }
  void Start(Server& s, vyksrv::EngineOptions o) {
    std::string err;
    s.store = vyksrv::OpenStore(m_url, true, err);
    ASSERT_TRUE(s.store) << err;
    s.engine.reset(new CSrvEngine(*s.store, o));
    ASSERT_NO_FATAL_FAILURE(StartServing(s.engine, s.thread));
  }
  int64_t Count(const std::string& sql) { return RawCount(m_url, sql); }

  ScratchDir m_dir;
  std::string m_url;
};

}  // namespace

// The agent starts at A, A's acknowledgement of a change report is lost, the
// balancer moves the agent to B: B takes the session over, answers the report
// sent again without storing it twice, and goes on serving the session.
TEST_F(SharedDatabase, AgentMovedToAnotherServerKeepsItsSessionAndReportsOnce) {
  Server a, b;
  vyksrv::EngineOptions oa = Options();
  std::string err;
  ASSERT_TRUE(vyksrv::AddDropSpec(oa.faults, "change:1", err)) << err;
  ASSERT_NO_FATAL_FAILURE(Start(a, oa));
  ASSERT_NO_FATAL_FAILURE(Start(b, Options()));

  TestAgent agent(a.engine->Port());
  Reply r;
  ASSERT_TRUE(agent.Online("aa11", r));
  ASSERT_TRUE(agent.Exchange(0x1101, kWhole, r, true));
  EXPECT_EQ(r.dg.head.type, 0x1102);
  // A stores the change report and drops its acknowledgement.
  const uint32_t id = agent.Send(0x1103, kChange, true);
  EXPECT_FALSE(agent.Recv(r, 300) && r.dg.head.idLow == id);

  agent.SwitchTo(b.engine->Port());
  ASSERT_TRUE(agent.Resend(0x1103, kChange, id, r, true));
  EXPECT_EQ(r.dg.head.type, 0x1104) << r.text;
  EXPECT_EQ(r.text.find("<errorCode>"), std::string::npos) << r.text;
  EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE kind='change'"), 1);
  ASSERT_TRUE(agent.Exchange(0x1013, "", r));  // a heartbeat: the session lives on at B
  EXPECT_EQ(r.dg.head.type, 0x1014);
  ASSERT_TRUE(agent.Exchange(0x1101, kWhole, r, true));
  EXPECT_EQ(r.dg.head.type, 0x1102);
  EXPECT_EQ(Count("SELECT count(*) FROM reports"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM clients WHERE online=1"), 1);

  // Stopping A leaves the client online: its session is B's now.
  StopServing(a.engine, a.thread);
  a.engine.reset();
  EXPECT_EQ(Count("SELECT count(*) FROM clients WHERE online=1"), 1);

  // A session id nobody gave, or the right one from another address, is
  // still told to go online again.
  TestAgent stranger(b.engine->Port(), INADDR_LOOPBACK + 1);
  stranger.sessHigh = agent.sessHigh;
  stranger.sessLow = agent.sessLow;
  ASSERT_TRUE(stranger.Exchange(0x1103, kChange, r));
  EXPECT_NE(r.text.find("67510"), std::string::npos) << r.text;
  EXPECT_EQ(Count("SELECT count(*) FROM reports"), 3);
}

// The policy in force is the database's: a server without a policy file
// hands out the one a server with the file published, and a new version of
// the file reaches it too.
TEST_F(SharedDatabase, ServersHandOutThePolicyOfTheDatabase) {
  const std::string file = m_dir.file("policy.ini");
  WriteFile(file, "[common]\nheartbeatInterval = 77\n");
  Server a, b;
  vyksrv::EngineOptions oa = Options();
  oa.policyPath = file;
  ASSERT_NO_FATAL_FAILURE(Start(a, oa));
  ASSERT_NO_FATAL_FAILURE(Start(b, Options()));
  TestAgent agent(b.engine->Port());
  Reply r;
  ASSERT_TRUE(agent.Online("cc33", r));
  ASSERT_TRUE(agent.Exchange(0x1007, AssetDoc(""), r));
  EXPECT_NE(r.text.find("<heartbeatInterval>77<"), std::string::npos) << r.text;

  // A's housekeeping publishes the new file, B's takes it (bounded wait:
  // only a broken server waits it out).
  WriteFile(file, "[common]\nheartbeatInterval = 88\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(agent.Exchange(0x1007, AssetDoc(""), r));
    seen = r.text.find("<heartbeatInterval>88<") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen) << r.text;
}

// Agents registering at two servers at once get unique server numbers.
TEST_F(SharedDatabase, TwoServersNumberingAtOnceGiveUniqueNumbers) {
  Server a, b;
  ASSERT_NO_FATAL_FAILURE(Start(a, Options()));
  ASSERT_NO_FATAL_FAILURE(Start(b, Options()));
  const int kPerServer = 12;
  std::vector<std::string> numbers[2];
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    threads.emplace_back([&, side] {
      const uint16_t port = side == 0 ? a.engine->Port() : b.engine->Port();
      for (int i = 0; i < kPerServer; ++i) {
        TestAgent agent(port);
        Reply r;
        if (!agent.Online("c" + std::to_string(side) + "-" + std::to_string(i), r)) continue;
        size_t at = r.text.find("<assetNo>");
        if (at != std::string::npos) numbers[side].push_back(r.text.substr(at + 9, r.text.find('<', at + 9) - at - 9));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all(numbers[0].begin(), numbers[0].end());
  all.insert(numbers[1].begin(), numbers[1].end());
  EXPECT_EQ(numbers[0].size() + numbers[1].size(), 2u * kPerServer);
  EXPECT_EQ(all.size(), 2u * kPerServer);
  EXPECT_EQ(Count("SELECT count(DISTINCT asset_no) FROM clients"), 2 * kPerServer);
}

// Commands queued with two servers polling: one for a client is carried out
// by the server holding its session, one for every client by one server only.
TEST_F(SharedDatabase, EachCommandIsCarriedOutOnceByTheRightServer) {
  Server a, b;
  ASSERT_NO_FATAL_FAILURE(Start(a, Options()));
  ASSERT_NO_FATAL_FAILURE(Start(b, Options()));
  TestAgent atA(a.engine->Port()), atB(b.engine->Port());
  Reply r;
  ASSERT_TRUE(atA.Online("fa01", r));
  ASSERT_TRUE(atB.Online("fb02", r));
  std::string err;
  std::unique_ptr<CSrvStore> admin = vyksrv::OpenStore(m_url, false, err);
  ASSERT_TRUE(admin) << err;
  vyksrv::ClientRow onB;
  ASSERT_TRUE(admin->FindClient("fb02", onB));
  auto run = [&](const std::string& kind, int64_t client, const std::string& arg) {
    int64_t id = 0;
    vyksrv::CommandRow c;
    if (!admin->AddCommand(kind, client, arg, id)) return std::string("not queued");
    for (int i = 0; i < 6000 && !(admin->GetCommand(id, c) && c.state != "pending"); ++i) usleep(10000);
    return c.state;
  };
  auto heartbeatError = [&](TestAgent& agent) {
    Reply h;
    if (!agent.Exchange(0x1013, "", h)) return std::string("no answer");
    size_t at = h.text.find("<errorCode>");
    return at == std::string::npos ? std::string() : h.text.substr(at + 11, h.text.find('<', at + 11) - at - 11);
  };
  // For the client at B (the administrator command, naming it): B takes it
  // (A leaves it), and only that client's next heartbeat gets the error.
  vyksrv::AdminArgs cmd;
  cmd.command = "inject-error";
  cmd.operands = {"heartbeat:67596", "fb02"};
  cmd.waitMs = 60000;
  FILE* out = tmpfile();
  ASSERT_EQ(vyksrv::RunAdminCommand(*admin, cmd, out, stderr), 0);
  fclose(out);
  EXPECT_EQ(Count("SELECT count(*) FROM commands WHERE kind='inject-error' AND client=" + std::to_string(onB.id) +
                  " AND state='done'"),
            1);
  EXPECT_EQ(heartbeatError(atA), "");
  EXPECT_EQ(heartbeatError(atB), "67596");
  EXPECT_EQ(heartbeatError(atB), "");
  // For every client: taken by one server, so one error in all.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(run("inject-error", 0, "heartbeat:67597"), "done");
    const std::string ea = heartbeatError(atA), eb = heartbeatError(atB);
    EXPECT_EQ((ea == "67597") + (eb == "67597"), 1) << "round " << round << ": " << ea << " / " << eb;
    EXPECT_EQ(heartbeatError(atA) + heartbeatError(atB), "");
  }
  // A scan of the client at B goes out from B, once.
  ASSERT_EQ(run("scan", onB.id, ""), "done");
  ASSERT_TRUE(atB.Recv(r, 30000));
  EXPECT_EQ(r.dg.head.type, 0x1106);
  EXPECT_FALSE(atB.Recv(r, 300));
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE kind='scan requested'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE kind='fault'"), 4);
}

// vyk-server as a process on the database URL: killed with SIGKILL, it has
// lost nothing it acknowledged; a second server takes the session over.
TEST_F(SharedDatabase, KilledServerLosesNoAcknowledgedReport) {
  const std::string bin = std::string(VYK_BUILD_BIN_DIR) + "/vyk-server";
  const std::string shared = std::string(VYK_INSTALL_TREE) + "/conf/VykShared.conf";
  auto spawn = [&](vykproc::ChildProcess& c, unsigned& port) {
    c = vykproc::SpawnChild({bin, "--listen", "127.0.0.1:0", "--db", m_url, "--shared", shared, "-q"});
    ASSERT_GT(c.pid, 0);
    char line[128] = {0};
    ASSERT_NE(fgets(line, sizeof(line), c.out), nullptr);
    ASSERT_EQ(sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  };
  vykproc::ChildProcess first, second;
  unsigned port1 = 0, port2 = 0;
  ASSERT_NO_FATAL_FAILURE(spawn(first, port1));
  TestAgent agent(static_cast<uint16_t>(port1));
  Reply r;
  ASSERT_TRUE(agent.Online("bb22", r));
  int acknowledged = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(agent.Exchange(i == 0 ? 0x1101 : 0x1103, i == 0 ? kWhole : kChange, r, true));
    acknowledged += r.text.find("<errorCode>") == std::string::npos;
  }
  EXPECT_EQ(acknowledged, 5);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(waitpid(first.pid, &st, 0), first.pid);
  fclose(first.out);
  EXPECT_EQ(Count("SELECT count(*) FROM reports"), acknowledged);

  ASSERT_NO_FATAL_FAILURE(spawn(second, port2));
  agent.SwitchTo(static_cast<uint16_t>(port2));
  ASSERT_TRUE(agent.Exchange(0x1103, kChange, r, true));
  EXPECT_EQ(r.dg.head.type, 0x1104);
  EXPECT_EQ(r.text.find("<errorCode>"), std::string::npos) << r.text;
  EXPECT_EQ(Count("SELECT count(*) FROM reports"), acknowledged + 1);
  // The administrator commands read the same database.
  std::string out;
  vykproc::ChildProcess tool = vykproc::SpawnChild({bin, "clients", "--db", m_url, "--json"});
  ASSERT_EQ(vykproc::WaitChild(tool, out), 0);
  EXPECT_NE(out.find("\"client_id\":\"bb22\""), std::string::npos) << out;
  ASSERT_EQ(kill(second.pid, SIGTERM), 0);
  ASSERT_EQ(waitpid(second.pid, &st, 0), second.pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  fclose(second.out);
}
