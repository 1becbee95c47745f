/*
 * Encodes and decodes the fixed 52-byte datagram header, signs and checks datagrams with a keyed
 * MD5, and wraps TEA and zlib for bodies. A sender compresses, enciphers and then calls
 * BuildDatagram. A receiver calls ParseHead for framing and ChecksumMatches for the digest, then
 * deciphers and inflates the body. BuildDatagram and ChecksumMatches both go through Digest, so
 * they hash the same bytes the same way. The keys come from LoadWireKeys and are only read here.
 */
#include "VykWire.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "TavroUtility.h"

namespace vykwire {

namespace {

// Field offsets of the header (see docs/wire.md).
enum : size_t {
  kOffMagic = 0,
  kOffHeadLen = 4,
  // The checksum takes bytes 6 to 21, which is why the next field starts at 22; Digest zeroes
  // exactly these 16 bytes.
  kOffCheckSum = 6,
  kOffEncrypt = 22,
  kOffCompress = 23,
  kOffSegCount = 24,
  kOffSegSeq = 25,
  kOffClientIp = 26,
  kOffClientPort = 30,
  kOffPktIdHigh = 32,
  kOffPktIdLow = 36,
  kOffSessHigh = 40,
  kOffSessLow = 44,
  kOffType = 48,
  kOffDataLen = 50,
};
static_assert(kOffDataLen + 2 == kHeadLen, "the header is 52 bytes");

// Big-endian: Put16(p, 0x1234) stores 0x12 then 0x34, and Get16 reads them back as 0x1234.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// MD5 of the datagram with its checksum field zeroed and the suffix appended.
bool Digest(const uint8_t* data, size_t len, const WireKeys& keys, uint8_t digest[16]) {
  // Works on a copy of len + 28 bytes, the datagram followed by the suffix, so a received checksum
  // is zeroed only in the copy and the caller's bytes stay intact.
  if (data == nullptr || len < kHeadLen) return false;
  std::vector<uint8_t> buf(len + kSuffixLen);
  memcpy(buf.data(), data, len);
  memset(buf.data() + kOffCheckSum, 0, 16);
  memcpy(buf.data() + len, keys.suffix, kSuffixLen);
  MD5Calc(digest, buf.data(), buf.size());
  return true;
}

}  // namespace

bool LoadWireKeys(WireKeys& keys) {
  // Reads into a temporary so that on any failure the caller's keys stay as they were.
  WireKeys loaded;
  if (!utl_GetPacketKey(loaded.key) || !utl_GetChecksumSuffix(loaded.suffix)) return false;
  keys = loaded;
  return true;
}

bool BuildDatagram(const PktHead& head, const uint8_t* body, size_t bodyLen, const WireKeys& keys,
                   std::vector<uint8_t>& out) {
  // The length field is 16 bits, and kMaxBody (65455) keeps header plus body within one UDP
  // payload.
  if (bodyLen > kMaxBody || (bodyLen > 0 && body == nullptr)) return false;
  std::vector<uint8_t> pkt(kHeadLen + bodyLen, 0);
  uint8_t* p = pkt.data();
  Put32(p + kOffMagic, kMagic);
  Put16(p + kOffHeadLen, static_cast<uint16_t>(kHeadLen));
  p[kOffEncrypt] = head.encryptType;
  p[kOffCompress] = head.compressType;
  p[kOffSegCount] = head.segCount;
  p[kOffSegSeq] = head.segSeq;
  Put32(p + kOffClientIp, head.clientIpV4);
  Put16(p + kOffClientPort, head.clientPort);
  Put32(p + kOffPktIdHigh, head.pktIdHigh);
  Put32(p + kOffPktIdLow, head.pktIdLow);
  Put32(p + kOffSessHigh, head.sessionIdHigh);
  Put32(p + kOffSessLow, head.sessionIdLow);
  Put16(p + kOffType, head.type);
  Put16(p + kOffDataLen, static_cast<uint16_t>(bodyLen));
  if (bodyLen > 0) memcpy(p + kHeadLen, body, bodyLen);
  uint8_t digest[16];
  // The vector started zeroed, so the checksum field is still zero while hashing; the digest is
  // written in only afterwards.
  if (!Digest(pkt.data(), pkt.size(), keys, digest)) return false;
  memcpy(p + kOffCheckSum, digest, 16);
  // Swapped in only on success, so out is untouched on every failure.
  out.swap(pkt);
  return true;
}

HeadResult ParseHead(const uint8_t* data, size_t len, PktHead& head) {
  if (data == nullptr || len < kHeadLen) return HeadResult::TooShort;
  if (Get32(data + kOffMagic) != kMagic) return HeadResult::BadMagic;
  uint16_t headLen = Get16(data + kOffHeadLen);
  // A header longer than 52 bytes is accepted; bytes from 52 up to headLen are skipped and the
  // body starts at headLen.
  if (headLen < kHeadLen || headLen > len) return HeadResult::BadHeadLen;
  uint16_t dataLen = Get16(data + kOffDataLen);
  // Every byte after the header must be body: a 60-byte datagram with headLen 52 needs dataLen 8,
  // and any other value is refused.
  if (len - headLen != dataLen) return HeadResult::BadDataLen;
  head.headLen = headLen;
  memcpy(head.checkSum, data + kOffCheckSum, 16);
  head.encryptType = data[kOffEncrypt];
  head.compressType = data[kOffCompress];
  head.segCount = data[kOffSegCount];
  head.segSeq = data[kOffSegSeq];
  head.clientIpV4 = Get32(data + kOffClientIp);
  head.clientPort = Get16(data + kOffClientPort);
  head.pktIdHigh = Get32(data + kOffPktIdHigh);
  head.pktIdLow = Get32(data + kOffPktIdLow);
  head.sessionIdHigh = Get32(data + kOffSessHigh);
  head.sessionIdLow = Get32(data + kOffSessLow);
  head.type = Get16(data + kOffType);
  head.dataLen = dataLen;
  return HeadResult::Ok;
}

bool ChecksumMatches(const uint8_t* data, size_t len, const WireKeys& keys) {
  uint8_t digest[16];
  // Digest refuses data shorter than 52 bytes, so a short datagram fails here before the checksum
  // field is read.
  if (!Digest(data, len, keys, digest)) return false;
  // Constant-time compare: the digest is a keyed value.
  uint8_t diff = 0;
  for (size_t i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(digest[i] ^ data[kOffCheckSum + i]);
  return diff == 0;
}

bool TeaEncipher(const uint8_t* in, size_t len, const unsigned int key[4], std::vector<uint8_t>& out) {
  if (len == 0) {
    out.clear();
    return true;
  }
  // The helper takes int lengths, and this limit keeps len plus up to 7 bytes of padding within
  // INT_MAX.
  if (in == nullptr || key == nullptr || len > static_cast<size_t>(INT_MAX) - 8) return false;
  // Rounds up to whole 8-byte blocks: 13 bytes give a 16-byte buffer, and 16 stay 16.
  std::vector<uint8_t> buf((len + 7) / 8 * 8);
  int outLen = static_cast<int>(buf.size());
  if (!utl_EncryptTeaKey(in, static_cast<int>(len), key, 16, buf.data(), &outLen)) return false;
  buf.resize(static_cast<size_t>(outLen));
  out.swap(buf);
  return true;
}

bool TeaDecipher(const uint8_t* in, size_t len, const unsigned int key[4], std::vector<uint8_t>& out) {
  // Ciphertext must be whole blocks; a zero length passes this check and yields empty output.
  if (len % 8 != 0) return false;
  if (len == 0) {
    out.clear();
    return true;
  }
  if (in == nullptr || key == nullptr || len > static_cast<size_t>(INT_MAX) - 8) return false;
  std::vector<uint8_t> buf(len);
  int outLen = static_cast<int>(len);
  if (!utl_DecryptTeaKey(in, static_cast<int>(len), key, 16, buf.data(), &outLen)) return false;
  buf.resize(static_cast<size_t>(outLen));
  out.swap(buf);
  return true;
}

bool Compress(const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
  if (len > 0 && in == nullptr) return false;
  if (len > ULONG_MAX / 2) return false;
  // Gives zlib a valid pointer even for empty input, which still produces a complete stream with
  // its header.
  static const uint8_t kEmpty = 0;
  uLongf bound = compressBound(static_cast<uLong>(len));
  std::vector<uint8_t> buf(bound);
  if (compress(buf.data(), &bound, len > 0 ? in : &kEmpty, static_cast<uLong>(len)) != Z_OK) return false;
  buf.resize(bound);
  out.swap(buf);
  return true;
}

bool Inflate(const uint8_t* in, size_t len, size_t maxOut, std::vector<uint8_t>& out) {
  if (in == nullptr || len == 0 || len > UINT_MAX) return false;
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(len);
  // Straight into the result, grown by doubling from a guess of the usual
  // ratio: no copying through a small chunk. One byte past maxOut shows a
  // stream that is too large.
  const size_t cap = maxOut < SIZE_MAX ? maxOut + 1 : maxOut;
  // Example: maxOut 65455 gives cap 65456, and len 1000 guesses 16000, raised to 65536 and then
  // cut to 65456. With maxOut 1000000 and len 10000, the start is 160000.
  std::vector<uint8_t> buf(std::min(cap, std::max<size_t>(65536, len <= cap / 16 ? len * 16 : cap)));
  size_t used = 0;
  int rc = Z_OK;
  bool ok = true;
  while (rc != Z_STREAM_END) {
    if (used == buf.size()) {
      if (buf.size() >= cap) {
        ok = false;  // larger than maxOut
        break;
      }
      // Doubles, or jumps straight to cap when doubling would pass it: 160000, 320000, 640000,
      // then 1000001.
      buf.resize(buf.size() <= cap / 2 ? buf.size() * 2 : cap);
    }
    const size_t room = std::min<size_t>(buf.size() - used, UINT_MAX);
    zs.next_out = buf.data() + used;
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      ok = false;  // damaged stream, or input ended before the stream did
      break;
    }
    const size_t got = room - zs.avail_out;
    used += got;
    // Because the buffer can reach maxOut + 1 bytes, one extra byte of output is enough to detect
    // an oversized stream.
    if (used > maxOut) {
      ok = false;
      break;
    }
    // Inflate made no progress with no input left and the stream is not finished.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      ok = false;  // truncated stream
      break;
    }
  }
  buf.resize(std::min(used, buf.size()));
  // After the stream only the zero padding of a TEA block may follow.
  if (ok) {
    size_t rest = zs.avail_in;
    // rest counts the unread input bytes: three trailing zero bytes pass, while eight bytes or any
    // nonzero byte fail.
    if (rest >= 8) ok = false;
    for (size_t i = 0; ok && i < rest; ++i) ok = zs.next_in[i] == 0;
  }
  inflateEnd(&zs);
  if (!ok) return false;
  out.swap(buf);
  return true;
}

}  // namespace vykwire
