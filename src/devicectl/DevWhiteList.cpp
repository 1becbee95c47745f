// SPDX-License-Identifier: Apache-2.0
// The white and black lists of the device manager.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "DevManager.h"
#include "TavroUtility.h"

namespace {
const char* const kTag = "DevManager";
}  // namespace

bool SameIdIgnoringCase(const std::string& a, const std::string& b) {
  // Lengths are compared first, so a prefix never matches: "0A5c" equals "0a5c", but "0a5" does
  // not.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool WhiteUsbIDCcompare(const SWhiteUsbID& a, const SWhiteUsbID& b) {
  // Case matters here, so "0A5C 1" and "0a5c 1" both survive UniqueWhiteUsbID although
  // IsInWhiteUsbItem treats them alike.
  return a.strVid == b.strVid && a.strPid == b.strPid;
}

bool WhiteUsbIDSortList::operator()(const SWhiteUsbID& a, const SWhiteUsbID& b) const {
  if (a.strVid != b.strVid) return a.strVid < b.strVid;
  return a.strPid < b.strPid;
}

bool IsWhiteListId(const std::string& id) {
  // Accepts 1 to 4 hex digits of either case, e.g. "1" or "0A5c"; "" and "12345" are refused.
  if (id.empty() || id.size() > 4) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsDeviceId(const std::string& id) {
  // Exactly the form Hex4 writes, e.g. "0781"; "0A5C" and "781" are refused.
  if (id.size() != 4) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Takes an int so a device kind minus one can index it; any value outside the three types gives
// null.
WhiteUsbIDList* CDevManager::WhiteListOf(int type) {
  switch (type) {
    case E_USB_STOR:
      return &m_lstWhiteUsbStorageID;
    case E_USB_OTHER:
      return &m_lstWhiteUsbOtherID;
    case E_USB_PHONE:
      return &m_lstWhiteUsbPhoneID;
    default:
      return nullptr;
  }
}

WhiteUsbIDList* CDevManager::BlackList(EUsbDevType type) {
  switch (type) {
    case E_USB_STOR:
      return &m_lstBlackUsbStorageID;
    case E_USB_OTHER:
      return &m_lstBlackUsbOtherID;
    case E_USB_PHONE:
      return &m_lstBlackUsbPhoneID;
    default:
      return nullptr;
  }
}

// The lock is recursive, so the same thread may take it again, but each call must be balanced by
// one ReleaseUsbMutex on that thread; `who` is not used.
BOOL CDevManager::GetMutex(std::string& /*who*/) {
  m_mtxDev.lock();
  return TRUE;
}

void CDevManager::ReleaseUsbMutex() { m_mtxDev.unlock(); }

void CDevManager::ClearWhiteUsbPolicy(EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  // Any type other than storage or other clears the phone list, so the lookup is never null here.
  int t = (type == E_USB_STOR || type == E_USB_OTHER) ? type : E_USB_PHONE;
  WhiteListOf(t)->clear();
}

void CDevManager::ClearBlackUsbPolicy(EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  if (WhiteUsbIDList* list = BlackList(type)) list->clear();
}

BOOL CDevManager::AddWhiteUsbItem(const char* pszPVId, EUsbDevType type) {
  tavro::log(kTag, 4, "[AddWhiteUsbItem]HI-----.");
  if (pszPVId == nullptr) return FALSE;
  tavro::log(kTag, 4, "[AddWhiteUsbItem]Add pszPVId<%s>-----.", pszPVId);
  const char* space = std::strchr(pszPVId, ' ');
  if (space == nullptr) return FALSE;
  // Split at the first space: "0781 5567" gives "0781" and "5567"; with no space the entry is
  // refused, and any further space stays in the product text, which then fails the id check.
  std::string vid(pszPVId, static_cast<size_t>(space - pszPVId));
  std::string pid(space + 1);
  tavro::log(kTag, 4, "[AddWhiteUsbItem]Add vid/pid<%s:%s>-----.", vid.c_str(), pid.c_str());
  if (!AddWhiteUsbItem(vid.c_str(), pid.c_str(), type)) return FALSE;
  tavro::log(kTag, 4, "[AddWhiteUsbItem]end.");
  return TRUE;
}

BOOL CDevManager::AddWhiteUsbItem(const char* vid, const char* pid, EUsbDevType type) {
  if (vid == nullptr || pid == nullptr) return FALSE;
  // An id that is not 1-4 hex digits can never equal a device's "%04x" id,
  // and ';', ' ' or '=' in it would break the white-list text and the file.
  if (!IsWhiteListId(vid) || !IsWhiteListId(pid)) {
    tavro::log(kTag, 1, "[AddWhiteUsbItem]refused vid/pid<%s:%s>: not 1-4 hex digits.", vid, pid);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  WhiteUsbIDList* list = WhiteListOf(type);
  if (list == nullptr) return FALSE;
  // Newest first: adding A then B gives "B;A" from GetWhiteUsblist; duplicates stay until
  // UniqueWhiteUsbID.
  list->push_front(SWhiteUsbID{vid, pid});
  return TRUE;
}

BOOL CDevManager::AddWhiteUsbStorage(const char* vid, const char* pid) {
  return AddWhiteUsbItem(vid, pid, E_USB_STOR);
}

void CDevManager::UniqueWhiteUsbID(EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  WhiteUsbIDList* list = WhiteListOf(type);
  if (list == nullptr) return;
  // list::unique removes only neighbouring equals, so sorting first brings every duplicate next to
  // its twin.
  list->sort(WhiteUsbIDSortList());
  list->unique(WhiteUsbIDCcompare);
}

void CDevManager::GetWhiteUsblist(std::string& out, EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  WhiteUsbIDList* list = WhiteListOf(type);
  if (list == nullptr) {
    tavro::log(kTag, 2, "CDevManager::GetWhiteUsblist: unknown usb dev type, eUsbDevType=%d",
               static_cast<int>(type));
    return;
  }
  for (const SWhiteUsbID& id : *list) {
    // Appends to `out` without clearing it; entries come out as "vid pid" joined by ';', e.g.
    // "0781 5567;abcd 1", the form the ';' split and AddWhiteUsbItem(pszPVId) read back.
    if (!out.empty()) out += ';';
    out += id.strVid + " " + id.strPid;
  }
}

BOOL CDevManager::IsInWhiteUsbItem(_SDeviceInfo dev, int kind) {
  tavro::log(kTag, 4, "[IsNotInWhiteUsbItem]begin");
  // Kinds 1, 2 and 3 map to lists 0, 1 and 2 (storage, other, phone) by subtracting one; a hub
  // (-1) or unknown kind is never white.
  if (kind < USB_KIND_STORAGE || kind > USB_KIND_PHONE) {
    tavro::log(kTag, 2, "[IsNotInWhiteUsbItem]unknown usb dev type, eUsbDevType<%d>", kind);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  for (const SWhiteUsbID& id : *WhiteListOf(kind - 1)) {
    tavro::log(kTag, 4, "[IsNotInWhiteUsbItem]Current vid/pid<%s:%s>,WhiteList vid/pid<%s:%s>",
               dev.strVid.c_str(), dev.strPid.c_str(), id.strVid.c_str(), id.strPid.c_str());
    if (SameIdIgnoringCase(dev.strVid, id.strVid) && SameIdIgnoringCase(dev.strPid, id.strPid)) {
      tavro::log(kTag, 4, "[IsNotInWhiteUsbItem]bInWhite = TRUE");
      return TRUE;
    }
  }
  return FALSE;
}

bool CDevManager::IsInBlackUsbItem(const _SDeviceInfo& dev, int kind) {
  // Same kind-to-list mapping as IsInWhiteUsbItem, using the black lists.
  if (kind < USB_KIND_STORAGE || kind > USB_KIND_PHONE) return false;
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  for (const SWhiteUsbID& id : *BlackList(static_cast<EUsbDevType>(kind - 1))) {
    if (SameIdIgnoringCase(dev.strVid, id.strVid) && SameIdIgnoringCase(dev.strPid, id.strPid))
      return true;
  }
  return false;
}
