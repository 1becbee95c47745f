/*
 * Runs every inventory gatherer once against the members of a single CAssetInfo, then stamps the
 * collection time. Each gatherer is a temporary whose overload writes straight into its asset
 * member, so the results outlive it. Step turns a negative result into one output line, and the
 * sequence always goes on to the next gatherer.
 */
#include "assetGather.h"

#include <iostream>

#include "BIOSInfo.h"
#include "CDROMInfo.h"
#include "CPUInfo.h"
#include "NICInfo.h"
#include "VykAgentUtil.h"
#include "diskInfo.h"
#include "internetAddressInfo.h"
#include "mainboardInfo.h"
#include "memoryInfo.h"
#include "netUsageInfo.h"
#include "processInfo.h"
#include "routeInfo.h"
#include "serviceInfo.h"
#include "softwareInfo.h"
#include "systemMiscInfo.h"

namespace {

// A failing step costs one line; the collection goes on with the next one.
void Step(int result, const char* failure) {
  // Example: a CPU failure prints "int CAssetInfoGather::gather() get cpu information failed.".
  if (result < 0) std::cout << "int CAssetInfoGather::gather()" << failure << '\n';
}

}  // namespace

// Each call uses fresh gatherers. The CPU, NIC and disk overloads assign their lists, so running
// again replaces those members rather than extending them.
int CAssetInfoGather::gather() {
  // One line per gatherer, in collection order; share directories and
  // monitors have no gatherer and stay empty.
  // clang-format off
  Step(CLogicalDiskInfoGather().gather(asset.m_oLogicalDisks), " get logical disk information failed.");
  Step(CMiscInfoGather().gather(asset.m_oMiscInfo), " get miscellaneous information failed.");
  Step(CIPAddrInfoGather().gather(asset.m_oIPAddrs), " get ip information failed.");
  Step(CIPv6AddrInfoGather().gather(asset.m_IPv6Addrs), " get ipv6 information failed.");
  Step(COSInfoGather().gather(asset.m_oOsInfo), " get os information failed.");
  Step(CScreenSaverInfoGather().gather(asset.m_oScreenSaverInfo), " get screen saver information failed.");
  Step(CDiskPartitionInfoGater().gather(asset.m_oDiskPartitions), " get disk partition information failed.");
  Step(CCPUInfoGather().gather(asset.m_oCPUs), " get cpu information failed.");
  Step(CMemoryInfoGather().gather(asset.m_oMemory), " get memory information failed.");
  Step(CMainboardInfoGather().gather(asset.m_oMainboard), " get main board information failed.");
  Step(CDiskInfoGather().gather(asset.m_oDisks), " get disk information failed.");
  Step(CNICInfoGather().gather(asset.m_oNICs), " get nic information failed.");
  Step(CCDROMInfoGather().gather(asset.m_oCDROMs), " get cd information failed.");
  Step(CBIOSInfoGather().gather(asset.m_oBIOS), " get bios information failed.");
  Step(CSoftwareInfoGather().gather(asset.m_oInstalledSoftWares), " get software information failed.");
  Step(CProcessInfoGather().gather(asset.m_oProcesses), " get process information failed.");
  Step(CServiceInfoGather().gather(asset.m_oServices), " get service information failed.");
  Step(CNetUsgeInfoGather().gather(asset.m_oConnections), " get net usage information failed.");
  Step(CRouteInfoGather().gather(asset.m_oRoutes), " get route information failed.");
  // clang-format on

  asset.m_oGatherTime = GetSysCurrentTime();
  // Always 0, since failures were already reported per step. The time set just above marks the end
  // of the collection, not its start.
  return 0;
}
