// SPDX-License-Identifier: Apache-2.0
// The agent daemon. No arguments; a supervisor stops it by signalling the
// named event "VYK_MAIN". Exit statuses: VykInstance.h.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AssetInfoMng.h"
#include "ShellRunner.h"
#include "TavroUtility.h"
#include "VykAgent.h"
#include "VykAgentCommon.h"
#include "VykIdentity.h"
#include "VykInstance.h"
#include "VykVersion.h"
#include "libudevDynamicLoader.h"

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: vykagent             run the agent (as root, in the foreground)\n"
          "       vykagent --version   the package and client versions\n"
          "       vykagent --help      this text\n"
          "\n"
          "The agent runs until its stop event is signalled (vykctl stop); other\n"
          "arguments are ignored. Its log level is LOG_LEVEL of conf/Tavro.conf:\n"
          "1 failures and key events, 2 milestones too (shipped), 4 and 5 detail.\n"
          "Exit status: 8 after a run, 9 start-up failed, 10 another agent runs,\n"
          "255 logging could not be set up. See vykagent(8).\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything is touched: asking must never start the daemon.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      vyk::PrintVersion(stdout, "vykagent", true);
      return 0;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
  }
  umask(0);
  PrepareSettingsDir();

  memset(g_szMainPath, 0, sizeof(g_szMainPath));
  const char* installDir = utl_GetInstallDir();
  if (installDir == nullptr || strlen(installDir) >= sizeof(g_szMainPath)) {
    printf("installation directory missing or longer than %d characters.\n",
           static_cast<int>(sizeof(g_szMainPath) - 1));
    printf("logger init failed.\n");
    return VYK_EXIT_NO_LOG;
  }
  strcpy(g_szMainPath, installDir);

  if (loggerInit() != 0) {
    printf("logger init failed.\n");
    return VYK_EXIT_NO_LOG;
  }
  tavro::log("VykAgent", 2, "-------VYK start------");

  // Two agents would share the queue, snapshot and settings without a lock.
  pid_t holder = 0;
  std::string why;
  const int locked = AcquireInstanceLock(&holder, &why);
  if (locked != 0) {
    if (locked > 0)
      why = "another agent (process " + std::to_string(holder) + ") is running";
    else
      why = "instance lock: " + why;
    tavro::log("VykAgent", 1, "startVyka: %s; this one exits with status %d.", why.c_str(),
               locked > 0 ? VYK_EXIT_ALREADY_RUNNING : VYK_EXIT_INIT_FAILED);
    fprintf(stderr, "vykagent: %s.\n", why.c_str());
    return locked > 0 ? VYK_EXIT_ALREADY_RUNNING : VYK_EXIT_INIT_FAILED;
  }
  // Whatever a crash left half-written; only the lock holder may clear it.
  RemoveStaleSettingsTemps();
  CAssetManager::removeStaleTemps();

  // Without libudev the udev-based gatherers report their own failures.
  if (UdevFacade::LoadUdevLibrary() != 0) {
    tavro::log("VykAgent", 1, "UdevFacade::LoadUdevLibrary failed.");
  }

  BOOL ok = FALSE;
  {
    CVykAgent agent;
    ok = agent.StartVykAgent();
  }

  UdevFacade::UnloadUdevLibrary();
  if (!ok) {
    tavro::log("VykAgent", 1, "startVyka: start-up failed, exit status %d.", VYK_EXIT_INIT_FAILED);
    return VYK_EXIT_INIT_FAILED;
  }
  return VYK_EXIT_STOPPED;
}
