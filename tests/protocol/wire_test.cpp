// SPDX-License-Identifier: Apache-2.0
// The shared datagram codec against bytes made by the test's own encoder, and
// its TEA and zlib steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../core/CoreTestUtil.h"
#include "HandWire.h"
#include "VykWire.h"

using namespace vykwire;

namespace {

// The codec gets the same key and checksum suffix that the hand encoder uses, so checksums and
// ciphers from both sides agree.
WireKeys TestKeys() {
  WireKeys k;
  memcpy(k.key, handwire::kKey, sizeof(k.key));
  memcpy(k.suffix, handwire::kSuffix, kSuffixLen);
  return k;
}

// Hex writes lowercase, two digits per byte, high nibble first, so a byte mismatch shows up as
// readable text in the failure message.
std::string Hex(const std::vector<uint8_t>& v) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : v) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

}  // namespace

TEST(Wire, BuiltDatagramMatchesTheHandEncoderByteForByte) {
  PktHead h;
  h.encryptType = 1;
  h.compressType = 1;
  h.pktIdHigh = 0x01020304;
  h.pktIdLow = 0xA0B0C0D0;
  h.sessionIdHigh = 0x11223344;
  h.sessionIdLow = 0x55667788;
  h.type = 0x1101;
  const std::string body = "<msg>body</msg>";
  std::vector<uint8_t> ours;
  ASSERT_TRUE(BuildDatagram(h, reinterpret_cast<const uint8_t*>(body.data()), body.size(), TestKeys(), ours));

  handwire::Head hh;
  hh.encrypt = 1;
  hh.compress = 1;
  hh.idHigh = 0x01020304;
  hh.idLow = 0xA0B0C0D0;
  hh.sessHigh = 0x11223344;
  hh.sessLow = 0x55667788;
  hh.type = 0x1101;
  EXPECT_EQ(Hex(ours), Hex(handwire::Datagram(hh, body)));

  // The fixed part, spelled out: magic, header length, and the tail fields.
  ASSERT_EQ(ours.size(), 52 + body.size());
  // Bytes 6 to 21 hold the 16-byte checksum, which depends on the keys. Only the fixed bytes
  // before and after it are spelled out.
  EXPECT_EQ(Hex(std::vector<uint8_t>(ours.begin(), ours.begin() + 6)), "3c81c1f50034");
  // The tail ends with the type 0x1101 and a two-byte, big-endian data length of 0x000f, which is
  // 15, the body size.
  EXPECT_EQ(Hex(std::vector<uint8_t>(ours.begin() + 22, ours.begin() + 52)),
            "0101010100000000000001020304a0b0c0d01122334455667788" "1101000f");
}

