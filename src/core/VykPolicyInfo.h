// SPDX-License-Identifier: Apache-2.0
// The policy records that the server's policy reply fills and that device
// control reads. g_vykPolicy is replaced whole under its lock: a reply is
// parsed into a local record first, and readers copy it out.
#pragma once

#include <string>

#include "VykAgentCommon.h"
#include "VykTypes.h"

struct VykCommonPolicyInfo {
  ULONG ulPolicyPeriod = 0;       // seconds between policy requests
  ULONG ulHbPeriod = 0;           // seconds between heartbeats
  ULONG ulHbMaxRetryCount = 0;    // heartbeat resends
  ULONG ulHbRetryInterval = 0;    // seconds between heartbeat sends
  ULONG ulAssetChgChkPeriod = 0;  // report cycle: change-check period
  ULONG ulAssetReportInterval = 0;  // report cycle: whole-report interval
  ULONG ulAssetChangeForIP = 0;   // 1: an IP change counts as an asset change

  void reset() { *this = VykCommonPolicyInfo(); }
};

struct VykUsbPolicyInfo {
  BOOL bMonEnabled = 1;
  BOOL bMonRead = 0;
  BOOL bMonStoragePlug = 0;

  void reset() { *this = VykUsbPolicyInfo(); }
};

// Device-control bits of dwDeviceDisable.
enum : DWORD {
  DEV_BIT_REPORT_DEV_INFO = 0x00001,
  DEV_BIT_DISABLE_USB_OTHER = 0x00080,
  DEV_BIT_DISABLE_USB_STORAGE = 0x00100,
  DEV_BIT_DISABLE_INFRARED = 0x00400,
  DEV_BIT_DISABLE_BLUETOOTH = 0x00800,
  DEV_BIT_MON_USB = 0x04000,
  DEV_BIT_MON_USB_SP = 0x10000,
  DEV_BIT_DISABLE_USB_PHONE = 0x20000,
};

struct VykDevicePolicyInfo {
  DWORD dwDeviceDisable = 0;
  BOOL bReceivePolicy = 0;
  std::string strWhiteStorage;
  std::string strWhiteOther;
  std::string strWhitePhone;
  // The server asked for the USB device events (off unless it says so).
  BOOL bReportUsbEvents = 0;

  void reset() { *this = VykDevicePolicyInfo(); }

  bool HaveReportDevInfo() const { return dwDeviceDisable & DEV_BIT_REPORT_DEV_INFO; }
  bool HaveDisableUsbOther() const { return dwDeviceDisable & DEV_BIT_DISABLE_USB_OTHER; }
  bool HaveDisableUsbStorage() const { return dwDeviceDisable & DEV_BIT_DISABLE_USB_STORAGE; }
  bool HaveDisableInfrared() const { return dwDeviceDisable & DEV_BIT_DISABLE_INFRARED; }
  bool HaveDisableBluetooth() const { return dwDeviceDisable & DEV_BIT_DISABLE_BLUETOOTH; }
  bool HaveMonUsb() const { return dwDeviceDisable & DEV_BIT_MON_USB; }
  bool HaveMonUsbSP() const { return dwDeviceDisable & DEV_BIT_MON_USB_SP; }
  bool HaveDisableUsbPhone() const { return dwDeviceDisable & DEV_BIT_DISABLE_USB_PHONE; }
};

struct VykPolicyInfo {
  VykCommonPolicyInfo vykConmmonPolicy;
  VykUsbPolicyInfo usbPolicy;
  VykDevicePolicyInfo devPolicy;

  void reset() { *this = VykPolicyInfo(); }
};

// The policy in force: defaults until the first policy reply.
extern CGuardedValue<VykPolicyInfo> g_vykPolicy;
