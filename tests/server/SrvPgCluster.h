// SPDX-License-Identifier: Apache-2.0
// A PostgreSQL server of the test's own: initdb in a scratch directory, the
// server on a unix socket in that directory (no TCP port), run as the
// unprivileged user "nobody" when the test runs as root, and stopped with the
// test process (also when it dies: the parent-death signal). Each caller gets
// a database of its own.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace srvtest {

class PgCluster {
 public:
  // The process's one cluster, started on first use.
  static PgCluster& Shared() {
    static PgCluster c;
    return c;
  }
  // False with the reason when PostgreSQL is not installed or does not start.
  bool Ready(std::string& why) const {
    why = m_why;
    return m_why.empty();
  }
  // A new empty database; its URL.
  std::string NewDatabase() {
    const std::string name = "t" + std::to_string(++m_databases);
    if (!Exec("postgres", "CREATE DATABASE " + name)) return std::string();
    return Url(name);
  }
  std::string Url(const std::string& db) const { return "postgresql://vyk@/" + db + "?host=" + m_dir; }
  // One statement without parameters on `db`; false (and a line on stderr)
  // when it fails.
  bool Exec(const std::string& db, const std::string& sql) const {
    PGconn* c = PQconnectdb(Url(db).c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    if (!ok) fprintf(stderr, "postgres: %s: %s", sql.c_str(), PQerrorMessage(c));
    PQfinish(c);
    return ok;
  }
  // The first column of the first row of a query on the database at `url`.
  static std::string Value(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    std::string v = "(error)";
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) v = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return v;
  }

  ~PgCluster() {
    if (m_pid > 0) {
      kill(m_pid, SIGINT);  // fast shutdown
      int st = 0;
      waitpid(m_pid, &st, 0);
    }
    if (!m_dir.empty()) {
      std::vector<std::string> rm = {"rm", "-rf", m_dir};
      Run(rm, false);
    }
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

 private:
  PgCluster() {
    const char* env = getenv("VYK_PG_BIN");
    m_bin = env && *env ? env : "/usr/lib/postgresql/15/bin";
    if (access((m_bin + "/initdb").c_str(), X_OK) != 0) {
      m_why = "PostgreSQL is not installed (no " + m_bin + "/initdb; scripts/install-deps.sh installs postgresql-15)";
      return;
    }
    char tmpl[] = "/tmp/vykpg.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      m_why = "mkdtemp failed";
      return;
    }
    m_dir = tmpl;
    // PostgreSQL refuses to run as root: the cluster belongs to nobody.
    m_asNobody = geteuid() == 0;
    if (m_asNobody && chown(m_dir.c_str(), 65534, 65534) != 0) {
      m_why = "cannot give " + m_dir + " to nobody";
      return;
    }
    if (!Run({m_bin + "/initdb", "-D", m_dir + "/data", "-U", "vyk", "--auth=trust", "--no-sync", "-E", "UTF8",
              "--locale=C"},
             true)) {
      m_why = "initdb failed (see above)";
      return;
    }
    m_pid = Spawn({m_bin + "/postgres", "-D", m_dir + "/data", "-k", m_dir, "-c", "listen_addresses=", "-c",
                   "fsync=off", "-c", "full_page_writes=off", "-c", "max_connections=60", "-c",
                   "log_min_messages=warning"},
                  true, m_dir + "/server.log");
    // Bounded: only a broken installation waits this long.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PQping(Url("postgres").c_str()) != PQPING_OK) {
      int st = 0;
      if (m_pid <= 0 || waitpid(m_pid, &st, WNOHANG) == m_pid || std::chrono::steady_clock::now() > until) {
        m_pid = -1;
        m_why = "the PostgreSQL server did not start: " + Tail(m_dir + "/server.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::vector<std::string> AsUser(const std::vector<std::string>& argv) const {
    if (!m_asNobody) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "--pdeathsig=SIGQUIT", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  static std::string Tail(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
      fclose(f);
    }
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }
  // `log`: standard output and error go there (else standard output is
  // dropped).
  pid_t Spawn(const std::vector<std::string>& args, bool asUser = true, const std::string& log = "") const {
    std::vector<std::string> argv = asUser ? AsUser(args) : args;
    int out = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGQUIT);
      if (out >= 0) {
        dup2(out, 1);
        if (!log.empty()) dup2(out, 2);
      }
      std::vector<char*> p;
      for (std::string& a : argv) p.push_back(&a[0]);
      p.push_back(nullptr);
      execvp(p[0], p.data());
      _exit(127);
    }
    if (out >= 0) close(out);
    return pid;
  }
  bool Run(const std::vector<std::string>& argv, bool asUser) const {
    pid_t pid = Spawn(argv, asUser);
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  std::string m_bin, m_dir, m_why;
  bool m_asNobody = false;
  pid_t m_pid = -1;
  int m_databases = 0;
};

}  // namespace srvtest
