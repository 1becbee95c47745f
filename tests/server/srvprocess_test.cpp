// vyk-server as the other tests use it: a child process on 127.0.0.1 port 0,
// its administrator commands as separate processes over the same database,
// and a clean end on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SrvTestUtil.h"

using namespace srvtest;

extern char** environ;

namespace {

const std::string kBin = std::string(VYK_BUILD_BIN_DIR) + "/vyk-server";
const std::string kShared = std::string(VYK_INSTALL_TREE) + "/conf/VykShared.conf";

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

// Runs an administrator command to its end; its standard output and status.
int RunTool(const std::vector<std::string>& args, std::string& out) {
  Child c = Spawn(args);
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), c.out)) > 0) out.append(buf, n);
  fclose(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ServerProcess, ListensOnAPickedPortServesAndStopsOnSigterm) {
  ScratchDir dir;
  const std::string db = dir.file("srv.db"), portFile = dir.file("port");
  Child server = Spawn({kBin, "--listen", "127.0.0.1:0", "--port-file", portFile, "--db", db, "--shared", kShared, "-q"});
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof(line), server.out), nullptr);
  unsigned port = 0;
  ASSERT_EQ(sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  EXPECT_EQ(ReadFile(portFile), std::to_string(port) + "\n");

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
                            "</installedSoft></software></content></msg>";
  ASSERT_TRUE(a.Exchange(0x1101, whole, r, true));
  const std::string change = std::string(kDecl) +
                             "<msg><content><software><installedSoft>"
                             "<installSoftItem><type>delete</type><name>bash</name><version>5.2</version></installSoftItem>"
                             "<installSoftItem><type>add</type><name>bash</name><version>5.3</version></installSoftItem>"
                             "</installedSoft></software></content></msg>";
  ASSERT_TRUE(a.Exchange(0x1103, change, r, true));

  std::string out;
  ASSERT_EQ(RunTool({kBin, "clients", "--db", db}, out), 0);
  EXPECT_NE(out.find("ASSET NO"), std::string::npos) << out;
  EXPECT_NE(out.find(no), std::string::npos) << out;
  EXPECT_NE(out.find("pc-01"), std::string::npos) << out;
  EXPECT_NE(out.find("EN Tavro Ver3.1 B26121"), std::string::npos) << out;
  ASSERT_EQ(RunTool({kBin, "inventory", no, "--db", db, "--json"}, out), 0);
  EXPECT_NE(out.find("\"software\":[{\"name\":\"bash\",\"version\":\"5.3\"},{\"name\":\"zsh\",\"version\":\"5.9\"}]"),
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
}
