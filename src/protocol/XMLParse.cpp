// SPDX-License-Identifier: Apache-2.0
// The server's reply documents. Each method fills only the caller's records
// (the caller publishes them); the policy reply also refills the device
// manager's white lists under its lock.
#include "XMLParse.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "DevManager.h"
#include "TavroUtility.h"
#include "VykUpcalls.h"

namespace {

const char* const kTag = "VykAgentXml";
const size_t kAssetNoMax = 32;  // g_szRegAssetNo / g_szAssetNo hold 32 bytes

// Case-insensitive but whole-word: "TRUE" and "True" match, " true" and "yes" do not.
bool IsTrueCi(const std::string& s) { return strcasecmp(s.c_str(), "true") == 0; }

// Leading decimal digits after optional blanks; anything that is not a
// non-negative number that fits gives 0.
ULONG ParseDecimal(const std::string& text) {
  // Examples: " 42abc" gives 42, "-5" and "abc" give 0, and a value too large for strtoull sets
  // errno and gives 0.
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p < '0' || *p > '9') return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(p, &end, 10);
  if (errno != 0 || end == p) return 0;
  return static_cast<ULONG>(v);
}

}  // namespace

CXmlParse::~CXmlParse() = default;

// ------------------------------------------------------------------ helpers
// Makes msg/<path...> the current element; false (and no current element)
// when a step is missing.
bool CXmlParse::EnterSection(std::initializer_list<const char*> path) {
  // Always restarts from the root msg element, so every path is absolute: {"content",
  // "assetInfor"} means msg/content/assetInfor.
  m_curElem = m_doc.FirstChildElement("msg");
  for (const char* step : path) {
    if (m_curElem == nullptr) break;
    m_curElem = m_curElem->FirstChildElement(step);
  }
  return m_curElem != nullptr;
}

// Reads child `name` of the current element into `out` when it exists;
// a missing element leaves `out` as it was.
bool CXmlParse::ReadIfPresent(const char* name, std::string& out, size_t limit) {
  // The limit is passed through to GetNodeValue; the default 0 is what the unlimited fields use.
  if (m_curElem == nullptr || m_curElem->FirstChildElement(name) == nullptr) return false;
  GetNodeValue(name, out, limit);
  return true;
}

std::string CXmlParse::ReadText(const char* name) {
  // Starts empty, and callers treat an empty result as a missing or false value.
  std::string value;
  GetNodeValue(name, value);
  return value;
}

bool CXmlParse::Load(const char* xml, const char* prefix) {
  if (!LoadXml(xml)) {
    tavro::log(kTag, 1, "%sFAILED -- Load!", prefix);
    return false;
  }
  tavro::log(kTag, 4, "%sSUCCEED -- Parse!", prefix);
  return true;
}

// --------------------------------------------------------------- the replies
BOOL CXmlParse::GetVykExceptionRspInfo(const char* xml, VykErrorInfo& info) {
  if (!Load(xml, "ParseException: ")) return FALSE;
  // Without an exception section the call still succeeds and info keeps all its earlier values,
  // including bIsErr.
  if (!EnterSection({"exception"})) return TRUE;
  info.bIsErr = FALSE;
  ReadIfPresent("errorCode", info.strErrCode);
  // An errorCode element that is present but empty leaves bIsErr FALSE and the messages unread.
  if (!info.strErrCode.empty()) {
    info.bIsErr = TRUE;
    ReadIfPresent("errorMsgZh", info.strErrInfoZh);
    ReadIfPresent("errorMsgEn", info.strErrInfoEn);
  }
  return TRUE;
}

