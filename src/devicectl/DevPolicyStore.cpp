// SPDX-License-Identifier: Apache-2.0
// The device policy file "/etc/Vyk/vykDevPolicy.ini": the enciphered mask
// bound to the client id, the white-list texts with their lengths and check
// values, and the warning text.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CfgFile.h"
#include "DevManager.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykAgentUtil.h"

namespace {

const char* const kTag = "DevManager";
const char* const kPolicyFile = "/etc/Vyk/vykDevPolicy.ini";
// The mask check hashes a block of exactly this many bytes, so the writer and the reader always
// hash the same length whatever the sizes of the client id and the cipher text.
const size_t kCheckBlockSize = 1025;
const int kCipherRoom = 512 + 1;
// Longest warning text kept on reading; a longer one is cut back to a whole UTF-8 character at or
// below this size.
const size_t kMaxMsgLen = 520;

// One white-list kind: the mask bit that makes it stored and loaded, the list it belongs to, its
// three keys in the file and the policy field that mirrors its text.
struct WhiteKeys {
  DWORD bit;
  EUsbDevType type;
  const char* name;  // for the log lines
  const char* list;
  const char* length;
  const char* check;
  std::string VykDevicePolicyInfo::*text;
};

const WhiteKeys kWhiteKeys[] = {
    {DEV_BIT_DISABLE_USB_STORAGE, E_USB_STOR, "E_USB_STOR", "WhiteUsb", "WhiteUsbLength", "WhiteUsbCheck",
     &VykDevicePolicyInfo::strWhiteStorage},
    {DEV_BIT_DISABLE_USB_OTHER, E_USB_OTHER, "E_USB_OTHER", "WhiteUsbOther", "WhiteUsbOtherLength",
     "WhiteUsbOtherCheck", &VykDevicePolicyInfo::strWhiteOther},
    {DEV_BIT_DISABLE_USB_PHONE, E_USB_PHONE, "E_USB_PHONE", "WhiteUsbPhone", "WhiteUsbPhoneLength",
     "WhiteUsbPhoneCheck", &VykDevicePolicyInfo::strWhitePhone},
};

// The client id followed by the value, zero-filled to 1025 bytes: the mask
// check is bound to this machine.
std::vector<unsigned char> MaskCheckBlock(const std::string& value) {
  std::vector<unsigned char> block(kCheckBlockSize, 0);
  size_t idLen = strnlen(g_szClientId, sizeof(g_szClientId));
  // The value gets only the room the id leaves, and the rest stays zero; e.g. a 36-byte id and a
  // 100-byte cipher text fill bytes 0 to 135 and leave 136 to 1024 zero.
  size_t valLen = std::min(value.size(), kCheckBlockSize - idLen);
  std::memcpy(block.data(), g_szClientId, idLen);
  std::memcpy(block.data() + idLen, value.data(), valLen);
  return block;
}

std::string HexMd5(const unsigned char* data, size_t len) {
  unsigned char digest[16];
  MD5Calc(digest, data, len);
  char text[33];
  // The 16 digest bytes become 32 lower-case digits plus the terminator, which fits text[33]
  // exactly.
  convertUnCharToStr(text, digest, 16);
  return text;
}

// Whole UTF-8 characters only, so a cut never leaves half a character.
std::string CutUtf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

void convertUnCharToStr(char* out, const unsigned char* in, int len) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    // High nibble first, so byte 0x3A gives "3a".
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 0x0F];
  }
  // The terminator goes after the last digit; a len of zero or less gives an empty string.
  out[2 * (len > 0 ? len : 0)] = '\0';
}

BOOL convertStrToUnChar(const char* in, unsigned char out[16]) {
  // Zeroed before any check, so every FALSE return leaves all 16 bytes zero.
  std::memset(out, 0, 16);
  if (in == nullptr || std::strlen(in) != 32) return FALSE;
  // Digits are decoded into a local copy and `out` is written only after all 32 were accepted, so
  // a bad digit halfway never leaves a partial value.
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = in[2 * i + k];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return FALSE;
      v = v * 16 + d;
    }
    bytes[i] = static_cast<unsigned char>(v);
  }
  std::memcpy(out, bytes, 16);
  return TRUE;
}

