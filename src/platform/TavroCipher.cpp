// SPDX-License-Identifier: Apache-2.0
// Text cipher, TEA, MD5 and Base64.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "TavroUtility.h"

namespace {

const char* const kTag = "VykaUtil";
// TEA's key-schedule constant; the decryption start value is 32 times it, taken mod 2^32.
const uint32_t kTeaDelta = 0x9E3779B9u;
const int kTeaRounds = 32;
// Bytes of synthetic IV placed in front of every non-empty ciphertext.
const size_t kTextIvSize = 16;

// Keystream block `counter` of the first form of the text cipher:
// SHA-256(key || counter BE), the same for every text. Only read now, to
// bring old stored values over (utl_decrptLegacy).
bool LegacyKeystreamBlock(const std::string& key, uint32_t counter, unsigned char block[32]) {
  // The block counter is hashed big-endian, so counter 1 is the bytes 00 00 00 01.
  unsigned char ctr[4] = {static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                          static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 && EVP_DigestUpdate(ctx, ctr, sizeof(ctr)) == 1 &&
            EVP_DigestFinal_ex(ctx, block, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool ApplyLegacyKeystream(const std::string& key, unsigned char* data, size_t len) {
  unsigned char block[32];
  for (size_t i = 0; i < len; ++i) {
    // A new keystream block is derived at every 32nd byte: bytes 0-31 use counter 0, and bytes
    // 32-63 use counter 1.
    if (i % 32 == 0 && !LegacyKeystreamBlock(key, static_cast<uint32_t>(i / 32), block)) return false;
    data[i] ^= block[i % 32];
  }
  return true;
}

// HMAC-SHA256(key, label || a || b); the one-byte label keeps the IV and the
// keystream blocks apart.
bool Hmac(const std::string& key, unsigned char label, const unsigned char* a, size_t aLen, const unsigned char* b,
          size_t bLen, unsigned char mac[32]) {
  // The label, a and b are concatenated into one buffer so that HMAC runs once over all of them.
  std::string msg(1, static_cast<char>(label));
  msg.append(reinterpret_cast<const char*>(a), aLen);
  msg.append(reinterpret_cast<const char*>(b), bLen);
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len) != nullptr &&
         len == 32;
}

// Synthetic IV: the first 16 bytes of HMAC-SHA256(key, 'I' || text). The
// same text always gets the same IV (so the cipher stays deterministic), two
// texts never share one, and on reading it proves the text was made with
// the key.
bool SyntheticIv(const std::string& key, const unsigned char* text, size_t len, unsigned char iv[kTextIvSize]) {
  unsigned char mac[32];
  if (!Hmac(key, 'I', text, len, nullptr, 0, mac)) return false;
  memcpy(iv, mac, kTextIvSize);
  return true;
}

// XORs `data` with the keystream of this IV: blocks HMAC-SHA256(key, 'K' ||
// IV || counter BE), counter 0, 1, ...
bool ApplyKeystream(const std::string& key, const unsigned char iv[kTextIvSize], unsigned char* data, size_t len) {
  unsigned char block[32];
  for (size_t i = 0; i < len; ++i) {
    if (i % 32 == 0) {
      uint32_t c = static_cast<uint32_t>(i / 32);
      unsigned char ctr[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                              static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
      // Each block depends on the IV as well as the counter, unlike the legacy keystream, which
      // depends on the key alone.
      if (!Hmac(key, 'K', iv, kTextIvSize, ctr, sizeof(ctr), block)) return false;
    }
    data[i] ^= block[i % 32];
  }
  return true;
}

int HexValue(char c) {
  // Accepts hex digits in either case; -1 marks any other character.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint32_t LoadBE(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void StoreBE(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void TeaEncryptBlock(unsigned char* b, const unsigned int* k) {
  uint32_t v0 = LoadBE(b), v1 = LoadBE(b + 4), sum = 0;
  // TEA over two big-endian 32-bit halves, 32 rounds, with the delta added to the sum before each
  // round.
  for (int i = 0; i < kTeaRounds; ++i) {
    sum += kTeaDelta;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
  }
  StoreBE(v0, b);
  StoreBE(v1, b + 4);
}

void TeaDecryptBlock(unsigned char* b, const unsigned int* k) {
  // Runs the rounds backwards from the final sum, undoing v1 before v0 in each round.
  uint32_t v0 = LoadBE(b), v1 = LoadBE(b + 4), sum = kTeaDelta * static_cast<uint32_t>(kTeaRounds);
  for (int i = 0; i < kTeaRounds; ++i) {
    v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    sum -= kTeaDelta;
  }
  StoreBE(v0, b);
  StoreBE(v1, b + 4);
}

// Shared checks of the TEA calls; the padded length on success.
bool TeaArgs(const unsigned char* in, int inLen, const unsigned int* key, int keyLen, const unsigned char* out,
             const int* outLen, int* padded) {
  // keyLen counts bytes, so only a 16-byte key of four words is accepted; an empty input with a
  // null pointer is allowed.
  if (inLen < 0 || (inLen > 0 && in == nullptr) || key == nullptr || keyLen != 16 || out == nullptr ||
      outLen == nullptr)
    return false;
  // Rounds up to a whole 8-byte block: 13 gives 16, 16 stays 16 and 0 gives 0; *outLen is the room
  // available in out.
  long rounded = (static_cast<long>(inLen) + 7) / 8 * 8;
  if (rounded > *outLen) return false;
  // The output is written before the whole input has been read, so in and out may not share any
  // bytes, not even in place.
  if (in < out + rounded && out < in + inLen) return false;  // overlapping buffers
  *padded = static_cast<int>(rounded);
  return true;
}

}  // namespace

namespace {

// Upper-case hex of the bytes, NUL-terminated; out holds 2 * len + 1.
void ToHex(const unsigned char* bytes, size_t len, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  out[2 * len] = '\0';
}

// The bytes of an even run of hex digits; false on anything else.
bool FromHex(const char* in, std::string& bytes) {
  size_t hexLen = strlen(in);
  // An empty string decodes to no bytes and succeeds; a non-hex digit fails part-way through,
  // leaving bytes partly filled.
  if (hexLen % 2 != 0) return false;
  bytes.assign(hexLen / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(in[2 * i]), lo = HexValue(in[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

}  // namespace

int utl_encrpt(char* out, int outSize, const char* in, int inLen) {
  if (out == nullptr || outSize <= 0 || inLen < 0 || (inLen > 0 && in == nullptr)) return UTL_CIPHER_PARAM;
  // The text must be free of NULs, because the decrypter rejects one and hands its result back as
  // a C string.
  if (inLen > 0 && memchr(in, '\0', static_cast<size_t>(inLen)) != nullptr) return UTL_CIPHER_PARAM;
  // The first bound keeps the hex length 2 * (16 + inLen) + 1 within an int; with it, 5 input
  // bytes need 43 characters.
  if (inLen > (INT_MAX - 1 - 2 * static_cast<int>(kTextIvSize)) / 2 || utl_EncrptRoom(inLen) > outSize)
    return UTL_CIPHER_ROOM;
  std::string key = utl_GetSharedSetting("TEXT_CIPHER_KEY");
  if (key.empty()) return UTL_CIPHER_KEY;
  // An empty text encrypts to an empty string with no IV, but only after the key check, so a
  // missing key is still reported.
  if (inLen == 0) {
    out[0] = '\0';
    return UTL_CIPHER_OK;
  }
  // The buffer holds the IV followed by the text; the IV is computed into its first 16 bytes, then
  // the keystream overwrites the copy of the text in place.
  std::string bytes(kTextIvSize, '\0');
  bytes.append(in, static_cast<size_t>(inLen));
  unsigned char* iv = reinterpret_cast<unsigned char*>(&bytes[0]);
  // Example: 5 bytes of text give 21 bytes, printed as 42 upper-case hex digits; out is written
  // only once both steps have succeeded.
  if (!SyntheticIv(key, reinterpret_cast<const unsigned char*>(in), static_cast<size_t>(inLen), iv) ||
      !ApplyKeystream(key, iv, iv + kTextIvSize, static_cast<size_t>(inLen)))
    return UTL_CIPHER_KEY;
  ToHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return UTL_CIPHER_OK;
}

int utl_decrpt(char* out, int* len, const char* in) {
  if (out == nullptr || len == nullptr || in == nullptr || *len <= 0) return UTL_CIPHER_PARAM;
  std::string bytes;
  if (!FromHex(in, bytes)) return UTL_CIPHER_FORMAT;
  // A decoded length of 1 to 16 bytes cannot hold both an IV and text; an empty input is the empty
  // text.
  if (!bytes.empty() && bytes.size() <= kTextIvSize) return UTL_CIPHER_FORMAT;
  const size_t textLen = bytes.empty() ? 0 : bytes.size() - kTextIvSize;
  // There must be room for the text and its NUL: a 42-digit input holds 5 text bytes and needs
  // *len of at least 6.
  if (textLen + 1 > static_cast<size_t>(*len)) return UTL_CIPHER_ROOM;
  std::string key = utl_GetSharedSetting("TEXT_CIPHER_KEY");
  if (key.empty()) return UTL_CIPHER_KEY;
  if (textLen > 0) {
    const unsigned char* iv = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char* text = reinterpret_cast<unsigned char*>(&bytes[kTextIvSize]);
    unsigned char check[kTextIvSize];
    // Decrypts first, then recomputes the IV from the recovered text; the text is accepted only if
    // it matches the stored IV.
    if (!ApplyKeystream(key, iv, text, textLen) || !SyntheticIv(key, text, textLen, check)) return UTL_CIPHER_KEY;
    // A text altered, forged, made with another key or in the old form.
    if (CRYPTO_memcmp(check, iv, kTextIvSize) != 0) return UTL_CIPHER_FORMAT;
    if (memchr(text, '\0', textLen) != nullptr) return UTL_CIPHER_FORMAT;
    // out is written only after every check has passed, so it is untouched on failure.
    memcpy(out, text, textLen);
  }
  out[textLen] = '\0';
  *len = static_cast<int>(textLen);
  return UTL_CIPHER_OK;
}

int utl_decrptLegacy(char* out, int* len, const char* in) {
  if (out == nullptr || len == nullptr || in == nullptr || *len <= 0) return UTL_CIPHER_PARAM;
  std::string bytes;
  if (!FromHex(in, bytes)) return UTL_CIPHER_FORMAT;
  // The old form has no IV, so every decoded byte is text: 10 hex digits need *len of at least 6.
  if (bytes.size() + 1 > static_cast<size_t>(*len)) return UTL_CIPHER_ROOM;
  std::string key = utl_GetSharedSetting("TEXT_CIPHER_KEY");
  if (key.empty()) return UTL_CIPHER_KEY;
  // This form has no integrity check; a wrong key yields garbage that the NUL test below may or
  // may not catch.
  if (!ApplyLegacyKeystream(key, reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size())) return UTL_CIPHER_KEY;
  if (memchr(bytes.data(), '\0', bytes.size()) != nullptr) return UTL_CIPHER_FORMAT;
  memcpy(out, bytes.c_str(), bytes.size() + 1);
  *len = static_cast<int>(bytes.size());
  return UTL_CIPHER_OK;
}

int utl_EncryptTeaKey(const unsigned char* in, int inLen, const unsigned int* key, int keyLen, unsigned char* out,
                      int* outLen) {
  int padded = 0;
  if (!TeaArgs(in, inLen, key, keyLen, out, outLen, &padded)) {
    tavro::log(kTag, 1, "utl_EncryptTeaKey: invalid arguments (inLen %d, keyLen %d).", inLen, keyLen);
    return 0;
  }
  if (inLen > 0) memcpy(out, in, static_cast<size_t>(inLen));
  // Pads with zero bytes up to the block boundary, so 13 bytes get 3 zeros and are encrypted as
  // two blocks.
  memset(out + inLen, 0, static_cast<size_t>(padded - inLen));
  for (int off = 0; off < padded; off += 8) TeaEncryptBlock(out + off, key);
  *outLen = padded;
  return 1;
}

int utl_DecryptTeaKey(const unsigned char* in, int inLen, const unsigned int* key, int keyLen, unsigned char* out,
                      int* outLen) {
  int padded = 0;
  // The ciphertext must be whole blocks, so padded equals inLen and any padding zeros stay in the
  // output for the caller to strip.
  if (inLen % 8 != 0 || !TeaArgs(in, inLen, key, keyLen, out, outLen, &padded)) {
    tavro::log(kTag, 1, "utl_DecryptTeaKey: invalid arguments (inLen %d, keyLen %d).", inLen, keyLen);
    return 0;
  }
  if (inLen > 0) memcpy(out, in, static_cast<size_t>(inLen));
  for (int off = 0; off < padded; off += 8) TeaDecryptBlock(out + off, key);
  *outLen = padded;
  return 1;
}

// The low-level MD5 fetches no provider: the inventory's digests then never
// start OpenSSL's configuration and provider set-up, which costs a one-shot
// collection about 2 MiB of resident memory and half a millisecond.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void MD5Calc(unsigned char digest[16], const unsigned char* data, size_t len) {
  // A null data pointer is treated as empty input, so a valid one-byte location is hashed with
  // length 0.
  static const unsigned char kEmpty = 0;
  if (MD5(data ? data : &kEmpty, data ? len : 0, digest) == nullptr) {
    tavro::log(kTag, 1, "MD5Calc: digest failed.");
    // On failure the digest is all zeros; the failure is logged rather than returned as an error.
    memset(digest, 0, 16);
  }
}
#pragma GCC diagnostic pop

int md5_check(const unsigned char digest[16], const unsigned char* data, size_t len) {
  if (digest == nullptr) return 0;
  unsigned char calc[16];
  MD5Calc(calc, data, len);
  // Compares in constant time; returns 1 on a match and 0 on a mismatch or a null digest.
  return CRYPTO_memcmp(calc, digest, 16) == 0 ? 1 : 0;
}

int utl_base64_encode(const unsigned char* in, char* out, int len) {
  if (out == nullptr || len < 0 || (len > 0 && in == nullptr)) return -1;
  if (len == 0) {
    out[0] = '\0';
    return 0;
  }
  // EVP_EncodeBlock writes 4 characters for each 3 input bytes, padded with '=', then a NUL, and
  // returns the count without the NUL: 5 bytes give 8 characters.
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, len);
}
