// The report cycle is not built yet.
#include "AssetInfoMng.h"

int CAssetManager::startReportThread() { return -1; }
int CAssetManager::stopReportThread() { return 0; }
int CAssetManager::reset() { return 0; }
