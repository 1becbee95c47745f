// SPDX-License-Identifier: Apache-2.0
// The rooted-path helper and the shell runner are what keep every other test
// away from the real system, so their contracts are pinned here.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RootedPath.h"
#include "ShellRunner.h"

namespace {

// Sets the process-wide root for the guard's scope and puts back the root it replaced when
// destroyed, so a case that fails part-way still leaves later tests with the root they started
// under.
class RootGuard {
 public:
  explicit RootGuard(const std::string& root) : m_saved(vyk::RootDir()) { vyk::SetRootDir(root); }
  ~RootGuard() { vyk::SetRootDir(m_saved); }

 private:
  std::string m_saved;
};

}  // namespace

// The first two cases show that an empty root and "/" both leave paths as they are. Under a real
// root, only inputs that begin with '/' gain the prefix; relative and empty inputs pass through
// unchanged.
TEST(RootedPath, PrefixesAbsolutePathsOnly) {
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/etc/Vyk/vykInfo.conf", "/etc/Vyk/vykInfo.conf"},  // production root "/"
      {"/", "/proc/stat", "/proc/stat"},
      {"/tmp/scratch", "/etc/mtab", "/tmp/scratch/etc/mtab"},
      {"/tmp/scratch///", "/var/run/utmp", "/tmp/scratch/var/run/utmp"},  // trailing slashes folded
      {"/tmp/scratch", "relative/file", "relative/file"},
      {"/tmp/scratch", "", ""},
  };
  for (const auto& c : cases) {
    // The guard is built inside the loop, so each case runs under its own root only and the saved
    // root is back in force before the next case starts.
    RootGuard guard(c.root);
    EXPECT_EQ(vyk::RootedPath(c.in), c.out) << "root=" << c.root << " in=" << c.in;
  }
}

TEST(ShellRunner, RecorderReplacesTheShellAndCanBeRemoved) {
  std::vector<std::string> seen;
  // SetShellRunner hands back the runner it replaced. The recorder holds `seen` by reference, so
  // it is removed at once, before any ASSERT could leave the test while it is still installed.
  auto previous = vyk::SetShellRunner([&seen](const std::string& cmd) {
    seen.push_back(cmd);
    return 7;
  });
  EXPECT_EQ(vyk::RunShell("udevadm control --reload-rules"), 7);
  vyk::SetShellRunner(previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "udevadm control --reload-rules");
  // Back to the real shell: a command's exit status comes through system().
  EXPECT_EQ(WEXITSTATUS(vyk::RunShell("exit 3")), 3);
}

TEST(ShellRunner, QuotedWordSurvivesTheShellUnchanged) {
  // The inputs cover a quote, a space, command substitution, backticks, double quotes with a
  // backslash, and the empty word. Each must come back byte for byte, which shows the shell ran
  // nothing inside it.
  const std::string nasty[] = {"plain", "it's", "a b", "$(touch /tmp/x)", "`id`;rm -rf /", "\"q\"\\", ""};
  for (const auto& text : nasty) {
    // The fixed '%s' format stops printf from reading '%' or backslash sequences in the text
    // itself, so any difference in the output comes from quoting alone.
    const std::string cmd = "printf '%s' " + vyk::ShellQuote(text);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, text);
  }
}

// ShellPath applies the root first and then quotes; "/tmp/my root" contains a space, so only that
// result is wrapped in single quotes.
TEST(ShellRunner, ShellPathUsesTheRootAndQuotesOnlyWhenNeeded) {
  {
    RootGuard guard("");
    EXPECT_EQ(vyk::ShellPath("/etc/Vyk"), "/etc/Vyk");
  }
  {
    RootGuard guard("/tmp/my root");
    EXPECT_EQ(vyk::ShellPath("/etc/Vyk"), "'/tmp/my root/etc/Vyk'");
  }
}
