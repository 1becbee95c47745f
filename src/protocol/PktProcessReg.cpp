// Registration dialogue; not built yet: each starter logs and does nothing.
#include "PktProcessReg.h"

#include "TavroUtility.h"

namespace {
const char* const kTag = "vykPkt";
}

BOOL StartInputAssetIdProcThread(int reason) {
  tavro::log(kTag, 1, "StartInputAssetIdProcThread(%d): registration dialogue not built.", reason);
  return TRUE;
}
BOOL StartInputAssetInfoProcThread() {
  tavro::log(kTag, 1, "StartInputAssetInfoProcThread: registration dialogue not built.");
  return TRUE;
}
BOOL StartConfirmAssetInfoProcThread(const VykAssetDescRspInfo&, int status) {
  tavro::log(kTag, 1, "StartConfirmAssetInfoProcThread(%d): registration dialogue not built.", status);
  return TRUE;
}
BOOL StartAutoAssetInfoProcThread() {
  tavro::log(kTag, 1, "StartAutoAssetInfoProcThread: registration dialogue not built.");
  return TRUE;
}
BOOL StartAutoConfirmAssetInfoProcThread() {
  tavro::log(kTag, 1, "StartAutoConfirmAssetInfoProcThread: registration dialogue not built.");
  return TRUE;
}
