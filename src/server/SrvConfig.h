// SPDX-License-Identifier: Apache-2.0
// The server's registration settings (--config, INI) and the policy it hands
// out (--policy, INI, re-read when the file changes). Both formats are
// described in docs/server.md and in the sample files under install/server/.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SrvRetention.h"

namespace vyksrv {

enum class Numbering { Server, Client };

struct ServerConfig {
  Numbering numbering = Numbering::Server;
  bool autoRegister = true;
  bool auditRequired = false;      // a final registration waits for `vyk-server audit`
  bool acceptNewNumbers = true;    // client numbering: an unknown number is taken as new
  std::string assetPrefix = "VYK-";  // server numbering: prefix + 6 digits
  unsigned long remindMinutes = 0;   // unRegRemindInterval (0: not sent)
  std::string serverVersion = "vyk-server 1.0";
  bool encrypt = true;               // replies TEA-enciphered (the agent follows)
  unsigned long offlineAfter = 0;    // seconds of silence before a client counts as offline; 0: from the policy
  // What one source address or client may ask of the server; beyond it the
  // request is refused (unanswered) and counted in the log. 0: no limit.
  unsigned long newClientsPerSourceMinute = 20;
  unsigned long reportsPerClientMinute = 30;
  unsigned long reportsPerSourceMinute = 600;
  unsigned long maxReportBytes = 4ul << 20;      // inflated report (a real whole report is well under)
  unsigned long maxReportElements = 200000;      // elements in one report
  // Sessions kept at once (0: as many as memory holds); when full, a new
  // session takes the place of the longest-silent one that is no longer live.
  unsigned long maxSessions = 0;
  // The writer's groups: at most this many writes in one transaction, and
  // the first of them waits at most this long for others.
  unsigned long groupMaxWrites = 64;
  unsigned long groupMaxWaitMs = 10;
  // Reports waiting for the writer, in bytes; beyond, new ones are left
  // unanswered (the agents keep them).
  unsigned long writerQueueBytes = 256ul << 20;
  // Worker threads that decode reports and read them into rows while the
  // writer commits: -1 ("auto"): min(4, cores); 0: on the datagram thread.
  // Their queue holds at most writerQueueBytes of datagrams.
  int decodeThreads = -1;
  // vendor -> asset types offered to the registration dialogue, in file order.
  std::vector<std::pair<std::string, std::vector<std::string>>> vendors = {
      {"Generic", {"pc", "laptop", "workstation", "server", "other"}}};
  RetentionPolicy retention;  // [retention]
  // [store] url: the database (a SQLite file or postgresql://...) when --db is
  // not given; empty: the default.
  std::string storeUrl;
};

// The decode pool's threads that `cfg` asks for on this machine.
size_t DecodeThreads(const ServerConfig& cfg);

// Reads an INI file into `cfg` (fields not named keep their value). False
// with `err` naming the line for an unknown key or a bad value.
bool LoadServerConfig(const std::string& path, ServerConfig& cfg, std::string& err);
bool ParseServerConfig(const std::string& text, ServerConfig& cfg, std::string& err);

struct UsbId {
  std::string vid;
  std::string pid;
};

struct ServerPolicy {
  // [common]
  unsigned long policyInterval = 300;
  unsigned long heartbeatInterval = 30;
  unsigned long reHeartbeatCount = 3;
  unsigned long reHeartbeatInterval = 5;
  // [asset]
  unsigned long assetChangeInterval = 600;
  unsigned long reportInterval = 7;  // days between whole reports
  bool reportIPChange = false;
  // [usb]
  bool monitorUsb = true;
  bool monitorRead = false;
  bool monitorStoragePlug = false;
  bool reportUsbEvents = true;  // ask the agents for their USB device events
  // [device]
  bool deviceReport = true;
  bool disableInfrared = false;
  bool disableBluetooth = false;
  bool disableUsbOther = false;
  bool disableUsbStorage = false;
  bool disableUsbPhone = false;
  std::string warningMsg;
  // [whitelist]
  std::vector<UsbId> whiteStorage, whiteOther, whitePhone;
};

bool ParseServerPolicy(const std::string& text, ServerPolicy& policy, std::string& err);

// The policy file, re-read when its size or modification time changes. A
// file that fails to parse is logged and the last good policy stays.
class PolicySource {
 public:
  explicit PolicySource(std::string path = std::string());
  // Loads at once; false (defaults in force) when the file is bad.
  bool Init(std::string& err);
  // Re-reads the file when it changed; true when a new policy was taken.
  bool Refresh();
  const ServerPolicy& Get() const { return m_policy; }
  // The text of the policy in force (empty: the defaults).
  const std::string& Text() const { return m_text; }
  // Takes a policy text from elsewhere (another server's, through a shared
  // database); false, the policy unchanged, when it is not a valid policy.
  bool Take(const std::string& text, std::string& err);
  const std::string& Path() const { return m_path; }

 private:
  bool Stamp(long long& size, long long& mtimeNs) const;

  std::string m_path;
  ServerPolicy m_policy;
  std::string m_text;
  long long m_size = -1;
  long long m_mtimeNs = -1;
};

}  // namespace vyksrv
