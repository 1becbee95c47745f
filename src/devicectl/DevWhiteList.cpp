// The white and black lists of the device manager.
#include <cstring>

#include "DevManager.h"

WhiteUsbIDList& CDevManager::WhiteList(EUsbDevType type) {
  switch (type) {
    case E_USB_STOR:
      return m_lstWhiteUsbStorageID;
    case E_USB_OTHER:
      return m_lstWhiteUsbOtherID;
    default:
      return m_lstWhiteUsbPhoneID;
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

BOOL CDevManager::GetMutex(std::string& /*who*/) {
  m_mtxDev.lock();
  return TRUE;
}

void CDevManager::ReleaseUsbMutex() { m_mtxDev.unlock(); }

void CDevManager::ClearWhiteUsbPolicy(EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  WhiteList(type).clear();
}

void CDevManager::ClearBlackUsbPolicy(EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  if (WhiteUsbIDList* list = BlackList(type)) list->clear();
}

BOOL CDevManager::AddWhiteUsbItem(const char* pszPVId, EUsbDevType type) {
  if (pszPVId == nullptr) return FALSE;
  const char* space = std::strchr(pszPVId, ' ');
  if (space == nullptr) return FALSE;
  SWhiteUsbID id;
  id.strVid.assign(pszPVId, static_cast<size_t>(space - pszPVId));
  id.strPid = space + 1;
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  WhiteList(type).push_back(id);
  return TRUE;
}

BOOL CDevManager::AddWhiteUsbItem(const char* vid, const char* pid, EUsbDevType type) {
  if (vid == nullptr || pid == nullptr) return FALSE;
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  WhiteList(type).push_back(SWhiteUsbID{vid, pid});
  return TRUE;
}

BOOL CDevManager::AddWhiteUsbStorage(const char* vid, const char* pid) {
  return AddWhiteUsbItem(vid, pid, E_USB_STOR);
}

void CDevManager::UniqueWhiteUsbID(EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  WhiteUsbIDList& list = WhiteList(type);
  list.sort([](const SWhiteUsbID& a, const SWhiteUsbID& b) {
    return a.strVid != b.strVid ? a.strVid < b.strVid : a.strPid < b.strPid;
  });
  list.unique([](const SWhiteUsbID& a, const SWhiteUsbID& b) {
    return a.strVid == b.strVid && a.strPid == b.strPid;
  });
}

void CDevManager::GetWhiteUsblist(std::string& out, EUsbDevType type) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  bool first = true;
  for (const SWhiteUsbID& id : WhiteList(type)) {
    if (!first) out += ';';
    out += id.strVid + " " + id.strPid;
    first = false;
  }
}

BOOL CDevManager::IsInWhiteUsbItem(_SDeviceInfo dev, int kind) {
  EUsbDevType type;
  switch (kind) {
    case 1:
      type = E_USB_STOR;
      break;
    case 2:
      type = E_USB_OTHER;
      break;
    case 3:
      type = E_USB_PHONE;
      break;
    default:
      return FALSE;
  }
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  for (const SWhiteUsbID& id : WhiteList(type)) {
    if (id.strVid == dev.strVid && id.strPid == dev.strPid) return TRUE;
  }
  return FALSE;
}
