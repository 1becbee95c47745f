// SPDX-License-Identifier: Apache-2.0
// The fleet questions as records: one shape for the table, the CSV and the
// JSON of the command line, and for the web console's JSON API.
#pragma once

#include <string>
#include <vector>

#include "SrvStore.h"

namespace vyksrv {

struct Field {
  std::string key;    // JSON key and CSV header; the table header is its upper case
  std::string text;   // "" shows as "-" in a table
  bool number = false;  // JSON: written bare
};
using Record = std::vector<Field>;

std::vector<Record> RecordsOf(const std::vector<PackageHolderRow>& rows);
std::vector<Record> RecordsOf(const std::vector<StaleRow>& rows);
std::vector<Record> RecordsOf(const std::vector<SoftwareChangeRow>& rows);
std::vector<Record> RecordsOf(const std::vector<ExportRow>& rows);

// One CSV cell, quoted when it holds a comma, quote or line break; a leading
// = + - @ tab or CR gets a ' so that a spreadsheet never runs text that came
// from the network as a formula.
std::string CsvQuote(const std::string& s);
// `keys` gives the columns when there are no records.
std::string RenderJson(const std::vector<Record>& records);
std::string RenderCsv(const std::vector<Record>& records, const std::vector<std::string>& keys);
std::string RenderTable(const std::vector<Record>& records, const std::vector<std::string>& keys);

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]", local time.
bool ParseLocalTime(const std::string& text, int64_t& out);

}  // namespace vyksrv
