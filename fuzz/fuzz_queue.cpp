// SPDX-License-Identifier: Apache-2.0
// The report queue reader on an arbitrary queue file. The first input byte
// steers: bit 0 appends a report before reading (the append first cuts off
// a damaged tail). Every readable item is taken and removed, as the report
// thread does after an acknowledgement; damaged ones are dropped by the
// reader. Checked: the reader ends (the queue shrinks each round), and a
// report appended after any damage is read back whole as the last item.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AssetInfoMng.h"
#include "AssetQueueFormat.h"
#include "FuzzEnv.h"
#include "FuzzFiles.h"

namespace {

std::string s_aim;
std::string s_snap;
const char kReport[] = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><asset/></msg>";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUpInstall();
  FuzzQuietStdout();
  const std::string root = FuzzScratchRoot();
  s_aim = root + "/AssetInfoMap.aim";
  s_snap = root + "/AssetInfoSnap.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool append = data[0] & 1;
  FuzzWriteFile(s_aim, data + 1, size - 1);

  CAssetManager mng(s_aim, s_snap);
  if (append) {
    mng.aimItemType = ASSET_INFO_TYPE_TOTAL;
    mng.aimItem = kReport;
    if (mng.WriteToAimFile() != 0) abort();
  }
  // Each round removes at least one item's worth of bytes.
  const size_t rounds = size / aimq::kHeadSize + 2;
  std::string last;
  char lastType = 0;
  int len = 0;
  size_t round = 0;
  for (; round < rounds; ++round) {
    len = mng.readFromAimFile();
    if (len < 0) break;
    // A readable item inflates to one NUL-terminated text.
    uLongf outLen = 1 << 16;
    std::string out(outLen, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &outLen, reinterpret_cast<const Bytef*>(mng.cbuf),
                   static_cast<uLong>(len)) == Z_OK) {
      last.assign(out.data(), outLen);
    } else {
      last = "(larger than the check's buffer)";
    }
    lastType = mng.aimItemType;
    if (mng.removeAimItem(static_cast<size_t>(len) + aimq::kHeadSize) != 0) abort();
  }
  if (round == rounds) {
    fprintf(stderr, "the queue did not shrink to empty in %zu rounds\n", rounds);
    abort();
  }
  if (len != -2) abort();  // nothing here can fail but the queue's content
  if (append && (lastType != ASSET_INFO_TYPE_TOTAL || last != std::string(kReport, sizeof kReport))) {
    fprintf(stderr, "the appended report was not the last item read back\n");
    abort();
  }
  return 0;
}
