// SPDX-License-Identifier: Apache-2.0
// Writes, shows and re-signs the customization file TavroCustom.xml, so an
// administrator can set the management server's address. The signing key is
// CUSTOM_SIGN_KEY of the installation's conf/VykShared.conf.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "TavroUtility.h"
#include "VykVersion.h"

namespace {

// It defaults to stderr for usage errors; --help passes stdout.
void Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: vyk-custom [-f FILE] show\n"
          "       vyk-custom [-f FILE] set [--ip ADDR] [--port PORT] [--usb-default N]\n"
          "                                [--area-key N] [--product NAME]\n"
          "       vyk-custom [-f FILE] resign\n"
          "       vyk-custom --version | --help\n"
          "FILE defaults to <installdir>/TavroCustom.xml. 'set' starts from the file's\n"
          "verified values (the defaults 127.0.0.1:9029 when it does not exist) and\n"
          "writes a signed file; 'resign' checks the values of a hand-edited file and\n"
          "signs it again. Exit status: 0 done, 1 failed, 2 usage error.\n");
}

// The first character must be a digit, so "", "-1" and " 5" are refused; strtoul alone would
// accept a sign and wrap "-1" to the maximum. Trailing text ("12x"), ERANGE and values above max
// ("256" with max 255) also return false, leaving *out unchanged.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoul sets errno only on error, so errno is cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > max) return false;
  *out = v;
  return true;
}

void Show(const char* path, const CommonCustomInfo& c, const VYKOptionsInfo& o) {
  printf("file:           %s\n", path);
  printf("ulAreaKey:      %u\n", static_cast<unsigned>(c.ulAreaKey));
  printf("strProductName: %s\n", c.strProductName.c_str());
  printf("strIP:          %s\n", o.strIP.c_str());
  printf("strPort:        %s\n", o.strPort.c_str());
  printf("dwUsbDefault:   %lu\n", o.dwUsbDefault);
}

}  // namespace

int main(int argc, char** argv) {
  // Asked anywhere on the line, help wins: it is never a value.
  for (int a = 1; a < argc; ++a) {
    if (strcmp(argv[a], "--help") == 0 || strcmp(argv[a], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (strcmp(argv[a], "--version") == 0) {
      vyk::PrintVersion(stdout, "vyk-custom", true);
      return 0;
    }
  }
  std::string path = std::string(utl_GetInstallDir()) + "/TavroCustom.xml";
  int i = 1;
  // -f is recognized only as the first argument and only when a path follows it; a lone "-f"
  // becomes the command and gives status 2.
  if (i + 1 < argc && strcmp(argv[i], "-f") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    Usage();
    return 2;
  }
  std::string cmd = argv[i++];
  CommonCustomInfo common;
  VYKOptionsInfo opts;
  std::string err;

  if (cmd == "show") {
    if (i != argc) {
      Usage();
      return 2;
    }
    int rc = utl_ReadCustomFile(path.c_str(), true, &common, &opts, &err);
    if (rc != CUS_OK) {
      fprintf(stderr, "vyk-custom: %s (error %d)\n", err.c_str(), rc);
      return 1;
    }
    Show(path.c_str(), common, opts);
    return 0;
  }

  if (cmd == "resign") {
    if (i != argc) {
      Usage();
      return 2;
    }
    // It reads with the flag false, unlike show and set, and writes back only when that read
    // succeeds.
    int rc = utl_ReadCustomFile(path.c_str(), false, &common, &opts, &err);
    if (rc == CUS_OK) rc = utl_WriteCustomFile(path.c_str(), common, opts, &err);
    if (rc != CUS_OK) {
      fprintf(stderr, "vyk-custom: %s (error %d)\n", err.c_str(), rc);
      return 1;
    }
    printf("vyk-custom: %s signed again.\n", path.c_str());
    return 0;
  }

  if (cmd != "set") {
    Usage();
    return 2;
  }
  int rc = utl_ReadCustomFile(path.c_str(), true, &common, &opts, &err);
  // Defaults are used only when the file is truly absent; any other open failure, or an existing
  // file that fails to read, ends with status 1 and is never overwritten.
  if (rc == CUS_ERR_OPEN && access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    common = CommonCustomInfo();
    common.strProductName = "Tavro";
    opts.strIP = "127.0.0.1";
    opts.strPort = "9029";
    opts.dwUsbDefault = 0;
  } else if (rc != CUS_OK) {
    fprintf(stderr, "vyk-custom: %s (error %d); fix it and run 'resign' first.\n", err.c_str(), rc);
    return 1;
  }
  // Options go in pairs, and a later repeat overrides an earlier one.
  for (; i < argc; i += 2) {
    std::string opt = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    // A value starting with "--" is refused, so "--ip --port 9029" gives 2 instead of setting the
    // IP to "--port"; "-1" passes here, but --usb-default then refuses it in ParseNumber.
    if (val == nullptr || strncmp(val, "--", 2) == 0) {  // "--ip --port 1": the value is missing
      Usage();
      return 2;
    }
    if (opt == "--ip") {
      opts.strIP = val;
    } else if (opt == "--port") {
      opts.strPort = val;
    } else if (opt == "--usb-default" && ParseNumber(val, ~0ul, &n)) {
      opts.dwUsbDefault = n;
    } else if (opt == "--area-key" && ParseNumber(val, 255, &n)) {
      common.ulAreaKey = static_cast<BYTE>(n);
    } else if (opt == "--product") {
      common.strProductName = val;
    } else {
      fprintf(stderr, "vyk-custom: bad option or value: %s %s\n", opt.c_str(), val);
      return 2;
    }
  }
  // It writes the merged values and then shows exactly what was written.
  rc = utl_WriteCustomFile(path.c_str(), common, opts, &err);
  if (rc != CUS_OK) {
    fprintf(stderr, "vyk-custom: %s (error %d)\n", err.c_str(), rc);
    return 1;
  }
  Show(path.c_str(), common, opts);
  return 0;
}
