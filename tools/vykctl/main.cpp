// SPDX-License-Identifier: Apache-2.0
// vykctl: the agent's control tool. The agent takes no signals; it stops when
// its named event "VYK_MAIN" is signalled, which is what "stop" does. The
// agent's instance lock (VykInstance.h) tells whether one runs, and which.
#include <cstdio>
#include <cstring>
#include <string>

#include "VykVersion.h"
#include "Vykctl.h"

namespace vykctl {

namespace {

// One entry of the command table. run receives only the words after the command name, and frontEnd
// places the entry under the front-end heading in Usage.
struct Command {
  const char* name;
  const char* synopsis;  // after "vykctl "
  const char* text;      // what it does, indented
  int (*run)(int argc, char** argv);
  bool frontEnd;  // reaches the running agent's segments
};

// reset takes no words; any word gives usage and status 2.
int RunReset(int argc, char**) {
  if (argc != 0) {
    Usage(stderr);
    return 2;
  }
  return Reset();
}

// Order matters: Usage prints the front-end heading each time a front-end entry follows one of the
// other kind, so these entries stay grouped after stop and reset. main matches names in this
// order.
const Command kCommands[] = {
    {"stop", "stop [--wait PID]",
     "  signal the agent's stop event \"VYK_MAIN\" and wait up to 15 s for the\n"
     "  running agent (the holder of its instance lock) to end; --wait PID, or\n"
     "  $MAINPID (systemd sets it for ExecStop), names the process expected.\n"
     "  With no agent running it says so and leaves no stop signal pending.\n",
     Stop, false},
    {"reset", "reset",
     "  clear a stop signal still pending, so that the next agent start does\n"
     "  not stop at once (run before starting the agent).\n",
     RunReset, false},
    {"status", "status [--json]",
     "  whether the agent runs (its process id); online and registration state,\n"
     "  server, asset number and owner, log level, as it last published them;\n"
     "  last collection, last acknowledged whole report, report queue, device\n"
     "  policy in force and devices blocked now, from its files. Status 0\n"
     "  running and online, 1 running but offline, 3 not running, 4 cannot\n"
     "  tell (not root).\n",
     fe::Status, true},
    {"set-server", "set-server IP [PORT]", "  the server address (and port) the front end gives the agent.\n",
     fe::SetServer, true},
    {"set-user", "set-user NAME", "  the user name logged in to the front end.\n", fe::SetUser, true},
    {"log-level", "log-level N [--save]",
     "  the log level the running agent uses (it takes at most 5): 1 failures\n"
     "  and key events, 2 milestones too (the shipped level), 3 as 2, 4 and 5\n"
     "  detail (5 adds the XML of every datagram). --save also writes\n"
     "  LOG_LEVEL=N to conf/Tavro.conf, so the level holds after a restart\n"
     "  (and is set there even when no agent runs).\n",
     fe::LogLevel, true},
    {"hint", "hint [--json]", "  shows the agent's hints as they come, until interrupted.\n", fe::Hint, true},
    {"register",
     "register [--asset-no NO] [--confirm | --cancel] [--type TYPE]\n"
     "                [--config TEXT] [--position TEXT] [--vendor TEXT]\n"
     "                [--description TEXT] [--timeout SEC] [--json]",
     "  answers the registration dialogue as a person at the front end: waits\n"
     "  for the agent's question, shows it and answers it from the options, or\n"
     "  asks on the terminal; ends once registered. TYPE: pc, laptop,\n"
     "  workstation, server or other. Status 3: a question came that the\n"
     "  options do not answer (no terminal).\n",
     fe::Register, true},
};

// Printed at the end of both the full usage and each command's own usage.
const char kFooter[] =
    "\n--json writes JSON (one object per line for hint and register).\n"
    "VYK_IPC_NAMESPACE selects the IPC namespace of the agent to reach (default: none).\n"
    "Exit status: 0 done, 1 failed, 2 usage error (status and register: see above).\n";

// Prints one command's synopsis and text, followed by the footer.
void CommandUsage(FILE* out, const Command& c) {
  fprintf(out, "usage: vykctl %s\n\n%s%s", c.synopsis, c.text, kFooter);
}

// Only "--help" and "-h" count as a help request.
bool IsHelp(const char* arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

}  // namespace

void Usage(FILE* out) {
  fprintf(out, "usage: vykctl COMMAND [ARGS]    (vykctl COMMAND --help for one command)\n");
  bool frontEnd = false;
  for (const Command& c : kCommands) {
    // The heading is printed at each change from an entry that is not front end to one that is.
    if (c.frontEnd && !frontEnd) fprintf(out, "\nFront end (the agent must be running):\n");
    frontEnd = c.frontEnd;
    fprintf(out, "vykctl %s\n%s", c.synopsis, c.text);
  }
  // Closes with the program-level options and the footer.
  fprintf(out, "\nvykctl --version | --help\n%s", kFooter);
}

}  // namespace vykctl

int main(int argc, char** argv) {
  using namespace vykctl;
  // Without a command the usage goes to stderr with status 2, while help that was asked for goes
  // to stdout with status 0.
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (IsHelp(argv[1]) || cmd == "help") {
    Usage(stdout);
    return 0;
  }
  if (cmd == "--version") {
    vyk::PrintVersion(stdout, "vykctl", true);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (cmd != c.name) continue;
    // Asked anywhere on the line, help wins: it is never a value.
    for (int i = 2; i < argc; ++i)
      if (IsHelp(argv[i])) {
        CommandUsage(stdout, c);
        return 0;
      }
    // The program name and the command word are dropped: "vykctl stop --wait 42" calls Stop(2,
    // {"--wait", "42"}).
    return c.run(argc - 2, argv + 2);
  }
  // An unknown command prints the full usage to stderr and gives 2.
  Usage(stderr);
  return 2;
}