BOOL CXmlParse::GetVykOnLineRspInfo(const char* xml, VykOnlineRspInfo& info) {
  const char* const prefix = "ParseOnLine: ";
  if (!Load(xml, prefix)) return FALSE;
  if (!EnterSection({"content"})) return TRUE;
  // Kept because the assetInfo loop below moves m_curElem to each entry.
  tinyxml2::XMLElement* content = m_curElem;
  // The number goes into 32-byte fields: a longer one is refused, not cut.
  if (content->FirstChildElement("assetNo") != nullptr) {
    std::string assetNo = ReadText("assetNo");
    // Checked before anything is stored, so a refused reply leaves strAssetNo unchanged.
    if (assetNo.size() > kAssetNoMax) {
      tavro::log(kTag, 1, "%sassetNo of %zu bytes is longer than %zu; reply refused.", prefix, assetNo.size(),
                 kAssetNoMax);
      return FALSE;
    }
    info.strAssetNo = assetNo;
  }
  ReadIfPresent("isAssetExist", info.strIsAssetExist);
  ReadIfPresent("assetNoType", info.strAssetNoType);
  ReadIfPresent("serverVersion", info.strServerVersion);
  ReadIfPresent("autoRegister", info.strAutoRegister);
  // Unlike the ReadIfPresent fields, this is always overwritten: a missing element sets it to 0.
  info.ulRegRemindInterval = ParseDecimal(ReadText("unRegRemindInterval"));
  std::string audit;
  // The audit status changes only when the element exists; an unknown word gives AUDITNONE.
  if (ReadIfPresent("assetStatus", audit)) info.eAuditStatus = CalcAuditStatus(audit);
  info.bAcceptsSentAt = IsTrueCi(ReadText("acceptsSentAt"));

  tinyxml2::XMLElement* list = content->FirstChildElement("assetList");
  if (list == nullptr) return TRUE;
  for (tinyxml2::XMLElement* entry = list->FirstChildElement("assetInfo"); entry != nullptr;
       entry = entry->NextSiblingElement("assetInfo")) {
    // ReadText reads from the current element, so pointing it at the entry makes vendor come from
    // this assetInfo.
    m_curElem = entry;
    std::string vendor = ReadText("vendor");
    if (vendor.empty()) continue;
    std::list<std::string> types;
    for (tinyxml2::XMLElement* t = entry->FirstChildElement("type"); t != nullptr;
         t = t->NextSiblingElement("type")) {
      const char* text = t->GetText();
      if (text != nullptr && *text != '\0') types.push_back(text);
    }
    // A later entry with the same vendor replaces the earlier one; a vendor with no non-empty type
    // is kept with an empty list.
    info.assetMap[vendor] = types;
  }
  return TRUE;
}

BOOL CXmlParse::GetVykQueryRspInfo(const char* xml, VykAssetDescRspInfo& info) {
  if (!Load(xml, "ParseQuery: ")) return FALSE;
  // Two separate lookups, because each EnterSection starts again from msg; either section may be
  // missing on its own.
  if (EnterSection({"content"})) ReadIfPresent("isAssetExist", info.strIsAssetExist);
  if (EnterSection({"content", "assetInfor"})) {
    VykAssetDescInfo& d = info.vykAssetDescInfo;
    // The limits are byte counts per field, for example 32 for owner and 1024 for description.
    ReadIfPresent("owner", d.strOwner, 32);
    ReadIfPresent("assetGroup", d.strAssetGroup, 64);
    ReadIfPresent("config", d.strCfgDesc, 256);
    ReadIfPresent("position", d.strLocation, 256);
    ReadIfPresent("type", d.strAssetType, 32);
    ReadIfPresent("vendor", d.strVendor, 64);
    ReadIfPresent("description", d.strDescription, 1024);
  }
  return TRUE;
}

BOOL CXmlParse::GetVykRegRspInfo(const char* xml, std::string& waitToAudit) {
  if (!Load(xml, "ParseReg: ")) return FALSE;
  if (EnterSection({"content"})) ReadIfPresent("waitToAudit", waitToAudit);
  return TRUE;
}

// One white list of the policy reply: the class's list emptied and refilled
// from <listName>/<itemName> entries, under the device mutex.
void CXmlParse::ParseWhiteList(const char* listName, const char* itemName, int usbDevType, const char* prefix) {
  const EUsbDevType type = static_cast<EUsbDevType>(usbDevType);
  std::string who = "CXmlParse";
  // If the device mutex cannot be taken, the list is left as it was and nothing is logged.
  if (!g_devManager.GetMutex(who)) return;
  // Cleared before the section is looked up, so a reply without this list leaves the class with an
  // empty white list.
  g_devManager.ClearWhiteUsbPolicy(type);
  if (EnterSection({"content", "assetPolicy", "device", "usb", listName})) {
    tinyxml2::XMLElement* list = m_curElem;
    for (tinyxml2::XMLElement* item = list->FirstChildElement(itemName); item != nullptr;
         item = item->NextSiblingElement(itemName)) {
      m_curElem = item;
      std::string vid = ReadText("venderID");
      std::string pid = ReadText("productID");
      // Storage entries go through their own add method, and every other class passes its type.
      if (type == E_USB_STOR) {
        g_devManager.AddWhiteUsbStorage(vid.c_str(), pid.c_str());
      } else {
        g_devManager.AddWhiteUsbItem(vid.c_str(), pid.c_str(), type);
      }
    }
  }
  // Duplicates are removed after the list is filled and before the mutex is released.
  g_devManager.UniqueWhiteUsbID(type);
  g_devManager.ReleaseUsbMutex();
  tavro::log(kTag, 4, "%sSUCCEED -- Parse!", prefix);
}

