// Known answers for MD5, Base64 and TEA; the text cipher's limits and bad input.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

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
    memset(out, 'x', sizeof(out));
    int n = utl_base64_encode(reinterpret_cast<const unsigned char*>(c[0]), out, static_cast<int>(strlen(c[0])));
    EXPECT_STREQ(out, c[1]);
    EXPECT_EQ(n, static_cast<int>(strlen(c[1])));
  }
  // 16 digest bytes give the 24 characters the inventory document carries.
  unsigned char digest[16] = {0};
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
    std::vector<unsigned char> out(static_cast<size_t>(s.padded) + 1), back(static_cast<size_t>(s.padded) + 1);
    int outLen = s.padded;
    ASSERT_NE(utl_EncryptTeaKey(in.data(), s.inLen, key, 16, out.data(), &outLen), 0) << s.inLen;
    EXPECT_EQ(outLen, s.padded);
    int backLen = s.padded;
    ASSERT_NE(utl_DecryptTeaKey(out.data(), outLen, key, 16, back.data(), &backLen), 0);
    EXPECT_EQ(backLen, s.padded);
    EXPECT_EQ(memcmp(back.data(), in.data(), static_cast<size_t>(s.inLen)), 0);
    for (int i = s.inLen; i < s.padded; ++i) EXPECT_EQ(back[static_cast<size_t>(i)], 0) << "zero padding";
  }

  unsigned char in[16] = {1}, out[16];
  int outLen = 8;  // room for one block only
  EXPECT_EQ(utl_EncryptTeaKey(in, 9, key, 16, out, &outLen), 0);
  EXPECT_EQ(outLen, 8);
  outLen = 16;
  EXPECT_EQ(utl_EncryptTeaKey(in, 8, key, 8, out, &outLen), 0);   // the agent always passes 16
  EXPECT_EQ(utl_DecryptTeaKey(in, 12, key, 16, out, &outLen), 0);  // not whole blocks
  EXPECT_EQ(utl_EncryptTeaKey(in, 8, key, 16, in, &outLen), 0);    // in place is refused
}

class TextCipher : public ::testing::Test {
 protected:
  ScopedEnv m_env{"VYK_INSTALL_DIR", VYK_INSTALL_TREE};
};

TEST_F(TextCipher, RoundTripsUpToTheLimits) {
  const std::string longest = "0123456789ABCDEFGHIJKLMNOPQRSTUV";  // a 32-character asset number
  ASSERT_EQ(longest.size(), 32u);
  for (size_t len = 0; len <= longest.size(); ++len) {
    std::string plain = longest.substr(0, len);
    char enc[65];
    ASSERT_EQ(utl_encrpt(enc, sizeof(enc), plain.c_str(), static_cast<int>(len)), 0) << len;
    EXPECT_EQ(strlen(enc), 2 * len);
    for (const char* p = enc; *p; ++p) EXPECT_TRUE(isdigit(*p) || (*p >= 'A' && *p <= 'F')) << enc;
    char dec[33];
    int decLen = sizeof(dec);
    ASSERT_EQ(utl_decrpt(dec, &decLen, enc), 0) << enc;
    EXPECT_EQ(decLen, static_cast<int>(len));
    EXPECT_EQ(std::string(dec), plain);
  }
  // Deterministic, so the enciphered MAC is a stable fingerprint.
  char a[65], b[65];
  ASSERT_EQ(utl_encrpt(a, sizeof(a), "00:11:22:33:44:55", 17), 0);
  ASSERT_EQ(utl_encrpt(b, sizeof(b), "00:11:22:33:44:55", 17), 0);
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, "00:11:22:33:44:55");

  // Longer texts (the device policy's 512-character limit) use many keystream blocks.
  std::string big(255, 'x');
  char bigEnc[512], bigDec[256];
  int bigLen = sizeof(bigDec);
  ASSERT_EQ(utl_encrpt(bigEnc, sizeof(bigEnc), big.c_str(), 255), 0);
  ASSERT_EQ(utl_decrpt(bigDec, &bigLen, bigEnc), 0);
  EXPECT_EQ(std::string(bigDec), big);
}

TEST_F(TextCipher, TooLittleRoomIsAnErrorNotACut) {
  char out[64];
  memset(out, 'k', sizeof(out));
  EXPECT_EQ(utl_encrpt(out, 64, "0123456789ABCDEFGHIJKLMNOPQRSTUV", 32), UTL_CIPHER_ROOM);
  EXPECT_EQ(out[0], 'k');
  EXPECT_EQ(utl_encrpt(out, 64, "ab\0cd", 5), UTL_CIPHER_PARAM);  // a NUL could not come back
  EXPECT_EQ(utl_encrpt(nullptr, 64, "a", 1), UTL_CIPHER_PARAM);
  EXPECT_EQ(utl_encrpt(out, 64, "a", -1), UTL_CIPHER_PARAM);

  char enc[65];
  ASSERT_EQ(utl_encrpt(enc, sizeof(enc), "12345", 5), 0);
  char small[5];
  int len = sizeof(small);  // room for 4 characters and the NUL
  EXPECT_EQ(utl_decrpt(small, &len, enc), UTL_CIPHER_ROOM);
  EXPECT_EQ(len, 5);
}

TEST_F(TextCipher, BadInputToDecryptGivesAnErrorCode) {
  char one[3];
  ASSERT_EQ(utl_encrpt(one, sizeof(one), "A", 1), 0);
  // The keystream byte itself deciphers to a NUL byte.
  char ks[3];
  snprintf(ks, sizeof(ks), "%02X", static_cast<unsigned>(std::stoi(one, nullptr, 16) ^ 'A'));

  const char* bad[] = {
      "ABC",   // odd length
      "ZZ",    // not hex
      "4G",    // not hex in the second digit
      "AB\n",  // a line break
      ks,      // NUL inside the plain text
  };
  for (const char* in : bad) {
    char out[16] = "untouched";
    int len = sizeof(out);
    EXPECT_EQ(utl_decrpt(out, &len, in), UTL_CIPHER_FORMAT) << in;
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(len, 16);
  }
  char out[4];
  int len = 0;
  EXPECT_EQ(utl_decrpt(out, &len, "AB"), UTL_CIPHER_PARAM);
  len = 4;
  EXPECT_EQ(utl_decrpt(out, &len, nullptr), UTL_CIPHER_PARAM);
  EXPECT_EQ(utl_decrpt(out, &len, ""), 0);  // the empty text round-trips
  EXPECT_EQ(len, 0);
}

TEST(TextCipherKey, MissingKeyIsAnError) {
  ScratchDir dir;
  ScopedEnv env("VYK_INSTALL_DIR", dir.path().c_str());
  char out[16];
  int len = sizeof(out);
  EXPECT_EQ(utl_encrpt(out, sizeof(out), "abc", 3), UTL_CIPHER_KEY);
  EXPECT_EQ(utl_decrpt(out, &len, "AABB"), UTL_CIPHER_KEY);
}

}  // namespace
