// The device manager: the device policy in force, the white lists from the
// server, the black lists of devices the agent has written block rules for,
// and the USB monitoring that applies them.
//
// The lists, the rule files and the device list are shared between the
// hot-plug thread and the packet-processing thread under one recursive mutex.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "VykPolicyInfo.h"
#include "VykTypes.h"

enum EUsbDevType : int { E_USB_STOR = 0, E_USB_OTHER = 1, E_USB_PHONE = 2 };

struct SWhiteUsbID {
  std::string strVid;
  std::string strPid;
};
typedef std::list<SWhiteUsbID> WhiteUsbIDList;

// One USB device as the hot-plug thread sees it.
struct _SDeviceInfo {
  std::string strVid;  // "%04x"
  std::string strPid;
  std::string strSerial;
  int iDevKind = 0;  // 1 storage, 2 other, 3 phone, 0 hub / not classified
  int iBusNum = 0;
  int iDevAddr = 0;
};

class CDevManager {
 public:
  CDevManager();
  ~CDevManager();
  CDevManager(const CDevManager&) = delete;
  CDevManager& operator=(const CDevManager&) = delete;

  // Monitoring with the stored policy (start-up), and with a new policy.
  void StartMon();
  void StartMon(const VykDevicePolicyInfo& policy, const char* warning);

  // The device mutex (recursive). `who` names the caller, for reading only.
  BOOL GetMutex(std::string& who);
  void ReleaseUsbMutex();

  void ClearWhiteUsbPolicy(EUsbDevType type);
  void ClearBlackUsbPolicy(EUsbDevType type);
  BOOL AddWhiteUsbItem(const char* pszPVId, EUsbDevType type);
  BOOL AddWhiteUsbItem(const char* vid, const char* pid, EUsbDevType type);
  BOOL AddWhiteUsbStorage(const char* vid, const char* pid);
  void UniqueWhiteUsbID(EUsbDevType type);
  void GetWhiteUsblist(std::string& out, EUsbDevType type);
  BOOL IsInWhiteUsbItem(_SDeviceInfo dev, int kind);

  std::atomic<BOOL> m_RecPolicy{FALSE};
  std::atomic<BOOL> m_bNoPolicy{FALSE};

 protected:
  WhiteUsbIDList& WhiteList(EUsbDevType type);
  WhiteUsbIDList* BlackList(EUsbDevType type);

  std::recursive_mutex m_mtxDev;
  WhiteUsbIDList m_lstWhiteUsbStorageID;
  WhiteUsbIDList m_lstBlackUsbStorageID;
  WhiteUsbIDList m_lstWhiteUsbOtherID;
  WhiteUsbIDList m_lstBlackUsbOtherID;
  WhiteUsbIDList m_lstWhiteUsbPhoneID;
  WhiteUsbIDList m_lstBlackUsbPhoneID;
};

extern CDevManager g_devManager;

// The policy file "/etc/Vyk/vykDevPolicy.ini".
BOOL SaveDevicePolicy(VykDevicePolicyInfo& policy, const std::string& message);
BOOL ReadDevicePolicy(VykDevicePolicyInfo& policy, std::string& message);
