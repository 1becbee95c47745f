// SPDX-License-Identifier: Apache-2.0
// The snapshot reader on an arbitrary snapshot document, then what the report
// cycle does with it: the difference against a collection and the whole
// document. Checked: once the agent has written a snapshot, what it reads
// back writes and reads back the same (or every later report would announce
// changes that are none).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzEnv.h"
#include "FuzzFiles.h"
#include "assetXML.h"

namespace {

bool SameSoftware(const CAssetInfo& a, const CAssetInfo& b) {
  const auto& x = a.m_oInstalledSoftWares;
  const auto& y = b.m_oInstalledSoftWares;
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].name != y[i].name || x[i].version != y[i].version || x[i].installDate != y[i].installDate ||
        x[i].license != y[i].license)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUpInstall();
  FuzzQuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CAssetXMLParser parser;
  const CAssetInfo snap = parser.fromXML(text);

  CAssetInfo now;
  now.m_oInstalledSoftWares.resize(1);
  now.m_oInstalledSoftWares[0].name = "zlib1g";
  now.m_oInstalledSoftWares[0].version = "1:1.2.13";
  CAssetXML diff;
  (void)diff.diffXML(snap, now);

  // The first write may normalise what a foreign file held; from then on
  // the agent reads what it wrote.
  CAssetXML first;
  CAssetXMLParser firstRead;
  const CAssetInfo written = firstRead.fromXML(first.toXML(snap));
  CAssetXML second;
  CAssetXMLParser secondRead;
  if (!SameSoftware(written, secondRead.fromXML(second.toXML(written)))) {
    fprintf(stderr, "a written snapshot reads back different software\n");
    abort();
  }
  return 0;
}
