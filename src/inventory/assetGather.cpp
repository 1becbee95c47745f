#include "assetGather.h"

#include <iostream>

#include "VykAgentUtil.h"
#include "serviceInfo.h"
#include "softwareInfo.h"

namespace {

// A failing step costs one line; the collection goes on with the next one.
void Step(int result, const char* failure) {
  if (result < 0) std::cout << "int CAssetInfoGather::gather()" << failure << '\n';
}

}  // namespace

int CAssetInfoGather::gather() {
  // One line per gatherer, in collection order. A step still commented out
  // joins here as Step(CXxxGather().gather(asset.<member>), " get <what> information failed.").
  // clang-format off
  // 1 CLogicalDiskInfoGather -> m_oLogicalDisks, "logical disk"
  // 2 CMiscInfoGather -> m_oMiscInfo, "miscellaneous"
  // 3 CIPAddrInfoGather -> m_oIPAddrs, "ip"
  // 4 CIPv6AddrInfoGather -> m_IPv6Addrs, "ipv6"
  // 5 COSInfoGather -> m_oOsInfo, "os"
  // 6 CScreenSaverInfoGather -> m_oScreenSaverInfo, "screen saver"
  // 7 CDiskPartitionInfoGater -> m_oDiskPartitions, "disk partition"
  // 8 CCPUInfoGather -> m_oCPUs, "cpu"
  // 9 CMemoryInfoGather -> m_oMemory, "memory"
  // 10 CMainboardInfoGather -> m_oMainboard, "main board"
  // 11 CDiskInfoGather -> m_oDisks, "disk"
  // 12 CNICInfoGather -> m_oNICs, "nic"
  // 13 CCDROMInfoGather -> m_oCDROMs, "cd"
  // 14 CBIOSInfoGather -> m_oBIOS, "bios"
  Step(CSoftwareInfoGather().gather(asset.m_oInstalledSoftWares), " get software information failed.");
  // 16 CProcessInfoGather -> m_oProcesses, "process"
  Step(CServiceInfoGather().gather(asset.m_oServices), " get service information failed.");
  // 18 CNetUsgeInfoGather -> m_oConnections, "net usage"
  // 19 CRouteInfoGather -> m_oRoutes, "route"
  // clang-format on

  asset.m_oGatherTime = GetSysCurrentTime();
  return 0;
}
