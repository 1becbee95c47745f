// SPDX-License-Identifier: Apache-2.0
// Layout of one report queue item (the file AssetInfoMap.aim holds zero or
// more, oldest first, back to back). Files written by an earlier run must
// stay readable, so this layout never changes:
//
//   offset 0  1 byte   type: 1 whole inventory, 2 difference / no change
//   offset 1  8 bytes  L, payload length, unsigned 64-bit little-endian
//   offset 9  L bytes  zlib stream (compress()) of the GBK document plus one
//                      zero byte; exactly the compressed body of the report
#pragma once

#include <cstddef>
#include <cstdint>

namespace aimq {

constexpr size_t kTypeOffset = 0;
constexpr size_t kTypeSize = 1;
constexpr size_t kLenOffset = 1;
constexpr size_t kLenSize = 8;
constexpr size_t kHeadSize = 9;  // an item occupies kHeadSize + L bytes

static_assert(kLenOffset == kTypeOffset + kTypeSize, "queue item layout changed");
static_assert(kHeadSize == kLenOffset + kLenSize && kHeadSize == 9, "queue item layout changed");

inline void EncodeLen(uint64_t len, unsigned char out[kLenSize]) {
  for (size_t i = 0; i < kLenSize; ++i) out[i] = static_cast<unsigned char>(len >> (8 * i));
}

inline uint64_t DecodeLen(const unsigned char in[kLenSize]) {
  uint64_t len = 0;
  for (size_t i = 0; i < kLenSize; ++i) len |= static_cast<uint64_t>(in[i]) << (8 * i);
  return len;
}

}  // namespace aimq
