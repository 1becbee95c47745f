/*
 * Produces the --version output: the package version and, when asked, the client version strings
 * built from the installed English resource. ClientVersionStrings builds the long form and reads
 * fixed character positions from it for the short form.
 */
#include "VykVersion.h"

#include <cstring>

#include "TavroUtility.h"

namespace vyk {

const char* PackageVersion() { return VYK_VERSION; }

void ClientVersionStrings(const std::string& prefix, std::string versionText, std::string* full,
                          std::string* shortForm) {
  const size_t kMaxVersionText = 19;
  if (versionText.size() > kMaxVersionText) versionText.resize(kMaxVersionText);
  *full = prefix + "Tavro " + versionText;
  // The short form reads fixed positions; a short text leaves them empty.
  std::string padded = *full;
  // Padding with '\0' to 22 keeps offsets 12 and 17 inside the string; on a short text, %.3s and
  // %.5s stop at the padding and give fewer characters.
  padded.resize(22, '\0');
  char buf[32];
  snprintf(buf, sizeof(buf), "V%.3s0-%.5s", padded.c_str() + 12, padded.c_str() + 17);
  *shortForm = buf;
}

void PrintVersion(FILE* out, const char* program, bool withClient) {
  fprintf(out, "%s %s\n", program, PackageVersion());
  if (!withClient) return;
  const std::string res = std::string(utl_GetInstallDir()) + "/resource/tavro_en.txt";
  const unsigned char level = utl_GetLogLevel();
  // Logging is silenced only for the load, and the previous level is restored afterwards.
  utl_SetLogLevel(0);  // a damaged resource is the agent's to report
  const bool loaded = utl_LoadResource(res.c_str()) != 0;
  utl_SetLogLevel(level);
  if (!loaded) {
    fprintf(out, "client version: unknown (%s not readable)\n", res.c_str());
    return;
  }
  std::string full, shortForm;
  ClientVersionStrings("EN ", utl_GetRealStr("MAC_LINUX_VERSION_DETAIL_SHOW"), &full, &shortForm);
  fprintf(out, "client version: %s (short form %s)\n", full.c_str(), shortForm.c_str());
}

}  // namespace vyk
