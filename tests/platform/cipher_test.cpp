// SPDX-License-Identifier: Apache-2.0
// Known answers for MD5, Base64 and TEA; the text cipher's limits and bad input.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

// Lower-case hex, two digits per byte, high nibble first.
std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> Unhex(const std::string& h) {
  std::vector<unsigned char> v;
  // Pairs of hex digits become bytes; a trailing odd digit is ignored and stoi throws on a non-hex
  // pair.
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

TEST(MD5, Rfc1321TestSuite) {
  struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    unsigned char d[16];
    const auto* data = reinterpret_cast<const unsigned char*>(c.text);
    MD5Calc(d, data, strlen(c.text));
    EXPECT_EQ(Hex(d, 16), c.digest) << c.text;
    // md5_check returns nonzero on a match; flipping the lowest bit of the last digest byte must
    // make it return 0.
    EXPECT_NE(md5_check(d, data, strlen(c.text)), 0);
    d[15] ^= 1;
    EXPECT_EQ(md5_check(d, data, strlen(c.text)), 0);
  }
}

TEST(Base64, Rfc4648Vectors) {
  const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    char out[16];
    // out is filled with 'x' first, so the string comparison proves the encoder wrote its own
    // terminating NUL; the return value is the length without that NUL.
    memset(out, 'x', sizeof(out));
    int n = utl_base64_encode(reinterpret_cast<const unsigned char*>(c[0]), out, static_cast<int>(strlen(c[0])));
    EXPECT_STREQ(out, c[1]);
    EXPECT_EQ(n, static_cast<int>(strlen(c[1])));
  }
  // 16 digest bytes give the 24 characters the inventory document carries.
  unsigned char digest[16] = {0};
  // 16 bytes make six 4-character groups, the last padded: 24 characters plus the NUL.
  char out[25];
  EXPECT_EQ(utl_base64_encode(digest, out, 16), 24);
}

TEST(TEA, KnownAnswersBigEndianBlocks) {
  struct {
    unsigned int key[4];
    const char* plain;
    const char* cipher;
  } cases[] = {
      {{0, 0, 0, 0}, "0000000000000000", "41ea3a0a94baa940"},
      {{0, 0, 0, 0}, "0102030405060708", "6a2f9cf3fccf3c55"},
      {{0x01234567, 0x12345678, 0x23456789, 0x3456789A}, "0000000000000000", "34e943b0900f5dcb"},
      {{0x01234567, 0x12345678, 0x23456789, 0x3456789A}, "0102030405060708", "773dc179878a81c0"},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> in = Unhex(c.plain);
    unsigned char out[8], back[8];
    int outLen = 8, backLen = 8;
    // Each key is four 32-bit words passed with length 16 in bytes; outLen gives the room on entry
    // and the written length on return, and a nonzero result means success.
    ASSERT_NE(utl_EncryptTeaKey(in.data(), 8, c.key, 16, out, &outLen), 0);
    EXPECT_EQ(Hex(out, 8), c.cipher);
    ASSERT_NE(utl_DecryptTeaKey(out, 8, c.key, 16, back, &backLen), 0);
    EXPECT_EQ(Hex(back, 8), c.plain);
  }
}

