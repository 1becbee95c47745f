// SPDX-License-Identifier: Apache-2.0
#include "SrvStoredDoc.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "SrvCommon.h"
#include "VykWire.h"

namespace vyksrv {

const char kDocText[] = "text";
const char kDocZlib[] = "zlib";
const char kDocAgentZlib[] = "zlib-gbk";

namespace {

// Above any report the server accepts (max_report_bytes is at most 256 MiB):
// only a damaged row can reach it.
constexpr size_t kMaxInflated = 320u << 20;

}  // namespace

bool PackDocument(const std::string& text, const std::string& wire, PackedDocument& out) {
  if (!wire.empty()) {
    out.encoding = kDocAgentZlib;
    out.bytes = wire;
    return true;
  }
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&z[0]), &n, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return false;
  z.resize(n);
  out.encoding = kDocZlib;
  out.bytes.swap(z);
  return true;
}

bool UnpackDocument(const std::string& encoding, const std::string& bytes, std::string& text) {
  if (encoding == kDocText) {
    text = bytes;
    return true;
  }
  const bool agent = encoding == kDocAgentZlib;
  if (!agent && encoding != kDocZlib) return false;
  std::vector<uint8_t> plain;
  if (!vykwire::Inflate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kMaxInflated, plain))
    return false;
  if (!agent) {
    text.assign(plain.begin(), plain.end());
    return true;
  }
  // As the engine decoded it: the agent ends the document with a NUL.
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  std::string gbk(plain.begin(), plain.end());
  return gbk.find('\0') == std::string::npos && GbkToUtf8(gbk, text);
}

}  // namespace vyksrv
