// SPDX-License-Identifier: Apache-2.0
// Scratch installation tree and system root for the reporting tests, the
// report cycle's globals as at process start, and small file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "AssetInfoMng.h"
#include "CfgFile.h"
#include "RootedPath.h"
#include "VykAgentCommon.h"
#include "VykPktCommon.h"

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A new directory /tmp/<prefix>-XXXXXX holding install/ (a copy of the
// repository's installation tree when asked, else empty) and root/etc/Vyk;
// the agent's installation directory, main path and system root point there.
// Use under ASSERT_NO_FATAL_FAILURE.
inline void MakeAgentScratch(const std::string& prefix, bool copyInstallTree, std::string& scratch,
                             std::string& install, std::string& root) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
  scratch = tmpl;
  install = scratch + "/install";
  root = scratch + "/root";
  if (copyInstallTree) {
    std::filesystem::copy(VYK_INSTALL_TREE, install, std::filesystem::copy_options::recursive);
  } else {
    ASSERT_TRUE(std::filesystem::create_directory(install));
  }
  ASSERT_TRUE(std::filesystem::create_directories(root + "/etc/Vyk"));
  setenv("VYK_INSTALL_DIR", install.c_str(), 1);
  snprintf(g_szMainPath, sizeof g_szMainPath, "%s", install.c_str());
  vyk::SetRootDir(root);
}

// A value of the agent's settings file under `root`, as stored (trailing tab
// dropped); "<no file>" or "<no key>" when it is not there.
inline std::string InfoSetting(const std::string& root, const char* key) {
  CCfgFile cfg(64);
  if (cfg.LoadCfgFile((root + "/etc/Vyk/vykInfo.conf").c_str()) != 0) return "<no file>";
  std::string v;
  if (cfg.GetValue(key, v) != 0) return "<no key>";
  while (!v.empty() && v.back() == '\t') v.pop_back();
  return v;
}

// The report cycle's state words and the exception packet as at process start.
inline void ResetReportGlobals() {
  g_bQuitProc = 0;
  g_bTotalAssetReported = 0;
  g_iAssetReportInterval = 0;
  g_assetLastReportTime = 0;
  g_bAssetScanPending = 0;
  g_bAssetScanDealing = 0;
  g_bAllAssetScanReply = 0;
  g_exceptPkt.reset();
}
