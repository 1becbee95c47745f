// SPDX-License-Identifier: Apache-2.0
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

// Child processes for the tests: started with posix_spawn, standard output on
// a pipe unless sent to a file.
namespace vykproc {

struct ChildProcess {
  pid_t pid = -1;       // -1: it did not start
  FILE* out = nullptr;  // its standard output when piped (at its end at once when it did not start)
};

// Starts args[0]. Standard output goes into `outFile` when one is given, else
// on a pipe read through `out`; standard error into `errFile` when given.
inline ChildProcess SpawnChild(const std::vector<std::string>& args, const std::string& errFile = "",
                               const std::string& outFile = "") {
  ChildProcess c;
  int fds[2] = {-1, -1};
  if (outFile.empty() && pipe2(fds, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFile.empty()) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!errFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) c.pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  if (outFile.empty()) {
    close(fds[1]);
    c.out = fdopen(fds[0], "r");
  }
  return c;
}

// Reads its standard output to the end and waits for it; the exit status,
// -1 when it did not start or did not exit.
inline int WaitChild(ChildProcess& c, std::string& out) {
  if (c.out != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), c.out)) > 0) out.append(buf, n);
    fclose(c.out);
    c.out = nullptr;
  }
  if (c.pid <= 0) return -1;
  int status = 0;
  waitpid(c.pid, &status, 0);
  c.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends it with SIGTERM and reaps it.
inline void StopChild(ChildProcess& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.pid = -1;
  }
  if (c.out != nullptr) fclose(c.out);
  c.out = nullptr;
}

// Runs a program to its end; its standard output and exit status (-1: it did
// not start or did not exit).
inline int RunProgram(const std::vector<std::string>& args, std::string& out) {
  out.clear();
  ChildProcess c = SpawnChild(args);
  return WaitChild(c, out);
}

}  // namespace vykproc

// A JSON string value of vyk-server's --json output, starting at the quote at
// `pos`, unescaped; `pos` ends on the closing quote.
inline std::string JsonText(const std::string& json, size_t& pos) {
  std::string out;
  for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
    char c = json[pos];
    if (c != '\\') {
      out += c;
      continue;
    }
    c = json[++pos];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        out += static_cast<char>(std::stoi(json.substr(pos + 1, 4), nullptr, 16));
        pos += 4;
        break;
      default: out += c;
    }
  }
  return out;
}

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
    m_child = vykproc::SpawnChild(args, dir + "/server.log");
    EXPECT_GT(m_child.pid, 0) << Bin();
    char line[128] = {0};
    if (m_child.out != nullptr && fgets(line, sizeof(line), m_child.out) != nullptr) {
      sscanf(line, "listening on 127.0.0.1:%u", &m_port);
    }
    EXPECT_NE(m_port, 0u) << "vyk-server did not start: " << Log();
  }
  ~VykServerProcess() { Stop(); }

  void Stop() { vykproc::StopChild(m_child); }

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
    vykproc::ChildProcess c = vykproc::SpawnChild(args);
    EXPECT_GT(c.pid, 0);
    std::string out;
    vykproc::WaitChild(c, out);
    return out;
  }

 private:
  std::string m_dir;
  // Its standard output is kept open until the server ends: a closed pipe
  // would stop it at its next line.
  vykproc::ChildProcess m_child;
  unsigned m_port = 0;
};
