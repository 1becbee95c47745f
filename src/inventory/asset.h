// SPDX-License-Identifier: Apache-2.0
// One inventory collection of the machine and its item records.
//
// Every field is text; an empty string means "not available / not collected".
// Item dates are local time "YYYY-MM-DDThh:mm:ss"; the collection time is
// "YYYY-MM-DD hh:mm:ss". Lists keep the order in which the gatherer produced
// them. All records are plain value types: default construction gives empty
// fields and lists, copies are member-wise.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// The item date form "%d-%02d-%02dT%02d:%02d:%02d" (year, month 01-12, day,
// hour, minute, second) of a broken-down time, and of a time_t in local time
// ("" when it cannot be converted, and for years outside 1970-9999: package
// and file dates are any number, and a bogus one is as good as unknown).
std::string AssetItemDate(const struct tm& tm);
std::string AssetItemDate(time_t t);

// Type of a report queue item.
enum EnumAssetInfoType {
  ASSET_INFO_TYPE_TOTAL = 1,
  ASSET_INFO_TYPE_CHANGE = 2,
};

// One mounted file system.
struct CLogicalDiskInfo {
  std::string name;
  std::string description;  // "Mount Point:<dir>;Mount Options:<opts>"
  std::string fileSystem;
  std::string volumSN;    // never set
  std::string size;       // never set
  std::string freeSpace;  // never set
};

struct CMiscellaneousInfo {
  std::string hostname;
  std::string UIowner;                  // front-end user, "root" when unknown
  std::vector<std::string> loginUsers;  // one entry per login record
};

// One IPv4 address of an interface.
struct CIPAddrInfo {
  std::string index;  // 1-based position in the list
  std::string addr;
  std::string dynamic;  // never set
  std::string gateway;  // never set
  std::string mac;      // never set
  std::string subnet;
  std::string DHCPServer;               // never set
  std::vector<std::string> DNSServers;  // never set
};

// One IPv6 address of an interface.
struct CIPv6AddrInfo {
  std::string index;  // 1-based position in the list
  std::string addr;
  std::string gateway;  // never set
  std::string mac;      // never set
  std::string prefix;
  std::vector<std::string> DNSServers;  // never set
  std::vector<std::string> addrs;       // never set
  std::vector<std::string> prefixs;     // never set
};

struct COSInfo {
  std::string name;
  std::string version;
  std::string patch;
  std::string installDate;
  std::string language;  // "2052", "1033" or another four-byte code
  std::string serialNum;
  std::string bootTime;
  std::string time;
};

struct CScreenSaverInfo {
  std::string active;     // only "true" means enabled
  std::string needLogin;  // "true", "false" or "Unknown"
  std::string idelTime;   // seconds, or "Unknown"
};

struct CDiskPartitionInfo {
  std::string dindex;  // 1-based position in the list
  std::string pindex;  // number in its partition table
  std::string type;
  std::string bootable;  // "true" / "false"
  std::string size;      // bytes
};

// Access-control entry of a shared directory (the type exists; none is created).
struct CSDACLInfo {
  std::string domain;
  std::string name;
  std::string type;
  std::string purview;
  std::string action;
};

// Shared directory (never created on this platform).
struct CShareDirectoryInfo {
  std::string index;
  std::string name;
  std::string path;
  std::string type;
  std::vector<CSDACLInfo> acls;
};

// One logical processor.
struct CCPUInfo {
  std::string index;
  std::string name;
  std::string devIndex;
  std::string caption;
  std::string clock;
  std::string extClock;
  std::string maxClock;
  std::string vendor;
  std::string numModel;
  std::string family;  // never set
  std::string stepping;
  std::string microCode;
  std::string cacheSize;
  std::string coreID;
  std::string coreNum;
  std::string bogomips;
};

struct CMemoryInfo {
  std::string totalSize;  // KiB
  std::string freeSize;   // KiB
};

struct CMainboardInfo {
  std::string vendor;
  std::string product;
  std::string serialNum;
};

// One physical disk.
struct CDiskInfo {
  std::string index;  // 1-based position in the list
  std::string interface;
  std::string pnpDevID;  // never set
  std::string model;
  std::string devID;
  std::string partitonNum;  // never set
  std::string size;         // bytes
  std::string SN;
  std::string mediaType;  // never set
};

