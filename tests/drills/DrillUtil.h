// SPDX-License-Identifier: Apache-2.0
// The drills' set-up: vyk-server and the real agent program (the build's
// vykagent) as child processes on 127.0.0.1, a scratch installation tree and
// root, a private IPC namespace, and a fake dpkg-query that puts a new marker
// package into every collection, so that each report the agent makes is
// known by the marker it adds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "../protocol/VykServerProcess.h"
#include "CfgFile.h"
#include "TavroUtility.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace drill {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Polls every `stepMs` (the administrator commands start a process each).
inline bool WaitFor(const std::function<bool()>& done, double seconds, int stepMs = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return done();
}

inline long EnvNumber(const char* name, long dflt) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : dflt;
}

// Runs a program to its end; its standard output.
inline std::string Run(const std::vector<std::string>& args, int* status = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = -1;
  if (rc == 0) waitpid(pid, &st, 0);
  if (status != nullptr) *status = st;
  return out;
}


// The value of "key":"..." in a JSON object text, or "".
inline std::string JsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  size_t pos = at + key.size() + 3;
  return JsonText(json, pos);
}

// The marker a report adds: the one marker package of a whole report, the
// added one of a change report; "" for a document without one (no-change).
inline std::string MarkerOf(const std::string& doc) {
  static const std::regex re("<installSoftItem>(<type>([a-z]+)</type>)?<name>drillmark-([0-9]+)</name>");
  for (std::sregex_iterator it(doc.begin(), doc.end(), re), e; it != e; ++it) {
    if ((*it)[2].matched && (*it)[2] != "add") continue;
    return (*it)[3];
  }
  return "";
}

// One item of the report queue file, as found on disk.
struct QueueItem {
  int type = 0;
  bool valid = false;  // known type, inflates to one NUL-terminated text
  std::string marker;
};

struct QueueScan {
  std::vector<QueueItem> items;  // complete items, in order
  bool tornTail = false;         // bytes after the last complete item
};

inline bool InflateText(const std::string& in, std::string& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > (64u << 20)) break;
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole || out.empty() || out.back() != '\0' || out.find('\0') != out.size() - 1) return false;
  out.pop_back();
  return true;
}

// The queue layout, read independently of the agent's reader: a type byte
// (1 whole, 2 change), the payload length as 8 bytes little-endian, the zlib
// payload of the NUL-terminated document.
inline QueueScan ScanQueue(const std::string& path) {
  QueueScan scan;
  const std::string data = ReadFile(path);
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 9) {
      scan.tornTail = true;
      break;
    }
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len |= static_cast<uint64_t>(static_cast<unsigned char>(data[pos + 1 + i])) << (8 * i);
    if (len == 0 || len > data.size() - pos - 9) {
      scan.tornTail = true;
      break;
    }
    QueueItem item;
    item.type = static_cast<unsigned char>(data[pos]);
    std::string text;
    item.valid = (item.type == 1 || item.type == 2) && InflateText(data.substr(pos + 9, len), text);
    if (item.valid) item.marker = MarkerOf(text);
    scan.items.push_back(item);
    pos += 9 + len;
  }
  return scan;
}

// Scratch trees, the server and the agent of one drill.
class DrillRig {
 public:
  // `policy`: the server's policy file (INI).
  explicit DrillRig(const std::string& policy) {
    char tmpl[] = "/tmp/vyk-drill-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    scratch = tmpl;
    install = scratch + "/install";
    root = scratch + "/root";
    bin = scratch + "/bin";
    ns = "drill" + std::to_string(getpid());
    std::filesystem::copy(VYK_INSTALL_TREE, install, std::filesystem::copy_options::recursive);
    for (const auto& e : std::filesystem::recursive_directory_iterator(install))
      if (e.path().filename() == ".gitkeep") std::filesystem::remove(e.path());
    chmod((install + "/conf/VykShared.conf").c_str(), 0600);
    std::filesystem::create_directories(root + "/etc/Vyk");
    std::filesystem::create_directories(bin);
    // Every collection lists the base packages and one new marker package,
    // or once the software is frozen (Freeze) always the same one.
    WriteFile(bin + "/dpkg-query",
              "#!/bin/sh\n"
              "echo >> '" + scratch + "/collections'\n"
              "printf '\"bash\"\\t\"5.2\"\\t\"1709647331\"\\t\"installed\"\\n"
              "\"zlib1g\"\\t\"1.2\"\\t\"1709647331\"\\t\"installed\"\\n'\n"
              "if [ -s '" + scratch + "/frozen' ]; then m=$(/bin/cat '" + scratch + "/frozen');\n"
              "else m=$(/bin/date +%s%N)$(printf %05d $$); fi\n"
              "printf '\"drillmark-%s\"\\t\"1\"\\t\"1709647331\"\\t\"installed\"\\n' \"$m\"\n",
              0755);
    WriteFile(scratch + "/policy.ini", policy);
    setenv("VYK_INSTALL_DIR", install.c_str(), 1);  // for this process's cipher, reading the settings
  }

  ~DrillRig() {
    if (agent > 0) KillAgent();
    StopServer();
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
      if (e.path().filename().string().rfind("vyk." + ns + ".", 0) == 0) std::filesystem::remove(e.path());
    if (getenv("VYK_DRILL_KEEP") == nullptr) std::filesystem::remove_all(scratch);
  }

