// The console's pages, styles and scripts (src/server/web), built into the
// program so that the console needs no files beside it.
#pragma once

#include <cstddef>
#include <string>

namespace vyksrv {

struct WebAsset {
  const char* name;  // file name in src/server/web
  const unsigned char* data;
  size_t size;
};
extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

inline const WebAsset* FindWebAsset(const std::string& name) {
  for (size_t i = 0; i < kWebAssetCount; ++i) {
    if (name == kWebAssets[i].name) return &kWebAssets[i];
  }
  return nullptr;
}

}  // namespace vyksrv
