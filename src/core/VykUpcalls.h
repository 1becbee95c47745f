// SPDX-License-Identifier: Apache-2.0
// The one seam for calls against the layer order (top CMakeLists.txt): what
// a lower layer asks of the agent that a higher layer answers. The front
// end's orders start registration dialogues (protocol); the server's answers
// reset the report cycle or ask it for a whole report (reporting). The lower
// layer names only the question; the agent's entry point installs the
// answers once at start-up, before any work thread runs. Until then every
// hook is a no-op (FALSE, an empty path), so a layer builds, links and runs
// in tests alone.
#pragma once

#include <string>

#include "VykTypes.h"

// The kinds of registration dialogue: at most one thread of each runs.
enum EnumRegDialogKind {
  REG_DLG_INPUT_ID = 0,
  REG_DLG_INPUT_INFO = 1,
  REG_DLG_CONFIRM_INFO = 2,
  REG_DLG_AUTO_INFO = 3,
  REG_DLG_AUTO_CONFIRM = 4,
  REG_DLG_KINDS = 5,
};

struct VykUpcalls {
  // Ask the user for the asset number (reason as for the question) or for
  // the asset's description; FALSE when the dialogue could not start.
  BOOL (*askAssetId)(int reason) = [](int) -> BOOL { return FALSE; };
  BOOL (*askAssetInfo)() = []() -> BOOL { return FALSE; };
  BOOL (*regDialogueRunning)(EnumRegDialogKind kind) = [](EnumRegDialogKind) -> BOOL { return FALSE; };
  // Start the report cycle afresh (a new asset number was saved).
  void (*resetReportCycle)() = [] {};
  // The snapshot the report cycle compares against; empty when none.
  std::string (*snapshotPath)() = [] { return std::string(); };
  // Make the next collection a whole report, whatever snapshot the report
  // cycle holds in memory.
  void (*requestWholeReport)() = [] {};
};

// The hooks in force. A record installed with SetVykUpcalls must outlive its
// use; null puts the no-op defaults back.
const VykUpcalls& GetVykUpcalls();
void SetVykUpcalls(const VykUpcalls* upcalls);
