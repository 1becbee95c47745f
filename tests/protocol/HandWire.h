// SPDX-License-Identifier: Apache-2.0
// A small datagram encoder written from the header table alone (offsets and
// byte order spelled out here), so the protocol tests check our codec against
// bytes it did not make. Also the keys of the repository's shared settings.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TavroUtility.h"

namespace handwire {

// install/conf/VykShared.conf
const unsigned int kKey[4] = {0x335FB8E2, 0x7E2BDD58, 0x5343D476, 0x96379401};
const char kSuffix[] = "GnvWOmuECAknaSkxhVURIlHLoRK9";

struct Head {
  uint32_t magic = 0x3C81C1F5;
  uint16_t headLen = 52;
  uint8_t encrypt = 0;
  uint8_t compress = 0;
  uint8_t segCount = 1;
  uint8_t segSeq = 1;
  uint32_t idHigh = 0;
  uint32_t idLow = 0;
  uint32_t sessHigh = 0;
  uint32_t sessLow = 0;
  uint16_t type = 0;
  int dataLen = -1;  // -1: the body's length
  bool goodSum = true;
};

inline void Be(std::vector<uint8_t>& v, size_t off, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) v[off + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Header of h.headLen bytes (extra header bytes zero), then the body.
inline std::vector<uint8_t> Datagram(const Head& h, const std::string& body, const char* suffix = kSuffix) {
  std::vector<uint8_t> d(h.headLen + body.size(), 0);
  Be(d, 0, h.magic, 4);
  Be(d, 4, h.headLen, 2);
  // 6..21 checksum, filled last
  d[22] = h.encrypt;
  d[23] = h.compress;
  d[24] = h.segCount;
  d[25] = h.segSeq;
  // 26..31 client address and port, zero
  Be(d, 32, h.idHigh, 4);
  Be(d, 36, h.idLow, 4);
  Be(d, 40, h.sessHigh, 4);
  Be(d, 44, h.sessLow, 4);
  Be(d, 48, h.type, 2);
  Be(d, 50, h.dataLen < 0 ? body.size() : static_cast<size_t>(h.dataLen), 2);
  memcpy(d.data() + h.headLen, body.data(), body.size());
  if (h.goodSum) {
    std::vector<uint8_t> sum(d);
    sum.insert(sum.end(), suffix, suffix + 28);
    MD5Calc(d.data() + 6, sum.data(), sum.size());
  }
  return d;
}

inline uint64_t ReadBe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads a datagram back by the table; false when the checksum is wrong.
struct Parsed {
  Head head;
  std::string body;
};
inline bool Decode(const uint8_t* d, size_t len, Parsed& out, const char* suffix = kSuffix) {
  if (len < 52) return false;
  out.head.magic = static_cast<uint32_t>(ReadBe(d, 4));
  out.head.headLen = static_cast<uint16_t>(ReadBe(d + 4, 2));
  out.head.encrypt = d[22];
  out.head.compress = d[23];
  out.head.segCount = d[24];
  out.head.segSeq = d[25];
  out.head.idHigh = static_cast<uint32_t>(ReadBe(d + 32, 4));
  out.head.idLow = static_cast<uint32_t>(ReadBe(d + 36, 4));
  out.head.sessHigh = static_cast<uint32_t>(ReadBe(d + 40, 4));
  out.head.sessLow = static_cast<uint32_t>(ReadBe(d + 44, 4));
  out.head.type = static_cast<uint16_t>(ReadBe(d + 48, 2));
  out.head.dataLen = static_cast<int>(ReadBe(d + 50, 2));
  if (ReadBe(d + 26, 6) != 0) return false;
  if (out.head.headLen != 52 || len != 52 + static_cast<size_t>(out.head.dataLen)) return false;
  out.body.assign(reinterpret_cast<const char*>(d) + 52, len - 52);
  std::vector<uint8_t> sum(d, d + len);
  memset(sum.data() + 6, 0, 16);
  sum.insert(sum.end(), suffix, suffix + 28);
  uint8_t digest[16];
  MD5Calc(digest, sum.data(), sum.size());
  return memcmp(digest, d + 6, 16) == 0;
}

// Classic TEA, 32 rounds, big-endian words, zero padding: written again here.
inline std::string Tea(const std::string& plain, const unsigned int* k = kKey, bool decipher = false) {
  std::string buf = plain;
  buf.resize((buf.size() + 7) / 8 * 8, '\0');
  for (size_t off = 0; off < buf.size(); off += 8) {
    auto* b = reinterpret_cast<uint8_t*>(&buf[off]);
    uint32_t v0 = static_cast<uint32_t>(ReadBe(b, 4)), v1 = static_cast<uint32_t>(ReadBe(b + 4, 4));
    const uint32_t delta = 0x9E3779B9;
    if (!decipher) {
      uint32_t sum = 0;
      for (int i = 0; i < 32; ++i) {
        sum += delta;
        v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
      }
    } else {
      uint32_t sum = delta * 32;
      for (int i = 0; i < 32; ++i) {
        v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
        v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        sum -= delta;
      }
    }
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<uint8_t>(v0 >> (24 - 8 * i));
      b[4 + i] = static_cast<uint8_t>(v1 >> (24 - 8 * i));
    }
  }
  return buf;
}

}  // namespace handwire
