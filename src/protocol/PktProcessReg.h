// The asset registration dialogue: at most one thread of each kind asks the
// front end (or answers by itself) and ends by sending the matching request.
#pragma once

#include "VykTypes.h"
#include "XMLParse.h"

BOOL StartInputAssetIdProcThread(int reason);
BOOL StartInputAssetInfoProcThread();
BOOL StartConfirmAssetInfoProcThread(const VykAssetDescRspInfo& reply, int status);
BOOL StartAutoAssetInfoProcThread();
BOOL StartAutoConfirmAssetInfoProcThread();
