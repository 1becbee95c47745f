/*
 * Detects whether the shared secrets still hold their shipped example values by hashing each one
 * with SHA-256 and comparing the result with a stored digest. Comparable fetches a setting in the
 * form its digest was taken of, and IsExample finds the key's entry and compares.
 * ExampleSharedKeys applies this to the installed settings, and ExampleWireKeys applies it to keys
 * the caller passes in. WarnIfExampleSharedKeys builds on ExampleSharedKeys and logs the names it
 * finds.
 */
#include "ExampleKeys.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "TavroUtility.h"

namespace {

// SHA-256 (lower-case hex) of each shipped example value; PACKET_KEY is
// compared as its four parsed words, "%08X" each joined by commas, so that
// spelling variants of the same key are caught too.
struct ExampleDigest {
  const char* key;
  const char* sha256;
};
const ExampleDigest kExamples[] = {
    {"PACKET_KEY", "b760e4819f6a2d6970c8972dddc0bf65cea346897734e46409da147c01ea1b7c"},
    {"CHECKSUM_SUFFIX", "54881225b202a3511b45f22f15e38bfb962396561de349350d292d07c063426e"},
    {"TEXT_CIPHER_KEY", "ca1f3a879f496e8792c9342b556bb47f9eef106df76076c26b34e3d4ac777441"},
    {"CUSTOM_SIGN_KEY", "43f0e7c63aee48d4187f6f6b663db336637f96411dd10c006e147aae7cb068eb"},
};

std::string Sha256Hex(const std::string& text) {
  unsigned char md[32];
  unsigned int len = 0;
  // Any failure, or a digest of unexpected length, yields "", which can never equal a 64-digit
  // digest, so the key is then not reported.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != sizeof(md))
    return std::string();
  char hex[65];
  for (unsigned i = 0; i < sizeof(md); ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return std::string(hex, 64);
}

std::string PacketKeyText(const unsigned int words[4]) {
  char text[40];
  // Four words of eight digits plus three commas make 35 characters, so 40 bytes always hold the
  // text and its NUL; the word 0x1 prints as 00000001.
  snprintf(text, sizeof(text), "%08X,%08X,%08X,%08X", words[0], words[1], words[2], words[3]);
  return text;
}

// The setting in the form its digest was taken of; "" when it is missing.
std::string Comparable(const char* key) {
  if (strcmp(key, "PACKET_KEY") == 0) {
    unsigned int words[4];
    if (!utl_GetPacketKey(words)) return std::string();
    return PacketKeyText(words);
  }
  return utl_GetSharedSetting(key);
}

// A missing setting (empty text) is never reported as an example, and a key with no entry in
// kExamples never is either.
bool IsExample(const char* key, const std::string& comparable) {
  for (const ExampleDigest& ex : kExamples)
    if (strcmp(ex.key, key) == 0) return !comparable.empty() && Sha256Hex(comparable) == ex.sha256;
  return false;
}

}  // namespace

namespace vyk {

std::vector<std::string> ExampleSharedKeys() {
  std::vector<std::string> found;
  for (const ExampleDigest& ex : kExamples)
    if (IsExample(ex.key, Comparable(ex.key))) found.push_back(ex.key);
  return found;
}

std::vector<std::string> ExampleWireKeys(const unsigned int packetKey[4], const std::string& checksumSuffix) {
  std::vector<std::string> found;
  if (IsExample("PACKET_KEY", PacketKeyText(packetKey))) found.push_back("PACKET_KEY");
  if (IsExample("CHECKSUM_SUFFIX", checksumSuffix)) found.push_back("CHECKSUM_SUFFIX");
  return found;
}

bool WarnIfExampleSharedKeys() {
  std::vector<std::string> found = ExampleSharedKeys();
  if (found.empty()) return false;
  std::string names;
  for (const std::string& n : found) names += (names.empty() ? "" : ", ") + n;
  tavro::log("VykAgent", 1,
             "initVyka: %s/conf/VykShared.conf still holds the shipped example %s (published with the source, "
             "so not secret): replace them with the site's own secrets.",
             utl_GetInstallDir(), names.c_str());
  return true;
}

}  // namespace vyk
