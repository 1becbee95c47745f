// SPDX-License-Identifier: Apache-2.0
// The device manager: the device policy in force, the white lists from the
// server, the black lists of devices the agent has written block rules for,
// and the USB monitoring that applies them.
//
// The lists, the rule files, the policy in force and the device list are
// shared between the hot-plug thread and the packet-processing thread under
// one recursive mutex. A policy switch and each arrival's decision and replay
// hold it from start to end, so an arrival never sees half a switch.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "VykPolicyInfo.h"
#include "VykTypes.h"

struct libusb_context;
struct libusb_device;

enum EUsbDevType : int { E_USB_STOR = 0, E_USB_OTHER = 1, E_USB_PHONE = 2 };

struct SWhiteUsbID {
  std::string strVid;
  std::string strPid;
};
typedef std::list<SWhiteUsbID> WhiteUsbIDList;

// Equality of two entries: both texts byte for byte (case matters).
bool WhiteUsbIDCcompare(const SWhiteUsbID& a, const SWhiteUsbID& b);
// Byte-wise order by vendor text, then product text.
struct WhiteUsbIDSortList {
  bool operator()(const SWhiteUsbID& a, const SWhiteUsbID& b) const;
};

// One USB device as the hot-plug thread and the enumeration see it.
struct _SDeviceInfo {
  std::string strPid;     // "%04x"
  std::string strVid;     // "%04x"
  std::string strSerial;  // ASCII serial string, "" when none
  int nDevClass = 0;        // bDeviceClass
  int nInterfaceClass = 0;  // class met last in the interface walk
  int nInterfaceNum = 0;    // changes of class counted in the walk
  std::string strDevName;
  std::string strInterfaceClasses;  // every interface's class, "8,3"

  void reset() { *this = _SDeviceInfo(); }
};
typedef std::list<_SDeviceInfo> ListDevInfo;

// Device kinds returned by getUSBDevType.
enum : int { USB_KIND_HUB = -1, USB_KIND_STORAGE = 1, USB_KIND_OTHER = 2, USB_KIND_PHONE = 3 };

class CDevManager {
 public:
  // Longest device list kept; the oldest entries go first.
  static constexpr size_t kMaxDevInfo = 1024;

  CDevManager();
  ~CDevManager();
  CDevManager(const CDevManager&) = delete;
  CDevManager& operator=(const CDevManager&) = delete;

  // Monitoring with the stored policy (start-up), and with a new policy.
  void StartMon();
  void StartMon(const VykDevicePolicyInfo& policy, const char* warning);
  // Stops the hot-plug thread and waits for it (shutdown, destructor).
  void StopMon();
  // Stops monitoring and returns to the constructed state (tests).
  void Reset();

  // The device mutex (recursive). `who` names the caller, for reading only.
  BOOL GetMutex(std::string& who);
  void ReleaseUsbMutex();

  // White and black lists.
  void ClearWhiteUsbPolicy(EUsbDevType type);
  void ClearBlackUsbPolicy(EUsbDevType type);
  BOOL AddWhiteUsbItem(const char* pszPVId, EUsbDevType type);
  BOOL AddWhiteUsbItem(const char* vid, const char* pid, EUsbDevType type);
  BOOL AddWhiteUsbStorage(const char* vid, const char* pid);
  void UniqueWhiteUsbID(EUsbDevType type);
  void GetWhiteUsblist(std::string& out, EUsbDevType type);
  BOOL IsInWhiteUsbItem(_SDeviceInfo dev, int kind);

  // USB detection.
  int getDevListUpdate(ListDevInfo& lst);
  int getUSBDevType(_SDeviceInfo dev);

  // Blocking.
  BOOL IsNeedDisableDevice(_SDeviceInfo dev, int kind);
  BOOL UpdateBlackUsbItem(const char* vid, const char* pid, EUsbDevType type);
  BOOL ReloadUdev(_SDeviceInfo dev, int mode);
  void SwitchBluetooth(bool disable);

  // Copies taken under the device mutex.
  ListDevInfo GetDevList();
  VykDevicePolicyInfo GetPolicyInForce();
  std::string GetDisableMsg();
  BOOL IsMonitoring() const { return m_bIsMon.load(); }
  // The hot-plug thread has registered its callbacks: arrivals from now on
  // are reported.
  BOOL IsHotPlugReady();

  // One arrival, after libusb's event handling returned: read the device,
  // decide and replay under the device mutex, remember it.
  void OnDeviceArrived(libusb_device* dev);
  // One removal, after libusb's event handling returned.
  void OnDeviceLeft(int devClass, const std::string& vid, const std::string& pid);

