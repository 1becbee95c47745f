// SPDX-License-Identifier: Apache-2.0
// Identity of the machine (client id, host id, asset number), the server
// entry read at start-up and the agent's settings file.
//
// "/etc/Vyk/vykClientId.conf": one line "ClientId=<32 hex digits>\t\n".
// "/etc/Vyk/vykInfo.conf": "key=value\t\n" lines in this order: AssetNo
// (enciphered number), ProxyPort and ProxyIP (decimal, enciphered),
// RegRemindInterval, TotalAssetReported, ReportDays, ReportStamp,
// QirServerIp, QirServerPort. Both files are replaced whole (temporary file
// and rename) with mode 0600 (only the agent reads them) and read only when
// they are regular files of root's, never through a link or from a FIFO;
// paths are taken under vyk::RootedPath.
#pragma once

#include <string>
#include <vector>

#include "VykTypes.h"

// Writes the first non-loopback interface's hardware address as
// "XX:XX:XX:XX:XX:XX" into buf; returns the text length, or -1.
int GetMac(char* buf, int size);

// 32 upper-case hex digits of a random UUID into guid. FALSE with err =
// ER_INVALID_LEN and size = 33 when size is 32 or less.
BOOL GetGUID_32(char* guid, int& size, UINT& err);

// Start-up, main thread, in this order: GetClientId, InitAssetNo, then
// InitVykEntry (always TRUE) and InitGetVykHostID (FALSE when enciphering
// the MAC failed).
// GetClientId makes a new id only when the file is missing or holds no valid
// one (32 hex digits); FALSE (start-up stops) when the file is there but
// cannot be read or is refused, so the machine keeps its identity.
// InitAssetNo first rewrites values stored in the old cipher form.
BOOL GetClientId();
// The stored client id into g_szClientId, never making one (for tools that
// read what the agent stored); FALSE when there is no valid one.
BOOL ReadClientId();
void InitAssetNo();
BOOL InitVykEntry();
BOOL InitGetVykHostID();

// Runs "mkdir -p /etc/Vyk" and leaves the directory writable by root only,
// or by root and the front end's group (IPC_GROUP) with the sticky bit.
void PrepareSettingsDir();

// Deletes the temporaries "<settings file>.XXXXXX" a crash left in /etc/Vyk.
// Only while this agent holds the instance lock.
void RemoveStaleSettingsTemps();

// Rewrites "/etc/Vyk/vykInfo.conf" from the current values. Safe to call from
// any thread: calls are serialised and each one replaces the file whole.
// False when the file could not be replaced.
bool SaveCfgFile();

// The system calls GetMac makes, so a test can stand in for the machine.
// Every failing call returns false (or -1) with errno set.
class CNetIfSource {
 public:
  virtual ~CNetIfSource() = default;
  // Interface names in index order.
  virtual bool ListNames(std::vector<std::string>& names) = 0;
  // The descriptor the queries use, or -1.
  virtual int OpenQuerySocket() = 0;
  virtual bool GetFlags(int sock, const std::string& name, short& flags) = 0;
  virtual bool GetHwAddr(int sock, const std::string& name, unsigned char (&mac)[6]) = 0;
  virtual void CloseQuerySocket(int sock) = 0;
};

// Replaces the source GetMac uses (nullptr restores the real one); returns
// the previous replacement (nullptr when the real one was in use).
CNetIfSource* SetNetIfSource(CNetIfSource* source);
