// SPDX-License-Identifier: Apache-2.0
// The inventory document the server receives, and the reader of its
// installed-software list.
//
// The document is one line in UTF-8 (the declaration names GBK; the text is
// converted when it leaves the agent, characters GBK lacks as character
// references). Every value between tags is escaped, bytes that are not UTF-8
// written as '?'; each system and hardware section ends with a <Digest> of its
// raw values.
// Element names, their order, the escaping, the digests and the Base64 fields
// are wire content: the server parses them as they are.
#pragma once

#include <string>
#include <vector>

#include "BasedTXmlParser.h"
#include "asset.h"

class CAssetXML {
 public:
  CAssetXML() = default;

  // Each operation rebuilds `xml` from the header and returns it.
  // The whole inventory.
  std::string& toXML(const CAssetInfo& asset);
  // Installed-software changes between two collections plus the volatile
  // lists of the new one; the empty string when the installed software is
  // the same (as a multiset of name and version).
  std::string& diffXML(const CAssetInfo& oldAsset, const CAssetInfo& newAsset);
  // The answer to a scan when nothing changed: the volatile lists only.
  std::string& scanNoChangeXML(const CAssetInfo& asset);

  // Base64 of the MD5 of `len` bytes, escaped, inside <Digest></Digest>.
  static std::string md5XMLItem(const char* bytes, size_t len);
  // Base64 text of `len` bytes; empty when the work buffer cannot be had.
  static std::string base64Encode(const char* bytes, size_t len);

  std::string xml;

 private:
  void SetXMLHeader();
  void SetXMLTail();
  void SetSystem(const CAssetInfo& asset);
  void SetHardWare(const CAssetInfo& asset);
  void SetSoftware(const CAssetInfo& asset);

  int AddLogicalDiskInfo(const std::vector<CLogicalDiskInfo>& disks);
  int AddSystemInfo(const CMiscellaneousInfo& misc);
  int AddHostName(const CMiscellaneousInfo& misc);
  int AddIPInfo(const std::vector<CIPAddrInfo>& addrs);
  int AddIPv6Info(const std::vector<CIPv6AddrInfo>& addrs);
  int AddOSInfo(const COSInfo& os);
  int AddScreenSaverInfo(const CScreenSaverInfo& saver);
  int AddDiskPartitionInfo(const std::vector<CDiskPartitionInfo>& parts);
  int AddSharedDirInfo(const std::vector<CShareDirectoryInfo>& shares);

  int AddCPUInfo(const std::vector<CCPUInfo>& cpus);
  int AddMemoryInfo(const CMemoryInfo& memory);
  int AddMainBoardInfo(const CMainboardInfo& board);
  int AddMonitorInfo(const std::vector<CMonitorInfo>& monitors);
  int AddDiskInfo(const std::vector<CDiskInfo>& disks);
  int AddNICInfo(const std::vector<CNICInfo>& nics);
  int AddCDRomInfo(const std::vector<CCDROMInfo>& cdroms);
  int AddBIOSInfo(const CBIOSInfo& bios);

  int AddSotfwareInfo(const std::vector<CSoftwareInfo>& softwares);
  int AddProcessInfo(const std::vector<CProcessInfo>& processes);
  int AddServiceInfo(const std::vector<CServiceInfo>& services);
  int AddNetusageInfo(const std::vector<CConnectInfo>& connections);
  int AddRouteInfo(const std::vector<CRouteInfo>& routes);

  // The difference document's software part; returns 1 when the installed
  // software differs, 0 when it does not.
  int DiffSoftware(const CAssetInfo& oldAsset, const CAssetInfo& newAsset);
  int DiffSotfwareInfo(const std::vector<CSoftwareInfo>& oldList,
                       const std::vector<CSoftwareInfo>& newList);
  // The volatile lists are not compared: the new record's lists are sent whole.
  int DiffProcessInfo(const std::vector<CProcessInfo>& newList);
  int DiffServiceInfo(const std::vector<CServiceInfo>& newList);
  int DiffNetusageInfo(const std::vector<CConnectInfo>& newList);
  int DiffRouteInfo(const std::vector<CRouteInfo>& newList);
  int ScanNoChangeSoftwareInfo(const CAssetInfo& asset);

  // Appends the digest element of m_digestSrc.
  void AppendDigest();

  // Raw values of the section being written; reused so that a document costs
  // no allocation per section.
  std::string m_digestSrc;
};

// Rebuilds the installed-software list of a whole document (a snapshot file).
class CAssetXMLParser : public CBasedTXmlParser {
 public:
  CAssetXMLParser() = default;
  ~CAssetXMLParser() override = default;

  CAssetInfo& fromXML(std::string text);
  CAssetInfo& fromXMLFile(std::string path);

  int softwareFromXML(CAssetInfo& info);
  int softwareInfoFromXML(std::vector<CSoftwareInfo>& softwares);
  // The snapshot's volatile lists are never needed: these read nothing.
  int processInfoFromXML(std::vector<CProcessInfo>& processes);
  int serviceInfoFromXML(std::vector<CServiceInfo>& services);
  int netusageInfoFromXML(std::vector<CConnectInfo>& connections);

  CAssetInfo asset;
};
