// SPDX-License-Identifier: Apache-2.0
// Process-wide state of the agent, its enumerations and the common error
// numbers of the channel and push operations.
//
// Sharing rules (every thread of the agent follows them):
//  - Words that several threads read and one writes (flags, state
//    enumerations, counters, the server entry) are std::atomic. Writers store
//    whole values; readers load once and tolerate a value that changes right
//    after. Use .load()/.store() or plain assignment; never take a reference
//    to the underlying value.
//  - Text that is replaced while threads run (g_szAssetNo, g_szCryptAssetNo,
//    g_szProxyIpV4, the Qir server texts) lives in a CGuardedText: set it
//    with Set(), read it with Get() (a copy) or CopyTo(). Never keep a
//    pointer into it.
//  - Records of several strings replaced while threads run (g_ExtrInfo) live
//    in a CGuardedValue: Get() returns a copy, Set() or Update() replace it.
//  - Text written once by the main thread before any work thread starts
//    (installation directory, version strings, client id, host id) stays a
//    plain char array and is read-only afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "VykTypes.h"

// State enumerations (32-bit).
enum EnumVykOnlineStatus : int {
  DOS_PENDING = 0,      // no channel to the server
  DOS_READY = 1,        // local socket bound, nothing sent yet
  DOS_TO_ONLINE = 2,    // an online (or registration) exchange is under way
  DOS_ONLINE = 3,       // the server accepted the agent
  DOS_REG_PENDING = 4,  // final registration accepted, must go online again
};

enum EnumAssetRegStatus : int {
  ARS_NO_REG = 0,
  ARS_WAIT_INPUT_ID = 1,
  ARS_WAIT_ACK_ID = 2,
  ARS_WAIT_INPUT_INFO = 3,
  ARS_WAIT_CONFIRM_INFO = 4,
  ARS_WAIT_FINAL_ACK = 5,
  ARS_DONE = 6,
};

enum EnumIPMode : int {
  IP_MODE_NONE = 0,
  IP_MODE_V4 = 1,
  IP_MODE_V6 = 2,
};

static_assert(sizeof(EnumVykOnlineStatus) == 4 && sizeof(EnumAssetRegStatus) == 4 &&
                  sizeof(EnumIPMode) == 4,
              "state enumerations are 32-bit");

// Common error numbers: unsigned results of the channel and push
// operations, 0 = success.
enum : UINT {
  ER_NOMEM = 1001,                // allocation failed
  ER_CREATE_THREAD = 1005,        // starting a push thread failed
  ER_INVALID_LEN = 1103,          // output buffer too short (client id)
  ER_MAX_RESEND = 1306,           // no response after all sends
  ER_DECRYPT_PKT = 1311,          // deciphering a packet body failed
  ER_ENCRYPT_PKT = 1313,          // enciphering a packet body failed
  ER_SOCKET = 1601,               // creating the socket failed
  ER_SOCKET_BIND_EXCEPT = 1609,   // bind raised an exception
  ER_SOCKET_BIND_TIMEOUT = 1610,  // no free local port found
  ER_SOCKET_BIND = 1611,          // bind failed
  ER_SOCKET_BIND_BLOCK = 1612,    // bind thread did not report in time
  ER_SEND = 1614,                 // sendto failed
  ER_SEND_BLOCK = 1615,           // push thread did not report in time
};

// The server entry. Every field is a word of its own; the online thread
// replaces address and port one after the other, so a reader may briefly see
// a new address with the old port.
struct VykEntry {
  std::atomic<ULONG> ulProxyIpV4{0};    // server IPv4, host order
  std::atomic<USHORT> usProxyPort{0};   // server UDP port
  std::atomic<USHORT> ulbMonUsb{0};     // USB-monitoring default of the customization
  std::atomic<EnumIPMode> eVYKIPMode{IP_MODE_NONE};
  std::atomic<DWORD> dwDisabType{0};    // not used by the agent

  void reset() {
    ulProxyIpV4 = 0;
    usProxyPort = 0;
    ulbMonUsb = 0;
    eVYKIPMode = IP_MODE_NONE;
    dwDisabType = 0;
  }
};

// Asset details from the last policy reply.
struct VykAssertInfoExtra {
  std::string strAssetNoType;
  std::string strOwner;
  std::string strLoginUser;
  std::string strLoginOSOrder;
  std::string strLoginOSOrderPercent;

  void reset() { *this = VykAssertInfoExtra(); }
};

// A char[N] shared between threads: whole values are replaced under the
// buffer's own lock and readers take copies.
template <size_t N>
class CGuardedText {
 public:
  static constexpr size_t kSize = N;  // like char[N]: at most N-1 characters

  CGuardedText() { m_sz[0] = '\0'; }
  CGuardedText(const CGuardedText&) = delete;
  CGuardedText& operator=(const CGuardedText&) = delete;

