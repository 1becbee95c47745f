// SPDX-License-Identifier: Apache-2.0
// How the store keeps report documents: deflated (zlib). A report the agent
// sent deflated is kept as it arrived (its GBK text, deflated by the agent),
// so the server neither deflates it again nor keeps it twice; any other
// document is deflated as UTF-8. The `reports.encoding` column says which;
// every reader goes through UnpackDocument.
#pragma once

#include <string>

namespace vyksrv {

// reports.encoding
extern const char kDocText[];      // UTF-8 as decoded (kept by databases before schema version 4)
extern const char kDocZlib[];      // zlib stream of the UTF-8 text
extern const char kDocAgentZlib[]; // the agent's payload: zlib stream of the GBK text (NUL-ended), as received

struct PackedDocument {
  const char* encoding = kDocText;
  std::string bytes;
};

// `wire`: the deflated payload `text` was inflated and converted from (the
// engine checked it by inflating it); empty when the report came plain.
bool PackDocument(const std::string& text, const std::string& wire, PackedDocument& out);
// The UTF-8 text of a stored document; false when it does not decode (an
// unknown encoding, a damaged stream, text that does not convert).
bool UnpackDocument(const std::string& encoding, const std::string& bytes, std::string& text);

}  // namespace vyksrv
