// SPDX-License-Identifier: Apache-2.0
// Bounded line reading and "name: value" splitting shared by the readers of
// /proc text files and of the OS release files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Reads one line (without its '\n') into `line` through a buffer of
// `bufSize` bytes. A line that does not fit is skipped to its end and
// reported through `tooLong` (the line is then empty), so the lines after it
// are still read. False at end of input, or on a read error with nothing read.
bool ReadBoundedLine(FILE* fp, size_t bufSize, std::string& line, bool& tooLong);

// Name = text before the first ':', value = text after it, both without
// leading and trailing spaces and tabs. Without ':' both are empty.
void SplitProcfsNameValue(const std::string& line, std::string& name, std::string& value);