BOOL CXmlParse::GetVykAssertPolicyRspInfo(const char* xml, VykPolicyInfo& policy, VykAssertInfoExtra& extra,
                                          std::string& warning) {
  if (!Load(xml, "CXmlParse::GetVykAssetPolicyRspInfo(): ")) return FALSE;
  VykCommonPolicyInfo& common = policy.vykConmmonPolicy;
  VykUsbPolicyInfo& usb = policy.usbPolicy;
  VykDevicePolicyInfo& dev = policy.devPolicy;

  // The device bits below are only ever ORed in, never cleared here, so dev must start cleared for
  // them to reflect this reply alone.
  if (EnterSection({"content", "commonPolicy"})) {
    common.ulPolicyPeriod = ParseDecimal(ReadText("policyInterval"));
    common.ulHbPeriod = ParseDecimal(ReadText("heartbeatInterval"));
    common.ulHbMaxRetryCount = ParseDecimal(ReadText("reHeartbeatCount"));
    common.ulHbRetryInterval = ParseDecimal(ReadText("reheartbeatInterval"));
  }
  if (EnterSection({"content", "assetPolicy"})) {
    common.ulAssetChgChkPeriod = ParseDecimal(ReadText("assetChangeInterval"));
    common.ulAssetReportInterval = ParseDecimal(ReadText("reportAssetInfoInterval"));
    // Any value other than a case-insensitive "true", or a missing element, stores 0.
    common.ulAssetChangeForIP = IsTrueCi(ReadText("reportIPChange")) ? 1 : 0;
  }
  // This is the upper-case USB section directly under assetPolicy, a different element from
  // device/usb below.
  if (EnterSection({"content", "assetPolicy", "USB"})) {
    if (IsTrueCi(ReadText("isMonitorUSB"))) {
      usb.bMonEnabled = 1;
      dev.dwDeviceDisable |= DEV_BIT_MON_USB;
    } else {
      usb.bMonEnabled = 0;
    }
    usb.bMonRead = IsTrueCi(ReadText("isMonitorRead")) ? 1 : 0;
    if (IsTrueCi(ReadText("isMonitorUSBStorePlug"))) {
      usb.bMonStoragePlug = 1;
      dev.dwDeviceDisable |= DEV_BIT_MON_USB_SP;
    }
    // An extension: servers that do not know it never send it.
    dev.bReportUsbEvents = IsTrueCi(ReadText("reportUsbEvents")) ? 1 : 0;
  }
  // The device switches are compared exactly: "TRUE" does not set them.
  if (EnterSection({"content", "assetPolicy", "device"})) {
    if (ReadText("isDeviceReport") == "true") dev.dwDeviceDisable |= DEV_BIT_REPORT_DEV_INFO;
  }
  if (EnterSection({"content", "assetPolicy", "device", "infrared"})) {
    if (ReadText("isDisable") == "true") dev.dwDeviceDisable |= DEV_BIT_DISABLE_INFRARED;
  }
  if (EnterSection({"content", "assetPolicy", "device", "bluetooth"})) {
    if (ReadText("isDisable") == "true") dev.dwDeviceDisable |= DEV_BIT_DISABLE_BLUETOOTH;
  }
  if (EnterSection({"content", "assetPolicy", "device", "usb"})) {
    if (ReadText("isDisableOther") == "true") dev.dwDeviceDisable |= DEV_BIT_DISABLE_USB_OTHER;
    if (ReadText("isDisableStore") == "true") dev.dwDeviceDisable |= DEV_BIT_DISABLE_USB_STORAGE;
    if (ReadText("isDisablePhone") == "true") dev.dwDeviceDisable |= DEV_BIT_DISABLE_USB_PHONE;
  }
  if (EnterSection({"content", "assetPolicy", "device"})) ReadIfPresent("disableDeviceWarningMsg", warning);

  // These run after all device bits are set, because the Have... tests on dev decide which white
  // lists are refreshed.
  if (dev.HaveDisableUsbStorage()) ParseWhiteList("whiteUsbStore", "whiteUsbStoreItem", E_USB_STOR, "ParsewhiteUsbSto: ");
  if (dev.HaveDisableUsbOther())
    ParseWhiteList("whiteUsbOther", "whiteUsbOtherItem", E_USB_OTHER, "ParsewhiteUsbOther: ");
  if (dev.HaveDisableUsbPhone())
    ParseWhiteList("whiteUsbPhone", "whiteUsbPhoneItem", E_USB_PHONE, "ParsewhiteUsbPhone: ");

  // Set even when every section was missing, as long as the text parsed.
  dev.bReceivePolicy = 1;

  if (EnterSection({"content", "assetInfo"})) {
    ReadIfPresent("assetNoType", extra.strAssetNoType);
    ReadIfPresent("owner", extra.strOwner);
    ReadIfPresent("loginUser", extra.strLoginUser);
    ReadIfPresent("loginOSOrder", extra.strLoginOSOrder);
    ReadIfPresent("loginOSOrderPercent", extra.strLoginOSOrderPercent);
  }
  return TRUE;
}