  std::string Get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::string(m_sz);
  }

  // Copies the text NUL-terminated into out. FALSE (out holds "") when out
  // is too small for it.
  BOOL CopyTo(char* out, size_t outSize) const {
    if (out == nullptr || outSize == 0) return FALSE;
    std::lock_guard<std::mutex> guard(m_lock);
    size_t len = std::strlen(m_sz);
    if (len >= outSize) {
      out[0] = '\0';
      return FALSE;
    }
    std::memcpy(out, m_sz, len + 1);
    return TRUE;
  }

  // All N bytes (NUL padded), for fixed-width records read by another process.
  void CopyBytes(char (&out)[N]) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::memcpy(out, m_sz, N);
  }

  // Replaces the value. FALSE, value unchanged, when the text does not fit.
  BOOL Set(const char* text) { return Set(text, text ? std::strlen(text) : 0); }
  BOOL Set(const std::string& text) { return Set(text.data(), text.size()); }
  BOOL Set(const char* text, size_t len) {
    if (len >= N) return FALSE;
    if (len > 0 && (text == nullptr || std::memchr(text, '\0', len) != nullptr)) return FALSE;
    std::lock_guard<std::mutex> guard(m_lock);
    std::memset(m_sz, 0, N);
    if (len > 0) std::memcpy(m_sz, text, len);
    return TRUE;
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::memset(m_sz, 0, N);
  }

  bool Empty() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sz[0] == '\0';
  }

 private:
  mutable std::mutex m_lock;
  char m_sz[N];
};

// A value of several fields shared between threads, replaced and read whole.
template <typename T>
class CGuardedValue {
 public:
  CGuardedValue() = default;
  CGuardedValue(const CGuardedValue&) = delete;
  CGuardedValue& operator=(const CGuardedValue&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_value;
  }
  void Set(const T& value) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_value = value;
  }
  // Changes the value in place under the lock: fn(T&). Keep fn short.
  template <typename F>
  void Update(F&& fn) {
    std::lock_guard<std::mutex> guard(m_lock);
    fn(m_value);
  }

 private:
  mutable std::mutex m_lock;
  T m_value{};
};

// Process-wide state. Set once by start-up, before the work threads:
extern char g_szMainPath[260];       // installation directory, no trailing slash
extern char g_szClientVer[29];       // "CH "/"EN " + "Tavro " + resource version text
extern char g_szEncryptVer[89];      // g_szClientVer enciphered (IV + 2 digits a character)
extern char g_szOldClientVer[26];    // short form "V%s0-%s"
extern char g_szOldEncryptVer[83];   // g_szOldClientVer enciphered
extern char g_szClientId[33];        // 32 upper-case hex digits
extern char g_szHostId[101];         // enciphered MAC text

// Shared while the threads run:
extern std::atomic<BOOL> g_bQuitProc;  // 0 until shutdown, then 1 for good
extern CGuardedText<33> g_szAssetNo;        // plain asset number
extern CGuardedText<97> g_szCryptAssetNo;   // its enciphered text (up to 96 characters)
extern std::atomic<EnumVykOnlineStatus> g_eVykOnlineStatus;
extern std::atomic<EnumAssetRegStatus> g_eAssetRegStatus;
extern VykEntry g_vykEntry;
extern CGuardedText<16> g_szProxyIpV4;       // dotted text of the server IPv4
extern std::atomic<DWORD> g_dwOnlineReqDownCount;   // seconds to the next online request (60)
extern std::atomic<DWORD> g_dwOnlineUnReqInterVal;  // registration reminder, minutes
extern CGuardedText<16> g_szQirServerIp;     // secondary server, only stored
extern CGuardedText<16> g_szQirServerPort;
extern CGuardedValue<VykAssertInfoExtra> g_ExtrInfo;

// Report bookkeeping owned by the asset manager; defined with the rest of
// the state because the settings file (SaveCfgFile) carries it.
extern std::atomic<BOOL> g_bTotalAssetReported;   // TotalAssetReported
extern std::atomic<int> g_iAssetReportInterval;   // ReportDays
extern std::atomic<time_t> g_assetLastReportTime; // ReportStamp
// Scan-request hand-over from the packet-processing thread (protocol) to
// the report thread (reporting), declared here below both.
extern std::atomic<BOOL> g_bAssetScanPending;   // a server scan waits for its answer
extern std::atomic<BOOL> g_bAssetScanDealing;   // the report thread is answering it
extern std::atomic<BOOL> g_bAllAssetScanReply;  // the pending scan wants the whole inventory

// The freshness of online requests: whether the server said it checks
// <sentAt> (SentAtAccepted), and the last value sent (SentAt, "S.C").
extern std::atomic<BOOL> g_bSentAtAccepted;
extern std::atomic<uint64_t> g_ulSentAtSeconds;
extern std::atomic<uint64_t> g_ulSentAtCounter;

BOOL IsVykAgentOnline();
BOOL IsAssetRegDone();
