// SPDX-License-Identifier: Apache-2.0
// Language resources: KEY=value UTF-8 lines, read with CCfgFile.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "CfgFile.h"
#include "TavroUtility.h"

namespace {

const char* const kTag = "VykaUtil";
const int kResourceCapacity = 4096;

// Every text handed out is interned and never freed, so a pointer from
// utl_GetRealStr stays valid when the front end switches the language.
std::mutex s_resLock;
std::set<std::string> s_interned;
std::map<std::string, const char*> s_table;

}  // namespace

int utl_LoadResource(const char* path) {
  CCfgFile res(kResourceCapacity);
  int rc = res.LoadCfgFile(path);
  if (rc != CFG_OK || res.GetVarCount() == 0) {
    tavro::log(kTag, 1, "utl_LoadResource: %s.", rc != CFG_OK ? res.GetError() : "no entry in the resource file");
    return 0;
  }
  std::lock_guard<std::mutex> guard(s_resLock);
  s_table.clear();
  for (const auto& kv : res.GetVars()) s_table[kv.first] = s_interned.insert(kv.second).first->c_str();
  tavro::log(kTag, 4, "utl_LoadResource: %d entries from %s.", res.GetVarCount(), path);
  return 1;
}

const char* utl_GetRealStr(const char* key) {
  if (key == nullptr) return "";
  std::lock_guard<std::mutex> guard(s_resLock);
  auto it = s_table.find(key);
  return it == s_table.end() ? "" : it->second;
}
