/*
 * Lists the running user-space processes by walking the /proc directory. traversalProc applies
 * isUserSpaceProcess to each entry and passes every accepted pid to gatherOneProcess, which
 * appends one CProcessInfo to processes. The name and directory come from the exe link through
 * ReadLinkText, which netUsageInfo also uses. The start time is stat field 22, converted from
 * clock ticks to seconds and added to the boot time. systemBootTime reads the boot time from
 * /proc/stat and caches it for the whole process.
 */
#include "processInfo.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "RootedPath.h"

namespace {

// Written once by whichever collection reads it first; a word, so readers
// on other threads need no lock.
std::atomic<unsigned long> s_bootTime{0};

std::string ProcEntryPath(const std::string& pid, const char* leaf) {
  return vyk::RootedPath("/proc/" + pid + "/" + leaf);
}

}  // namespace

int ReadLinkText(const std::string& linkPath, std::string& target) {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the length it returns is used below.
  ssize_t n = readlink(linkPath.c_str(), buf, sizeof(buf));
  if (n < 0) return -1;
  // A result that fills the whole buffer may be cut short, so it is refused rather than returned
  // partly.
  if (static_cast<size_t>(n) >= sizeof(buf)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  target.assign(buf, static_cast<size_t>(n));
  return 0;
}

bool ParseStatStartTicks(const std::string& statLine, unsigned long long& ticks) {
  size_t close = statLine.rfind(')');
  if (close == std::string::npos) return false;
  // After "pid (comm)" come field 3 (state) onwards; field 22 is the 20th.
  std::istringstream rest(statLine.substr(close + 1));
  std::string field;
  // Reads 20 tokens, so field is left holding field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
  }
  const char* text = field.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  // strtoull would wrap a "-5" round to a huge value, so a leading '-' is rejected explicitly.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  ticks = value;
  return true;
}

unsigned long systemBootTime() {
  unsigned long cached = s_bootTime.load(std::memory_order_relaxed);
  // 0 is never stored, so after a failed read the next call tries the file again.
  if (cached != 0) return cached;

  const std::string path = vyk::RootedPath("/proc/stat");
  // The "e" mode flag is the glibc extension that opens the stream with close-on-exec.
  FILE* fp = fopen(path.c_str(), "re");
  if (fp == nullptr) {
    printf("fopen %s failed:%s\n", path.c_str(), strerror(errno));
    return 0;
  }
  unsigned long bootTime = 0;
  char line[2048];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    if (strncmp(line, "btime", 5) != 0) continue;
    if (sscanf(line, "btime %lu", &bootTime) != 1) {
      bootTime = 0;
      printf("failed to get boot time!\n");
    }
    break;
  }
  if (feof(fp)) printf("not find boot time line!\n");
  if (ferror(fp)) printf("fgets failed:%s!\n", strerror(errno));
  printf("btime = %lu\n", bootTime);
  fclose(fp);
  if (bootTime != 0) s_bootTime.store(bootTime, std::memory_order_relaxed);
  return bootTime;
}

int CProcessInfoGather::gather() {
  traversalProc(&CProcessInfoGather::isUserSpaceProcess, &CProcessInfoGather::gatherOneProcess);
  return 0;
}

int CProcessInfoGather::gather(std::vector<CProcessInfo>& out) {
  gather();
  out = processes;
  return 0;
}

void CProcessInfoGather::traversalProc(EntryFilter filter, EntryAction action) {
  const std::string procDir = vyk::RootedPath("/proc");
  DIR* dir = opendir(procDir.c_str());
  if (dir == nullptr) {
    std::cout << "void CProcessInfoGather::traversalProc(bool (CProcessInfoGather::*)"
                 "(std::string), int (CProcessInfoGather::*)(std::string))"
              << ":open " << "/proc" << " failed, " << strerror(errno) << '\n';
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // "." and ".." reach the filter like any other entry and are refused by it, because they are
    // not all digits.
    if ((this->*filter)(name)) (this->*action)(name);
  }
  closedir(dir);
}

bool CProcessInfoGather::isUserSpaceProcess(std::string name) {
  // A leading '0' rules out names such as "0" and "012".
  if (name.empty() || name[0] == '0') return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  // Kernel threads have no program, so their exe link cannot be read.
  std::string target;
  return ReadLinkText(ProcEntryPath(name, "exe"), target) == 0;
}

int CProcessInfoGather::gatherOneProcess(std::string pid) {
  CProcessInfo info;
  info.pid = pid;
  if (!fetchNameAndPath(pid, info)) {
    std::cout << "int CProcessInfoGather::gatherOneProcess(std::string)"
              << ":fetchNameAndPath failed." << '\n';
  }
  if (!fetchCreationTime(pid, info)) {
    std::cout << "int CProcessInfoGather::gatherOneProcess(std::string)"
              << ":fetchCreationTime failed." << '\n';
  }
  // The record is appended even when a lookup failed, and the fields that lookup would have set
  // stay empty.
  processes.push_back(info);
  return 0;
}

bool CProcessInfoGather::fetchNameAndPath(std::string pid, CProcessInfo& info) {
  std::string target;
  if (ReadLinkText(ProcEntryPath(pid, "exe"), target) < 0) {
    std::cout << "bool CProcessInfoGather::fetchNameAndPath(std::string, CProcessInfo&)"
              << ": readlink failed, " << strerror(errno) << '\n';
    return false;
  }
  // POSIX basename/dirname of an absolute link target; the kernel may append
  // " (deleted)", which stays part of the name.
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) {
    info.name = target;
    info.path = ".";
  } else {
    info.name = target.substr(slash + 1);
    // Examples: "/usr/sbin/sshd" gives name "sshd" and path "/usr/sbin"; "/init" gives name "init"
    // and path "/".
    info.path = slash == 0 ? "/" : target.substr(0, slash);
  }
  return true;
}

bool CProcessInfoGather::fetchCreationTime(std::string pid, CProcessInfo& info) {
  const std::string path = ProcEntryPath(pid, "stat");
  FILE* fp = fopen(path.c_str(), "re");
  if (fp == nullptr) {
    printf("fopen %s failed:%s\n", path.c_str(), strerror(errno));
    return true;
  }
  char* raw = nullptr;
  size_t cap = 0;
  std::string line;
  if (getline(&raw, &cap, fp) > 0) line = raw;
  // getline may allocate a buffer even when it fails, so it is freed on every path.
  free(raw);
  fclose(fp);
  unsigned long long ticks = 0;
  if (!ParseStatStartTicks(line, ticks)) {
    std::cout << "find to get process start ticks." << '\n';
    return true;
  }
  errno = 0;
  long perSecond = sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) {
    printf("failed to get ticks per second:%s.\n", strerror(errno));
    return true;
  }
  // Without a boot time the result would be a date in 1970; leave it empty.
  unsigned long bootTime = systemBootTime();
  if (bootTime == 0) return true;
  // Example: 250000 ticks at 100 per second is 2500 s, which added to a btime of 1000000 gives
  // 1002500.
  time_t start = static_cast<time_t>(ticks / static_cast<unsigned long long>(perSecond) + bootTime);
  info.creationTime = AssetItemDate(start);
  return true;
}