TEST(Wire, ParseHeadTable) {
  const std::string body(16, 'b');
  struct Case {
    const char* name;
    handwire::Head head;
    std::string body;
    size_t cut;  // bytes dropped from the end
    HeadResult want;
  };
  handwire::Head ok;
  ok.type = 0x1002;
  handwire::Head badMagic = ok;
  badMagic.magic = 0x3C81C1F4;
  // This is a normal header-only datagram of 52 bytes. Its cut of 1 leaves 51 bytes, below the
  // minimum header.
  handwire::Head short51 = ok;
  handwire::Head head60 = ok;
  head60.headLen = 60;
  handwire::Head lenLess = ok;
  // Both data lengths are off by one against the 16-byte body, here and two lines down.
  lenLess.dataLen = 15;
  handwire::Head lenMore = ok;
  lenMore.dataLen = 17;
  const Case cases[] = {
      {"empty body", ok, "", 0, HeadResult::Ok},
      {"16-byte body", ok, body, 0, HeadResult::Ok},
      {"51 bytes", short51, "", 1, HeadResult::TooShort},
      {"magic off by one", badMagic, body, 0, HeadResult::BadMagic},
      {"header length 60 with 60 bytes", head60, "", 0, HeadResult::Ok},
      {"data length one short", lenLess, body, 0, HeadResult::BadDataLen},
      {"data length one long", lenMore, body, 0, HeadResult::BadDataLen},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = handwire::Datagram(c.head, c.body);
    // Removes c.cut bytes from the end, after the encoder has built the full datagram.
    d.resize(d.size() - c.cut);
    PktHead h;
    EXPECT_EQ(ParseHead(d.data(), d.size(), h), c.want) << c.name;
    if (c.want == HeadResult::Ok) {
      EXPECT_EQ(h.headLen, c.head.headLen) << c.name;
      EXPECT_EQ(h.dataLen, c.body.size()) << c.name;
      EXPECT_EQ(h.type, 0x1002) << c.name;
    }
  }
  PktHead h;
  // A null buffer is reported as TooShort even when the length given is 52.
  EXPECT_EQ(ParseHead(nullptr, 52, h), HeadResult::TooShort);
  // A header length field past the end of the datagram.
  std::vector<uint8_t> d = handwire::Datagram(ok, body);
  // Bytes 4 and 5 are the big-endian header length. The datagram is 52 + 16 = 68 bytes, so 69 runs
  // past its end and is BadHeadLen.
  d[4] = 0;
  d[5] = 69;
  EXPECT_EQ(ParseHead(d.data(), d.size(), h), HeadResult::BadHeadLen);
  // A header length of 51 is below the 52-byte minimum, so it is also BadHeadLen.
  d[5] = 51;
  EXPECT_EQ(ParseHead(d.data(), d.size(), h), HeadResult::BadHeadLen);
  // With a header length of 68, no bytes remain for data, but the data length field still says 16.
  d[5] = 68;  // the whole datagram is header: data length must be 0
  EXPECT_EQ(ParseHead(d.data(), d.size(), h), HeadResult::BadDataLen);
}

TEST(Wire, ParseHeadReadsEveryField) {
  handwire::Head hh;
  hh.encrypt = 1;
  hh.compress = 1;
  hh.segCount = 3;
  hh.segSeq = 2;
  hh.idHigh = 0xDEADBEEF;
  hh.idLow = 0x00000102;
  hh.sessHigh = 0xCAFEBABE;
  hh.sessLow = 0x80000001;
  hh.type = 0x130A;
  std::vector<uint8_t> d = handwire::Datagram(hh, "xyz");
  PktHead h;
  ASSERT_EQ(ParseHead(d.data(), d.size(), h), HeadResult::Ok);
  EXPECT_EQ(h.encryptType, 1);
  EXPECT_EQ(h.compressType, 1);
  EXPECT_EQ(h.segCount, 3);
  EXPECT_EQ(h.segSeq, 2);
  EXPECT_EQ(h.pktIdHigh, 0xDEADBEEFu);
  EXPECT_EQ(h.pktIdLow, 0x00000102u);
  EXPECT_EQ(h.sessionIdHigh, 0xCAFEBABEu);
  EXPECT_EQ(h.sessionIdLow, 0x80000001u);
  EXPECT_EQ(h.type, 0x130A);
  EXPECT_EQ(h.dataLen, 3);
  // ParseHead copies the checksum verbatim from the 16 bytes at offset 6.
  EXPECT_EQ(memcmp(h.checkSum, d.data() + 6, 16), 0);
}

