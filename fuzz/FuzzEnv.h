// SPDX-License-Identifier: Apache-2.0
// Set-up shared by the fuzz targets: a private installation directory with
// the repository's shared settings (the packet key and checksum suffix) and a
// log file in it, removed when the run ends normally. VYK_FUZZ_LOG_LEVEL (default 1) sets the log level; 5
// exercises every log line at the cost of speed.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "TavroUtility.h"

inline std::string& FuzzInstallDir() {
  static std::string dir;
  return dir;
}

inline void FuzzSetUpInstall() {
  char tmpl[] = "/tmp/vyk-proto-fuzz-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) {
    perror("mkdtemp");
    abort();
  }
  std::string install = dir;
  std::filesystem::create_directories(install + "/conf");
  std::filesystem::create_directories(install + "/Data");
  std::filesystem::copy_file(VYK_INSTALL_TREE "/conf/VykShared.conf", install + "/conf/VykShared.conf");
  chmod((install + "/conf/VykShared.conf").c_str(), 0600);
  setenv("VYK_INSTALL_DIR", install.c_str(), 1);
  FuzzInstallDir() = install;
  atexit([] {
    utl_SetLogLevel(0);  // nothing may write into the directory again
    std::error_code ec;
    std::filesystem::remove_all(FuzzInstallDir(), ec);
  });
  const char* level = getenv("VYK_FUZZ_LOG_LEVEL");
  utl_CreateLog((install + "/log").c_str(), static_cast<unsigned char>(level ? atoi(level) : 1));
}
