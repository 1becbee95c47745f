// SPDX-License-Identifier: Apache-2.0
// A report's way in on arbitrary input: the first byte picks the body's
// encryption and compression flags, the rest is the body, decoded as the
// engine decodes it (4 MiB bound) and, when that succeeds, read into rows;
// the rest is also read into rows as a document directly. Checked: nothing
// crashes, and a decoded text never holds a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SrvDocs.h"
#include "SrvInventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > vykwire::kMaxBody + 1) return 0;
  static const vykwire::WireKeys keys = [] {
    vykwire::WireKeys k;
    for (unsigned i = 0; i < 4; ++i) k.key[i] = 0x9e3779b9u * (i + 1);
    return k;
  }();
  vykwire::PktHead head;
  head.encryptType = data[0] & 1;
  head.compressType = (data[0] >> 1) & 1;
  head.dataLen = static_cast<uint16_t>(size - 1);
  std::string text, why;
  vyksrv::ReportRows rows;
  if (vyksrv::DecodeRequestBody(head, data + 1, keys, 4u << 20, text, why)) {
    if (text.find('\0') != std::string::npos) abort();
    vyksrv::ParseReportRows(text, rows);
  }
  vyksrv::ParseReportRows(std::string(reinterpret_cast<const char*>(data + 1), size - 1), rows);
  return 0;
}