// One monitor (never created on this platform).
struct CMonitorInfo {
  std::string available;
  std::string caption;
  std::string description;
  std::string vendor;
  std::string type;
  std::string pnpDevID;
  std::string height;
  std::string width;
  std::string status;
};

// One network adapter.
struct CNICInfo {
  std::string index;  // kernel interface index
  std::string name;
  std::string pnpDevID;  // never set
  std::string gateway;   // never set
  std::string dynamic;   // never set
  std::string ipAddr;    // first IPv4 address
  std::string MAC;
};

struct CCDROMInfo {
  std::string name;
  std::string media;        // "cd"
  std::string driveLetter;  // device node
  std::string pnpDevID;     // never set
};

struct CBIOSInfo {
  std::string caption;
  std::string vendor;
  std::string date;
  std::string version;
  std::string serialNum;
};

// One installed package.
struct CSoftwareInfo {
  std::string name;
  std::string version;
  std::string installDate;
  std::string license;
};

// One running process.
struct CProcessInfo {
  std::string name;
  std::string creationTime;
  std::string pid;
  std::string path;             // directory of the program file
  std::string physicalMem;      // never set
  std::string virtualMem;       // never set
  std::string readBytes;        // never set
  std::string readCount;        // never set
  std::string writeBytes;       // never set
  std::string writeCount;       // never set
  std::string threadCount;      // never set
  std::string fdCount;          // never set
  std::string cpuTime;          // never set
  std::string priority;         // never set
  std::string cmd;              // never set
  std::string ownUser;          // never set
  std::string vendor;           // never set
  std::string imageCreateTime;  // never set
  std::string imageModifyTime;  // never set
};

// One system service.
struct CServiceInfo {
  std::string name;  // unit names without ".service", joined by "/"
  std::string disName;
  std::string startMode;  // "Auto" / "Disabled"
  std::string state;      // "running" / "stopped"
  std::string description;
  std::string path;
  std::string vendor;
  std::string createTime;
  std::string modifyTime;
};

// One TCP or UDP socket.
struct CConnectInfo {
  std::string srcAddr;
  std::string srcPort;
  std::string dstAddr;
  std::string dstPort;
  std::string protocol;
  std::string state;
  std::string pid;
  std::string procName;
  std::string procPath;
};

// One IPv4 route.
struct CRouteInfo {
  std::string dst;
  std::string mask;
  std::string nexthop;  // "0.0.0.0" for a direct route
  std::string metric;
  std::string ifindex;
  std::string ifname;
  std::string mac;
};

// One complete collection. Members 17-21 (software, processes, services,
// connections, routes) are the software side that empty() and clear() see.
class CAssetInfo {
 public:
  std::vector<CLogicalDiskInfo> m_oLogicalDisks;
  CMiscellaneousInfo m_oMiscInfo;
  std::vector<CIPAddrInfo> m_oIPAddrs;
  std::vector<CIPv6AddrInfo> m_IPv6Addrs;
  COSInfo m_oOsInfo;
  CScreenSaverInfo m_oScreenSaverInfo;
  std::vector<CDiskPartitionInfo> m_oDiskPartitions;
  std::vector<CShareDirectoryInfo> m_oShareDirs;  // never filled
  std::vector<CCPUInfo> m_oCPUs;
  CMemoryInfo m_oMemory;
  CMainboardInfo m_oMainboard;
  std::vector<CDiskInfo> m_oDisks;
  std::vector<CMonitorInfo> m_oMonitors;  // never filled
  std::vector<CNICInfo> m_oNICs;
  std::vector<CCDROMInfo> m_oCDROMs;
  CBIOSInfo m_oBIOS;
  std::vector<CSoftwareInfo> m_oInstalledSoftWares;
  std::vector<CProcessInfo> m_oProcesses;
  std::vector<CServiceInfo> m_oServices;
  std::vector<CConnectInfo> m_oConnections;
  std::vector<CRouteInfo> m_oRoutes;
  std::string m_oGatherTime;  // "%Y-%m-%d %H:%M:%S", not part of the XML

  // True when the five software-side lists are all empty.
  bool empty() const;
  // Empties the five software-side lists only; the rest and the time stay.
  void clear();
};
