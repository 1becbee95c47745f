// SPDX-License-Identifier: Apache-2.0
// What every program answers before it does anything: --version, --help and
// each vykctl command's own help, with status 0 and nothing started; an
// option where a value belongs is refused; and vykctl log-level --save.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/PlatformTestUtil.h"

// Declared so posix_spawn can hand each child the test's own environment, including the VYK_*
// variables the fixture's ScopedEnv members have set.
extern char** environ;

namespace {

// The status stays -1 unless the child was spawned and exited normally, so a failed spawn or a
// death by signal fails every status check.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs the built binary name with args, with stdin from /dev/null, and returns its exit status and
// its standard output and error captured apart.
ProgramRun Program(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(VYK_BUILD_BIN_DIR) + "/" + name);
  // O_CLOEXEC keeps the original pipe ends out of the child, which holds only the dup2 copies on 1
  // and 2, so the reads end at EOF once the child exits.
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  // With /dev/null on stdin, a program that reads input gets EOF at once instead of waiting on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // Pointers into args, which outlives the spawn; the strings are not changed after this.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  ProgramRun r;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Both parent write ends must close here, or drain would never see EOF and the read loops would
  // block forever.
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
    close(fd);
  };
  // Standard error drains on its own thread while standard output drains here, so a child that
  // fills one pipe while the test blocks on the other cannot deadlock.
  std::thread errReader(drain, err[0], &r.err);
  drain(out[0], &r.out);
  errReader.join();
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Members initialize in declaration order: dir comes before install and root, which are built from
// it, and those come before the ScopedEnv members that read their c_str().
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install + "/conf");
    std::filesystem::copy(std::string(VYK_INSTALL_TREE) + "/resource", install + "/resource");
  }
  ScratchDir dir;
  std::string install = dir.file("install"), root = dir.file("root");
  ScopedEnv installEnv{"VYK_INSTALL_DIR", install.c_str()};
  ScopedEnv rootEnv{"VYK_ROOT", root.c_str()};
  // The pid in the name keeps test processes running at the same time from sharing named IPC
  // objects.
  ScopedEnv nsEnv{"VYK_IPC_NAMESPACE", ("cmdline" + std::to_string(getpid())).c_str()};
};

TEST_F(CommandLine, VersionAndHelpAnswerAndStartNothing) {
  // Escaped parentheses match literal ones; every client program's version output must end with
  // this line, while vyk-server's must not.
  const std::string client = "client version: EN Tavro Ver3.1 B26121 \\(short form V3.10-26121\\)\n";
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string out;  // regular expression for the whole of standard output
  } cases[] = {
      {"vykagent", {"--version"}, "vykagent \\d+\\.\\d+\n" + client},
      // Arguments are otherwise ignored, so a help asked later still wins.
      {"vykagent", {"run", "--help"}, "usage: vykagent [^]*"},
      {"vykctl", {"--version"}, "vykctl \\d+\\.\\d+\n" + client},
      {"vykctl", {"--help"}, "usage: vykctl COMMAND [^]*"},
      {"vykctl", {"stop", "--help"}, "usage: vykctl stop \\[--wait PID\\]\n[^]*"},
      {"vykctl", {"stop", "--wait", "-h"}, "usage: vykctl stop [^]*"},
      {"vykctl", {"reset", "--help"}, "usage: vykctl reset\n[^]*"},
      {"vykctl", {"status", "--help"}, "usage: vykctl status [^]*"},
      {"vykctl", {"set-server", "--help"}, "usage: vykctl set-server [^]*"},
      {"vykctl", {"set-user", "--help"}, "usage: vykctl set-user NAME\n[^]*"},
      {"vykctl", {"log-level", "--help"}, "usage: vykctl log-level N \\[--save\\]\n[^]*"},
      {"vykctl", {"hint", "--help"}, "usage: vykctl hint [^]*"},
      {"vykctl", {"register", "--asset-no", "--help"}, "usage: vykctl register [^]*"},
      {"vyk-inventory", {"--version"}, "vyk-inventory \\d+\\.\\d+\n" + client},
      {"vyk-inventory", {"--help"}, "usage: vyk-inventory [^]*"},
      {"vyk-custom", {"--version"}, "vyk-custom \\d+\\.\\d+\n" + client},
      {"vyk-custom", {"set", "--ip", "--help"}, "usage: vyk-custom [^]*"},
      {"vyk-server", {"--version"}, "vyk-server \\d+\\.\\d+\n"},
      {"vyk-server", {"--help"}, "usage: vyk-server [^]*"},
      {"vyk-server", {"clients", "--help"}, "usage: vyk-server [^]*"},
  };
  // regex_match must cover the whole output, and "[^]*" (ECMAScript) matches any text including
  // newlines; status must be 0 and standard error empty.
  for (const auto& c : cases) {
    std::string line = c.program;
    for (const std::string& a : c.args) line += " " + a;
    const ProgramRun r = Program(c.program, c.args);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << line << "\n" << r.out;
    EXPECT_EQ(r.err, "") << line;
  }
  // Nothing was made: no settings directory, log, database or named object.
  EXPECT_FALSE(std::filesystem::exists(root)) << "a program started";
  EXPECT_FALSE(std::filesystem::exists(install + "/log"));
  // The path is relative, so it is looked up in the test's working directory.
  EXPECT_FALSE(std::filesystem::exists("vyk-server.db"));
}

