// SPDX-License-Identifier: Apache-2.0
// A machine-sized inventory for the reporting benchmarks: 5,000 packages,
// 400 processes, 200 services, 300 connections, 50 routes, plus a few disks,
// addresses and CPUs. Values have realistic lengths; some need escaping.
#pragma once

#include <string>

#include "asset.h"

// Builds the inventory by value with fixed counts for everything except packages, so two calls
// with the same argument give equal assets; n turns an index into its decimal text.
inline CAssetInfo SyntheticAsset(size_t packages = 5000) {
  CAssetInfo a;
  auto n = [](size_t i) { return std::to_string(i); };
  a.m_oMiscInfo = {"build-host-07", "alice", {"alice tty7 :0"}};
  a.m_oOsInfo = {"Debian GNU/Linux", "12", "12.5", "2024-01-02T03:04:05", "1033", "Open Source Project", "Unknown",
                 "Unknown"};
  a.m_oScreenSaverInfo = {"true", "true", "300"};
  a.m_oMemory = {"16314284", "9123456"};
  a.m_oMainboard = {"ACME Corp.", "B650 <Pro>", "MB-123456789"};
  a.m_oBIOS = {"Desktop PC", "American Megatrends", "2023-07-14T00:00:00", "1.20", "SYS-987654"};
  // Four of each per-interface item, numbered from 1; only the first partition gets "true" in its
  // fourth field, and NIC indexes start at 2.
  for (size_t i = 0; i < 4; ++i) {
    a.m_oLogicalDisks.push_back({"/dev/nvme0n1p" + n(i + 1), "Mount Point:/mnt/d" + n(i) + ";Mount Options:rw,relatime",
                                 "ext4", "", "", ""});
    a.m_oDiskPartitions.push_back({n(i + 1), n(i + 1), "ext4", i == 0 ? "true" : "false", "512110190592"});
    a.m_oIPAddrs.push_back({n(i + 1), "192.168.1." + n(10 + i), "", "", "", "255.255.255.0", "", {}});
    CIPv6AddrInfo v6;
    v6.index = n(i + 1);
    v6.addr = "fe80::1c2d:3e4f:5a6b:" + n(7000 + i);
    v6.prefix = "64";
    a.m_IPv6Addrs.push_back(v6);
    // The MAC's last octet is "0" followed by the index, which gives 3c:7c:3f:aa:bb:00 through
    // :03.
    a.m_oNICs.push_back({n(i + 2), "enp" + n(i) + "s0", "", "", "", "192.168.1." + n(10 + i), "3c:7c:3f:aa:bb:0" + n(i)});
  }
  // Sixteen CPUs that differ only in index.
  for (size_t i = 0; i < 16; ++i) {
    CCPUInfo c;
    c.index = n(i);
    c.name = "AMD Ryzen 7 7700X 8-Core Processor";
    c.devIndex = "0";
    c.caption = "AuthenticAMD Family 25 Model 97 Stepping 2";
    c.clock = c.maxClock = "4500";
    c.extClock = "100";
    a.m_oCPUs.push_back(c);
  }
  a.m_oDisks.push_back({"1", "nvme", "", "Samsung SSD 980 PRO 1TB", "259", "", "1000204886016", "S5GXNF0R123456", ""});
  a.m_oCDROMs.push_back({"DVD-RW DRU-870S", "cd", "/dev/sr0", ""});
  // Versions repeat with i % 37 and i % 5, so package 40 gets "2.3.1-3+deb12u0". Every tenth
  // license holds an ampersand and quotes, and service descriptions hold angle brackets, so the
  // encoder's escaping is exercised.
  for (size_t i = 0; i < packages; ++i)
    a.m_oInstalledSoftWares.push_back({"lib-package-" + n(i), "2." + n(i % 37) + ".1-3+deb12u" + n(i % 5),
                                       "2024-01-02T03:04:05", i % 10 == 0 ? "GPL-2+ & \"LGPL\"" : ""});
  for (size_t i = 0; i < 400; ++i) {
    CProcessInfo p;
    p.name = "process-" + n(i);
    p.creationTime = "2024-03-05T08:09:10";
    p.pid = n(1000 + i);
    p.path = "/usr/lib/x86_64-linux-gnu/some/longer/directory/" + n(i);
    a.m_oProcesses.push_back(p);
  }
  for (size_t i = 0; i < 200; ++i)
    a.m_oServices.push_back({"unit-" + n(i), "unit-" + n(i), "Auto", "running", "Service number " + n(i) + " <daemon>",
                             "/usr/sbin/daemon-" + n(i), "Open Source", "2024-01-02T03:04:05", "2024-01-02T03:04:05"});
  // Each connection names process i % 400 with the matching pid: connection 5 gives pid "1005" and
  // "process-5", the same as process 5. Remote addresses repeat after 250 connections.
  for (size_t i = 0; i < 300; ++i)
    a.m_oConnections.push_back({"192.168.1.10", n(40000 + i), "93.184.216." + n(i % 250), "443", "tcp", "ESTAB",
                                n(1000 + i % 400), "process-" + n(i % 400), "/usr/bin/process-" + n(i % 400)});
  for (size_t i = 0; i < 50; ++i)
    a.m_oRoutes.push_back({"10." + n(i) + ".0.0", "255.255.0.0", "192.168.1.1", "100", "2", "enp0s0",
                           "3c:7c:3f:aa:bb:00"});
  return a;
}