TEST(Wire, ChecksumCoversEveryByteAndTheSuffix) {
  handwire::Head hh;
  hh.type = 0x1008;
  hh.idLow = 7;
  std::vector<uint8_t> d = handwire::Datagram(hh, "<msg><content/></msg>");
  const WireKeys keys = TestKeys();
  ASSERT_TRUE(ChecksumMatches(d.data(), d.size(), keys));
  // Flipping the lowest bit of any single byte, including a byte of the checksum itself, must
  // break the match.
  for (size_t i = 0; i < d.size(); ++i) {
    std::vector<uint8_t> bad = d;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ChecksumMatches(bad.data(), bad.size(), keys)) << "byte " << i;
  }
  WireKeys other = keys;
  // Byte 27 is the last of the 28 suffix bytes. Changing only the suffix also fails.
  other.suffix[27] ^= 0x20;
  EXPECT_FALSE(ChecksumMatches(d.data(), d.size(), other));
  // 40 bytes is less than the 52-byte header, so the check fails.
  EXPECT_FALSE(ChecksumMatches(d.data(), 40, keys));
}

TEST(Wire, BodyLimitIs65455Bytes) {
  const WireKeys keys = TestKeys();
  std::vector<uint8_t> body(65456, 'a');
  PktHead h;
  h.type = 0x1101;
  // The output starts non-empty. A size of exactly 52 + 65455 = 65507 shows that the result
  // replaces the old contents rather than being appended to them.
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_TRUE(BuildDatagram(h, body.data(), 65455, keys, out));
  EXPECT_EQ(out.size(), 65507u);
  PktHead back;
  EXPECT_EQ(ParseHead(out.data(), out.size(), back), HeadResult::Ok);
  EXPECT_EQ(back.dataLen, 65455);

  std::vector<uint8_t> untouched = {1, 2, 3};
  // One byte over the limit fails and leaves the output vector as it was.
  EXPECT_FALSE(BuildDatagram(h, body.data(), 65456, keys, untouched));
  EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Wire, TeaPublishedVectorAndPadding) {
  const unsigned int zero[4] = {0, 0, 0, 0};
  std::vector<uint8_t> out;
  const uint8_t block[8] = {0};
  ASSERT_TRUE(TeaEncipher(block, 8, zero, out));
  EXPECT_EQ(Hex(out), "41ea3a0a94baa940");
  std::vector<uint8_t> back;
  ASSERT_TRUE(TeaDecipher(out.data(), out.size(), zero, back));
  EXPECT_EQ(Hex(back), "0000000000000000");

  struct {
    size_t plain, cipher;
  } sizes[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {96, 96}, {100, 104}};
  for (auto s : sizes) {
    std::string plain(s.plain, 'q');
    ASSERT_TRUE(TeaEncipher(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), handwire::kKey, out));
    EXPECT_EQ(out.size(), s.cipher) << s.plain;
    EXPECT_EQ(std::string(out.begin(), out.end()), handwire::Tea(plain)) << s.plain;
    ASSERT_TRUE(TeaDecipher(out.data(), out.size(), handwire::kKey, back));
    // Deciphering returns the zero padding along with the text. Callers must know the real length
    // from elsewhere.
    std::string padded = plain + std::string(s.cipher - s.plain, '\0');
    EXPECT_EQ(std::string(back.begin(), back.end()), padded);
  }
  // 12 bytes is not a whole number of 8-byte blocks, so it is refused.
  EXPECT_FALSE(TeaDecipher(out.data(), 12, handwire::kKey, back)) << "not whole blocks";
  // Empty input succeeds and yields empty output.
  EXPECT_TRUE(TeaEncipher(nullptr, 0, handwire::kKey, out));
  EXPECT_TRUE(out.empty());
}

