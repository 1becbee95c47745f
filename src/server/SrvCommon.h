// SPDX-License-Identifier: Apache-2.0
// Small pieces the reference server shares between its engine, its store and
// its administrator commands: the log, the INI reader of its configuration
// and policy files, the shared keys, and text helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "VykWire.h"

namespace vyksrv {

// ------------------------------------------------------------------- log
// One line per call on standard error: "2026-01-02 03:04:05 vyk-server: L2 msg".
// Level 1 failures and key events, 2 milestones, 3 each exchange, 4 detail.
// Control characters in the message become spaces, so text from the network
// never forges a line.
void SetLogLevel(int level);
int LogLevel();
void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// --------------------------------------------------------------- INI files
// "[section]" lines, "key = value" lines, blank lines and lines starting with
// '#' or ';' skipped. Keys and values are trimmed; a value may not continue on
// the next line. Anything else is an error naming the line.
struct IniEntry {
  std::string section;
  std::string key;
  std::string value;
  int line = 0;
};
bool ParseIni(const std::string& text, std::vector<IniEntry>& out, std::string& err);
bool ReadTextFile(const std::string& path, std::string& out, std::string& err, size_t maxBytes = 4u << 20);

// Parsers used for settings; false on anything but the whole text matching.
bool ParseBool(const std::string& text, bool& out);  // true/false, yes/no, on/off, 1/0
bool ParseUInt(const std::string& text, unsigned long max, unsigned long& out);

// ----------------------------------------------------------- shared keys
// The keys the agent reads from its conf/VykShared.conf: PACKET_KEY and
// CHECKSUM_SUFFIX.
struct SharedKeys {
  vykwire::WireKeys wire;
};
bool LoadSharedKeys(const std::string& path, SharedKeys& keys, std::string& err);

// The agent's enciphered version text read back with the utility layer's
// text cipher, whose key (TEXT_CIPHER_KEY) comes from the installation's
// shared settings; false when it is not a text of that cipher and key.
bool DecipherText(const std::string& hex, std::string& out);

// ---------------------------------------------------------------- text
std::string XmlEscape(const std::string& text);
// Local time "%Y-%m-%d %H:%M:%S"; "-" for 0.
std::string FormatTime(int64_t t);
// Printable ASCII copy with anything else as '?', cut to `max` bytes: for
// log lines and identifiers taken from the network.
std::string Printable(const std::string& text, size_t max = 200);
std::string ToLower(std::string text);
// UTF-8 from GBK / GBK from UTF-8 through the agent's converters; false (out
// untouched) when the text does not convert.
bool GbkToUtf8(const std::string& in, std::string& out);
// No byte above 0x7F: the same text in GBK and UTF-8.
bool IsAscii(const char* text, size_t len);
bool Utf8ToGbk(const std::string& in, std::string& out);

int64_t NowSeconds();
int64_t MonotonicMs();

}  // namespace vyksrv
