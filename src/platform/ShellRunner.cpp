/*
 * Sends every shell command through a replaceable runner held under a mutex, falling back to
 * system(3), and builds single-quoted words and rooted paths for those commands.
 */
#include "ShellRunner.h"

#include <cstdlib>
#include <mutex>

#include "RootedPath.h"

namespace vyk {
namespace {

std::mutex s_runnerLock;
ShellRunnerFn s_runner;

}  // namespace

int RunShell(const std::string& command) {
  ShellRunnerFn runner;
  {
    // The runner is copied under the lock and called outside it, so a runner may itself call
    // SetShellRunner without deadlock.
    std::lock_guard<std::mutex> guard(s_runnerLock);
    runner = s_runner;
  }
  if (runner) return runner(command);
  return std::system(command.c_str());
}

ShellRunnerFn SetShellRunner(ShellRunnerFn runner) {
  std::lock_guard<std::mutex> guard(s_runnerLock);
  ShellRunnerFn previous = std::move(s_runner);
  s_runner = std::move(runner);
  return previous;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote closes the word, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string ShellPath(const std::string& absPath) {
  const std::string rooted = RootedPath(absPath);
  // Keep the historical unquoted form when nothing needs quoting, so the
  // commands logged in production read exactly as before.
  if (rooted.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos)
    return rooted;
  return ShellQuote(rooted);
}

}  // namespace vyk