TEST(TEA, PaddingAndArgumentChecks) {
  const unsigned int key[4] = {0x335FB8E2, 0x7E2BDD58, 0x5343D476, 0x96379401};
  struct {
    int inLen;
    int padded;
  } sizes[] = {{100, 104}, {96, 96}, {1, 8}, {0, 0}};
  for (const auto& s : sizes) {
    std::vector<unsigned char> in(static_cast<size_t>(s.inLen) + 1, 0);
    for (int i = 0; i < s.inLen; ++i) in[static_cast<size_t>(i)] = static_cast<unsigned char>('a' + i % 26);
    // Output is padded up to whole 8-byte blocks: 100 becomes 104 (13 blocks), 96 stays 96, 1
    // becomes 8 and 0 stays 0; each buffer has one spare byte.
    std::vector<unsigned char> out(static_cast<size_t>(s.padded) + 1), back(static_cast<size_t>(s.padded) + 1);
    int outLen = s.padded;
    ASSERT_NE(utl_EncryptTeaKey(in.data(), s.inLen, key, 16, out.data(), &outLen), 0) << s.inLen;
    EXPECT_EQ(outLen, s.padded);
    int backLen = s.padded;
    ASSERT_NE(utl_DecryptTeaKey(out.data(), outLen, key, 16, back.data(), &backLen), 0);
    EXPECT_EQ(backLen, s.padded);
    EXPECT_EQ(memcmp(back.data(), in.data(), static_cast<size_t>(s.inLen)), 0);
    // Decrypting returns the padding bytes as zeros.
    for (int i = s.inLen; i < s.padded; ++i) EXPECT_EQ(back[static_cast<size_t>(i)], 0) << "zero padding";
  }

  unsigned char in[16] = {1}, out[16];
  int outLen = 8;  // room for one block only
  // Nine bytes need two blocks (16) but only 8 are offered, so the call fails and outLen stays at
  // 8.
  EXPECT_EQ(utl_EncryptTeaKey(in, 9, key, 16, out, &outLen), 0);
  EXPECT_EQ(outLen, 8);
  outLen = 16;
  EXPECT_EQ(utl_EncryptTeaKey(in, 8, key, 8, out, &outLen), 0);   // the agent always passes 16
  EXPECT_EQ(utl_DecryptTeaKey(in, 12, key, 16, out, &outLen), 0);  // not whole blocks
  EXPECT_EQ(utl_EncryptTeaKey(in, 8, key, 16, in, &outLen), 0);    // in place is refused
}

class TextCipher : public ::testing::Test {
 protected:
  // Each test points VYK_INSTALL_DIR at the VYK_INSTALL_TREE directory so utl_GetSharedSetting can
  // find the cipher key; ScopedEnv restores the old value when the fixture is destroyed.
  ScopedEnv m_env{"VYK_INSTALL_DIR", VYK_INSTALL_TREE};
};

// The cipher built independently of the agent's code: IV = HMAC-SHA256(key,
// 'I' || text)[0..16), keystream blocks HMAC-SHA256(key, 'K' || IV || n BE).
std::string Reference(const std::string& text) {
  const std::string key = utl_GetSharedSetting("TEXT_CIPHER_KEY");
  auto hmac = [&key](const std::string& msg) {
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), 32);
  };
  // The output is the 16-byte IV followed by the text XORed with the keystream, all in upper-case
  // hex; a 17-character MAC gives 16 + 17 = 33 bytes, which is 66 hex characters.
  const std::string iv = hmac("I" + text).substr(0, 16);
  std::string bytes = iv;
  std::string block;
  for (size_t i = 0; i < text.size(); ++i) {
    // A new 32-byte block is made at every 32nd byte from a big-endian counter, so 255 characters
    // use blocks 0 to 7.
    if (i % 32 == 0) {
      const uint32_t n = static_cast<uint32_t>(i / 32);
      block = hmac("K" + iv + std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)});
    }
    bytes += static_cast<char>(text[i] ^ block[i % 32]);
  }
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof(two), "%02X", c);
    hex += two;
  }
  return hex;
}

std::string Enc(const std::string& text) {
  char out[1200];
  EXPECT_EQ(utl_encrpt(out, sizeof(out), text.c_str(), static_cast<int>(text.size())), 0) << text;
  return out;
}

