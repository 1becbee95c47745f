// SPDX-License-Identifier: Apache-2.0
// The XML documents of the exchange as the server sees them: readers of what
// the agent sends and writers of what the server answers. Every document is
// UTF-8 here; the engine converts to and from GBK at the wire. Values written
// are escaped; the declaration names GBK as on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SrvConfig.h"
#include "VykWire.h"

namespace vyksrv {

// ------------------------------------------------------ agent -> server
// The document a request's body carries, as the agent sent it: deciphered,
// inflated (refused beyond maxInflated bytes), its NUL end and the block
// padding taken off, converted from GBK. False, with the reason in `why`,
// when any step fails or a NUL is left inside the text. `wire`, when given,
// receives a compressed body's zlib stream as sent (deciphered).
bool DecodeRequestBody(const vykwire::PktHead& head, const uint8_t* body, const vykwire::WireKeys& keys,
                       size_t maxInflated, std::string& text, std::string& why, std::string* wire = nullptr);

struct OnlineRequest {
  bool hasAssetNo = false;
  std::string assetNo;
  std::string clientId;
  std::string disVersion;  // enciphered by the agent's text cipher
  std::string version;     // short form, enciphered likewise
  std::string computerName;
  std::string hostId;      // fingerprint/diskDriveID
  bool hasSentAt = false;  // <sentAt>SECONDS.COUNTER</sentAt> (freshness, docs/wire.md)
  bool sentAtValid = false;
  uint64_t sentAtSeconds = 0;
  uint64_t sentAtCounter = 0;
};

struct AssetDesc {
  std::string owner, group, config, position, type, vendor, description;
};

// Policy, asset-description and final-registration requests.
struct AssetRequest {
  bool hasAssetNo = false;
  std::string assetNo;
  std::string userName;   // TavroUserName
  bool hasAssetInfo = false;
  AssetDesc info;         // final request's assetInfor fragment
};

// One USB device event of a VYK_USB_MON_UP document (docs/wire.md).
struct UsbEventDoc {
  std::string id;      // the agent's record id: stored once
  long long time = 0;  // Unix seconds
  std::string action;  // attached, blocked, readmitted, removed
  std::string vid, pid;  // 4 lower-case hex digits
  std::string serial;
  int devClass = 0;
  std::string interfaceClasses;  // "8,3"
  std::string kind, rule, user;
};
struct UsbEventsDoc {
  long long dropped = 0;   // records the agent had to drop
  std::vector<UsbEventDoc> events;
  int refused = 0;         // records left out: a field out of its form
};
// False when the document is not a USB event document at all.
bool ParseUsbEventsDoc(const std::string& xml, UsbEventsDoc& out);

bool ParseOnlineRequest(const std::string& xml, OnlineRequest& out);
bool ParseAssetRequest(const std::string& xml, AssetRequest& out);
// True when the text is a well-formed document with the root element "msg".
bool IsMsgDocument(const std::string& xml);
// "SECONDS.COUNTER", both decimal, at most 19 digits each.
bool ParseSentAt(const std::string& text, uint64_t& seconds, uint64_t& counter);
// Start tags in the text (without building a tree), counting stops past `stopAfter`.
size_t CountElements(const std::string& xml, size_t stopAfter);

// ------------------------------------------------------ server -> agent
struct OnlineAnswer {
  std::string isAssetExist;   // new, done, noExist, exist
  std::string assetNoType;    // server or client
  std::string assetNo;        // empty: element left out
  std::string assetStatus;    // waitToAudit, auditSuccess, auditFail; empty: left out
  bool autoRegister = false;
};

std::string OnlineReplyDoc(const OnlineAnswer& a, const ServerConfig& cfg);
std::string DescReplyDoc(const std::string& isAssetExist, const std::string& assetNo, const AssetDesc* info);
std::string FinalReplyDoc(bool waitToAudit);
struct PolicyExtra {
  std::string assetNoType, owner, loginUser;
};
std::string PolicyReplyDoc(const ServerPolicy& p, const PolicyExtra& extra);
std::string HeartbeatAckDoc(bool reportAssetInfo);
std::string ReportAckDoc();
std::string ErrorDoc(unsigned long code, const std::string& zh, const std::string& en);
std::string ScanRequestDoc(bool all);

// ------------------------------------------------------------ inventory
struct SoftwareItem {
  std::string name, version;
};

// What the administrator commands read out of stored reports.
struct InventoryDoc {
  std::string changeTime;
  std::vector<std::pair<std::string, int>> sections;  // section element -> item count, document order
  bool hasSoftware = false;                           // an installedSoft section was present
  std::vector<SoftwareItem> software;                 // whole document: the packages
  std::vector<std::pair<bool, SoftwareItem>> changes; // change document: (added?, item)
};
bool ParseInventoryDoc(const std::string& xml, InventoryDoc& out);

// The packages of a whole document with later change documents applied in
// order (a delete removes one package of that name and version, an add adds
// one), sorted by name then version.
std::vector<SoftwareItem> ApplySoftwareChanges(const std::vector<SoftwareItem>& base,
                                               const std::vector<const InventoryDoc*>& changes);

// The document indented, one element per line (for `show`); the text itself
// when it is not well-formed.
std::string PrettyXml(const std::string& xml);
// The document with its declaration saying UTF-8 (stored documents keep the
// GBK declaration they arrived with, but are held as UTF-8).
std::string DeclaredUtf8(const std::string& xml);

}  // namespace vyksrv
