// SPDX-License-Identifier: Apache-2.0
// The customization file reader on arbitrary files, with and without the
// signature check (the first input byte, bit 0). Checked: a file that parses
// and is signed again by the agent's own writer reads back, verified, with
// the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzEnv.h"
#include "FuzzFiles.h"
#include "TavroUtility.h"

namespace {

std::string s_in;
std::string s_out;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUpInstall();
  FuzzQuietStdout();
  const std::string root = FuzzScratchRoot();
  s_in = root + "/TavroCustom.xml";
  s_out = root + "/TavroCustom.resigned.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool verify = data[0] & 1;
  FuzzWriteFile(s_in, data + 1, size - 1);

  CommonCustomInfo common;
  VYKOptionsInfo opts;
  std::string why;
  if (utl_ReadCustomFile(s_in.c_str(), verify, &common, &opts, &why) != CUS_OK) return 0;

  if (utl_WriteCustomFile(s_out.c_str(), common, opts, &why) != CUS_OK) {
    fprintf(stderr, "values read from a file cannot be written: %s\n", why.c_str());
    abort();
  }
  CommonCustomInfo common2;
  VYKOptionsInfo opts2;
  const int rc = utl_ReadCustomFile(s_out.c_str(), true, &common2, &opts2, &why);
  if (rc != CUS_OK || common2.ulAreaKey != common.ulAreaKey || common2.strProductName != common.strProductName ||
      opts2.strIP != opts.strIP || opts2.strPort != opts.strPort || opts2.dwUsbDefault != opts.dwUsbDefault) {
    fprintf(stderr, "a re-signed file reads back different (%d: %s)\n", rc, why.c_str());
    abort();
  }
  return 0;
}
