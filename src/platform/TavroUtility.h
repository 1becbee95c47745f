// SPDX-License-Identifier: Apache-2.0
// Our utility layer: logging, installation directory, shared settings,
// language resources, the customization file, the text cipher, TEA,
// MD5/Base64 and small text helpers. Settings and file formats are documented
// beside each function. Everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "VykTypes.h"

class CCfgFile;

// ---------------------------------------------------------------- logging
namespace tavro {

// One line per call: "2026-12-16 21:30:00.123 <thread> [tag] L<level> message".
// Written when level is not above the current log level (1 failures .. 5
// detail). Line breaks inside the message are written as spaces, so every
// call is exactly one line. Before utl_CreateLog only level-1 lines are
// written, to stderr; everything else is dropped.
void log(const char* tag, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace tavro

void utl_WriteLog(const char* tag, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Opens the log file "<dir>/<program name>.log" (creating the directory if
// needed) and sets the level; true when the log is open. The file is mode
// 0640 and rotates at 5 MiB, keeping 3 old files (.1 .. .3). Calling it again
// switches to the new directory.
bool utl_CreateLog(const char* dir, unsigned char level);
unsigned char utl_GetLogLevel();
void utl_SetLogLevel(unsigned char level);

// Standard-output routing (the file descriptor 1 and the stdout stream):
// into a file (appended, created mode 0640), back to the console the process
// started with, or off (/dev/null). 0 on success, -1 on failure (logged;
// standard output is then left as it was).
int utl_EnableStdToFile(const char* path);
int utl_EnableStdToConsole();
int utl_DisableStd();

// ------------------------------------------------------ installation, settings
// The installation directory, without a trailing slash: the parent of the
// executable's directory, or VYK_INSTALL_DIR when that is set. The pointer
// stays valid until the calling thread calls it again.
const char* utl_GetInstallDir();

// Settings shared with the server and the front end, from
// "<installdir>/conf/VykShared.conf" (key=value, read with CCfgFile; the file
// should be mode 0600 and a warning is logged when others may read it).
// Keys: PACKET_KEY (four 32-bit words, "0x%08X" each, comma separated),
// CHECKSUM_SUFFIX (28 ASCII characters), TEXT_CIPHER_KEY (any text of 16 to
// 256 characters), CUSTOM_SIGN_KEY (the customization file's signing key,
// 16 to 256 characters), IPC_GROUP (group name allowed into the named events
// and shared memory besides root). Returns "" when the file or key is missing
// (logged at level 1). The file is read again when it or the installation
// directory changed.
std::string utl_GetSharedSetting(const char* key);
// PACKET_KEY parsed; non-zero on success (key untouched on failure).
int utl_GetPacketKey(unsigned int key[4]);
// CHECKSUM_SUFFIX, exactly 28 bytes (not NUL-terminated); non-zero on success.
int utl_GetChecksumSuffix(unsigned char suffix[28]);

// ------------------------------------------------------------- resources
// Language resource file: UTF-8 lines KEY=value; blank lines and lines
// starting with '#' are skipped, key and value are trimmed of blanks, a line
// without '=' is logged and skipped. Non-zero on success (a readable file with
// at least one entry); on failure the previous table stays in force.
int utl_LoadResource(const char* path);
// The text for `key`, "" for an unknown key. The pointer stays valid for the
// life of the process, also across later utl_LoadResource calls.
const char* utl_GetRealStr(const char* key);

// --------------------------------------------------------- customization
// "<installdir>/TavroCustom.xml":
//   <?xml version="1.0" encoding="UTF-8"?>
//   <TavroCustom version="1">
//     <CommonCustomInfo><ulAreaKey>0</ulAreaKey><strProductName>Tavro</strProductName></CommonCustomInfo>
//     <VYKOptionsInfo><strIP>127.0.0.1</strIP><strPort>9029</strPort><dwUsbDefault>0</dwUsbDefault></VYKOptionsInfo>
//     <Signature alg="HMAC-SHA256">64 hex digits</Signature>
//   </TavroCustom>
// The signature is HMAC-SHA256, keyed by the shared setting CUSTOM_SIGN_KEY,
// over the canonical text "name=value\n" of the six fields in the order shown
// (version, ulAreaKey, strProductName, strIP, strPort, dwUsbDefault). Values
// are checked: ulAreaKey 0..255, strIP a dotted IPv4 address, strPort 1..65535,
// dwUsbDefault 0..65535. Write or re-sign it with tools/vyk-custom.
struct CommonCustomInfo {
  BYTE ulAreaKey = 0;  // 0: choose the language from LANG
  std::string strProductName;
};

struct VYKOptionsInfo {
  std::string strIP;    // dotted IPv4 of the management server
  std::string strPort;  // its UDP port, decimal
  DWORD dwUsbDefault = 0;
};

// Error numbers of the customization file.
enum EnumCustomErr {
  CUS_OK = 0,
  CUS_ERR_OPEN = 1,        // missing or unreadable
  CUS_ERR_XML = 2,         // not well-formed XML / not our root element
  CUS_ERR_FIELD = 3,       // an element missing or a value out of range
  CUS_ERR_NO_SIGN = 4,     // no Signature element
  CUS_ERR_SIGN = 5,        // signature does not match: damaged or hand-edited
  CUS_ERR_KEY = 6,         // CUSTOM_SIGN_KEY missing from the shared settings
  CUS_ERR_WRITE = 7,       // writing a new file failed
};

// Verifies and loads the installation's customization file; non-zero on
// success, else 0 with *err set to an EnumCustomErr (the reason is logged).
int utl_InitVerifyAndLoad(int* err);
// The loaded common record (loading it first if needed); non-zero on success.
// The pointer stays valid for the life of the process.
int utl_LoadComnCusInfo(CommonCustomInfo** info);
// A copy of the loaded agent record (loading it first if needed).
int utl_LoadVYKCusInfo(VYKOptionsInfo* info);

// The same on an explicit file, for the administration tool and tests.
// verify=false only parses and checks the values (used to re-sign a file
// that was edited by hand). Return an EnumCustomErr; errText says why.
int utl_ReadCustomFile(const char* path, bool verify, CommonCustomInfo* common, VYKOptionsInfo* opts,
                       std::string* errText);
// Writes a signed file (atomically: temporary file, then rename; mode 0644).
int utl_WriteCustomFile(const char* path, const CommonCustomInfo& common, const VYKOptionsInfo& opts,
                        std::string* errText);

// ------------------------------------------------- front-end process values
// The front end writes "/etc/Vyk/frontend.proc" (taken through
// vyk::RootedPath) when a user logs in to it: key=value lines "USER=<login
// name>" and optionally "HOME=<home directory>". The agent accepts the file
// only when it is a regular file (not a symbolic link) owned by root or by the
// user it names and not writable by group or others; USER must be a known
// account whose name uses only letters, digits, '.', '_', '-' (not first) and
// a final '$'; HOME must be an absolute path without ".." or control
// characters, and defaults to the account's home directory. Fills `cfg` with
// USER and HOME; non-zero on success (the reason of a refusal is logged).
int utl_LoadFrontEndProcInfo(CCfgFile& cfg);

// ------------------------------------------------------------- text cipher
// Reversible, deterministic text cipher keyed by the shared setting
// TEXT_CIPHER_KEY, with a synthetic IV so that no two texts share keystream:
//   IV = the first 16 bytes of HMAC-SHA256(key, 'I' || text)
//   keystream block n = HMAC-SHA256(key, 'K' || IV || n as 4 big-endian bytes)
//   output = upper-case hex of IV || (text XOR keystream)
// A text of n > 0 characters becomes 32 + 2n characters (utl_EncrptRoom
// gives the room with the NUL: a 32-character text needs char[97]); the
// empty text stays empty. The same text always gives the same output, so an
// enciphered value can be compared as it is.
// utl_encrpt: outSize is the room of `out` including the NUL. 0 and the text
// in `out`, else an EnumCipherErr. The input may not hold a NUL byte.
// utl_decrpt: *len holds the room of `out` (including the NUL) on entry and
// the text length on return. Input that is not an even run of hex digits, is
// too short for the IV, or whose IV does not match the deciphered text (an
// altered or forged value, another key, or the old form) is refused with
// UTL_CIPHER_FORMAT. On any error `out` and *len are left untouched.
enum EnumCipherErr {
  UTL_CIPHER_OK = 0,
  UTL_CIPHER_PARAM = 1,   // null pointer or negative length
  UTL_CIPHER_ROOM = 2,    // output buffer too small
  UTL_CIPHER_FORMAT = 3,  // decrypt: not a text this cipher produced
  UTL_CIPHER_KEY = 4,     // TEXT_CIPHER_KEY missing from the shared settings
};
constexpr int utl_EncrptRoom(int textLen) { return textLen > 0 ? 32 + 2 * textLen + 1 : 1; }
int utl_encrpt(char* out, int outSize, const char* in, int inLen);
int utl_decrpt(char* out, int* len, const char* in);
// The first form of the cipher (the text XORed with SHA-256(key || counter),
// the same keystream for every text, as hex), read only to bring values
// stored by an older agent over to the form above; same results as
// utl_decrpt. It cannot tell a forged value from a real one: callers check
// what it yields and rewrite it at once.
int utl_decrptLegacy(char* out, int* len, const char* in);

// --------------------------------------------------------------------- TEA
// Classic TEA: 32 rounds (cycles), delta 0x9E3779B9, sum starting at 0.
// Byte order: each 8-byte block is two 32-bit words read big-endian (v0 =
// bytes 0-3, v1 = bytes 4-7) and written back big-endian; the key is the four
// words k[0..3] as numbers (PACKET_KEY in its order). keyLen must be 16.
// *outLen holds the room of `out` on entry and inLen rounded up to a multiple
// of 8 on return; the short last block is zero-padded. Decryption needs
// inLen to be a multiple of 8. Non-zero on success; in and out may not overlap.
int utl_EncryptTeaKey(const unsigned char* in, int inLen, const unsigned int* key, int keyLen,
                      unsigned char* out, int* outLen);
int utl_DecryptTeaKey(const unsigned char* in, int inLen, const unsigned int* key, int keyLen,
                      unsigned char* out, int* outLen);

// ------------------------------------------------------- digests and text
void MD5Calc(unsigned char digest[16], const unsigned char* data, size_t len);
// Non-zero when `digest` is the MD5 of the data (constant-time compare).
int md5_check(const unsigned char digest[16], const unsigned char* data, size_t len);
// NUL-terminated Base64 (no line breaks) of len bytes; out must hold
// 4*ceil(len/3)+1 bytes. Returns the text length, -1 on bad arguments.
int utl_base64_encode(const unsigned char* in, char* out, int len);
// The document on one line, for the log: well-formed XML is reprinted
// compactly; anything else comes back with control characters as spaces.
std::string utl_XmlFormat(const std::string& xml);
// `parts` is cleared, then receives every piece between separators, empty
// pieces included ("a;;b;" -> "a", "", "b", ""). Empty text gives no piece;
// an empty separator gives the whole text.
void SplitString(const std::string& text, std::vector<std::string>& parts, const std::string& sep);
