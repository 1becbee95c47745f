// vyk-server as a child process on 127.0.0.1 (port 0 unless told), with a
// scratch database and a short policy, and its administrator commands.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

class VykServerProcess {
 public:
  // `extra`: further options (faults, numbering). `dir` holds db, policy, log.
  VykServerProcess(const std::string& dir, const std::string& shared, const std::vector<std::string>& extra,
                   unsigned listenPort = 0)
      : m_dir(dir) {
    std::ofstream(dir + "/policy.ini") << "[common]\npolicyInterval = 3\nheartbeatInterval = 2\n"
                                          "reHeartbeatCount = 1\nreheartbeatInterval = 1\n";
    std::vector<std::string> args = {Bin(), "--listen", "127.0.0.1:" + std::to_string(listenPort),
                                     "--db", Db(), "--shared", shared, "--policy", dir + "/policy.ini", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ), 0) << Bin();
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // Kept open until the server ends: a closed pipe would stop it at its next line.
    m_out = fdopen(fds[0], "r");
    char line[128] = {0};
    if (m_out != nullptr && fgets(line, sizeof(line), m_out) != nullptr) {
      sscanf(line, "listening on 127.0.0.1:%u", &m_port);
    }
    EXPECT_NE(m_port, 0u) << "vyk-server did not start: " << Log();
  }
  ~VykServerProcess() { Stop(); }

  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (m_out != nullptr) fclose(m_out);
    m_out = nullptr;
  }

  uint16_t port() const { return static_cast<uint16_t>(m_port); }
  std::string Db() const { return m_dir + "/server.db"; }
  static std::string Bin() { return std::string(VYK_BUILD_BIN_DIR) + "/vyk-server"; }

  // Its standard error (-v: a line per reply, "reply 1014 to ...").
  std::string Log() const {
    std::ifstream in(m_dir + "/server.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t CountInLog(const std::string& needle) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // An administrator command over the same database; its standard output.
  std::string Admin(const std::vector<std::string>& cmd) const {
    std::vector<std::string> args = {Bin()};
    args.insert(args.end(), cmd.begin(), cmd.end());
    args.push_back("--db");
    args.push_back(Db());
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
  }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  FILE* m_out = nullptr;
  unsigned m_port = 0;
};
