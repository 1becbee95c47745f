// SPDX-License-Identifier: Apache-2.0
// vyk-peakrss: runs a program and prints the peak resident memory of that
// process alone (VmHWM read at its exit), without the tools it starts.
//
// /usr/bin/time -v reports ru_maxrss from wait4, which for a process that
// has waited for its own children is the largest of it and them: for the
// inventory, that is dpkg-query's or ss's peak rather than ours. Here the
// program is traced only for its exit event (no system-call tracing, its
// children untraced), so it runs at full speed.
//
//   vyk-peakrss [-o FILE] PROGRAM [ARG...]
//
// Writes "peak_rss_kib=N" (and the private and file-backed parts of the
// resident set at exit) to FILE (standard error without -o) and exits with
// the program's status.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct MemAtExit {
  long hwm = -1;   // peak resident set
  long anon = -1;  // resident at exit: private memory
  long file = -1;  // resident at exit: mapped files (the program and its libraries)
};

MemAtExit ReadMem(pid_t pid) {
  MemAtExit m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) m.hwm = strtol(line.c_str() + 6, nullptr, 10);
    if (line.compare(0, 8, "RssAnon:") == 0) m.anon = strtol(line.c_str() + 8, nullptr, 10);
    if (line.compare(0, 8, "RssFile:") == 0) m.file = strtol(line.c_str() + 8, nullptr, 10);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* outPath = nullptr;
  if (argc > 2 && strcmp(argv[1], "-o") == 0) {
    outPath = argv[2];
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: vyk-peakrss [-o FILE] PROGRAM [ARG...]\n");
    return 2;
  }

  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
    raise(SIGSTOP);
    execvp(argv[first], argv + first);
    fprintf(stderr, "vyk-peakrss: %s: %s\n", argv[first], strerror(errno));
    _exit(127);
  }

  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    fprintf(stderr, "vyk-peakrss: the child did not stop\n");
    return 2;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);

  MemAtExit mem;
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) {
      if (errno == EINTR) continue;
      perror("waitpid");
      return 2;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    if (sig == SIGTRAP && event == PTRACE_EVENT_EXIT) {
      mem = ReadMem(pid);  // the address space is still there
      sig = 0;
    } else if (sig == SIGTRAP && event != 0) {
      sig = 0;  // exec event
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }

  FILE* out = stderr;
  if (outPath != nullptr && (out = fopen(outPath, "w")) == nullptr) {
    perror(outPath);
    return 2;
  }
  fprintf(out, "peak_rss_kib=%ld\nexit_rss_anon_kib=%ld\nexit_rss_file_kib=%ld\n", mem.hwm,
          mem.anon, mem.file);
  if (out != stderr) fclose(out);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
