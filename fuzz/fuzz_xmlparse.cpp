// SPDX-License-Identifier: Apache-2.0
// One CXmlParse method (chosen at build time by VYK_FUZZ_METHOD) on
// arbitrary text, as the processing thread hands it over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzEnv.h"
#include "XMLParse.h"

// Runs once before the first input and sets up the installation the fuzz helpers provide.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUpInstall();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // c_str() of the copy always ends in a NUL, so the parser gets a C string. An embedded NUL in
  // the input ends the text it sees early.
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  // A new parser is made for each input, so nothing in it carries over from one input to the next.
  CXmlParse parser;
#if VYK_FUZZ_METHOD == 0
  VykErrorInfo info;
  parser.GetVykExceptionRspInfo(text.c_str(), info);
#elif VYK_FUZZ_METHOD == 1
  VykOnlineRspInfo info;
  parser.GetVykOnLineRspInfo(text.c_str(), info);
  // Every key the parser stored in the asset map also goes through the type lookup.
  for (const auto& vendor : info.assetMap) (void)GetAssetType(vendor.first);
  (void)CalcAssetNoStatus(info.strIsAssetExist);
  (void)CalcAssetNoType(info.strAssetNoType);
#elif VYK_FUZZ_METHOD == 2
  VykAssetDescRspInfo info;
  parser.GetVykQueryRspInfo(text.c_str(), info);
  (void)GetAssetTypeStr(GetAssetType(info.vykAssetDescInfo.strAssetType));
#elif VYK_FUZZ_METHOD == 3
  std::string wait;
  parser.GetVykRegRspInfo(text.c_str(), wait);
#elif VYK_FUZZ_METHOD == 4
  VykPolicyInfo policy;
  VykAssertInfoExtra extra;
  std::string warning;
  parser.GetVykAssertPolicyRspInfo(text.c_str(), policy, extra, warning);
#elif VYK_FUZZ_METHOD == 5
  parser.GetVykHeartRspInfo(text.c_str());
#elif VYK_FUZZ_METHOD == 6
  parser.GetVykAssetScanInfo(text.c_str());
#else
#error "VYK_FUZZ_METHOD 0..6"
#endif
  return 0;
}
