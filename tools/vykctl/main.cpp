// vykctl: the agent's control tool. The agent takes no signals; it stops when
// its named event "VYK_MAIN" is signalled, which is what "stop" does. The
// agent's instance lock (VykInstance.h) tells whether one runs, and which.
#include <cstdio>
#include <string>

#include "Vykctl.h"

namespace vykctl {

void Usage(FILE* out) {
  fprintf(out,
          "usage: vykctl stop [--wait PID]\n"
          "       vykctl reset\n"
          "\n"
          "  stop    signal the agent's stop event \"VYK_MAIN\" and wait up to %d s\n"
          "          for the running agent (the holder of its instance lock) to end;\n"
          "          --wait PID, or $MAINPID (systemd sets it for ExecStop), names the\n"
          "          process expected. With no agent running it says so and leaves\n"
          "          no stop signal pending.\n"
          "  reset   clear a stop signal still pending, so that the next agent start\n"
          "          does not stop at once (run before starting the agent).\n"
          "\n"
          "VYK_IPC_NAMESPACE selects the IPC namespace of the agent to reach (default: none).\n"
          "Exit status: 0 done, 1 failed, 2 usage error.\n",
          kWaitExitMs / 1000);
  fe::FrontEndUsage(out);
}

}  // namespace vykctl

int main(int argc, char** argv) {
  if (argc < 2) {
    vykctl::Usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    vykctl::Usage(stdout);
    return 0;
  }
  if (cmd == "stop") return vykctl::Stop(argc - 2, argv + 2);
  if (cmd == "reset" && argc == 2) return vykctl::Reset();
  if (int rc = fe::FrontEndCommand(cmd, argc - 2, argv + 2); rc >= 0) return rc;
  vykctl::Usage(stderr);
  return 2;
}
