/*
 * Turns agent datagram bodies into document text and reads and writes the `<msg>` documents
 * exchanged with agents. DecodeRequestBody runs first: it deciphers, inflates and converts a body
 * to text, and the Parse* functions then read that text with tinyxml2 into request structs. Each
 * parser goes through Load, so a document whose root is not `msg` is refused before any field is
 * read. Replies are built by string concatenation between kHead and kTail, with every value passed
 * through Elem's escaping. The helpers near the end summarise inventory documents, apply software
 * change lists and reformat stored XML for display.
 */
#include "SrvDocs.h"

#include <algorithm>
#include <cstring>
#include <regex>

#include <tinyxml2.h>

#include "SrvCommon.h"

namespace vyksrv {

namespace {

// Every reply starts with this header and ends with kTail, so its root is `msg`, the same root
// Load requires of incoming documents.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg>";
const char kTail[] = "</msg>";

// A reader over tinyxml2; the text stays owned by the caller.
bool Load(tinyxml2::XMLDocument& doc, const std::string& xml) {
  if (xml.empty()) return false;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = doc.RootElement();
  return root != nullptr && strcmp(root->Name(), "msg") == 0;
}

// A missing element and an element with no text both give an empty string; `present` tells these
// cases apart. A null parent counts as a missing element, so lookups can be chained through
// optional elements.
std::string Text(const tinyxml2::XMLElement* parent, const char* name, bool* present = nullptr) {
  const tinyxml2::XMLElement* e = parent ? parent->FirstChildElement(name) : nullptr;
  if (present) *present = e != nullptr;
  if (e == nullptr || e->GetText() == nullptr) return std::string();
  return e->GetText();
}

// Only the value is escaped; `name` is inserted as given, so callers pass literal tag names.
std::string Elem(const char* name, const std::string& value) {
  return std::string("<") + name + ">" + XmlEscape(value) + "</" + name + ">";
}

std::string Num(const char* name, unsigned long v) { return Elem(name, std::to_string(v)); }
std::string Flag(const char* name, bool v) { return Elem(name, v ? "true" : "false"); }

// An empty list still gives the wrapping pair, e.g. `<whiteUsbStore></whiteUsbStore>`.
std::string WhiteItems(const char* list, const char* item, const std::vector<UsbId>& ids) {
  std::string out = std::string("<") + list + ">";
  for (const UsbId& id : ids) {
    out += std::string("<") + item + ">" + Elem("venderID", id.vid) + Elem("productID", id.pid) + "</" + item + ">";
  }
  return out + "</" + list + ">";
}

bool EndsWith(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

}  // namespace

// The steps run in a fixed order: TEA decipher, then inflate, then strip trailing NULs, then
// convert from GBK. On failure, `why` says which step refused the body. When the body is
// compressed, `wire` receives the deciphered but still compressed bytes.
bool DecodeRequestBody(const vykwire::PktHead& head, const uint8_t* body, const vykwire::WireKeys& keys,
                       size_t maxInflated, std::string& text, std::string& why, std::string* wire) {
  // Each step reads the previous one's bytes in place: a whole report is
  // copied once, into the text.
  const uint8_t* data = body;
  size_t len = head.dataLen;
  std::vector<uint8_t> plain, inflated;
  // TEA works on 8-byte blocks, so a length such as 20 is refused before any deciphering. An empty
  // body skips this step, and any type above kEncryptTea is rejected as unknown.
  if (head.encryptType == vykwire::kEncryptTea && len > 0) {
    if (len % 8 != 0 || !vykwire::TeaDecipher(body, len, keys.key, plain)) {
      why = "body is not whole TEA blocks";
      return false;
    }
    data = plain.data();
    len = plain.size();
  } else if (head.encryptType > vykwire::kEncryptTea) {
    why = "unknown encryption type " + std::to_string(head.encryptType);
    return false;
  }
  if (head.compressType == vykwire::kCompressZip && len > 0) {
    // `maxInflated` caps the output size, so a small compressed body cannot expand without limit.
    if (!vykwire::Inflate(data, len, maxInflated, inflated)) {
      why = "body does not inflate (or inflates beyond " + std::to_string(maxInflated) + " bytes)";
      return false;
    }
    if (wire != nullptr) wire->assign(reinterpret_cast<const char*>(data), len);
    data = inflated.data();
    len = inflated.size();
  } else if (head.compressType > vykwire::kCompressZip) {
    why = "unknown compression type " + std::to_string(head.compressType);
    return false;
  }
  // The agent ends compressed documents with a NUL; TEA pads with zeros.
  while (len > 0 && data[len - 1] == 0) --len;
  // Only trailing zeros were stripped; a zero left anywhere else means the bytes are not a single
  // text document.
  if (len > 0 && memchr(data, 0, len) != nullptr) {
    why = "NUL byte inside the document";
    return false;
  }
  const char* chars = reinterpret_cast<const char*>(data);
  // Pure ASCII is the same in GBK and UTF-8, so it is copied without conversion.
  if (IsAscii(chars, len)) {
    text.assign(chars, len);
    return true;
  }
  if (!GbkToUtf8(std::string(chars, len), text)) {
    why = "document is not GBK text";
    return false;
  }
  return true;
}

// Expects "<digits>.<digits>" with 1 to 19 digits on each side. For example "123.4" gives seconds
// 123 and counter 4. "5", ".5", "5." and "1a.2" are refused, and 19 digits always fit in uint64_t.
bool ParseSentAt(const std::string& text, uint64_t& seconds, uint64_t& counter) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || dot > 19 || text.size() - dot - 1 > 19)
    return false;
  uint64_t v[2] = {0, 0};
  const std::string parts[2] = {text.substr(0, dot), text.substr(dot + 1)};
  for (int i = 0; i < 2; ++i) {
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      v[i] = v[i] * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  seconds = v[0];
  counter = v[1];
  return true;
}

// Counts opening and self-closing tags. Closing tags, `<!` (comments, CDATA, DOCTYPE) and `<?`
// instructions are skipped. For "<a><b/></a>" the result is 2. The scan stops once the count
// passes `stopAfter`, so the result is at most stopAfter + 1.
size_t CountElements(const std::string& xml, size_t stopAfter) {
  size_t n = 0;
  for (size_t at = xml.find('<'); at != std::string::npos && n <= stopAfter; at = xml.find('<', at + 1)) {
    const char next = at + 1 < xml.size() ? xml[at + 1] : '\0';
    if (next != '/' && next != '!' && next != '?') ++n;
  }
  return n;
}

bool IsMsgDocument(const std::string& xml) {
  tinyxml2::XMLDocument doc;
  return Load(doc, xml);
}

// Only a missing or unparseable document or a missing `<content>` fails. Absent fields are left
// empty, and the has* flags record whether assetNo and sentAt were present.
bool ParseOnlineRequest(const std::string& xml, OnlineRequest& out) {
  tinyxml2::XMLDocument doc;
  if (!Load(doc, xml)) return false;
  const tinyxml2::XMLElement* content = doc.RootElement()->FirstChildElement("content");
  if (content == nullptr) return false;
  OnlineRequest r;
  r.assetNo = Text(content, "assetNo", &r.hasAssetNo);
  r.clientId = Text(content, "clientID");
  r.disVersion = Text(content, "clientDisVersion");
  r.version = Text(content, "clientVersion");
  r.computerName = Text(content, "computerName");
  // Text accepts a null parent, so a request without `<fingerprint>` leaves hostId empty instead
  // of failing.
  r.hostId = Text(content->FirstChildElement("fingerprint"), "diskDriveID");
  const std::string sentAt = Text(content, "sentAt", &r.hasSentAt);
  // sentAtValid is set only when sentAt was present. An absent stamp and a malformed one therefore
  // stay distinguishable through hasSentAt.
  if (r.hasSentAt) r.sentAtValid = ParseSentAt(sentAt, r.sentAtSeconds, r.sentAtCounter);
  out = r;
  return true;
}

bool ParseAssetRequest(const std::string& xml, AssetRequest& out) {
  tinyxml2::XMLDocument doc;
  if (!Load(doc, xml)) return false;
  const tinyxml2::XMLElement* content = doc.RootElement()->FirstChildElement("content");
  if (content == nullptr) return false;
  AssetRequest r;
  r.assetNo = Text(content, "assetNo", &r.hasAssetNo);
  r.userName = Text(content, "TavroUserName");
  const tinyxml2::XMLElement* info = content->FirstChildElement("assetInfor");
  // hasAssetInfo records that the block existed, even if all of its fields are empty.
  if (info != nullptr) {
    r.hasAssetInfo = true;
    r.info.owner = Text(info, "owner");
    r.info.group = Text(info, "assetGroup");
    r.info.config = Text(info, "config");
    r.info.position = Text(info, "position");
    r.info.type = Text(info, "type");
    r.info.vendor = Text(info, "vendor");
    r.info.description = Text(info, "description");
  }
  out = r;
  return true;
}

std::string OnlineReplyDoc(const OnlineAnswer& a, const ServerConfig& cfg) {
  std::string x = kHead;
  x += "<content>";
  // An empty asset number is left out entirely, not sent as an empty element.
  if (!a.assetNo.empty()) x += Elem("assetNo", a.assetNo);
  x += Elem("isAssetExist", a.isAssetExist);
  x += Elem("assetNoType", a.assetNoType);
  x += Elem("serverVersion", cfg.serverVersion);
  x += Flag("autoRegister", a.autoRegister);
  // A remind interval of 0 leaves the element out, so no reminder is sent.
  if (cfg.remindMinutes != 0) x += Num("unRegRemindInterval", cfg.remindMinutes);
  if (!a.assetStatus.empty()) x += Elem("assetStatus", a.assetStatus);
  x += Flag("acceptsSentAt", true);  // we check the freshness of online requests
  x += "<assetList>";
  // Vendors and their types are written in the order the configuration lists them.
  for (const auto& v : cfg.vendors) {
    x += "<assetInfo>" + Elem("vendor", v.first);
    for (const std::string& t : v.second) x += Elem("type", t);
    x += "</assetInfo>";
  }
  x += "</assetList></content>";
  return x + kTail;
}

std::string DescReplyDoc(const std::string& isAssetExist, const std::string& assetNo, const AssetDesc* info) {
  std::string x = kHead;
  x += "<content>";
  if (!assetNo.empty()) x += Elem("assetNo", assetNo);
  x += Elem("isAssetExist", isAssetExist);
  if (info != nullptr) {
    x += "<assetInfor>";
    x += Elem("owner", info->owner);
    x += Elem("assetGroup", info->group);
    x += Elem("config", info->config);
    x += Elem("position", info->position);
    // An empty asset type is sent as "other".
    x += Elem("type", info->type.empty() ? "other" : info->type);
    x += Elem("vendor", info->vendor);
    x += Elem("description", info->description);
    x += "</assetInfor>";
  }
  x += "</content>";
  return x + kTail;
}

std::string FinalReplyDoc(bool waitToAudit) {
  return std::string(kHead) + "<content>" + Flag("waitToAudit", waitToAudit) + "</content>" + kTail;
}

std::string PolicyReplyDoc(const ServerPolicy& p, const PolicyExtra& extra) {
  std::string x = kHead;
  x += "<content><commonPolicy>";
  x += Num("policyInterval", p.policyInterval);
  x += Num("heartbeatInterval", p.heartbeatInterval);
  x += Num("reHeartbeatCount", p.reHeartbeatCount);
  x += Num("reheartbeatInterval", p.reHeartbeatInterval);
  x += "</commonPolicy><assetPolicy>";
  x += Num("assetChangeInterval", p.assetChangeInterval);
  x += Num("reportAssetInfoInterval", p.reportInterval);
  x += Flag("reportIPChange", p.reportIPChange);
  x += "<USB>";
  x += Flag("isMonitorUSB", p.monitorUsb);
  x += Flag("isMonitorRead", p.monitorRead);
  x += Flag("isMonitorUSBStorePlug", p.monitorStoragePlug);
  // An extension: left out when off, so the reply is what agents always got.
  if (p.reportUsbEvents) x += Flag("reportUsbEvents", true);
  x += "</USB><device>";
  x += Flag("isDeviceReport", p.deviceReport);
  x += "<infrared>" + Flag("isDisable", p.disableInfrared) + "</infrared>";
  x += "<bluetooth>" + Flag("isDisable", p.disableBluetooth) + "</bluetooth>";
  x += "<usb>";
  x += Flag("isDisableOther", p.disableUsbOther);
  x += Flag("isDisableStore", p.disableUsbStorage);
  x += Flag("isDisablePhone", p.disableUsbPhone);
  x += WhiteItems("whiteUsbStore", "whiteUsbStoreItem", p.whiteStorage);
  x += WhiteItems("whiteUsbOther", "whiteUsbOtherItem", p.whiteOther);
  x += WhiteItems("whiteUsbPhone", "whiteUsbPhoneItem", p.whitePhone);
  x += "</usb>";
  x += Elem("disableDeviceWarningMsg", p.warningMsg);
  // The `<assetInfo>` part describes this client, taken from `extra`. The two loginOSOrder
  // elements are always sent empty.
  x += "</device></assetPolicy><assetInfo>";
  x += Elem("assetNoType", extra.assetNoType);
  x += Elem("owner", extra.owner);
  x += Elem("loginUser", extra.loginUser);
  x += "<loginOSOrder></loginOSOrder><loginOSOrderPercent></loginOSOrderPercent>";
  x += "</assetInfo>";
  x += Flag("acceptsSentAt", true);
  x += "</content>";
  return x + kTail;
}

std::string HeartbeatAckDoc(bool reportAssetInfo) {
  return std::string(kHead) + "<content>" + Flag("reportAssetInfo", reportAssetInfo) + "</content>" + kTail;
}

std::string ReportAckDoc() { return std::string(kHead) + "<content></content>" + kTail; }

std::string ErrorDoc(unsigned long code, const std::string& zh, const std::string& en) {
  return std::string(kHead) + "<exception>" + Num("errorCode", code) + Elem("errorMsgZh", zh) +
         Elem("errorMsgEn", en) + "</exception>" + kTail;
}

// The whole document fails only when `<content>`/`<usbEvents>` is missing or `dropped` is not a
// number of at most 18 digits, a length that keeps stoll in range. A single bad event is counted
// in `refused` and skipped, so the valid events around it are still kept.
bool ParseUsbEventsDoc(const std::string& xml, UsbEventsDoc& out) {
  tinyxml2::XMLDocument doc;
  if (!Load(doc, xml)) return false;
  const tinyxml2::XMLElement* content = doc.RootElement()->FirstChildElement("content");
  const tinyxml2::XMLElement* list = content ? content->FirstChildElement("usbEvents") : nullptr;
  if (list == nullptr) return false;
  UsbEventsDoc d;
  const std::string dropped = Text(content, "dropped");
  if (!dropped.empty()) {
    if (dropped.size() > 18 || dropped.find_first_not_of("0123456789") != std::string::npos) return false;
    d.dropped = std::stoll(dropped);
  }
  for (const tinyxml2::XMLElement* e = list->FirstChildElement("usbEvent"); e;
       e = e->NextSiblingElement("usbEvent")) {
    UsbEventDoc r;
    r.id = Text(e, "id");
    const std::string time = Text(e, "time");
    r.action = Text(e, "action");
    r.vid = Text(e, "vid");
    r.pid = Text(e, "pid");
    r.serial = Text(e, "serial");
    const std::string devClass = Text(e, "devClass");
    r.interfaceClasses = Text(e, "interfaceClasses");
    r.kind = Text(e, "kind");
    r.rule = Text(e, "rule");
    r.user = Text(e, "user");
    // vid and pid must each be exactly four hex digits, e.g. "04B4".
    auto hex4 = [](const std::string& s) {
      return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    auto digits = [](const std::string& s, size_t max) {
      return !s.empty() && s.size() <= max && s.find_first_not_of("0123456789") == std::string::npos;
    };
    static const char* const kActions[] = {"attached", "blocked", "readmitted", "removed"};
    bool knownAction = false;
    for (const char* a : kActions) knownAction = knownAction || r.action == a;
    // Every text field is bounded here, and time is limited to 18 digits and devClass to 3. This
    // lets the stoll/stoi calls below convert them without going out of range.
    if (r.id.empty() || r.id.size() > 64 || !knownAction || !hex4(r.vid) || !hex4(r.pid) || !digits(time, 18) ||
        (!devClass.empty() && !digits(devClass, 3)) || r.interfaceClasses.size() > 256 ||
        r.interfaceClasses.find_first_not_of("0123456789,") != std::string::npos || r.serial.size() > 256 ||
        r.kind.size() > 16 || r.rule.size() > 64 || r.user.size() > 256) {
      ++d.refused;
      continue;
    }
    // The lowercasing happens only after validation, so "04B4" is stored as "04b4".
    std::transform(r.vid.begin(), r.vid.end(), r.vid.begin(), ::tolower);
    std::transform(r.pid.begin(), r.pid.end(), r.pid.begin(), ::tolower);
    r.time = std::stoll(time);
    // An absent devClass is stored as 0.
    r.devClass = devClass.empty() ? 0 : std::stoi(devClass);
    d.events.push_back(std::move(r));
  }
  out = std::move(d);
  return true;
}

std::string ScanRequestDoc(bool all) {
  return std::string(kHead) + "<content>" + Flag("scanAllAsset", all) + "</content>" + kTail;
}

// For each section under system, hardware and software, this records how many records it holds.
// Installed software is collected separately into a full list or into add/delete changes.
bool ParseInventoryDoc(const std::string& xml, InventoryDoc& out) {
  tinyxml2::XMLDocument doc;
  if (!Load(doc, xml)) return false;
  const tinyxml2::XMLElement* content = doc.RootElement()->FirstChildElement("content");
  if (content == nullptr) return false;
  InventoryDoc d;
  d.changeTime = Text(content, "changeTime");
  for (const char* group : {"system", "hardware", "software"}) {
    const tinyxml2::XMLElement* g = content->FirstChildElement(group);
    for (const tinyxml2::XMLElement* s = g ? g->FirstChildElement() : nullptr; s; s = s->NextSiblingElement()) {
      int items = 0;
      bool record = s->GetText() != nullptr;
      for (const tinyxml2::XMLElement* c = s->FirstChildElement(); c; c = c->NextSiblingElement()) {
        // Children whose names end in "Item" are list entries. Any other child except Digest, or
        // text in the section itself, marks a single-record section, which counts as 1. A section
        // with only a Digest counts as 0.
        if (EndsWith(c->Name(), "Item")) {
          ++items;
        } else if (strcmp(c->Name(), "Digest") != 0) {
          record = true;
        }
      }
      if (items == 0 && record) items = 1;
      d.sections.emplace_back(s->Name(), items);
      if (strcmp(s->Name(), "installedSoft") != 0) continue;
      d.hasSoftware = true;
      for (const tinyxml2::XMLElement* it = s->FirstChildElement("installSoftItem"); it;
           it = it->NextSiblingElement("installSoftItem")) {
        SoftwareItem item{Text(it, "name"), Text(it, "version")};
        bool typed = false;
        std::string type = Text(it, "type", &typed);
        // An item without `<type>` belongs to a full inventory. "add" and "delete" are changes,
        // and items with any other type are ignored.
        if (!typed) {
          d.software.push_back(item);
        } else if (type == "add" || type == "delete") {
          d.changes.emplace_back(type == "add", item);
        }
      }
    }
  }
  out = d;
  return true;
}

// Starts from `base` and applies each document's changes in the order given. The multimap keeps
// duplicate name/version pairs, and each delete removes only one of them. For example, base {A 1}
// with "delete A 1, add A 2" gives {A 2}. The result comes out sorted by name, then version.
std::vector<SoftwareItem> ApplySoftwareChanges(const std::vector<SoftwareItem>& base,
                                               const std::vector<const InventoryDoc*>& changes) {
  std::multimap<std::pair<std::string, std::string>, int> bag;
  for (const SoftwareItem& s : base) bag.emplace(std::make_pair(s.name, s.version), 0);
  for (const InventoryDoc* d : changes) {
    // Deletes first: the agent lists a version change as a delete and an add.
    for (const auto& ch : d->changes) {
      // A delete of a pair that is not present is ignored.
      if (ch.first) continue;
      auto it = bag.find(std::make_pair(ch.second.name, ch.second.version));
      if (it != bag.end()) bag.erase(it);
    }
    for (const auto& ch : d->changes) {
      if (ch.first) bag.emplace(std::make_pair(ch.second.name, ch.second.version), 0);
    }
  }
  std::vector<SoftwareItem> out;
  for (const auto& kv : bag) out.push_back({kv.first.first, kv.first.second});
  return out;
}

// Text that does not parse is returned unchanged, so a stored document can always be shown.
std::string PrettyXml(const std::string& xml) {
  tinyxml2::XMLDocument doc;
  if (xml.empty() || doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return xml;
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// Rewrites the encoding in a leading XML declaration to UTF-8 and keeps the other attributes. For
// example, `<?xml version="1.0" encoding="GBK"?><msg>` becomes `<?xml version="1.0"
// encoding="UTF-8"?><msg>`. Text without a declaration, or with one that has no encoding, is
// returned as is.
std::string DeclaredUtf8(const std::string& xml) {
  static const std::regex kDecl(R"(^<\?xml([^>]*?)\s+encoding\s*=\s*["'][^"']*["'])");
  std::smatch m;
  if (!std::regex_search(xml, m, kDecl)) return xml;
  // m[1] holds the attributes before the encoding, without the whitespace matched by \s+.
  // Everything after the old quoted value, including `?>`, is appended unchanged.
  return "<?xml" + m[1].str() + " encoding=\"UTF-8\"" + xml.substr(static_cast<size_t>(m.length(0)));
}

}  // namespace vyksrv