  void StartServer(const std::vector<std::string>& extra = {}) {
    const std::string portFile = scratch + "/port";
    std::vector<std::string> args = {Bin("vyk-server"), "serve", "--listen", "127.0.0.1:0", "--port-file",
                                     portFile, "--db", Db(), "--shared", install + "/conf/VykShared.conf",
                                     "--policy", scratch + "/policy.ini", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = Spawn(args, {}, scratch + "/server.out", scratch + "/server.log");
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(portFile).size() > 1; }, 20)) << "vyk-server did not start";
    port = std::stoul(ReadFile(portFile));
    int st = 0;
    Run({Bin("vyk-custom"), "set", "--ip", "127.0.0.1", "--port", std::to_string(port)}, &st);
    ASSERT_EQ(st, 0) << "vyk-custom set failed";
  }

  void StopServer() {
    if (server <= 0) return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    server = -1;
  }

  void StartAgent() {
    agent = Spawn({Bin("vykagent")},
                  {"VYK_INSTALL_DIR=" + install, "VYK_ROOT=" + root, "VYK_IPC_NAMESPACE=" + ns, "PATH=" + bin,
                   "ASAN_OPTIONS=abort_on_error=0:exitcode=66"},
                  "/dev/null", scratch + "/agent.err");
    ASSERT_GT(agent, 0);
  }

  // SIGKILL, and the process reaped; its exit status as waitpid gave it.
  int KillAgent() {
    if (agent <= 0) return 0;
    kill(agent, SIGKILL);
    int st = 0;
    waitpid(agent, &st, 0);
    agent = -1;
    return st;
  }

  // True while the agent runs (a process that ended is reaped here).
  bool AgentAlive() {
    if (agent <= 0) return false;
    int st = 0;
    pid_t r = waitpid(agent, &st, WNOHANG);
    if (r == 0) return true;
    agentExit = st;
    agent = -1;
    return false;
  }

  std::string Admin(std::vector<std::string> args) const {
    args.insert(args.begin(), Bin("vyk-server"));
    args.push_back("--db");
    args.push_back(Db());
    return Run(args);
  }

  // From now on every collection finds the same software, with this marker.
  std::string Freeze() {
    const std::string m =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) +
        "00000";
    WriteFile(scratch + "/frozen", m);
    return m;
  }

  // The marker packages in the server's picture of the machine's software
  // (its last whole report with every later change applied), sorted.
  std::vector<std::string> ServerMarkers(const std::string& client) const {
    const std::string inv = Admin({"inventory", client, "--json"});
    static const std::regex name("\"name\":\"drillmark-([0-9]+)\"");
    std::vector<std::string> out;
    for (std::sregex_iterator it(inv.begin(), inv.end(), name), e; it != e; ++it) out.push_back((*it)[1]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Collections so far (calls of the fake dpkg-query).
  size_t Collections() const { return ReadFile(scratch + "/collections").size(); }

  size_t ServerLogCount(const std::string& needle) const {
    const std::string log = ReadFile(scratch + "/server.log");
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // A value of one of the agent's settings files, or why there is none.
  static std::string Setting(const std::string& path, const char* key) {
    CCfgFile cfg(64);
    if (cfg.LoadCfgFile(path.c_str()) != 0) return "<unreadable>";
    std::string v;
    if (cfg.GetValue(key, v) != 0) return "<missing>";
    return v;
  }

  // The asset number the agent keeps (deciphered), or why there is none.
  std::string PlainAssetNo() const {
    const std::string stored = Setting(InfoFile(), "AssetNo");
    if (stored.empty() || stored[0] == '<') return stored;
    char plain[128];
    int len = sizeof plain;
    if (utl_decrpt(plain, &len, stored.c_str()) != 0) return "<not deciphered>";
    return plain;
  }

  // How many reports the server stored for `client`.
  size_t ReportCount(const std::string& client) const {
    const std::string list = Admin({"reports", client, "--json"});
    size_t n = 0;
    for (size_t at = list.find("\"id\":"); at != std::string::npos; at = list.find("\"id\":", at + 1)) ++n;
    return n;
  }

  // "id:kind" of every stored report of the one client, and the marker of each.
  struct Stored {
    long id;
    std::string kind;
    std::string marker;
  };
  std::vector<Stored> StoredReports(const std::string& client) const {
    std::vector<Stored> out;
    const std::string list = Admin({"reports", client, "--json"});
    static const std::regex item("\\{\"id\":([0-9]+),\"kind\":\"([a-z]+)\"");
    for (std::sregex_iterator it(list.begin(), list.end(), item), e; it != e; ++it) {
      Stored s{std::stol((*it)[1]), (*it)[2], ""};
      s.marker = MarkerOf(JsonField(Admin({"show", std::to_string(s.id), "--json"}), "document"));
      out.push_back(s);
    }
    return out;
  }

  std::string ClientsJson() const { return Admin({"clients", "--json"}); }

  std::string AimFile() const { return install + "/Data/AssetInfoMap.aim"; }
  std::string SnapFile() const { return install + "/Data/AssetInfoSnap.xml"; }
  std::string SnapGbkFile() const { return install + "/Data/AssetInfoSnapGBK.xml"; }
  std::string InfoFile() const { return root + "/etc/Vyk/vykInfo.conf"; }
  std::string ClientIdFile() const { return root + "/etc/Vyk/vykClientId.conf"; }
  std::string Db() const { return scratch + "/server.db"; }
  static std::string Bin(const std::string& name) { return std::string(VYK_BUILD_BIN_DIR) + "/" + name; }

  std::string scratch, install, root, bin, ns;
  pid_t server = -1;
  pid_t agent = -1;
  int agentExit = 0;
  unsigned long port = 0;

 private:
  static pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& out, const std::string& err) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      bool replaced = false;
      for (const std::string& mine : env)
        replaced = replaced || kv.compare(0, kv.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
      if (!replaced) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
};

}  // namespace drill
