// SPDX-License-Identifier: Apache-2.0
// Every absolute system path the agent touches ("/etc/Vyk/...", "/proc/...",
// "/etc/udev/rules.d/...", "/var/run/utmp", "/etc/mtab") goes through here, so
// tests can point the agent at a scratch root. The root is "/" unless the
// environment variable VYK_ROOT names another directory.
#pragma once

#include <string>

namespace vyk {

// "/etc/Vyk/vykInfo.conf" -> "<root>/etc/Vyk/vykInfo.conf". A relative path is
// returned unchanged.
std::string RootedPath(const std::string& absPath);

// The current root without a trailing slash ("" for "/").
std::string RootDir();

// Tests may switch the root in-process; it overrides VYK_ROOT.
void SetRootDir(const std::string& root);

}  // namespace vyk
