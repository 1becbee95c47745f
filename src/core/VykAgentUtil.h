// SPDX-License-Identifier: Apache-2.0
// Small utilities shared by every layer: GBK/UTF-8 conversion, XML escaping,
// file and directory helpers, the local time stamp and the 128-bit counter.
// None keeps state; all may run on any thread.
#pragma once

#include <string>

#include "VykTypes.h"

// Convert a byte run between GBK and UTF-8. 0 on success; -1 converter not
// available, -2 / -3 allocation failed (first / growing), -4 invalid or
// incomplete input. `out` receives a new[] array owned by the caller (also
// after a failure once it existed; nullptr otherwise), `outLen` the bytes
// produced. No NUL is added unless the input held one.
int GBKToUTF8(const char* in, int inLen, char*& out, int& outLen);
int UTF8ToGBK(const char* in, int inLen, char*& out, int& outLen);

// UTF8ToGBK for XML text (a document, or a value between tags): a character
// GBK lacks becomes a character reference ("&#x1F4A5;"), which any parser
// reads back as that character; a byte that starts no well-formed UTF-8
// sequence, and U+FFFE / U+FFFF (no XML character), become "?". So content
// never fails it: only -1 (converter) and -2 / -3 (allocation) remain.
int UTF8ToGBKXml(const char* in, int inLen, char*& out, int& outLen);

// Length (1 to 4) of the well-formed UTF-8 sequence at `s` (at most `n`
// bytes) and its code point in *cp; 0 when the bytes there are no such
// sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF,
// cut short).
size_t UTF8SeqLen(const unsigned char* s, size_t n, unsigned int* cp);
// Replaces every byte that belongs to no well-formed UTF-8 sequence by '?';
// true when it replaced something.
bool ReplaceInvalidUTF8(std::string& text);

// Text made safe for an XML element or attribute value: the five markup
// characters become entities, bytes 0x00-0x1F a space, all else is copied.
std::string ShiftStringForXmlFine(const char* text);
std::string ShiftStringForXmlFine(const std::string& text);

// 1 or 0. fileExist logs a missing file.
int fileExist(const char* path);
int directoryExist(const char* path);
// Size in bytes, -1 on failure or when it does not fit an int.
int getFileSize(const char* path);
// Creates one directory with mode 0777 whatever the umask; 0 or -1.
int createDirectory(const char* path);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string GetSysCurrentTime();

// Adds one to the 128-bit value (high, low).
void utl_AddLonglongByOne(ULONG& high, ULONG& low);

// Replaces `path` whole or not at all: writes a temporary file in the same
// directory, flushes it to disk, gives it `mode` and renames it over `path`.
// 0 on success; -1 the temporary file could not be created, -2 writing or
// syncing failed, -3 the rename failed (errno tells why; the old file is
// intact in every case). *modeFailed (if given) tells whether setting the
// mode failed; the file is still written then.
int utl_WriteFileAtomic(const std::string& path, const std::string& content, unsigned int mode,
                        bool* modeFailed);

// Standard output by log level: above 7 into "<log dir>/console_output"
// (the log directory of the installation), at 7 the console, below 7 off.
// Used at start-up and whenever the front end changes the level.
void RouteStdOutByLogLevel(unsigned char level);
