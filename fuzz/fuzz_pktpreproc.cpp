// SPDX-License-Identifier: Apache-2.0
// VykPktPreProc on arbitrary datagrams. The first input byte steers the
// set-up so the fuzzer gets past the checks it cannot forge:
//   bit 0  fill in a valid checksum
//   bit 1  take the datagram's session id as the stored one
//   bit 2  make the datagram's exchange pending with the datagram's id
//   bit 3  a scan request is already pending
// The rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "AssetInfoMng.h"
#include "FuzzEnv.h"
#include "VykAgentCommon.h"
#include "VykPktCipher.h"
#include "VykPktCommon.h"
#include "VykPktQueue.h"
#include "VykWire.h"

namespace {

vykwire::WireKeys s_keys;

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void MakePending(uint16_t type, ULONG high, ULONG low) {
  VykSessionPktIds ids = GetSessionPktIds();
  switch (type) {
    case VYK_ONLINE_RSP: ids.ulOnlineIdHigh = high; ids.ulOnlineIdLow = low; g_eVykOnlineStatus = DOS_TO_ONLINE; break;
    case VYK_ASSET_DESC_RSP: ids.ulAssetDescIdHigh = high; ids.ulAssetDescIdLow = low; g_eAssetRegStatus = ARS_WAIT_ACK_ID; break;
    case VYK_ASSET_FINAL_RSP: ids.ulAssetFinalIdHigh = high; ids.ulAssetFinalIdLow = low; g_eAssetRegStatus = ARS_WAIT_FINAL_ACK; break;
    case VYK_POLICY_RSP: ids.ulPolicyIdHigh = high; ids.ulPolicyIdLow = low; g_statesSecondary.eGetPolicyState = UNIVERSE_TRYING; break;
    case VYK_HEARTBEAT_ACK: ids.ulHeartbeatIdHigh = high; ids.ulHeartbeatIdLow = low; g_statesSecondary.eHeartbeatState = UNIVERSE_TRYING; break;
    case VYK_ASSET_INFO_ACK: ids.ulAssetInfoIdHigh = high; ids.ulAssetInfoIdLow = low; g_statesSecondary.eTotalAssetReportState = UNIVERSE_TRYING; break;
    case VYK_ASSET_CHANGE_ACK: ids.ulAssetChgIdHigh = high; ids.ulAssetChgIdLow = low; g_statesSecondary.eChgAssetReportState = UNIVERSE_TRYING; break;
    default: break;
  }
  SetSessionPktIds(ids);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSetUpInstall();
  if (!vykwire::LoadWireKeys(s_keys)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  ResetSessionPktIds();
  g_statesSecondary.reset();
  g_eVykOnlineStatus = DOS_ONLINE;
  g_eAssetRegStatus = ARS_DONE;
  g_bAssetScanPending = (ctl & 8) ? TRUE : FALSE;
  g_vykEntry.eVYKIPMode = IP_MODE_V4;
  SetPktEncryType(ENCRYPT_TYPE_TEA);
  if (d.size() >= vykwire::kHeadLen) {
    if (ctl & 2) SetSessionId(Be32(&d[40]), Be32(&d[44]));
    if (ctl & 4) MakePending(static_cast<uint16_t>((d[48] << 8) | d[49]), Be32(&d[32]), Be32(&d[36]));
    if (ctl & 1) {
      std::vector<uint8_t> sum(d);
      memset(sum.data() + 6, 0, 16);
      sum.insert(sum.end(), s_keys.suffix, s_keys.suffix + vykwire::kSuffixLen);
      MD5Calc(&d[6], sum.data(), sum.size());
    }
  }
  VykPktPreProc(d.empty() ? nullptr : d.data(), d.size());
  PktDataItem item;
  while (TakePktDataItem(item)) {
  }
  return 0;
}
