// SPDX-License-Identifier: Apache-2.0
// The one way the agent runs a `system`-style command ("mkdir -p /etc/Vyk",
// "udevadm control --reload-rules", "service bluetooth stop", ...). Tests
// install a recorder instead of running anything. Output-reading tools go
// through the popen launcher of the inventory layer, which looks them up on PATH.
#pragma once

#include <functional>
#include <string>

namespace vyk {

using ShellRunnerFn = std::function<int(const std::string& command)>;

// Runs the command through /bin/sh; returns what system(3) returns.
int RunShell(const std::string& command);

// Replaces the runner (nullptr restores the real one). Returns the previous one.
ShellRunnerFn SetShellRunner(ShellRunnerFn runner);

// The command as it must be handed to the shell for an absolute system path:
// the rooted form, single-quoted. "mkdir -p " + ShellPath("/etc/Vyk").
std::string ShellPath(const std::string& absPath);

// One single-quoted shell word holding exactly `text`, whatever it contains.
std::string ShellQuote(const std::string& text);

}  // namespace vyk