BOOL SaveDevicePolicy(VykDevicePolicyInfo& policy, const std::string& message) {
  tavro::log(kTag, 4, "[SaveDevicePolicy]HI--------");

  // The texts follow the lists whether or not the file can be written: a
  // text left stale would make a later identical list count as unchanged.
  std::string who = "SaveDevicePolicy";
  std::string content;
  // Held across all three list reads so the file holds one state of the lists; GetWhiteUsblist
  // locks again on this thread, which the recursive mutex allows.
  g_devManager.GetMutex(who);
  std::string whiteLines;
  for (const WhiteKeys& k : kWhiteKeys) {
    // Only kinds whose disable bit is set get lines; the others are left out of the file and their
    // policy text is left as it was.
    if (!(policy.dwDeviceDisable & k.bit)) continue;
    std::string text;
    g_devManager.GetWhiteUsblist(text, k.type);
    policy.*k.text = text;
    // The text is stored with its byte length and MD5, which ReadDevicePolicy uses to cut and
    // verify it; each line ends in "\t\n".
    whiteLines += std::string(k.list) + "=" + text + "\t\n";
    whiteLines += std::string(k.length) + "=" + std::to_string(text.size()) + "\t\n";
    whiteLines +=
        std::string(k.check) + "=" + HexMd5(reinterpret_cast<const unsigned char*>(text.data()), text.size()) +
        "\t\n";
  }
  g_devManager.ReleaseUsbMutex();

  char mask[32];
  std::snprintf(mask, sizeof(mask), "%lu", policy.dwDeviceDisable);
  tavro::log(kTag, 5, "[SaveDevicePolicy] dwDeviceDisable = %lu", policy.dwDeviceDisable);
  char enc[kCipherRoom] = {0};
  // The mask is enciphered as decimal text, e.g. mask 5 as "5".
  int rc = utl_encrpt(enc, sizeof(enc), mask, static_cast<int>(std::strlen(mask)));
  if (rc == 0) {
    // The check covers the client id together with the cipher text, so the same mask lines fail
    // the check under another client id.
    std::vector<unsigned char> block = MaskCheckBlock(enc);
    std::string check = HexMd5(block.data(), block.size());
    content += std::string("DeviceMonPolicy=") + enc + "\t\n";
    content += "DeviceMonCheck=" + check + "\t\n";
    tavro::log(kTag, 4, "[SaveDevicePolicy]md5=%s", check.c_str());
  } else {
    // Without the mask lines the reader finds no DeviceMonPolicy and keeps its default mask; the
    // white-list lines and the message are still written.
    tavro::log(kTag, 1, "saveDP: encrypt-DevPolicy failed with InnErr %d", rc);
  }
  content += whiteLines;

  // The server's text must stay on its one line.
  std::string msg = message;
  for (char& c : msg)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  content += "DeviceMonDisableMsg=" + msg + "\t\n";
  // Kept so that events are recorded from start-up, also while offline;
  // absent (as in files of earlier versions) means off.
  if (policy.bReportUsbEvents) content += "ReportUsbEvents=1\t\n";

  // Written atomically with mode 0644; on failure FALSE is returned although the policy texts were
  // already updated above.
  if (utl_WriteFileAtomic(vyk::RootedPath(kPolicyFile), content, 0644, nullptr) != 0) {
    tavro::log(kTag, 1, "[SaveDevicePolicy] create file failed");
    return FALSE;
  }
  return TRUE;
}