bool CXmlParse::AcceptsSentAt(const char* xml) {
  // False both for text that does not parse and for a reply without a content section.
  if (!Load(xml, "AcceptsSentAt: ") || !EnterSection({"content"})) return false;
  return IsTrueCi(ReadText("acceptsSentAt"));
}

BOOL CXmlParse::GetVykHeartRspInfo(const char* xml) {
  const char* const prefix = "CXmlParse::GetVykHeartRspInfo(): ";
  if (!Load(xml, prefix)) return FALSE;
  // The upcall is made whenever content says reportAssetInfo is true, even if no snapshot path
  // exists afterwards.
  if (EnterSection({"content"}) && IsTrueCi(ReadText("reportAssetInfo"))) {
    // The request first: a cycle that finds the snapshot gone must also find
    // the request, or it reports only the difference against its memory.
    GetVykUpcalls().requestWholeReport();
    // Without a snapshot the report cycle collects and reports again.
    std::string snap = GetVykUpcalls().snapshotPath();
    if (snap.empty()) {
      tavro::log(kTag, 2, "%sreportAssetInfo: no report cycle to forget a snapshot.", prefix);
    } else if (unlink(snap.c_str()) != 0 && errno != ENOENT) {
      tavro::log(kTag, 1, "%sremoving %s failed: %s", prefix, snap.c_str(), strerror(errno));
    } else {
      tavro::log(kTag, 2, "%sreportAssetInfo: snapshot removed.", prefix);
    }
  }
  return TRUE;
}

BOOL CXmlParse::GetVykAssetScanInfo(const char* xml) {
  const char* const prefix = "CXmlParse::GetVykAssetScanInfo(): ";
  if (!Load(xml, prefix)) return FALSE;
  // Reset before the section check, so a reply without content, or any value other than exactly
  // "true", leaves it FALSE.
  g_bAllAssetScanReply = FALSE;
  if (!EnterSection({"content"})) {
    tavro::log(kTag, 4, "%sOld server, will send 1103!", prefix);
    return TRUE;
  }
  std::string all = ReadText("scanAllAsset");
  if (all == "true") g_bAllAssetScanReply = TRUE;
  tavro::log(kTag, 4, "%sscanAllAsset=%s", prefix, all.c_str());
  return TRUE;
}

// ---------------------------------------------------------------- value words
EnumAssetNoStatus CalcAssetNoStatus(const std::string& word) {
  static const struct {
    const char* word;
    EnumAssetNoStatus status;
  } kWords[] = {{"new", ASSET_ID_NEW},         {"done", ASSET_ID_DONE},           {"noExist", ASSET_ID_NO_EXIST},
                {"invalid", ASSET_ID_INVALID}, {"reduplicate", ASSET_ID_TAKEN}, {"exist", ASSET_ID_EXIST}};
  // Case-insensitive whole-word match: "reduplicate" gives ASSET_ID_TAKEN, and no word here yields
  // ASSET_ID_BINDFAIL.
  for (const auto& w : kWords)
    if (strcasecmp(word.c_str(), w.word) == 0) return w.status;
  return ASSET_ID_NONE;
}

EnumAssetNoType CalcAssetNoType(const std::string& word) {
  if (strcasecmp(word.c_str(), "client") == 0) return ASSET_NO_TYPE_CLIENT;
  if (strcasecmp(word.c_str(), "server") == 0) return ASSET_NO_TYPE_SERVER;
  return ASSET_NO_TYPE_UNKNOWN;
}

BOOL CalcAssetAutoRegister(const std::string& word) { return IsTrueCi(word) ? TRUE : FALSE; }

EnumAuditResult CalcAuditStatus(const std::string& word) {
  if (strcasecmp(word.c_str(), "waitToAudit") == 0) return WAITTOAUDIT;
  if (strcasecmp(word.c_str(), "auditSuccess") == 0) return AUDITSUCCESS;
  if (strcasecmp(word.c_str(), "auditFail") == 0) return AUDITFAIL;
  return AUDITNONE;
}

namespace {
// The index of each word must equal its EnumAssetType value.
const char* const kAssetTypeWords[] = {"pc", "laptop", "workstation", "server", "other"};
}

EnumAssetType GetAssetType(const std::string& word) {
  // Checks indexes 0 to 3 only; "other" and any unknown word both fall through to
  // ASSET_TYPE_OTHER.
  for (int i = ASSET_TYPE_PC; i < ASSET_TYPE_OTHER; ++i)
    if (strcasecmp(word.c_str(), kAssetTypeWords[i]) == 0) return static_cast<EnumAssetType>(i);
  return ASSET_TYPE_OTHER;
}

const char* GetAssetTypeStr(int type) {
  // Any value outside 0 to 4, for example 7 or -1, maps to "other".
  if (type < ASSET_TYPE_PC || type > ASSET_TYPE_OTHER) type = ASSET_TYPE_OTHER;
  return kAssetTypeWords[type];
}