std::vector<unsigned char> Bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(TextCipher, RoundTripsUpToTheLimits) {
  const std::string longest = "0123456789ABCDEFGHIJKLMNOPQRSTUV";  // a 32-character asset number
  ASSERT_EQ(longest.size(), 32u);
  for (size_t len = 0; len <= longest.size(); ++len) {
    std::string plain = longest.substr(0, len);
    // The encoded length is 32 + 2 × len, so 32 characters need 96 characters plus the NUL.
    char enc[97];  // utl_EncrptRoom(32)
    ASSERT_EQ(utl_encrpt(enc, sizeof(enc), plain.c_str(), static_cast<int>(len)), 0) << len;
    // Empty text encodes to an empty string with no IV at all.
    EXPECT_EQ(strlen(enc), len == 0 ? 0 : 32 + 2 * len);
    EXPECT_EQ(std::string(enc), len == 0 ? "" : Reference(plain));
    char dec[33];
    // decLen gives the room in dec on entry and the decoded length on return.
    int decLen = sizeof(dec);
    ASSERT_EQ(utl_decrpt(dec, &decLen, enc), 0) << enc;
    EXPECT_EQ(decLen, static_cast<int>(len));
    EXPECT_EQ(std::string(dec), plain);
  }
  EXPECT_EQ(utl_EncrptRoom(32), 97);
  // Deterministic, so the enciphered MAC is a stable fingerprint.
  EXPECT_EQ(Enc("00:11:22:33:44:55"), Enc("00:11:22:33:44:55"));
  EXPECT_EQ(Enc("00:11:22:33:44:55").size(), 66u);

  // Longer texts (the device policy's 512-character limit) use many keystream blocks.
  std::string big(255, 'x');
  char bigEnc[utl_EncrptRoom(255)], bigDec[256];
  int bigLen = sizeof(bigDec);
  ASSERT_EQ(utl_encrpt(bigEnc, sizeof(bigEnc), big.c_str(), 255), 0);
  EXPECT_EQ(std::string(bigEnc), Reference(big));
  ASSERT_EQ(utl_decrpt(bigDec, &bigLen, bigEnc), 0);
  EXPECT_EQ(std::string(bigDec), big);
}

// Known values (the ProxyIP, the version strings) gave away the keystream
// when every value shared it: two texts of one length never do now.
TEST_F(TextCipher, ValuesShareNoKeystream) {
  const std::string pairs[][2] = {{"3232238085", "1234567890"},
                                  {"9029", "9100"},
                                  {"EN Tavro 1.0.3 build 7", "CH Tavro 1.0.3 build 7"},
                                  {"PC-00017", "PC-00018"}};
  for (const auto& p : pairs) {
    ASSERT_EQ(p[0].size(), p[1].size());
    auto a = Bytes(Enc(p[0])), b = Bytes(Enc(p[1]));
    ASSERT_EQ(a.size(), 16 + p[0].size());
    // Because the IV is derived from the text, texts of equal length still get different IVs.
    bool sameIv = std::equal(a.begin(), a.begin() + 16, b.begin());
    EXPECT_FALSE(sameIv) << p[0];
    size_t leaked = 0;
    // With a shared keystream, every position's ciphertext XOR would equal the plaintext XOR; the
    // test requires at least one position where it does not.
    for (size_t i = 0; i < p[0].size(); ++i)
      leaked += (a[16 + i] ^ b[16 + i]) == (static_cast<unsigned char>(p[0][i]) ^ static_cast<unsigned char>(p[1][i]));
    EXPECT_LT(leaked, p[0].size()) << "XOR of the cipher texts is the XOR of " << p[0] << " and " << p[1];
  }
}

TEST_F(TextCipher, TooLittleRoomIsAnErrorNotACut) {
  char out[96];
  memset(out, 'k', sizeof(out));
  // 96 characters of room against the 97 needed is refused, and out[0] shows nothing was written.
  EXPECT_EQ(utl_encrpt(out, 96, "0123456789ABCDEFGHIJKLMNOPQRSTUV", 32), UTL_CIPHER_ROOM);
  EXPECT_EQ(out[0], 'k');
  // The length 5 covers the embedded NUL, which decoding could not return, so the call is refused
  // as a parameter error.
  EXPECT_EQ(utl_encrpt(out, 64, "ab\0cd", 5), UTL_CIPHER_PARAM);  // a NUL could not come back
  EXPECT_EQ(utl_encrpt(nullptr, 64, "a", 1), UTL_CIPHER_PARAM);
  EXPECT_EQ(utl_encrpt(out, 64, "a", -1), UTL_CIPHER_PARAM);

  char enc[65];
  ASSERT_EQ(utl_encrpt(enc, sizeof(enc), "12345", 5), 0);
  char small[5];
  int len = sizeof(small);  // room for 4 characters and the NUL
  // "12345" needs six bytes with its NUL but small has five; the call fails and len is set to the
  // 5 characters needed.
  EXPECT_EQ(utl_decrpt(small, &len, enc), UTL_CIPHER_ROOM);
  EXPECT_EQ(len, 5);
}

