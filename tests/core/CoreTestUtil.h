// SPDX-License-Identifier: Apache-2.0
// Scratch installation tree and system root for the core tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../platform/PlatformTestUtil.h"

inline unsigned FileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A copy of the repository's installation tree (so that tests may change
// its files) and an empty system root.
struct ScratchInstall {
  ScratchInstall() : install(dir.file("install")), root(dir.file("root")) {
    std::filesystem::copy(VYK_INSTALL_TREE, install, std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root);
    // As installed: the shared settings hold keys, so only root reads them.
    std::filesystem::permissions(install + "/conf/VykShared.conf", std::filesystem::perms::owner_read |
                                                                     std::filesystem::perms::owner_write);
    // The tests read the agent's detail lines, which the shipped level leaves out.
    WriteFile(install + "/conf/Tavro.conf", "LOG_LEVEL=4\n");
  }
  ScratchDir dir;
  std::string install, root;
};

// key -> value of a "key=value\t\n" settings file, in file order; empty
// when a line is not of that form.
inline std::vector<std::pair<std::string, std::string>> ParseLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line.back() != '\t') return {};
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1, line.size() - eq - 2));
  }
  return out;
}
