// SPDX-License-Identifier: Apache-2.0
// The agent object and the logging set-up of the process entry point.
#pragma once

#include "VykTypes.h"

// Reads LOG_LEVEL from the front end's Tavro.conf, opens the log under the
// installation directory and routes standard output by that level.
// 0, or -1 after printing why.
int loggerInit();

class CVykAgent {
 public:
  virtual ~CVykAgent() = default;

  // Initialises, parks on the stop event "VYK_MAIN", raises the quit flag
  // and gives the threads 3 seconds. TRUE when initialisation succeeded.
  BOOL StartVykAgent();
  BOOL InitVykAgent();
  BOOL StartWorkThreads();
  BOOL ReleaseVykAgent();
  BOOL StopVykAgent();
};