  // Opens the USB event record file (at the first start; tests).
  void OpenUsbEventLog();

  std::atomic<BOOL> m_RecPolicy{FALSE};
  std::atomic<BOOL> m_bNoPolicy{FALSE};

 protected:
  friend int DevMonHotPlug(void* arg);

  WhiteUsbIDList* WhiteListOf(int type);
  WhiteUsbIDList* BlackList(EUsbDevType type);
  bool IsInBlackUsbItem(const _SDeviceInfo& dev, int kind);
  void AppendDevInfo(const _SDeviceInfo& dev);
  BOOL WriteRuleFile(int type, const std::string& text);
  void PrepareRecordFiles();
  // Blocks what must be blocked; records "blocked" for a pair not in
  // `before` (the pairs that were blocked already).
  void BlockingPass(const std::set<std::string>* before = nullptr);
  // Records one event when the server asked for them.
  void RecordUsbEvent(const _SDeviceInfo& dev, int kind, const char* action);
  std::set<std::string> BlockedPairs();

  std::atomic<BOOL> m_bIsMon{FALSE};   // the hot-plug thread runs
  std::atomic<BOOL> m_bMonWanted{FALSE};  // the start-up StartMon() has run
  std::atomic<BOOL> m_bStarted{FALSE};    // ... and applied the stored policy
  std::atomic<BOOL> m_bStopMon{FALSE};
  std::mutex m_thrdLock;  // creation and join of the hot-plug thread
  std::thread m_thrdHotPlug;
  std::mutex m_ctxLock;  // guards m_pHotPlugCtx for StopMon's wake-up
  libusb_context* m_pHotPlugCtx = nullptr;

  VykDevicePolicyInfo m_stDevMngDisable;
  std::string strDevDisableMsg;
  ListDevInfo m_lstDevInfo;
  std::recursive_mutex m_mtxDev;
  WhiteUsbIDList m_lstWhiteUsbStorageID;
  WhiteUsbIDList m_lstBlackUsbStorageID;
  WhiteUsbIDList m_lstWhiteUsbOtherID;
  WhiteUsbIDList m_lstBlackUsbOtherID;
  WhiteUsbIDList m_lstWhiteUsbPhoneID;
  WhiteUsbIDList m_lstBlackUsbPhoneID;
  std::string m_strRuleText[3];  // what each block rule file holds

  // Record files, created empty at the first start; nothing writes them.
  std::string m_strFileName, m_strFileNameTemp, m_strUsbFileName, m_strUsbFileNameTemp;
  long m_dwFileSize = 0;
  long m_dwUsbFileSize = 0;
  BOOL m_bFirst = TRUE;
};

extern CDevManager g_devManager;

// Hot-plug thread entry; `arg` is the device manager it reports to.
int DevMonHotPlug(void* arg);

// The policy file "/etc/Vyk/vykDevPolicy.ini".
BOOL SaveDevicePolicy(VykDevicePolicyInfo& policy, const std::string& message);
BOOL ReadDevicePolicy(VykDevicePolicyInfo& policy, std::string& message);

// Check values: 16 bytes as 32 lower-case hexadecimal digits (out holds
// 2*len+1), and back. convertStrToUnChar accepts exactly 32 hexadecimal
// digits; anything else gives FALSE and leaves `out` zeroed.
void convertUnCharToStr(char* out, const unsigned char* in, int len);
BOOL convertStrToUnChar(const char* in, unsigned char out[16]);

// Texts of ids: a white-list id is 1 to 4 hexadecimal digits; an id that
// reaches a rule line or a command is exactly 4 lower-case ones.
bool IsWhiteListId(const std::string& id);
bool IsDeviceId(const std::string& id);
// Equal texts, ASCII letter case ignored.
bool SameIdIgnoringCase(const std::string& a, const std::string& b);

// Seams: the pauses of the udev replay and the bluetooth switch (seconds),
// and libusb_init of the hot-plug thread. nullptr restores the real one;
// each returns the previous one.
using DevPauseFn = std::function<void(unsigned int seconds)>;
DevPauseFn SetDevPauseFn(DevPauseFn fn);
using DevUsbInitFn = std::function<int(libusb_context** ctx)>;
DevUsbInitFn SetDevUsbInitFn(DevUsbInitFn fn);

// Inside the device-control layer.
const char* DevRuleFilePath(int type);  // "/etc/udev/rules.d/1-..." by EUsbDevType
void DevPause(unsigned int seconds);
