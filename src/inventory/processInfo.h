// SPDX-License-Identifier: Apache-2.0
// Running user-space processes, found by walking /proc: every numeric entry
// whose exe link can be read. Each record carries the pid, the program
// file's name and directory, and the start time.
#pragma once

#include <string>
#include <vector>

#include "asset.h"

// Boot time in seconds since the epoch, from the "btime" line of /proc/stat.
// Cached after the first successful read; 0 while it cannot be read.
unsigned long systemBootTime();

// Target of a symbolic link, whole: 0 on success, -1 with errno set (a
// target too long for PATH_MAX counts as ENAMETOOLONG, never cut short).
int ReadLinkText(const std::string& linkPath, std::string& target);

// Start time in clock ticks after boot (field 22) from the text of
// /proc/<pid>/stat. Fields are counted after the last ')' so a command name
// holding blanks or parentheses does not shift them.
bool ParseStatStartTicks(const std::string& statLine, unsigned long long& ticks);

class CProcessInfoGather {
 public:
  typedef bool (CProcessInfoGather::*EntryFilter)(std::string);
  typedef int (CProcessInfoGather::*EntryAction)(std::string);

  int gather();
  // Always 0; out becomes the processes found.
  int gather(std::vector<CProcessInfo>& out);
  const std::vector<CProcessInfo>& getResult() const { return processes; }

  void traversalProc(EntryFilter filter, EntryAction action);
  bool isUserSpaceProcess(std::string name);
  int gatherOneProcess(std::string pid);
  // Leaves creationTime empty when the start time cannot be worked out.
  bool fetchCreationTime(std::string pid, CProcessInfo& info);
  bool fetchNameAndPath(std::string pid, CProcessInfo& info);

  std::vector<CProcessInfo> processes;
};
