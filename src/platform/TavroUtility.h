// Our utility layer: logging, installation directory, language resources,
// the customization file, the text cipher, TEA, MD5/Base64 and small text
// helpers. Settings and file formats are documented beside each function.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "VykTypes.h"

class CCfgFile;

namespace tavro {

// One line per call: time, tag, level, message. Written when level is not
// above the current log level (levels 1 failures .. 5 detail).
void log(const char* tag, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace tavro

void utl_WriteLog(const char* tag, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Opens (creating the directory if needed) the rotating log file in `dir`.
bool utl_CreateLog(const char* dir, unsigned char level);
unsigned char utl_GetLogLevel();
void utl_SetLogLevel(unsigned char level);

// Standard-output routing: into a file (appending), back to the console, or off.
int utl_EnableStdToFile(const char* path);
int utl_EnableStdToConsole();
int utl_DisableStd();

// The installation directory, without a trailing slash: the parent of the
// executable's directory, or VYK_INSTALL_DIR when that is set.
const char* utl_GetInstallDir();

// Language resource file: non-zero on success. utl_GetRealStr gives "" for an
// unknown key.
int utl_LoadResource(const char* path);
const char* utl_GetRealStr(const char* key);

// Customization records (TavroCustom.xml in the installation directory).
struct CommonCustomInfo {
  BYTE ulAreaKey = 0;  // 0: choose the language from LANG
  std::string strProductName;
};

struct VYKOptionsInfo {
  std::string strIP;    // dotted IPv4 of the management server
  std::string strPort;  // its UDP port, decimal
  DWORD dwUsbDefault = 0;
};

int utl_InitVerifyAndLoad(int* err);
int utl_LoadComnCusInfo(CommonCustomInfo** info);
int utl_LoadVYKCusInfo(VYKOptionsInfo* info);
// The front end's process values ("USER", "HOME") into `cfg`; non-zero on success.
int utl_LoadFrontEndProcInfo(CCfgFile& cfg);

// Reversible text cipher. utl_encrpt: 0 and a NUL-terminated printable text
// without line breaks in `out` (at most outSize-1 characters), else an error code.
// utl_decrpt: `len` holds the room of `out` on entry and the text length on return.
int utl_encrpt(char* out, int outSize, const char* in, int inLen);
int utl_decrpt(char* out, int* len, const char* in);

// TEA on 8-byte blocks with a 128-bit key (four 32-bit words); the output is
// inLen rounded up to a multiple of 8, the short last block zero-padded.
// Non-zero on success.
int utl_EncryptTeaKey(const unsigned char* in, int inLen, const unsigned int* key, int keyLen,
                      unsigned char* out, int* outLen);
int utl_DecryptTeaKey(const unsigned char* in, int inLen, const unsigned int* key, int keyLen,
                      unsigned char* out, int* outLen);

void MD5Calc(unsigned char digest[16], const unsigned char* data, size_t len);
int md5_check(const unsigned char digest[16], const unsigned char* data, size_t len);
// NUL-terminated Base64 of len bytes; out must hold 4*ceil(len/3)+1 bytes.
int utl_base64_encode(const unsigned char* in, char* out, int len);
std::string utl_XmlFormat(const std::string& xml);
void SplitString(const std::string& text, std::vector<std::string>& parts, const std::string& sep);
