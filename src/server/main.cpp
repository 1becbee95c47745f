// SPDX-License-Identifier: Apache-2.0
// vyk-server: the reference management server (serve) and its administrator
// commands over the same database. docs/server.md describes both.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ExampleKeys.h"
#include "SrvAdmin.h"
#include "SrvCommon.h"
#include "SrvConfig.h"
#include "SrvEngine.h"
#include "SrvHttp.h"
#include "SrvPgStore.h"
#include "SrvRetention.h"
#include "SrvStore.h"
#include "SrvWebAuth.h"
#include "TavroUtility.h"
#include "VykVersion.h"

namespace {

// Set only between the engine's Init and the return from engine.Run, so a signal outside that
// window reaches no engine.
vyksrv::CSrvEngine* s_engine = nullptr;

// Handler for SIGTERM and SIGINT: it only asks the engine to stop, so engine.Run returns and main
// goes on to stop retention and the console before exiting.
void OnSignal(int) {
  if (s_engine != nullptr) s_engine->Stop();
}

// The whole help text; --help prints it to standard output and returns 0 before any database is
// touched.
void Usage(FILE* out) {
  fputs(
      "usage: vyk-server [serve] [options]          run the server\n"
      "       vyk-server COMMAND [--db FILE|URL] [--json] [operands]\n"
      "\n"
      "serve options:\n"
      "  --listen ADDR:PORT     UDP address (default 127.0.0.1:9029; port 0 picks a free one)\n"
      "  --port-file FILE       write the bound port there once listening\n"
      "  --db FILE|URL          SQLite database, or postgresql://... for PostgreSQL (default [store] url of\n"
      "                         --config, else $VYK_SERVER_DB, else /var/lib/vyk-server/server.db when it\n"
      "                         exists, else ./vyk-server.db)\n"
      "  --shared FILE          PACKET_KEY, CHECKSUM_SUFFIX (default <installdir>/conf/VykShared.conf)\n"
      "  --config FILE          registration settings (INI)\n"
      "  --policy FILE          policy handed to the agents (INI, re-read when it changes)\n"
      "  --numbering server|client, --auto-register yes|no, --audit none|required,\n"
      "  --plain                override the configuration; --plain: replies not enciphered\n"
      "  --max-sessions N       sessions kept at once (0: as many as memory holds; only silent ones\n"
      "                         make room); overrides [server] max_sessions\n"
      "  --inject-error TYPE:CODE[:COUNT]  answer the next COUNT (0: every) TYPE requests with error CODE\n"
      "  --drop TYPE:N          drop the next N replies to TYPE requests\n"
      "  --delay TYPE:SECONDS   hold every reply to TYPE requests that long\n"
      "                         TYPE: online, desc, final, policy, heartbeat, info, change, usb\n"
      "  --http ADDR:PORT       web console and JSON API (e.g. 127.0.0.1:8029; port 0 picks a free one)\n"
      "  --http-port-file FILE  write the console's bound port there\n"
      "  --tls-cert FILE --tls-key FILE   serve the console over HTTPS\n"
      "  --chart-js FILE        the chart library (default /usr/share/javascript/chart.js/chart.min.js)\n"
      "  -v, --verbose / -q, --quiet   more / less on standard error\n"
      "\n"
      "commands:\n"
      "  clients                      the clients: asset no, computer, version, last seen, online\n"
      "  reports CLIENT               the reports stored for a client\n"
      "  show REPORT                  one report's document, indented, and its machine's blocked USB devices\n"
      "  inventory CLIENT             newest whole report with later changes applied\n"
      "  events [CLIENT] [--limit N]  the event log, newest last\n"
      "  usb [CLIENT] [--since DATE] [--blocked] [--device VID:PID] [--csv] [--limit N]\n"
      "                               USB device events the agents reported, oldest first\n"
      "                               (DATE: YYYY-MM-DD [HH:MM[:SS]], local time; --limit default 1000)\n"
      "  audit ASSETNO success|fail   decide a registration that waits for audit\n"
      "  request-report CLIENT        ask for a whole report at the next heartbeat\n"
      "  scan CLIENT [--all]          send a scan request now (needs the running server)\n"
      "  software NAME [--version V] [--like]   machines that have the package (--like: name contains NAME)\n"
      "  stale --days N               machines whose last report is older than N days\n"
      "  changes [CLIENT] [--since DATE] [--until DATE]   software added, removed, changed; newest last\n"
      "  export                       one row per machine (the fleet inventory)\n"
      "  delete-client CLIENT         remove a client with its reports, inventory and history\n"
      "  prune [--config FILE]        one retention pass now ([retention] of FILE, else the defaults)\n"
      "  inject-error SPEC [CLIENT] | drop SPEC [CLIENT] | delay SPEC [CLIENT]\n"
      "                               faults for the running server (with CLIENT: that client's requests,\n"
      "                               on the server that serves it)\n"
      "  passwd USER [--role admin|viewer]   set a console login's password (standard input\n"
      "                               when it is not a terminal)\n"
      "                               (these wait --wait MS, default 5000, for the server to take them)\n"
      "Every command takes --json; software, stale, changes, export and usb also --csv.\n"
      "DATE: YYYY-MM-DD or \"YYYY-MM-DD HH:MM[:SS]\", local time.\n"
      "CLIENT: an asset number, a client id, a computer name or #ROWID.\n"
      "--help (any command) shows this text; --version the package version.\n"
      "Exit status: 0 done, 1 failed, 2 usage error.\n",
      out);
}

// The temporary is a new file of our own (mkstemp: O_EXCL, never through a
// link someone planted at a guessable name), then renamed over the path.
bool WritePortFile(const std::string& path, unsigned port) {
  // mkstemp replaces the six X's in place, so tmp then holds the real name used by rename and
  // unlink. The template sits beside `path`, so the rename stays within one directory.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return false;
  const std::string text = std::to_string(port) + "\n";
  // mkstemp creates the file with mode 0600; fchmod widens it to 0644 so other processes can read
  // the port. A short write counts as failure. Example: port 9029 writes the five bytes "9029\n".
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close runs even after a failed write, so the descriptor is released, and its own failure also
  // counts.
  ok = close(fd) == 0 && ok;
  // The rename replaces the path in one step: a reader sees either the old file or the whole new
  // one, never a half-written number.
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  // On any failure the temporary is removed and `path` is left as it was.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// $VYK_SERVER_DB, else the service's database when there is one, else a
// file in the working directory.
std::string DefaultDb() {
  const char* env = getenv("VYK_SERVER_DB");
  // An empty VYK_SERVER_DB counts as unset.
  if (env && *env) return env;
  const char* kService = "/var/lib/vyk-server/server.db";
  // F_OK only checks that the file exists, not that it can be opened or written.
  if (access(kService, F_OK) == 0) return kService;
  return "vyk-server.db";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vyksrv;
  // With no arguments, or a first argument starting with '-', the command is serve and options
  // start at argv[1]. Example: "vyk-server clients --json" gives command "clients" and parsing
  // from argv[2].
  std::string command = "serve";
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') {
    command = argv[1];
    first = 2;
  }
  EngineOptions opts;
  AdminArgs admin;
  admin.command = command;
  bool dbGiven = false;
  // db starts as the DefaultDb choice; --db replaces it and sets dbGiven, which later keeps a
  // [store] url from the configuration from overriding it.
  std::string db = DefaultDb(), sharedPath, configPath, portFile;
  std::string numbering, autoReg, audit, httpPortFile, role = "admin", maxSessions;
  HttpOptions http;
  // Emptied so that the console starts only when --http names an address.
  http.listen.clear();
  bool plain = false;
  std::vector<std::pair<std::string, std::string>> faults;
  // Starts at 2; each -v adds one, -q sets it to 1, and a -v after -q raises it again.
  int verbosity = 2;

  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it; when none is left it
    // prints the error and exits the process at once with usage status 2.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        fprintf(stderr, "vyk-server: %s needs a value\n", a.c_str());
        exit(2);
      }
      out = argv[++i];
    };
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      vyk::PrintVersion(stdout, "vyk-server", false);
      return 0;
    } else if (a == "--db") {
      value(db);
      dbGiven = true;
    } else if (a == "--json") {
      admin.json = true;
    } else if (a == "--csv") {
      admin.csv = true;
    } else if (a == "--version" && command == "software") {
      value(admin.version);  // the package version asked for
    } else if (a == "--like") {
      admin.like = true;
    } else if (a == "--days") {
      std::string v;
      value(v);
      unsigned long n = 0;
      // A value ParseUInt refuses against the limit of 100000 ends with usage status 2.
      if (!ParseUInt(v, 100000, n)) {
        fprintf(stderr, "vyk-server: --days needs a number of days\n");
        return 2;
      }
      admin.days = static_cast<long>(n);
    } else if (a == "--since") {
      value(admin.since);
    } else if (a == "--until") {
      value(admin.until);
    } else if (a == "--all") {
      admin.all = true;
    } else if (a == "--blocked") {
      admin.blocked = true;
    } else if (a == "--device") {
      value(admin.device);
    } else if (a == "--no-wait") {
      admin.noWait = true;
    } else if (a == "--limit") {
      std::string v;
      value(v);
      unsigned long n = 0;
      if (!ParseUInt(v, 100000, n)) {
        fprintf(stderr, "vyk-server: --limit needs a number\n");
        return 2;
      }
      // limitSet records that --limit was given, so a command can tell an explicit limit from its
      // own default.
      admin.limit = static_cast<int>(n);
      admin.limitSet = true;
    } else if (a == "--wait") {
      std::string v;
      value(v);
      unsigned long ms = 0;
      // At most 600000 ms, ten minutes, which fits the int it is stored in.
      if (!ParseUInt(v, 600000, ms)) {
        fprintf(stderr, "vyk-server: --wait needs milliseconds\n");
        return 2;
      }
      admin.waitMs = static_cast<int>(ms);
    } else if (a == "--listen") {
      value(opts.listen);
    } else if (a == "--port-file") {
      value(portFile);
    } else if (a == "--shared") {
      value(sharedPath);
    } else if (a == "--config") {
      value(configPath);
    } else if (a == "--policy") {
      value(opts.policyPath);
    } else if (a == "--numbering") {
      value(numbering);
    } else if (a == "--max-sessions") {
      value(maxSessions);
    } else if (a == "--auto-register") {
      value(autoReg);
    } else if (a == "--audit") {
      value(audit);
    } else if (a == "--http") {
      value(http.listen);
    } else if (a == "--http-port-file") {
      value(httpPortFile);
    } else if (a == "--tls-cert") {
      value(http.tlsCert);
    } else if (a == "--tls-key") {
      value(http.tlsKey);
    } else if (a == "--chart-js") {
      value(http.chartJs);
    } else if (a == "--role") {
      value(role);
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--inject-error" || a == "--drop" || a == "--delay") {
      std::string v;
      value(v);
      faults.emplace_back(a, v);
    } else if (a == "-v" || a == "--verbose") {
      ++verbosity;
    } else if (a == "-q" || a == "--quiet") {
      verbosity = 1;
    } else if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "vyk-server: unknown option %s\n", a.c_str());
      return 2;
    } else {
      admin.operands.push_back(a);
    }
  }
  // Applied once all options are read, so -v and -q work in any position.
  SetLogLevel(verbosity);

  std::unique_ptr<CSrvStore> store;
  std::string err;
  // Every command but serve opens the database and returns the command's exit status; serve-only
  // options given to them are accepted and not used here.
  if (command != "serve") {
    // passwd is handled before --config is read, so only --db, $VYK_SERVER_DB or the default file
    // choose its database; it opens the store with true as the second argument, like serve and
    // unlike the other commands.
    if (command == "passwd") {
      if (admin.operands.size() != 1) {
        fprintf(stderr, "vyk-server: passwd USER [--role admin|viewer]\n");
        return 2;
      }
      // Console logins live in the server's database, on either engine.
      std::unique_ptr<CSrvStore> logins = OpenStore(db, true, err);
      if (!logins) {
        fprintf(stderr, "vyk-server: %s\n", err.c_str());
        return 1;
      }
      return RunPasswdCommand(*logins, admin.operands[0], role, admin.json, stdin, stdout, stderr);
    }
    if (command == "prune") {
      if (!admin.operands.empty()) {
        fprintf(stderr, "vyk-server: prune [--config FILE] [--json]\n");
        return 2;
      }
      // The server's own settings: its [retention], and its [store] url.
      if (!configPath.empty() && !LoadServerConfig(configPath, opts.cfg, err)) {
        fprintf(stderr, "vyk-server: %s\n", err.c_str());
        return 1;
      }
      if (!dbGiven && !opts.cfg.storeUrl.empty()) db = opts.cfg.storeUrl;
    }
    store = OpenStore(db, false, err);
    if (!store) {
      fprintf(stderr, "vyk-server: %s\n", err.c_str());
      return 1;
    }
    // prune gets only the retention settings; every other command gets the parsed AdminArgs and
    // checks its operands itself.
    if (command == "prune") return RunPruneCommand(*store, opts.cfg.retention, admin.json, stdout, stderr);
    return RunAdminCommand(*store, admin, stdout, stderr);
  }
  if (!admin.operands.empty()) {
    fprintf(stderr, "vyk-server: serve takes no operands\n");
    return 2;
  }

  // Loaded before the command-line overrides below, so each given option wins over the file.
  if (!configPath.empty() && !LoadServerConfig(configPath, opts.cfg, err)) {
    fprintf(stderr, "vyk-server: %s\n", err.c_str());
    return 1;
  }
  if (!numbering.empty()) {
    if (numbering != "server" && numbering != "client") {
      fprintf(stderr, "vyk-server: --numbering server|client\n");
      return 2;
    }
    opts.cfg.numbering = numbering == "server" ? Numbering::Server : Numbering::Client;
  }
  if (!autoReg.empty() && !ParseBool(autoReg, opts.cfg.autoRegister)) {
    fprintf(stderr, "vyk-server: --auto-register yes|no\n");
    return 2;
  }
  if (!audit.empty()) {
    if (audit != "none" && audit != "required") {
      fprintf(stderr, "vyk-server: --audit none|required\n");
      return 2;
    }
    opts.cfg.auditRequired = audit == "required";
  }
  if (plain) opts.cfg.encrypt = false;
  // 0 means no ceiling; ParseUInt refuses values beyond 100000000.
  if (!maxSessions.empty() && !ParseUInt(maxSessions, 100000000, opts.cfg.maxSessions)) {
    fprintf(stderr, "vyk-server: --max-sessions needs a number (0: no ceiling)\n");
    return 2;
  }
  // Same order as prune: --db first, then the [store] url, then the DefaultDb choice.
  if (!dbGiven && !opts.cfg.storeUrl.empty()) db = opts.cfg.storeUrl;
  for (const auto& f : faults) {
    // The flag picks the parser; the first spec that fails names the flag and the spec and exits
    // 2.
    bool ok = f.first == "--inject-error" ? AddInjectSpec(opts.faults, f.second, err)
              : f.first == "--drop"       ? AddDropSpec(opts.faults, f.second, err)
                                          : AddDelaySpec(opts.faults, f.second, err);
    if (!ok) {
      fprintf(stderr, "vyk-server: %s %s: %s\n", f.first.c_str(), f.second.c_str(), err.c_str());
      return 2;
    }
  }
  // The agent's version arrives enciphered with the text cipher, whose key the
  // utility layer takes from <installdir>/conf/VykShared.conf: a shared file
  // given in that place names the installation to use.
  const std::string kSharedTail = "/conf/VykShared.conf";
  // Only when VYK_INSTALL_DIR is unset and the path ends in /conf/VykShared.conf with something
  // before it. Example: --shared /opt/vyk/conf/VykShared.conf sets VYK_INSTALL_DIR to /opt/vyk;
  // --shared /conf/VykShared.conf leaves it unset.
  if (!sharedPath.empty() && getenv("VYK_INSTALL_DIR") == nullptr && sharedPath.size() > kSharedTail.size() &&
      sharedPath.compare(sharedPath.size() - kSharedTail.size(), kSharedTail.size(), kSharedTail) == 0) {
    setenv("VYK_INSTALL_DIR", sharedPath.substr(0, sharedPath.size() - kSharedTail.size()).c_str(), 1);
  }
  // Without --shared, the file under the installation directory that utl_GetInstallDir reports.
  if (sharedPath.empty()) sharedPath = std::string(utl_GetInstallDir()) + kSharedTail;
  if (!LoadSharedKeys(sharedPath, opts.keys, err)) {
    fprintf(stderr, "vyk-server: shared settings: %s\n", err.c_str());
    return 1;
  }
  {
    // Anyone can read the shipped examples: datagrams under them are not secret.
    std::string names;
    // The wire key and its kSuffixLen-byte suffix are compared with the shipped examples; each
    // match's name is joined with ", " into one warning, and serving goes on.
    for (const std::string& n : vyk::ExampleWireKeys(
             opts.keys.wire.key, std::string(reinterpret_cast<const char*>(opts.keys.wire.suffix), vykwire::kSuffixLen)))
      names += (names.empty() ? "" : ", ") + n;
    if (!names.empty())
      Log(1, "%s still holds the shipped example %s (published with the source, so not secret): give the "
             "server and its agents the site's own secrets",
          sharedPath.c_str(), names.c_str());
  }
  // Declared before engine, so the store the engine is given by reference is destroyed after it.
  store = OpenStore(db, true, err);
  if (!store) {
    fprintf(stderr, "vyk-server: database: %s\n", err.c_str());
    return 1;
  }

  // Init runs before the handlers are installed, so SIGTERM or SIGINT during Init still ends the
  // process with the default action.
  CSrvEngine engine(*store, opts);
  if (!engine.Init(err)) {
    fprintf(stderr, "vyk-server: %s\n", err.c_str());
    return 1;
  }
  s_engine = &engine;
  // sa_flags stays zero: no SA_RESTART, so a blocking call interrupted by the signal returns EINTR
  // instead of being resumed.
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a closed socket or pipe then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  // Written after Init, so engine.Port gives the bound port, which matters when --listen asked for
  // port 0.
  if (!portFile.empty() && !WritePortFile(portFile, engine.Port())) {
    fprintf(stderr, "vyk-server: cannot write %s\n", portFile.c_str());
    return 1;
  }
  // The console reads through its own connections and serves on its own
  // threads.
  std::unique_ptr<CSrvHttp> console;
  // The console receives the resolved database path, so it reads the same database the engine
  // writes to.
  if (!http.listen.empty()) {
    http.dbPath = db;
    console = std::make_unique<CSrvHttp>(http);
    if (!console->Start(err)) {
      fprintf(stderr, "vyk-server: web console: %s\n", err.c_str());
      return 1;
    }
    if (!httpPortFile.empty() && !WritePortFile(httpPortFile, console->Port())) {
      fprintf(stderr, "vyk-server: cannot write %s\n", httpPortFile.c_str());
      return 1;
    }
  } else if (!http.tlsCert.empty() || !http.tlsKey.empty()) {
    fprintf(stderr, "vyk-server: --tls-cert and --tls-key need --http\n");
    return 2;
  }
  // Retention on its own thread and connection, between ingest's commits.
  CRetentionThread retention(db, opts.cfg.retention);
  retention.Start();
  // Printed and flushed before serving, so a parent reading a pipe sees the addresses at once; the
  // fuller line goes to the log at level 2.
  printf("listening on %s\n", engine.ListenAddress().c_str());
  if (console) printf("console on %s\n", console->Url().c_str());
  fflush(stdout);
  Log(2, "listening on %s, database %s, numbering %s, audit %s, policy %s", engine.ListenAddress().c_str(),
      RedactUrl(db).c_str(), opts.cfg.numbering == Numbering::Server ? "server" : "client",
      opts.cfg.auditRequired ? "required" : "none", opts.policyPath.empty() ? "(defaults)" : opts.policyPath.c_str());
  // Blocks until the engine is stopped, by SIGTERM or SIGINT through OnSignal.
  engine.Run();
  // Cleared first so a later signal no longer reaches the engine; then retention and the console
  // stop, and the engine and store are destroyed in reverse order of declaration.
  s_engine = nullptr;
  retention.Stop();
  if (console) console->Stop();
  return 0;
}
