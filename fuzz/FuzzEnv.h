// Set-up shared by the fuzz targets: a private installation directory with
// the repository's shared settings (the packet key and checksum suffix) and a
// log file in it. VYK_FUZZ_LOG_LEVEL (default 1) sets the log level; 5
// exercises every log line at the cost of speed.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "TavroUtility.h"

inline void FuzzSetUpInstall() {
  char tmpl[] = "/tmp/vyk-fuzz-XXXXXX";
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
  const char* level = getenv("VYK_FUZZ_LOG_LEVEL");
  utl_CreateLog((install + "/log").c_str(), static_cast<unsigned char>(level ? atoi(level) : 1));
}