TEST(Wire, CompressAndInflate) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "<item>" + std::to_string(i) + "</item>";
  std::vector<uint8_t> z;
  ASSERT_TRUE(Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), z));
  EXPECT_EQ(z[0], 0x78) << "zlib header";
  std::vector<uint8_t> back;
  ASSERT_TRUE(Inflate(z.data(), z.size(), text.size(), back));
  EXPECT_EQ(std::string(back.begin(), back.end()), text);

  // The third argument is a maximum output size. One byte less than the text's length is refused.
  EXPECT_FALSE(Inflate(z.data(), z.size(), text.size() - 1, back)) << "larger than allowed";
  EXPECT_FALSE(Inflate(z.data(), z.size() - 3, text.size(), back)) << "cut short";
  std::vector<uint8_t> damaged = z;
  damaged[z.size() / 2] ^= 0xFF;
  EXPECT_FALSE(Inflate(damaged.data(), damaged.size(), 1 << 20, back));

  // Enciphered bodies arrive with the zero padding of the last TEA block.
  std::vector<uint8_t> padded = z;
  // Rounds up to a multiple of 8, and adds 7 zeros when the size already is one. For example, 83
  // becomes 88 and 80 becomes 87, so trailing zeros are always present.
  padded.resize((z.size() + 7) / 8 * 8 + (z.size() % 8 == 0 ? 7 : 0), 0);
  ASSERT_TRUE(Inflate(padded.data(), padded.size(), text.size(), back));
  EXPECT_EQ(back.size(), text.size());
  std::vector<uint8_t> trailing = z;
  trailing.push_back('x');
  // Trailing zeros are accepted, but a trailing non-zero byte after the stream is refused.
  EXPECT_FALSE(Inflate(trailing.data(), trailing.size(), text.size(), back));
}

TEST(Wire, LoadWireKeysFromTheSharedSettings) {
  ScratchInstall inst;
  // ScopedEnv points VYK_INSTALL_DIR at the scratch install for this test only. LoadWireKeys reads
  // its settings file there.
  ScopedEnv env("VYK_INSTALL_DIR", inst.install.c_str());
  WireKeys keys;
  ASSERT_TRUE(LoadWireKeys(keys));
  EXPECT_EQ(memcmp(keys.key, handwire::kKey, 16), 0);
  EXPECT_EQ(memcmp(keys.suffix, handwire::kSuffix, 28), 0);

  // Three key words and a short suffix are not a valid key set, so loading fails.
  WriteFile(inst.install + "/conf/VykShared.conf", "PACKET_KEY=0x1,0x2,0x3\nCHECKSUM_SUFFIX=short\n");
  WireKeys kept = keys;
  EXPECT_FALSE(LoadWireKeys(kept));
  EXPECT_EQ(memcmp(kept.key, handwire::kKey, 16), 0) << "untouched on failure";
}

// The example of docs/wire.md, checked in as hex.
TEST(Wire, DocumentedHeartbeatDatagram) {
  const std::string hex =
      "3c81c1f5003404daadfb43aa15e4b7e83f6b2ac07227010001010000000000000000000000000005"
      "0000abcd0000123410130000";
  std::vector<uint8_t> golden;
  // Each pair of hex digits becomes one byte, which gives a header-only datagram with no body.
  for (size_t i = 0; i < hex.size(); i += 2) golden.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(golden.size(), 52u);
  PktHead h;
  ASSERT_EQ(ParseHead(golden.data(), golden.size(), h), HeadResult::Ok);
  EXPECT_TRUE(ChecksumMatches(golden.data(), golden.size(), TestKeys()));
  EXPECT_EQ(h.type, 0x1013);
  EXPECT_EQ(h.pktIdLow, 5u);
  EXPECT_EQ(h.sessionIdHigh, 0xABCDu);
  EXPECT_EQ(h.sessionIdLow, 0x1234u);
  std::vector<uint8_t> ours;
  // Rebuilding from the parsed head with an empty body must reproduce all 52 bytes, checksum
  // included.
  ASSERT_TRUE(BuildDatagram(h, nullptr, 0, TestKeys(), ours));
  EXPECT_EQ(Hex(ours), hex);

  std::vector<uint8_t> cipher;
  const std::string plain = "<msg/>";
  ASSERT_TRUE(TeaEncipher(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), handwire::kKey, cipher));
  // The 6-byte plain text is padded to a single 8-byte block, so the cipher is 16 hex digits.
  EXPECT_EQ(Hex(cipher), "ca11fb97a3923544");
}
