// SPDX-License-Identifier: Apache-2.0
// The reports of the load generator and the ingest benchmark: whole reports
// written by the agent's own report writer, varied as a fleet's are
// (package sets, versions, hardware, running processes), and the agent's
// change documents between them. About 200 KB of XML each with the default
// 700 packages, deflating 11 times, as real ones do. ASCII only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "SyntheticAsset.h"
#include "assetXML.h"

struct LoadgenDocs {
  // Machine v's whole reports over time: whole[v * generations + g]; each
  // generation upgrades a few packages of the one before, as a machine's
  // successive reports differ.
  std::vector<std::string> whole;
  size_t generations = 1;
  std::vector<std::string> change;  // a few packages upgraded, one added, one removed
};

// Machine v of a simulated fleet: package names, versions and dates as
// varied as a real list (so that its documents deflate about as well as real
// ones), hardware and running processes that differ between machines.
// `seedOut` gets the generator's state as it left it, for what follows from it.
inline CAssetInfo LoadgenMachine(size_t v, size_t packageCount, uint64_t* seedOut = nullptr) {
  CAssetInfo a = SyntheticAsset(0);
  a.m_oProcesses.resize(70 + v % 20);
  a.m_oServices.resize(40 + v % 10);
  a.m_oConnections.resize(25 + v % 15);
  a.m_oRoutes.resize(4 + v % 4);
  a.m_oMiscInfo.hostname = "desk-" + std::to_string(1000 + v);
  a.m_oMemory.totalSize = std::to_string(8192000 * (1 + v % 4));
  uint64_t seed = 88172645463325252ULL + v;
  auto rnd = [&seed](uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  static const char* const kPart[] = {"lib", "gtk", "python3", "x11", "font", "gnome", "kde", "perl", "qt",
                                      "data", "utils", "common", "dev", "core", "bin", "doc", "tools", "gl",
                                      "audio", "net", "ssl", "xml", "sane", "cups", "pulse", "mesa", "icu"};
  const size_t packages = packageCount + (v * 37) % 120;
  for (size_t p = 0; p < packages; ++p) {
    std::string name = kPart[rnd(27)];
    for (uint64_t k = 1 + rnd(2); k > 0; --k) name += std::string("-") + kPart[rnd(27)];
    name += std::to_string(p);
    std::string version = std::to_string(rnd(4)) + "." + std::to_string(rnd(12)) + "." + std::to_string(rnd(20)) +
                          "-" + std::to_string(1 + rnd(9)) + (rnd(3) == 0 ? "+deb12u" + std::to_string(rnd(9)) : "");
    char date[32];
    snprintf(date, sizeof(date), "2024-%02u-%02uT%02u:%02u:00", static_cast<unsigned>(1 + rnd(3)),
             static_cast<unsigned>(1 + rnd(28)), static_cast<unsigned>(8 + rnd(3)), static_cast<unsigned>(rnd(60)));
    a.m_oInstalledSoftWares.push_back({name, version, date, rnd(8) == 0 ? "GPL-2+" : ""});
  }
  for (auto& pr : a.m_oProcesses) pr.pid = std::to_string(300 + rnd(60000));
  for (auto& c : a.m_oConnections) c.srcPort = std::to_string(32768 + rnd(28000));
  if (seedOut != nullptr) *seedOut = seed;
  return a;
}

inline LoadgenDocs MakeLoadgenDocs(size_t packageCount, size_t variants, size_t generations = 1) {
  LoadgenDocs out;
  out.generations = std::max<size_t>(1, generations);
  generations = out.generations;
  static const char* const kOs[][3] = {{"Debian GNU/Linux", "12", "12.5"},
                                       {"Ubuntu", "22.04", "22.04.4 LTS"},
                                       {"Ubuntu", "24.04", "24.04.1 LTS"},
                                       {"Fedora Linux", "40", "40"}};
  CAssetXML xml;
  std::vector<CAssetInfo> assets;
  for (size_t v = 0; v < std::max<size_t>(1, variants); ++v) {
    uint64_t seed = 0;
    CAssetInfo a = LoadgenMachine(v, packageCount, &seed);
    auto rnd = [&seed](uint64_t n) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed % n;
    };
    a.m_oOsInfo.name = kOs[v % 4][0];
    a.m_oOsInfo.version = kOs[v % 4][1];
    a.m_oOsInfo.patch = kOs[v % 4][2];
    out.whole.push_back(xml.toXML(a));
    CAssetInfo later = a;
    for (size_t g = 1; g < generations; ++g) {
      auto& sw = later.m_oInstalledSoftWares;
      for (size_t k = 0; k < 3 && !sw.empty(); ++k) sw[rnd(sw.size())].version += "+u" + std::to_string(g);
      if (g % 2 == 0) sw.push_back({"added-" + std::to_string(g), "1.0-" + std::to_string(g), "2026-12-01T10:00:00", ""});
      for (auto& pr : later.m_oProcesses) pr.pid = std::to_string(300 + rnd(60000));
      out.whole.push_back(xml.toXML(later));
    }
    assets.push_back(std::move(a));
  }
  // Change reports: a few packages upgraded, one added, one removed.
  for (size_t v = 0; v < assets.size(); ++v) {
    CAssetInfo after = assets[v];
    auto& sw = after.m_oInstalledSoftWares;
    for (size_t p = 5 + v; p < sw.size() && p < 5 + v + 3 * 41; p += 41) sw[p].version += ".1";
    sw.push_back({"new-tool-" + std::to_string(v), "1.0-1", "2026-12-01T10:00:00", ""});
    if (!sw.empty()) sw.erase(sw.begin() + static_cast<long>(v % sw.size()));
    std::string doc = xml.diffXML(assets[v], after);
    if (!doc.empty()) out.change.push_back(doc);
  }
  return out;
}
