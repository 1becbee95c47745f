// The agent daemon. No arguments; a supervisor stops it by signalling the
// named event "VYK_MAIN". Exit status 8 after a run, 255 when logging cannot
// be set up.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ShellRunner.h"
#include "TavroUtility.h"
#include "VykAgent.h"
#include "VykAgentCommon.h"
#include "VykIdentity.h"
#include "libudevDynamicLoader.h"

int main(int /*argc*/, char** /*argv*/) {
  umask(0);
  PrepareSettingsDir();

  memset(g_szMainPath, 0, sizeof(g_szMainPath));
  const char* installDir = utl_GetInstallDir();
  if (installDir == nullptr || strlen(installDir) >= sizeof(g_szMainPath)) {
    printf("installation directory missing or longer than %d characters.\n",
           static_cast<int>(sizeof(g_szMainPath) - 1));
    printf("logger init failed.\n");
    return -1;
  }
  strcpy(g_szMainPath, installDir);

  if (loggerInit() != 0) {
    printf("logger init failed.\n");
    return -1;
  }
  tavro::log("VykAgent", 2, "-------VYK start------");

  // Without libudev the udev-based gatherers report their own failures.
  if (UdevFacade::LoadUdevLibrary() != 0) {
    tavro::log("VykAgent", 1, "UdevFacade::LoadUdevLibrary failed.");
  }

  {
    CVykAgent agent;
    agent.StartVykAgent();
  }

  UdevFacade::UnloadUdevLibrary();
  return 8;
}