TEST_F(TextCipher, AlteredForgedOrOldFormTextIsRefused) {
  const std::string good = Enc("3232238085");
  std::string flipped = good;
  // Index 40 lies past the 32 IV digits, in the text part, while index 0 is in the IV; since the
  // IV is a function of the text, a change in either part no longer fits.
  flipped[40] = flipped[40] == '0' ? '1' : '0';  // one bit of the text
  std::string ivFlipped = good;
  ivFlipped[0] = ivFlipped[0] == '0' ? '1' : '0';
  // The old form: the same keystream for every value.
  const std::string key = utl_GetSharedSetting("TEXT_CIPHER_KEY");
  // The old form has no IV: every value uses the keystream SHA-256(key followed by four zero
  // bytes), so "9029" becomes 8 hex digits.
  std::string msg = key + std::string(4, '\0');
  unsigned char ks[32];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), ks);
  std::string old;
  char two[3];
  for (size_t i = 0; i < 4; ++i) {
    snprintf(two, sizeof(two), "%02X", static_cast<unsigned char>("9029"[i]) ^ ks[i]);
    old += two;
  }

  const std::string bad[] = {
      "ABC",          // odd length
      "ZZ",           // not hex
      "4G",           // not hex in the second digit
      "AB\n",         // a line break
      good.substr(0, 32),  // an IV without text
      flipped, ivFlipped, old,
  };
  // Every refused input must leave both out and len as they were.
  for (const std::string& in : bad) {
    char out[16] = "untouched";
    int len = sizeof(out);
    EXPECT_EQ(utl_decrpt(out, &len, in.c_str()), UTL_CIPHER_FORMAT) << in;
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(len, 16);
  }
  // Only the reader of the old form takes it, to bring it over.
  char out[16];
  int len = sizeof(out);
  ASSERT_EQ(utl_decrptLegacy(out, &len, old.c_str()), 0);
  EXPECT_STREQ(out, "9029");
  EXPECT_EQ(len, 4);

  len = 0;
  // Zero room is a parameter error; an empty input decodes to zero characters.
  EXPECT_EQ(utl_decrpt(out, &len, "AB"), UTL_CIPHER_PARAM);
  len = 4;
  EXPECT_EQ(utl_decrpt(out, &len, nullptr), UTL_CIPHER_PARAM);
  EXPECT_EQ(utl_decrpt(out, &len, ""), 0);  // the empty text round-trips
  EXPECT_EQ(len, 0);
}

// An empty scratch directory holds no key, so all three functions report UTL_CIPHER_KEY before
// looking at their input.
TEST(TextCipherKey, MissingKeyIsAnError) {
  ScratchDir dir;
  ScopedEnv env("VYK_INSTALL_DIR", dir.path().c_str());
  char out[16];
  int len = sizeof(out);
  char enc[utl_EncrptRoom(3)];
  EXPECT_EQ(utl_encrpt(enc, sizeof(enc), "abc", 3), UTL_CIPHER_KEY);
  EXPECT_EQ(utl_decrpt(out, &len, "00112233445566778899AABBCCDDEEFF61"), UTL_CIPHER_KEY);
  EXPECT_EQ(utl_decrptLegacy(out, &len, "AABB"), UTL_CIPHER_KEY);
}

}  // namespace
