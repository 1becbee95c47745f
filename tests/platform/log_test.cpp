/*
 * Checks the logging calls: utl_CreateLog opens a log named after the program in the given
 * directory at a level, tavro::log and utl_WriteLog append one "[module] L<n> text" line per call
 * whose level is at or below the current one, and utl_SetLogLevel changes that level at any time.
 * Before utl_CreateLog only level-1 lines go out, to standard error. When JOURNAL_STREAM names
 * standard error, each logged line is also written there with a priority prefix. Tests that touch
 * the standard streams or the environment run in a forked child whose output comes back through
 * pipes. The first test relies on no earlier utl_CreateLog in this process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

std::string LogPath(const ScratchDir& dir) {
  return dir.file(std::string(program_invocation_short_name) + ".log");
}

// Counts non-overlapping occurrences of `needle`; with "\n" it counts lines.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

// Runs `body` in a child whose stdout and stderr are pipes; returns what the
// child wrote to each, so the test runner's own output is never touched.
struct ChildOutput {
  std::string out;
  std::string err;
  int status = -1;
};

template <typename Fn>
ChildOutput RunInChild(Fn body) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  fflush(stdout);  // or the child would write the runner's pending output again
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child points both streams at the pipes and closes every original pipe end, so only the
    // redirected streams hold the write ends.
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    int rc = body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers and destructors the child inherited from the test runner.
    _exit(rc);
  }
  // The parent drops its write ends so each read sees end of file once the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  ChildOutput res;
  auto drain = [](int fd, std::string& into) {
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) into.append(buf, static_cast<size_t>(n));
    close(fd);
  };
  // Standard error is drained on its own thread: draining the pipes one after the other could
  // stall while the child blocks on the other, full pipe.
  std::thread errReader(drain, errPipe[0], std::ref(res.err));
  drain(outPipe[0], res.out);
  errReader.join();
  waitpid(pid, &res.status, 0);
  return res;
}

// Must stay the first test of this file: it checks the state before any
// utl_CreateLog of this process.
TEST(Log, BeforeCreateOnlyFailuresReachStderr) {
  ChildOutput r = RunInChild([] {
    // Level 5 is set, yet before utl_CreateLog only the level-1 line appears.
    utl_SetLogLevel(5);
    tavro::log("VykAgent", 1, "early failure %d", 1);
    tavro::log("VykAgent", 2, "early milestone");
    utl_WriteLog("VykAgent", 5, "early detail");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[VykAgent] L1 early failure 1\n");
}

TEST(Log, LevelFilteringAndOneLinePerCall) {
  ScratchDir dir;
  // utl_CreateLog makes the log subdirectory itself; nothing else here creates it.
  ASSERT_TRUE(utl_CreateLog((dir.path() + "/log/").c_str(), 3));  // trailing slash as the agent passes it
  EXPECT_EQ(utl_GetLogLevel(), 3);
  tavro::log("VykAgent", 1, "initVyka: %s", "one");
  tavro::log("vykPkt", 3, "three");
  tavro::log("vykPkt", 4, "four-hidden");
  // Comes out as "line break": the inner newline turns into a blank and the trailing CR LF is
  // dropped, keeping one line per call.
  utl_WriteLog("VykaUtil", 2, "line\nbreak\r\n");
  utl_SetLogLevel(4);
  tavro::log("vykPkt", 4, "four-shown");
  utl_SetLogLevel(0);
  tavro::log("vykPkt", 1, "nothing at level 0");

  std::string text = ReadFile(dir.path() + "/log/" + program_invocation_short_name + ".log");
  EXPECT_NE(text.find("[VykAgent] L1 initVyka: one\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[vykPkt] L3 three\n"), std::string::npos);
  EXPECT_EQ(text.find("four-hidden"), std::string::npos);
  EXPECT_NE(text.find("[VykaUtil] L2 line break\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[vykPkt] L4 four-shown\n"), std::string::npos);
  EXPECT_EQ(text.find("nothing"), std::string::npos);
  // Four lines: one, three, line break and four-shown.
  EXPECT_EQ(CountLines(text, "\n"), 4);
  // Each line starts with the local time "YYYY-MM-DD HH:MM:SS".
  ASSERT_GE(text.size(), 20u);
  // In "YYYY-MM-DD HH:MM:SS" the first dash is at index 4, the blank at 10 and the first colon at
  // 13.
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
}

TEST(Log, ConcurrentWritersAndLevelChanges) {
  ScratchDir dir;
  ASSERT_TRUE(utl_CreateLog(dir.path().c_str(), 2));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) tavro::log("DevManager", 1, "thread %d line %d", t, i);
    });
  }
  // Levels cycle from 1 to 5, never below 1, so no level-1 line may be lost: 4 threads of 200 make
  // 800, and an equal count of newlines rules out merged or split lines.
  threads.emplace_back([] {
    for (int i = 0; i < 200; ++i) utl_SetLogLevel(static_cast<unsigned char>(1 + i % 5));
  });
  for (auto& th : threads) th.join();
  std::string text = ReadFile(LogPath(dir));
  EXPECT_EQ(CountLines(text, "[DevManager] L1 thread "), 800);
  EXPECT_EQ(CountLines(text, "\n"), 800);
}

// Under systemd standard error is the journal's stream: each line goes there
// too, with its priority, while the file keeps it as before. A
// JOURNAL_STREAM naming another stream (inherited from a parent) is ignored.
TEST(Log, JournalStreamGetsLinesWithPriorities) {
  for (bool ours : {true, false}) {
    ScratchDir dir;
    ChildOutput r = RunInChild([&dir, ours] {
      struct stat st;
      if (fstat(STDERR_FILENO, &st) != 0) return 2;
      // Adding 1 to the inode names a stream other than this standard error.
      const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (ours ? 0 : 1));
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
      if (!utl_CreateLog(dir.path().c_str(), 2)) return 3;
      tavro::log("vykPkt", 1, "pushPkt: send failed with %d.", 5);
      tavro::log("AssetInfoMng", 1, "whole report acknowledged.");
      tavro::log("VykAgent", 2, "-------VYK start------");
      tavro::log("vykPkt", 4, "loop detail");
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    // Journal lines carry a "<n>" priority and no timestamp or level tag; the two level-1 lines
    // get different priorities, 3 and 5, and the level-4 line is filtered out.
    EXPECT_EQ(r.err, ours ? "<3>[vykPkt] pushPkt: send failed with 5.\n"
                            "<5>[AssetInfoMng] whole report acknowledged.\n"
                            "<6>[VykAgent] -------VYK start------\n"
                          : "");
    const std::string text = ReadFile(LogPath(dir));
    EXPECT_EQ(CountLines(text, "\n"), 3) << text;
    EXPECT_NE(text.find("[VykAgent] L2 -------VYK start------\n"), std::string::npos) << text;
  }
}

TEST(Log, CreateFailsOnAnUnusableDirectory) {
  ScratchDir dir;
  WriteFile(dir.file("plainfile"), "x");
  EXPECT_FALSE(utl_CreateLog(dir.file("plainfile").c_str(), 4));
  EXPECT_FALSE(utl_CreateLog("", 4));
}

TEST(Log, StandardOutputRouting) {
  ScratchDir dir;
  // The agent forms this path with "%s/%s", hence the doubled slash.
  std::string file = dir.path() + "/log/" + "/console_output";
  ASSERT_EQ(mkdir((dir.path() + "/log").c_str(), 0755), 0);
  ChildOutput r = RunInChild([&file] {
    printf("console-1\n");
    if (utl_EnableStdToFile(file.c_str()) != 0) return 2;
    printf("file-1\n");
    std::cout << "file-2" << std::endl;
    if (utl_DisableStd() != 0) return 3;
    printf("off\n");
    if (utl_EnableStdToConsole() != 0) return 4;
    printf("console-2\n");
    if (utl_EnableStdToFile(file.c_str()) != 0) return 5;
    printf("file-3\n");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  // "off" reaches neither the console nor the file, and enabling the file again appends after
  // file-2.
  EXPECT_EQ(r.out, "console-1\nconsole-2\n");
  EXPECT_EQ(ReadFile(file), "file-1\nfile-2\nfile-3\n");
  // A path whose directory does not exist gives -1.
  EXPECT_EQ(utl_EnableStdToFile((dir.path() + "/missing/dir/file").c_str()), -1);
}

}  // namespace
