// SPDX-License-Identifier: Apache-2.0
// The administrator commands over the server's database: tables by default,
// JSON with --json. Commands that need the running server (scan, the faults)
// queue a row in the commands table and wait for the server to take it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "SrvStore.h"

namespace vyksrv {

struct AdminArgs {
  std::string command;
  std::vector<std::string> operands;
  bool json = false;
  bool csv = false;       // the fleet questions, usb: comma-separated values
  std::string version;    // software --version
  bool like = false;      // software --like
  long days = -1;         // stale --days
  std::string since, until;  // changes, usb (since): YYYY-MM-DD [HH:MM[:SS]], local time
  bool all = false;       // scan --all
  bool noWait = false;    // scan: do not wait for the server to take the command
  bool blocked = false;   // usb: blocked devices only
  std::string device;     // usb: VID:PID
  int limit = 50;         // events, usb
  bool limitSet = false;  // --limit given (usb lists 1000 otherwise)
  int waitMs = 5000;      // how long queued commands wait for the server
};

// Runs one administrator command; the exit status (0 done, 1 failed, 2 usage).
int RunAdminCommand(CSrvStore& store, const AdminArgs& args, FILE* out, FILE* err);

// A text table with columns sized to their widest cell.
std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
std::string JsonString(const std::string& s);
// Text safe to print to a terminal: C0 controls, DEL and the C1 controls
// (U+0080..U+009F, which terminals act on) become spaces; line feeds and tabs
// stay when `keepLines`.
std::string TerminalText(const std::string& s, bool keepLines);

// SrvAdminUsb.cpp: the usb command, and one machine's blocked devices.
int CmdUsb(CSrvStore& store, const AdminArgs& args, FILE* out, FILE* err);
std::string BlockedUsbTable(CSrvStore& store, int64_t client);
std::string BlockedUsbJson(CSrvStore& store, int64_t client);
// "YYYY-MM-DD" or with " HH:MM[:SS]", local time, to Unix seconds.
bool ParseAdminDate(const std::string& text, int64_t& out);

}  // namespace vyksrv