BOOL ReadDevicePolicy(VykDevicePolicyInfo& policy, std::string& message) {
  tavro::log(kTag, 4, "[ReadDevicePolicy]HI--------");
  // The mask used when the stored one is missing or fails its check or decryption: storage
  // blocking is added when an asset number is set or ulbMonUsb is nonzero.
  const DWORD defMask = (!g_szAssetNo.Empty() || g_vykEntry.ulbMonUsb.load() != 0)
                            ? (DEV_BIT_REPORT_DEV_INFO | DEV_BIT_DISABLE_USB_STORAGE)
                            : DEV_BIT_REPORT_DEV_INFO;

  CCfgFile cfg(128);
  // Opened as the agent's own file: a FIFO planted there must not hold
  // start-up, and a link is not followed.
  if (cfg.LoadOwnCfgFile(vyk::RootedPath(kPolicyFile).c_str()) != 0) {
    tavro::log(kTag, 2, "[ReadDevicePolicy]%s", cfg.GetError());
    return FALSE;
  }

  DWORD mask = defMask;
  std::string note;
  char value[kCipherRoom] = {0};
  int rc = cfg.GetValue("DeviceMonPolicy", value, sizeof(value));
  if (rc != 0) tavro::log(kTag, 1, "[ReadDevicePolicy]get device monitor policy err,%s", cfg.GetError());
  // A missing or empty cipher text keeps the default mask.
  if (rc != 0 || value[0] == '\0') {
    note = "Get Policy Failed";
  } else {
    std::string checkText;
    if (cfg.GetValue("DeviceMonCheck", checkText) != 0) {
      tavro::log(kTag, 1, "[ReadDevicePolicy]get device monitor policy check err,%s", cfg.GetError());
    } else {
      tavro::log(kTag, 1, "[ReadDevicePolicy]md5=%s", checkText.c_str());
      unsigned char digest[16];
      std::vector<unsigned char> block = MaskCheckBlock(value);
      // A check text that is not exactly 32 hex digits fails the check.
      if (!convertStrToUnChar(checkText.c_str(), digest) || !md5_check(digest, block.data(), block.size())) {
        note = "Check Policy Failed";
      } else {
        char plain[kCipherRoom] = {0};
        int len = sizeof(plain);
        int err = utl_decrpt(plain, &len, value);
        if (err != 0) {
          note = "Decrpt dev policy Failed with errno:" + std::to_string(err);
        } else {
          // Terminated at the reported length, or at the last byte of the buffer when that length
          // is out of range.
          plain[len >= 0 && len < kCipherRoom ? len : kCipherRoom - 1] = '\0';
          // Leading decimal digits only: "12x" gives 12, and text not starting with a digit gives
          // mask 0, with no bit set.
          mask = std::isdigit(static_cast<unsigned char>(plain[0])) ? std::strtoul(plain, nullptr, 10) : 0;
          note = "Get Dev Policy:" + std::to_string(mask);
        }
      }
    }
  }
  if (!note.empty()) tavro::log(kTag, 1, "readDP: %s", note.c_str());

  std::string msg;
  if (cfg.GetValue("DeviceMonDisableMsg", msg) != 0) {
    tavro::log(kTag, 1, "[ReadDevicePolicy]get device disable message err,%s", cfg.GetError());
  } else {
    if (msg.size() > kMaxMsgLen) {
      tavro::log(kTag, 2, "[ReadDevicePolicy]device disable message of %zu bytes cut to %zu", msg.size(),
                 kMaxMsgLen);
      msg = CutUtf8(msg, kMaxMsgLen);
    }
    // An absent or empty message leaves the caller's `message` as it was.
    if (!msg.empty()) message = msg;
  }

  // The monitoring flags follow the mask bits, also when the mask is the default.
  g_vykPolicy.Update([mask](VykPolicyInfo& p) {
    p.usbPolicy.bMonEnabled = static_cast<BOOL>(mask & DEV_BIT_MON_USB);
    p.usbPolicy.bMonStoragePlug = static_cast<BOOL>(mask & DEV_BIT_MON_USB_SP);
  });
  policy.dwDeviceDisable = mask;
  int report = 0;
  // Only the value 1 turns event reports on; an absent, unreadable or other value gives 0.
  policy.bReportUsbEvents = (cfg.GetValue("ReportUsbEvents", report) == 0 && report == 1) ? 1 : 0;

  for (const WhiteKeys& k : kWhiteKeys) {
    // A kind without its bit is neither cleared nor loaded here.
    if (!(mask & k.bit)) continue;
    tavro::log(kTag, 4, "[ReadDevicePolicy]LoadWhiteList(%s)", k.name);
    // Loading the storage kind clears the monitoring flag that was set from DEV_BIT_MON_USB above.
    if (k.type == E_USB_STOR) g_vykPolicy.Update([](VykPolicyInfo& p) { p.usbPolicy.bMonEnabled = 0; });
    // Cleared before any check, so a kind whose entries fail ends with an empty list rather than
    // the one before.
    g_devManager.ClearWhiteUsbPolicy(k.type);
    // The text goes with the list: it stays empty unless the list is loaded.
    policy.*k.text = "";

    int length = 0;
    if (cfg.GetValue(k.length, length) != 0) {
      tavro::log(kTag, 1, "[LoadWhiteList]get whiteusblist len err,%s", cfg.GetError());
      length = 0;
    }
    // A missing or zero length leaves this kind's list and text empty.
    if (length < 1) continue;

    unsigned char digest[16] = {0};
    std::string checkText;
    bool checkOk = false;
    if (cfg.GetValue(k.check, checkText) != 0)
      tavro::log(kTag, 1, "[LoadWhiteList]get WhiteUsbCheck err,%s", cfg.GetError());
    else
      checkOk = convertStrToUnChar(checkText.c_str(), digest);

    std::string text;
    if (cfg.GetValue(k.list, text) != 0) {
      tavro::log(kTag, 1, "[LoadWhiteList]get WhiteUsb err,%s", cfg.GetError());
      text.clear();
    } else if (text.size() > static_cast<size_t>(length)) {
      text.resize(static_cast<size_t>(length));
    }
    std::vector<std::string> pieces;
    SplitString(text, pieces, ";");

    // A missing or malformed check text, or a mismatch, leaves this kind's list and text empty.
    if (!checkOk || !md5_check(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
      tavro::log(kTag, 1, "[LoadWhiteList]%s md5_check error", k.name);
      continue;
    }
    std::string who = "ReadDevicePolicy";
    g_devManager.GetMutex(who);
    // AddWhiteUsbItem locks again on this thread; a piece that is not "vid pid" with 1 to 4 hex
    // digits each is refused alone and the others are kept.
    for (const std::string& piece : pieces) g_devManager.AddWhiteUsbItem(piece.c_str(), k.type);
    g_devManager.ReleaseUsbMutex();
    policy.*k.text = text;
  }
  // TRUE whenever the file could be opened, also when the mask or the lists failed their checks.
  return TRUE;
}