// Each case places an option where a value belongs, so each must end with status 2.
TEST_F(CommandLine, AnOptionIsNeverTakenAsAValue) {
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"vykctl", {"set-user", "--json"}},
      {"vykctl", {"set-user", "-x"}},
      {"vykctl", {"register", "--asset-no", "--confirm"}},
      {"vykctl", {"register", "--description", "--json"}},
      {"vykctl", {"log-level", "--save"}},
      {"vyk-inventory", {"--diff", "--quiet"}},
      {"vyk-custom", {"set", "--ip", "--port", "9029"}},
  };
  for (const auto& c : cases) {
    std::string line = c.program;
    for (const std::string& a : c.args) line += " " + a;
    const ProgramRun r = Program(c.program, c.args);
    EXPECT_EQ(r.status, 2) << line << "\n" << r.out << r.err;
  }
  // A vyk-custom set with no existing file would write one with default values, so an absent file
  // shows that the command was refused before writing.
  EXPECT_FALSE(std::filesystem::exists(install + "/TavroCustom.xml")) << "vyk-custom wrote a file";
}

// With no agent running the level is only saved; the other lines of the
// front end's file, its line ends, mode and the conf/ link stay as they were.
TEST_F(CommandLine, LogLevelSaveWritesTavroConf) {
  const std::string etc = dir.file("etc-vykagent");
  std::filesystem::create_directories(etc);
  std::filesystem::remove(install + "/conf");
  std::filesystem::create_directory_symlink(etc, install + "/conf");  // as the package lays it out
  const std::string file = etc + "/Tavro.conf";
  const struct {
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {"# front end\nLANGUAGE=en\n LOG_LEVEL = 4\t\nX=LOG_LEVEL\n", "# front end\nLANGUAGE=en\nLOG_LEVEL=1\t\nX=LOG_LEVEL\n"},
      {"LOG_LEVEL=4\r\nLOG_LEVEL=5", "LOG_LEVEL=1\r\nLOG_LEVEL=1"},
      {"LANGUAGE=en", "LANGUAGE=en\nLOG_LEVEL=1\n"},
      {nullptr, "LOG_LEVEL=1\n"},
  };
  // The cases are a key with spaces and a trailing tab, where only the key and value are rewritten
  // and X=LOG_LEVEL is left alone; two lines with CRLF and no final newline, all replaced; a file
  // without the key, which gains a newline and then the line; and no file at all, which is created
  // with mode 0644.
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.before != nullptr) {
      WriteFile(file, c.before);
      chmod(file.c_str(), 0640);
    }
    const ProgramRun r = Program("vykctl", {"log-level", "1", "--save"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(file), c.after);
    struct stat st;
    // lstat fails the check if the file was replaced by a symlink.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.before != nullptr ? 0640u : 0644u) << c.after;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(install + "/conf"));
  // Exactly one entry, Tavro.conf, may remain in etc; any other entry is a leftover temporary
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(etc), {}), 1) << "a temporary was left";
}

}  // namespace
