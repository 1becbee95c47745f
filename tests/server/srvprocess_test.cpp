// SPDX-License-Identifier: Apache-2.0
// vyk-server as the other tests use it: a child process on 127.0.0.1 port 0,
// its administrator commands as separate processes over the same database,
// and a clean end on SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../protocol/VykServerProcess.h"
#include "SrvTestUtil.h"

using namespace srvtest;

namespace {

const std::string kBin = std::string(VYK_BUILD_BIN_DIR) + "/vyk-server";
const std::string kShared = std::string(VYK_INSTALL_TREE) + "/conf/VykShared.conf";

using Child = vykproc::ChildProcess;

Child Spawn(const std::vector<std::string>& args) {
  Child c = vykproc::SpawnChild(args);
  EXPECT_GT(c.pid, 0);
  return c;
}

// Runs an administrator command to its end; its standard output and status.
int RunTool(const std::vector<std::string>& args, std::string& out) {
  Child c = Spawn(args);
  out.clear();
  return vykproc::WaitChild(c, out);
}

}  // namespace

TEST(ServerProcess, ListensOnAPickedPortServesAndStopsOnSigterm) {
  ScratchDir dir;
  const std::string db = dir.file("srv.db"), portFile = dir.file("port");
  // A link planted at the old temporary's name is never written through.
  const std::string victim = dir.file("victim");
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (portFile + ".tmp").c_str()), 0);
  Child server = Spawn({kBin, "--listen", "127.0.0.1:0", "--port-file", portFile, "--db", db, "--shared", kShared, "-q"});
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof(line), server.out), nullptr);
  unsigned port = 0;
  ASSERT_EQ(sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  EXPECT_EQ(ReadFile(portFile), std::to_string(port) + "\n");
  EXPECT_EQ(ReadFile(victim), "precious");

  TestAgent a(static_cast<uint16_t>(port));
  Reply r;
  // The version as the agent enciphers it; the server reads it with the key
  // of the installation its --shared file belongs to.
  char version[utl_EncrptRoom(22)];
  {
    ScopedEnv env("VYK_INSTALL_DIR", VYK_INSTALL_TREE);
    ASSERT_EQ(utl_encrpt(version, sizeof(version), "EN Tavro Ver3.1 B26121", 22), 0);
  }
  ASSERT_TRUE(a.Online("00112233445566778899aabbccddeeff", r, "", version));
  const std::string no = r.text.substr(r.text.find("<assetNo>") + 9, 10);
  ASSERT_TRUE(a.Exchange(0x1005, AssetDoc(no, "<type>other</type>"), r));
  const std::string whole = std::string(kDecl) +
                            "<msg><content><software><installedSoft>"
                            "<installSoftItem><name>zsh</name><version>5.9</version></installSoftItem>"
                            "<installSoftItem><name>bash</name><version>5.2</version></installSoftItem>"
                            "<installSoftItem><name>\xE5\x85\xB6\xE5\xAE\x83</name><version>1</version></installSoftItem>"
                            "</installedSoft></software></content></msg>";
  ASSERT_TRUE(a.Exchange(0x1101, whole, r, true));
  const std::string change = std::string(kDecl) +
                             "<msg><content><software><installedSoft>"
                             "<installSoftItem><type>delete</type><name>bash</name><version>5.2</version></installSoftItem>"
                             "<installSoftItem><type>add</type><name>bash</name><version>5.3</version></installSoftItem>"
                             "</installedSoft></software></content></msg>";
  ASSERT_TRUE(a.Exchange(0x1103, change, r, true));

  std::string out;
  // show: the document alone on standard output, declared as the UTF-8 it
  // is, so an XML tool reads its Chinese name as written.
  std::string reports;
  ASSERT_EQ(RunTool({kBin, "reports", no, "--db", db, "--json"}, reports), 0);
  const size_t idAt = reports.find("{\"id\":");
  ASSERT_NE(idAt, std::string::npos) << reports;
  ASSERT_EQ(RunTool({kBin, "show", std::to_string(std::stol(reports.substr(idAt + 6))), "--db", db}, out), 0);
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << out;
  WriteFile(dir.file("shown.xml"), out);
  std::string name;
  ASSERT_EQ(RunTool({"/usr/bin/xmllint", "--xpath", "string(//installSoftItem[3]/name)", dir.file("shown.xml")}, name),
            0);
  EXPECT_EQ(name, "\xE5\x85\xB6\xE5\xAE\x83\n") << out;  // 其它
  ASSERT_EQ(RunTool({kBin, "clients", "--db", db}, out), 0);
  EXPECT_NE(out.find("ASSET NO"), std::string::npos) << out;
  EXPECT_NE(out.find(no), std::string::npos) << out;
  EXPECT_NE(out.find("pc-01"), std::string::npos) << out;
  EXPECT_NE(out.find("EN Tavro Ver3.1 B26121"), std::string::npos) << out;
  ASSERT_EQ(RunTool({kBin, "inventory", no, "--db", db, "--json"}, out), 0);
  EXPECT_NE(out.find("\"software\":[{\"name\":\"bash\",\"version\":\"5.3\"},{\"name\":\"zsh\",\"version\":\"5.9\"},"
                     "{\"name\":\"\xE5\x85\xB6\xE5\xAE\x83\",\"version\":\"1\"}]"),
            std::string::npos)
      << out;
  // The scan command reaches the agent through the running server.
  ASSERT_EQ(RunTool({kBin, "scan", no, "--db", db}, out), 0) << out;
  ASSERT_TRUE(a.Recv(r, 2000));
  EXPECT_EQ(r.dg.head.type, 0x1106);

  ASSERT_EQ(kill(server.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(server.pid, &status, 0), server.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(server.out);
  ASSERT_EQ(RunTool({kBin, "clients", "--db", db, "--json"}, out), 0);
  EXPECT_NE(out.find("\"online\":false"), std::string::npos) << out;
  // Queued commands say so when no server takes them.
  EXPECT_EQ(RunTool({kBin, "scan", no, "--db", db, "--wait", "200"}, out), 1);
  // A retention pass by hand: the client's one whole report stays.
  ASSERT_EQ(RunTool({kBin, "prune", "--db", db, "--json"}, out), 0) << out;
  EXPECT_EQ(out.find("{\"reports_removed\":0,"), 0u) << out;
}

TEST(ServerProcess, BadSettingsStopItAtStartWithAReason) {
  ScratchDir dir;
  WriteFile(dir.file("policy.ini"), "[device]\nisDisableStore = maybe\n");
  std::string out;
  EXPECT_EQ(RunTool({kBin, "--listen", "127.0.0.1:0", "--db", dir.file("d.db"), "--shared", kShared, "--policy",
                 dir.file("policy.ini")},
                out),
            1);
  EXPECT_EQ(RunTool({kBin, "--listen", "127.0.0.1:0", "--db", dir.file("d.db"), "--shared", dir.file("none")}, out), 1);
  EXPECT_EQ(RunTool({kBin, "--drop", "nonsense"}, out), 2);

  // A database with a damaged page: refused at start, not served and failed.
  const std::string db = dir.file("damaged.db");
  {
    vyksrv::CSqliteStore s;
    std::string err;
    ASSERT_TRUE(s.Open(db, true, err)) << err;
    for (int i = 0; i < 200; ++i) {
      vyksrv::ClientRow c;
      c.clientId = "client-" + std::to_string(i);
      ASSERT_TRUE(s.ClientOnline(c, "t"));
    }
  }
  {
    FILE* fp = fopen(db.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    fseek(fp, 4096 * 3, SEEK_SET);  // a table page, past the schema
    const std::string junk(64, '\xff');
    fwrite(junk.data(), 1, junk.size(), fp);
    fclose(fp);
  }
  Child server = vykproc::SpawnChild({kBin, "--listen", "127.0.0.1:0", "--db", db, "--shared", kShared},
                                     dir.file("stderr"));
  std::string said;
  EXPECT_EQ(vykproc::WaitChild(server, said), 1);
  const std::string err = ReadFile(dir.file("stderr"));
  EXPECT_NE(err.find("the database is damaged (quick_check:"), std::string::npos) << err;
  EXPECT_EQ(said.find("listening"), std::string::npos);
}
