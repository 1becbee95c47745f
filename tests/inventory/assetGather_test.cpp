// SPDX-License-Identifier: Apache-2.0
// A whole collection on a machine without any of the external tools: it still
// succeeds, is stamped, and reports exactly the gatherers that failed.
#include "assetGather.h"

#include <gtest/gtest.h>

#include <string>

#include "RootedPath.h"
#include "fakeTools.h"
#include "gatherMethodTable.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::EnvGuard;
using vyktest::RootGuard;
using vyktest::ScratchDir;

namespace {

// Steps 3, 4 and 19 read this machine's own interfaces and routes (no root
// applies to getifaddrs or netlink): their lines vary and are left out.
std::string WithoutLocalNetworkLines(const std::string& text) {
  std::string kept;
  for (const std::string& line : vyktest::Lines(text)) {
    if (line.rfind("CIPAddrInfoGather::", 0) == 0 || line.rfind("CIPv6AddrInfoGather::", 0) == 0 ||
        line.rfind("CRouteInfoGather::", 0) == 0 || line == "discard route other main table.")
      continue;
    kept += line + "\n";
  }
  return kept;
}

// `text` has the shape of `pattern`, where '9' stands for any digit.
bool HasShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = pattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(AssetInfoGather, NoToolsStillCollects) {
  ScratchDir root, emptyBin;
  RootGuard rooted(root.path());
  EnvGuard path("PATH", emptyBin.path());
  EnvGuard lang("LANG", nullptr);

  CAssetInfoGather g;
  CaptureStdout();
  EXPECT_EQ(g.gather(), 0);
  const std::string out = WithoutLocalNetworkLines(GetCapturedStdout());

  // The OS gatherer runs twice (its own step, then inside the screen-saver
  // gatherer); with no release file both runs fall back to the fixed values.
  const std::string osFallback = std::string() +
      "COSInfoGather::gahter_by_os_release_file can't find os-release file.\n"
      "COSInfoGather::gather_by_all_method try os-release failed.\n"
      "COSInfoGather::gather_by_redhat_realease_file can't find os-release file.\n"
      "COSInfoGather::gather_by_all_method try redhat-release failed.\n"
      "COSInfoGather::gather_by_issue_file not found issue file " + root.path() + "/etc/issue\n"
      "COSInfoGather::gather_by_all_method try issue failed.\n"
      "int COSInfoGather::gather_os_lang_by_enviroment_var() os.language = \xE5\x85\xB6\xE5\xAE\x83\n"
      "COSInfoGather::gather_by_all_method try fake successfully.\n";

  // Every gatherer's lines, in collection order; a gatherer that joins the
  // sequence adds its lines here.
  const std::string expected = std::string() +
      // step 1, logical disks
      "CLogicalDiskInfoGather::gather_by_mounted_fs_descriptor_file setmntent failed.\n"
      "CLogicalDiskInfoGather::gather by mounted filesystem descriptor file failed.\n"
      // step 2, miscellaneous (no accounting file, no front-end values)
      "failed to open: /var/run/utmp\n"
      "get login user failed.\n"
      "CMiscInfoGather::getUIowner no user info, use root as default.\n" +
      // step 5, OS: no release file, so the fixed values
      osFallback +
      // step 6, screen saver: its own OS gatherer, then no desktop family for "Linux"
      osFallback +
      "CScreenSaverInfoGather::gather_by_gsettings osname = Linux\n"
      "CScreenSaverInfoGather::gather_by_gsettings not support osname Linux\n"
      "CScreenSaverInfoGather::gather_by_all_method try gsettings failed.\n"
      "CScreenSaverInfoGather::gather_by_all_method try fake successfully.\n"
      // step 7, partitions (udev not loaded)
      "UdevFacade::udev_new udev_new_func = NULL\n"
      "CDiskPartitionInfoGater::gather_by_udev udev_new failed.\n"
      "CDiskPartitionInfoGater::gather gather by udev failed.\n"
      // steps 8 and 9, processors and memory
      "CCPUInfoGather::gather_by_procfs failed to open " + root.path() + "/proc/cpuinfo\n"
      "CCPUInfoGather::gather gather_by_procfs failed.\n"
      "CMemoryInfoGather::gather_by_procfs failed to open " + root.path() + "/proc/meminfo\n"
      "CMemoryInfoGather::gather: gather by procfs failed.\n"
      // steps 10 to 14, main board, disks, NICs, CD-ROMs, BIOS
      "UdevFacade::udev_new udev_new_func = NULL\n"
      "CMainboardInfoGather::gather_by_udev udev_new failed.\n"
      "CMainboardInfoGather::gather: gather by udev failed.\n"
      "UdevFacade::udev_new udev_new_func = NULL\n"
      "CDiskInfoGather::gather_by_udev udev_new failed.\n"
      "CDiskInfoGather::gather get by udev failed.\n"
      "UdevFacade::udev_new udev_new_func = NULL\n"
      "CNICInfoGather::gather_by_udev udev_new failed.\n"
      "CNICInfoGather::gather get by udev failed.\n"
      "UdevFacade::udev_new udev_new_func = NULL\n"
      "CCDROMInfoGather::gather_by_udev udev_new failed.\n"
      "CCDROMInfoGather::gather get by udev failed.\n"
      "UdevFacade::udev_new udev_new_func = NULL\n"
      "CBIOSInfoGather::gather_by_udev udev_new failed.\n"
      "CBIOSInfoGather::gather: gather by udev failed.\n"
      // step 15, software
      "rpm -qa --qf '\"%{NAME}\" \"%{VERSION}\" \"%{INSTALLTIME:date}\" \"%{LICENSE}\"\\n' "
      "is not available!\n"
      "int CSoftwareInfoGather::gather_by_rpm(std::vector<CSoftwareInfo, "
      "std::allocator<CSoftwareInfo> >&) try rpm tool failed.\n"
      "CSoftwareInfoGather::recover locale to C\n"
      "CSoftwareInfoGather::gather try rpm failed.\n"
      "dpkg-query --show -f '\"${Package}\"\t\"${Version}\"\t\"${db-fsys:Last-Modified}\"\t\"${db:Status-Status}\"\n' "
      "is not available!\n"
      "int CSoftwareInfoGather::gather_by_dpkg(std::vector<CSoftwareInfo, "
      "std::allocator<CSoftwareInfo> >&) try dpkg tool failed.\n"
      "CSoftwareInfoGather::gather try dpkg failed.\n"
      "CSoftwareInfoGather::gather all method failed.\n"
      "int CAssetInfoGather::gather() get software information failed.\n"
      // step 16, processes (no /proc under the root)
      "void CProcessInfoGather::traversalProc(bool (CProcessInfoGather::*)(std::string), "
      "int (CProcessInfoGather::*)(std::string)):open /proc failed, No such file or directory\n"
      // step 17, services
      "systemctl -t service show '*.service' -p "
      "Names,Description,ExecStart,ActiveState,SubState,LoadState is not available!\n"
      "int CServiceInfoGather::gather(std::vector<CServiceInfo, std::allocator<CServiceInfo> >&) "
      "systemctl get service information failed.\n"
      "int CAssetInfoGather::gather() get service information failed.\n"
      // step 18, connections
      "ss -n -a -t -u -p is not available!\n"
      "int CNetUsgeInfoGather::gather(std::vector<CConnectInfo, std::allocator<CConnectInfo> >&) "
      "ss get connection information failed.\n"
      "int CAssetInfoGather::gather() get net usage information failed.\n";
  EXPECT_EQ(out, expected);

  EXPECT_TRUE(HasShape(g.asset.m_oGatherTime, "9999-99-99 99:99:99")) << g.asset.m_oGatherTime;
  EXPECT_EQ(g.asset.m_oOsInfo.name, "Linux");
  EXPECT_EQ(g.asset.m_oScreenSaverInfo.active, "Unknown");
  EXPECT_EQ(g.asset.m_oMiscInfo.UIowner, "root");
  EXPECT_TRUE(g.asset.m_oInstalledSoftWares.empty());
  EXPECT_TRUE(g.asset.m_oServices.empty());
  EXPECT_TRUE(g.asset.m_oConnections.empty());
  EXPECT_TRUE(g.asset.m_oProcesses.empty());
  EXPECT_TRUE(g.asset.m_oShareDirs.empty());
  EXPECT_TRUE(g.asset.m_oMonitors.empty());
}

// A gatherer with a three-entry table whose answers are set per case.
class Tried {
 public:
  typedef int (Tried::*Method)(int&);
  Tried() {
    table.emplace_back("one", &Tried::first);
    table.emplace_back("two", &Tried::second);
    table.emplace_back("three", &Tried::third);
  }
  int first(int& calls) { return ++calls, answer[0]; }
  int second(int& calls) { return ++calls, answer[1]; }
  int third(int& calls) { return ++calls, answer[2]; }
  int answer[3] = {-1, -1, -1};
  GatherMethodTable<Method> table;
};

TEST(GatherMethodTable, TriesInOrderUntilOneWorks) {
  struct Case {
    int answer[3];
    int result;
    int calls;
    const char* out;
  } cases[] = {
      {{0, 0, 0}, 0, 1, "P:one ok\n"},  // first entry works: one line only
      {{-1, 5, 0}, 0, 2, "P:one failed.\nP:two ok\n"},
      {{-1, -2, -1}, -1, 3, "P:one failed.\nP:two failed.\nP:three failed.\n"},
  };
  for (const Case& c : cases) {
    Tried t;
    std::copy(c.answer, c.answer + 3, t.answer);
    int calls = 0;
    CaptureStdout();
    EXPECT_EQ(DriveMethodTable(t, t.table, "P:", " ok", calls), c.result);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(calls, c.calls);
  }
  Tried empty;
  empty.table.clear();
  int calls = 0;
  CaptureStdout();
  EXPECT_EQ(DriveMethodTable(empty, empty.table, "P:", " ok", calls), -1);
  EXPECT_EQ(GetCapturedStdout(), "");
}

}  // namespace
