// SPDX-License-Identifier: Apache-2.0
// The datagram format on its own, free of the agent's session state, so that
// the agent's channel and the reference server share one codec.
//
// A datagram is a 52-byte header (every multi-byte field big-endian) and a
// body of exactly usPktDataLen bytes. The MD5 checksum covers header and body
// with the checksum field zeroed, followed by the 28-byte checksum suffix
// that both ends hold and never send. See docs/wire.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vykwire {

constexpr uint32_t kMagic = 0x3C81C1F5;
constexpr size_t kHeadLen = 52;
constexpr size_t kSuffixLen = 28;
constexpr size_t kMaxDatagram = 65507;               // largest UDP payload
constexpr size_t kMaxBody = kMaxDatagram - kHeadLen;  // 65455

enum : uint8_t { kEncryptNone = 0, kEncryptTea = 1 };
enum : uint8_t { kCompressNone = 0, kCompressZip = 1 };

// The header in host order.
struct PktHead {
  uint16_t headLen = kHeadLen;
  uint8_t checkSum[16] = {};
  uint8_t encryptType = kEncryptNone;
  uint8_t compressType = kCompressNone;
  uint8_t segCount = 1;
  uint8_t segSeq = 1;
  uint32_t clientIpV4 = 0;
  uint16_t clientPort = 0;
  uint32_t pktIdHigh = 0;
  uint32_t pktIdLow = 0;
  uint32_t sessionIdHigh = 0;
  uint32_t sessionIdLow = 0;
  uint16_t type = 0;
  uint16_t dataLen = 0;
};

// The shared secrets: the TEA packet key and the checksum suffix.
struct WireKeys {
  unsigned int key[4] = {};
  unsigned char suffix[kSuffixLen] = {};
};

// From the shared settings file (PACKET_KEY, CHECKSUM_SUFFIX); false when
// either is missing or malformed.
bool LoadWireKeys(WireKeys& keys);

// Header and body into `out` with the checksum filled in. The body is the
// final bytes (already compressed, enciphered and padded). False, `out`
// untouched, when the body exceeds kMaxBody.
bool BuildDatagram(const PktHead& head, const uint8_t* body, size_t bodyLen, const WireKeys& keys,
                   std::vector<uint8_t>& out);

enum class HeadResult { Ok, TooShort, BadMagic, BadHeadLen, BadDataLen };

// Reads and checks the framing of a received datagram: size, magic, header
// length (at least 52 and within the datagram) and the body length. On Ok,
// the body is the last head.dataLen bytes, starting at head.headLen.
HeadResult ParseHead(const uint8_t* data, size_t len, PktHead& head);

// True when the datagram's checksum matches (with the suffix appended).
bool ChecksumMatches(const uint8_t* data, size_t len, const WireKeys& keys);

// TEA on whole 8-byte blocks; the last block is zero-padded.
bool TeaEncipher(const uint8_t* in, size_t len, const unsigned int key[4], std::vector<uint8_t>& out);
// Needs a length that is a multiple of 8.
bool TeaDecipher(const uint8_t* in, size_t len, const unsigned int key[4], std::vector<uint8_t>& out);

// zlib `compress` format (with its header).
bool Compress(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
// Inflates a zlib stream, refusing output larger than maxOut bytes.
bool Inflate(const uint8_t* in, size_t len, size_t maxOut, std::vector<uint8_t>& out);

}  // namespace vykwire
