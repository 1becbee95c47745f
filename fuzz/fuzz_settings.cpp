// SPDX-License-Identifier: Apache-2.0
// The start-up readers of the agent's settings files on arbitrary contents:
// "/etc/Vyk/vykInfo.conf" is the input up to its first NUL byte; after that
// byte comes "/etc/Vyk/vykClientId.conf" (without one, a valid id file).
// Then the report bookkeeping is read as the asset manager reads it.
// Checked: after the agent saved its settings, reading them again gives the
// same asset number, server entry and client id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AssetInfoMng.h"
#include "CfgFile.h"
#include "FuzzEnv.h"
#include "FuzzFiles.h"
#include "VykAgentCommon.h"
#include "VykIdentity.h"

namespace {

std::string s_info;
std::string s_clientId;

struct Loaded {
  std::string assetNo;
  std::string cryptAssetNo;
  ULONG ip;
  USHORT port;
  std::string clientId;
};

Loaded Load() {
  g_vykEntry.reset();
  if (!GetClientId()) return {};  // a refused file stops start-up: nothing else is read
  InitAssetNo();
  InitVykEntry();
  CAssetManager::init();
  return {g_szAssetNo.Get(), g_szCryptAssetNo.Get(), g_vykEntry.ulProxyIpV4.load(), g_vykEntry.usProxyPort.load(),
          g_szClientId};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUpInstall();
  FuzzQuietStdout();
  const std::string root = FuzzScratchRoot();
  s_info = root + "/etc/Vyk/vykInfo.conf";
  s_clientId = root + "/etc/Vyk/vykClientId.conf";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t infoLen = nul ? static_cast<size_t>(nul - data) : size;
  FuzzWriteFile(s_info, data, infoLen);
  if (nul) {
    FuzzWriteFile(s_clientId, nul + 1, size - infoLen - 1);
  } else {
    static const char kId[] = "ClientId=0123456789ABCDEF0123456789ABCDEF\t\n";
    FuzzWriteFile(s_clientId, kId, sizeof kId - 1);
  }

  // The INI-style reader shares the line parser; the same bytes once more.
  CCfgFile ini(64);
  ini.LoadCfgFileEx(s_info.c_str());

  const Loaded first = Load();
  if (first.clientId.empty()) return 0;
  SaveCfgFile();
  const Loaded again = Load();
  if (again.clientId != first.clientId || again.assetNo != first.assetNo ||
      again.cryptAssetNo != first.cryptAssetNo || again.ip != first.ip || again.port != first.port) {
    fprintf(stderr, "saved settings read back different: asset \"%s\"/\"%s\" ip %lu/%lu port %u/%u id %s/%s\n",
            first.assetNo.c_str(), again.assetNo.c_str(), static_cast<unsigned long>(first.ip),
            static_cast<unsigned long>(again.ip), first.port, again.port, first.clientId.c_str(),
            again.clientId.c_str());
    abort();
  }
  return 0;
}
