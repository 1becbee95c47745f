// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the datagram engine and the request handlers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "SrvEngine.h"

namespace vyksrv {

// The reply type of a request this server serves, 0 for any other type.
inline uint16_t ReplyTypeOf(uint16_t req) {
  switch (req) {
    case PT_ONLINE_REQ:
    case PT_DESC_REQ:
    case PT_FINAL_REQ:
    case PT_POLICY_REQ:
    case PT_HEARTBEAT_REQ:
    case PT_INFO_UP:
    case PT_CHANGE_UP:
    case PT_USB_UP:
      return static_cast<uint16_t>(req + 1);
    default:
      return 0;
  }
}

inline std::string SessionText(uint32_t hi, uint32_t lo) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%08x%08x", hi, lo);
  return buf;
}

inline uint64_t SessionKey(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }

// Identifiers from the network end up in the store and in tables: printable
// ASCII only, bounded.
inline bool IsIdentifier(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') return false;
  }
  return true;
}

inline std::string Cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // keep UTF-8 sequences whole
  return s.substr(0, n);
}

}  // namespace vyksrv
