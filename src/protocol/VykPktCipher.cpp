// SPDX-License-Identifier: Apache-2.0
// The agent's side of the datagram format: building its packets with the
// session's ids, the acceptance checks of a received datagram and the body
// decoding. The byte layout itself is VykWire.
#include "VykPktCipher.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykPktCommon.h"
#include "VykPktQueue.h"

// These asserts pin the header struct to the wire layout: 52 bytes with each field at a fixed
// offset. A padding or field change then fails the build instead of silently shifting bytes on the
// wire.
static_assert(sizeof(VykPktHeadV4) == 52, "the wire header is 52 bytes");
static_assert(offsetof(VykPktHeadV4, ulPktHeadId) == 0, "header offset");
static_assert(offsetof(VykPktHeadV4, usPktHeadLen) == 4, "header offset");
static_assert(offsetof(VykPktHeadV4, uszCheckSum) == 6, "header offset");
static_assert(offsetof(VykPktHeadV4, ucEncryptType) == 22, "header offset");
static_assert(offsetof(VykPktHeadV4, ucCompressType) == 23, "header offset");
static_assert(offsetof(VykPktHeadV4, ucSegCount) == 24, "header offset");
static_assert(offsetof(VykPktHeadV4, ucSegSeq) == 25, "header offset");
static_assert(offsetof(VykPktHeadV4, ulClientIpV4) == 26, "header offset");
static_assert(offsetof(VykPktHeadV4, usClientPort) == 30, "header offset");
static_assert(offsetof(VykPktHeadV4, ulPktIdHigh) == 32, "header offset");
static_assert(offsetof(VykPktHeadV4, ulPktIdLow) == 36, "header offset");
static_assert(offsetof(VykPktHeadV4, ulSessionIdHigh) == 40, "header offset");
static_assert(offsetof(VykPktHeadV4, ulSessionIdLow) == 44, "header offset");
static_assert(offsetof(VykPktHeadV4, usPktType) == 48, "header offset");
static_assert(offsetof(VykPktHeadV4, usPktDataLen) == 50, "header offset");
// The struct and the vykwire codec must describe the same header, because the receive checks parse
// with the codec and size things with the struct.
static_assert(vykwire::kHeadLen == sizeof(VykPktHeadV4), "codec and header agree");
// 65455 is the largest UDP payload, 65507, minus the 52-byte header. CreatePkt refuses any body
// longer than this.
static_assert(vykwire::kMaxBody == 65455, "largest body of one datagram");

namespace {

const char* const kTag = "vykPkt";

// The session encryption type: the one of the last accepted inbound packet.
std::atomic<unsigned char> s_ucEncryptType{ENCRYPT_TYPE_NONE};

// Both building a packet and accepting one require the channel to be in IPv4 mode; every other
// mode fails here.
bool IPv4Mode() { return g_vykEntry.eVYKIPMode.load() == IP_MODE_V4; }

// The decoded body of an accepted datagram, ready for the queue.
struct DecodedBody {
  // False for an empty or null body, so the queue receives a null text. True otherwise, even when
  // the decoded text is empty.
  bool hasText = false;
  std::string text;
};

// Resets `out`, then returns 0 with no text for an empty body. Otherwise it deciphers through
// DecryPkt when the type is not none and keeps the bytes up to the first NUL. Returns
// ER_DECRYPT_PKT or ER_NOMEM on failure. The deciphered buffer is freed on every path after
// DecryPkt succeeds.
UINT DecodeBody(const unsigned char* body, size_t bodyLen, unsigned char encryptType, DecodedBody& out) {
  out = DecodedBody();
  if (bodyLen == 0 || body == nullptr) return 0;
  const unsigned char* plain = body;
  size_t plainLen = bodyLen;
  unsigned char* decrypted = nullptr;
  if (encryptType != ENCRYPT_TYPE_NONE) {
    tavro::log(kTag, 4, "[PktDataProc]need decrypt.");
    size_t outLen = 0;
    if (!DecryPkt(body, bodyLen, encryptType, decrypted, outLen)) return ER_DECRYPT_PKT;
    plain = decrypted;
    plainLen = outLen;
  } else {
    tavro::log(kTag, 4, "[PktDataProc]before new.");
  }
  // The text ends at the first NUL (the zero padding of the last TEA block).
  const void* nul = memchr(plain, '\0', plainLen);
  // For example, 16 plain bytes with a NUL at index 10 give a 10-byte text. With no NUL at all,
  // the whole length is used.
  size_t textLen = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - plain) : plainLen;
  // Only logs: a nonzero byte after the first NUL does not extend the text. "ab\0c" still yields
  // "ab", plus one log line.
  for (size_t i = textLen; i < plainLen; ++i) {
    if (plain[i] != 0) {
      tavro::log(kTag, 1, "[PktDataProc]body holds a NUL at byte %zu of %zu; the text ends there.", textLen,
                 plainLen);
      break;
    }
  }
  out.hasText = true;
  // The copy can throw bad_alloc. Catching it frees the deciphered buffer and leaves `out` without
  // text before ER_NOMEM is returned.
  try {
    out.text.assign(reinterpret_cast<const char*>(plain), textLen);
  } catch (const std::bad_alloc&) {
    delete[] decrypted;
    out = DecodedBody();
    tavro::log(kTag, 1, "[PktDataProc]puszDecryptData NULL.");
    return ER_NOMEM;
  }
  if (encryptType == ENCRYPT_TYPE_NONE) tavro::log(kTag, 4, "[PktDataProc]after memcpy.");
  delete[] decrypted;
  return 0;
}

// Ids default to 0 for bodies queued through PktDataProc, which carry no packet id.
void QueueBody(USHORT type, const DecodedBody& body, ULONG idHigh = 0, ULONG idLow = 0) {
  PutPktDataItem(type, body.hasText ? body.text.c_str() : nullptr, idHigh, idLow);
}

}  // namespace

// Returns a new[] buffer holding the built datagram followed by the checksum suffix; the caller
// frees it with delete[]. `err` may be null; otherwise it receives 0 on success or the error
// number.
unsigned char* CreatePkt(USHORT type, const unsigned char* body, size_t bodyLen, unsigned char compressType,
                         unsigned char encryptType, unsigned char segCount, unsigned char segSeq, UINT* err) {
  UINT dummy = 0;
  // The dummy lets every path write `result` whether or not the caller asked for the error.
  UINT& result = err ? *err : dummy;
  // Paths that return without setting another code report ER_NOMEM.
  result = ER_NOMEM;
  tavro::log(kTag, 4, "[CreatePkt] HI---");
  // Every refusal comes before the session is touched (the online request
  // clears the session id), so a packet that is not built changes nothing.
  if (bodyLen > vykwire::kMaxBody) {
    tavro::log(kTag, 1, "[CreatePkt]body of %zu bytes for [%x] exceeds the %zu bytes of one datagram; not sent.",
               bodyLen, type, vykwire::kMaxBody);
    result = ER_PKT_TOO_LARGE;
    return nullptr;
  }
  if (bodyLen > 0 && body == nullptr) {
    tavro::log(kTag, 1, "[CreatePkt]no body for %zu bytes.", bodyLen);
    return nullptr;
  }
  tavro::log(kTag, 5, "g_vykEntry.eVYKIPMode=%d", static_cast<int>(g_vykEntry.eVYKIPMode.load()));
  if (!IPv4Mode()) {
    // Nothing can be sent in that mode: fail like the send would.
    tavro::log(kTag, 1, "[CreatePkt]channel not in IPv4 mode; no packet built.");
    result = ER_SEND;
    return nullptr;
  }
  vykwire::WireKeys keys;
  if (!vykwire::LoadWireKeys(keys)) {
    tavro::log(kTag, 1, "[CreatePkt]packet key or checksum suffix missing from the shared settings.");
    result = ER_ENCRYPT_PKT;
    return nullptr;
  }
  // nothrow new returns null instead of throwing, which is checked next.
  unsigned char* pkt = new (std::nothrow) unsigned char[vykwire::kHeadLen + bodyLen + vykwire::kSuffixLen];
  if (pkt == nullptr) {
    tavro::log(kTag, 1, "[CreatePkt]mem-new failed.");
    return nullptr;
  }
  // An online request always goes out with TEA and a zero session id. Both are set before the ids
  // are read below, so the header carries them. The stored type also becomes the session's type
  // for later pushes until a response sets it.
  if (type == VYK_ONLINE_REQ) {
    encryptType = ENCRYPT_TYPE_TEA;
    SetPktEncryType(ENCRYPT_TYPE_TEA);
    SetSessionId(0, 0);  // a new session begins
  }
  ULONG idHigh = 0, idLow = 0, sessHigh = 0, sessLow = 0;
  // Read after the online reset, so a new session's first request carries session id 0.
  CalcPktId(type, idHigh, idLow);
  GetSessionId(sessHigh, sessLow);

  vykwire::PktHead head;
  head.encryptType = encryptType;
  head.compressType = compressType;
  head.segCount = segCount;
  head.segSeq = segSeq;
  head.pktIdHigh = static_cast<uint32_t>(idHigh);
  head.pktIdLow = static_cast<uint32_t>(idLow);
  head.sessionIdHigh = static_cast<uint32_t>(sessHigh);
  head.sessionIdLow = static_cast<uint32_t>(sessLow);
  head.type = type;
  std::vector<uint8_t> datagram;
  bool built = false;
  // Growing the vector may throw bad_alloc. It is caught so that `pkt` is freed on the failure
  // path below.
  try {
    built = vykwire::BuildDatagram(head, body, bodyLen, keys, datagram);
  } catch (const std::bad_alloc&) {
    tavro::log(kTag, 1, "[CreatePkt]mem-new failed.");
  }
  if (!built) {
    tavro::log(kTag, 1, "[CreatePkt]building the datagram failed.");
    delete[] pkt;
    return nullptr;
  }
  memcpy(pkt, datagram.data(), datagram.size());
  // The suffix is appended after the datagram bytes, past the length the datagram itself
  // describes.
  memcpy(pkt + datagram.size(), keys.suffix, vykwire::kSuffixLen);
  tavro::log(kTag, 4, "pPktHeadv4->usPktHeadLen=%d sizeof = %d ul=%d us=%d", static_cast<int>(vykwire::kHeadLen),
             static_cast<int>(sizeof(VykPktHeadV4)), static_cast<int>(sizeof(ULONG)),
             static_cast<int>(sizeof(USHORT)));
  result = 0;
  return pkt;
}

// Needs at least a full header. Then it compares the checksum over all `len` bytes using the
// suffix from the shared settings; a missing suffix fails the check.
BOOL VerifyPkt(const unsigned char* pkt, size_t len) {
  if (pkt == nullptr || len < vykwire::kHeadLen) {
    tavro::log(kTag, 1, "vrfyPkt: invalid param.");
    return FALSE;
  }
  vykwire::WireKeys keys;
  if (!vykwire::LoadWireKeys(keys)) {
    tavro::log(kTag, 1, "vrfyPkt: checksum suffix missing from the shared settings.");
    return FALSE;
  }
  // Compared in every channel mode.
  if (!vykwire::ChecksumMatches(pkt, len, keys)) {
    tavro::log(kTag, 1, "vrfyPkt: FAILED.");
    return FALSE;
  }
  return TRUE;
}

// Refuses while an earlier scan is still pending. The acquire load pairs with the processing
// thread's store that sets the flag.
BOOL AcceptAssetScanReq() {
  // Only refuses here: the processing thread marks the scan pending once it
  // has parsed what the request asks for, so the report thread never acts on
  // a request whose scanAllAsset it cannot see yet.
  if (g_bAssetScanPending.load(std::memory_order_acquire)) {
    tavro::log(kTag, 4, "vykDataProc: [type:%x] previous one is still pending.", VYK_ASSET_SCAN_REQ);
    return FALSE;
  }
  return TRUE;
}

// Runs the acceptance checks in order: size, IP mode, header parse, session id, exchange state,
// checksum, repeat, encrypt type, block alignment, body decode, and for scan requests the pending
// check. Only then is session state changed and the item queued. Returns TRUE only when the item
// was queued.
BOOL VykPktPreProc(const unsigned char* datagram, size_t len) {
  if (datagram == nullptr || len < vykwire::kHeadLen) {
    tavro::log(kTag, 2, "vykDataProc: invalid pkt-size.");
    return FALSE;
  }
  if (!IPv4Mode()) {
    tavro::log(kTag, 2, "vykDataProc: invalid pkt-head 1.");
    return FALSE;
  }
  vykwire::PktHead head;
  switch (vykwire::ParseHead(datagram, len, head)) {
    case vykwire::HeadResult::Ok:
      break;
    case vykwire::HeadResult::TooShort:
      tavro::log(kTag, 2, "vykDataProc: invalid pkt-size.");
      return FALSE;
    case vykwire::HeadResult::BadMagic:
      tavro::log(kTag, 2, "vykDataProc: invalid pkt-head-id.");
      return FALSE;
    case vykwire::HeadResult::BadHeadLen:
      tavro::log(kTag, 2, "vykDataProc: invalid data-head len.");
      return FALSE;
    case vykwire::HeadResult::BadDataLen:
      tavro::log(kTag, 2, "vykDataProc: invalid data len.");
      return FALSE;
  }
  const USHORT type = head.type;
  // The online response is exempt: it carries the new session id adopted below, while the agent
  // still holds 0 from its request.
  if (type != VYK_ONLINE_RSP) {
    ULONG sessHigh = 0, sessLow = 0;
    GetSessionId(sessHigh, sessLow);
    if (static_cast<uint32_t>(sessHigh) != head.sessionIdHigh || static_cast<uint32_t>(sessLow) != head.sessionIdLow) {
      tavro::log(kTag, 5, "vykDataProc: [type:%x] invalid sess-id -- [hid,lid]:[%x,%x].", type, head.sessionIdHigh,
                 head.sessionIdLow);
      return FALSE;
    }
  }
  // A packet that matches no pending exchange is dropped here without a log line of its own.
  if (!IsPktStateMatched(type, head.pktIdHigh, head.pktIdLow)) return FALSE;
  if (!VerifyPkt(datagram, len)) {
    tavro::log(kTag, 1,
               "vykDataProc: [type:%x] verify failed: the server's CHECKSUM_SUFFIX or PACKET_KEY differs from "
               "this agent's (VykShared.conf).",
               type);
    return FALSE;
  }
  // A server request is acted on once: a copy replays a scan.
  if (IsServerPktRepeated(type, head.pktIdHigh, head.pktIdLow)) {
    tavro::log(kTag, 5, "vykDataProc: [type:%x] id [%x,%x] already handled; dropped.", type, head.pktIdHigh,
               head.pktIdLow);
    return FALSE;
  }
  // Adopting any other type would make every later push fail to encipher.
  if (head.encryptType != ENCRYPT_TYPE_NONE && head.encryptType != ENCRYPT_TYPE_TEA) {
    tavro::log(kTag, 1, "vykDataProc: [type:%x] unknown encrypt-type %u; dropped.", type, head.encryptType);
    return FALSE;
  }
  const unsigned char* body = datagram + head.headLen;
  // For example, an enciphered body of 20 bytes is dropped, while one of 24 bytes goes on to be
  // deciphered.
  if (head.encryptType == ENCRYPT_TYPE_TEA && head.dataLen % 8 != 0) {
    tavro::log(kTag, 1, "vykDataProc: [type:%x] enciphered body of %u bytes is not whole blocks; dropped.", type,
               head.dataLen);
    return FALSE;
  }
  // Decode before any state changes, so a body that fails leaves the
  // exchange pending.
  DecodedBody decoded;
  UINT inner = DecodeBody(body, head.dataLen, head.encryptType, decoded);
  if (inner != 0) {
    tavro::log(kTag, 1, "vykDataProc: [type:%x] furtherProc failed with innErr [%u].", type, inner);
    return FALSE;
  }
  // A refused scan request returns before any state update, so it changes nothing.
  if (type == VYK_ASSET_SCAN_REQ && !AcceptAssetScanReq()) return FALSE;
  if (type == VYK_ONLINE_RSP) {
    SetSessionId(head.sessionIdHigh, head.sessionIdLow);
    tavro::log(kTag, 5, "vykDataProc: [type:%x] set sess-id [%x, %x].", type, head.sessionIdHigh, head.sessionIdLow);
  }
  // From here on the packet is accepted: the exchange is marked answered and its id recorded. Its
  // encrypt type becomes the one later pushes use, through GetPktEncryType.
  ChangeSecondaryState(type, UNIVERSE_MATCHED);
  MarkPktAnswered(type);
  SetPktIdInSessionAfterRcv(type, head.pktIdHigh, head.pktIdLow);
  SetPktEncryType(head.encryptType);
  // The id goes with the item: a scan request is answered with its own id
  // even when a second one arrives before the first is handled.
  QueueBody(type, decoded, head.pktIdHigh, head.pktIdLow);
  return TRUE;
}

// Decodes and queues a body without any of the acceptance checks in VykPktPreProc, and with packet
// id 0. Returns 0 or DecodeBody's error number.
UINT PktDataProc(const unsigned char* body, size_t bodyLen, USHORT type, unsigned char encryptType,
                 unsigned char /*compressType: server bodies are never compressed*/) {
  DecodedBody decoded;
  UINT err = DecodeBody(body, bodyLen, encryptType, decoded);
  if (err != 0) return err;
  QueueBody(type, decoded);
  return 0;
}

unsigned char GetPktEncryType(USHORT type) {
  // Matches CreatePkt, which forces TEA for the online request whatever type is stored.
  if (type == VYK_ONLINE_REQ) return ENCRYPT_TYPE_TEA;
  return s_ucEncryptType.load();
}

void SetPktEncryType(unsigned char encryptType) { s_ucEncryptType = encryptType; }

// Only TEA is supported; an empty input is refused. On TRUE, `out` is a new[] buffer that the
// caller owns.
BOOL EncryPkt(const unsigned char* in, size_t inLen, int method, unsigned char*& out, size_t& outLen) {
  if (in == nullptr || inLen == 0) {
    tavro::log(kTag, 1, "encPkt: invalid param.");
    return FALSE;
  }
  if (method != ENCRYPT_TYPE_TEA) {
    tavro::log(kTag, 1, "encPkt: method not supported.");
    return FALSE;
  }
  if (!EncryPktTea(in, inLen, out, outLen)) {
    tavro::log(kTag, 1, "encPkt: enc meth1 failed.");
    return FALSE;
  }
  return TRUE;
}

// Same contract as EncryPkt for the inverse direction. The TEA path also refuses a length that is
// not whole blocks.
BOOL DecryPkt(const unsigned char* in, size_t inLen, int method, unsigned char*& out, size_t& outLen) {
  if (in == nullptr || inLen == 0) {
    tavro::log(kTag, 1, "decPkt: invalid data.");
    return FALSE;
  }
  if (method != ENCRYPT_TYPE_TEA) {
    tavro::log(kTag, 1, "decPkt: not supported method.");
    return FALSE;
  }
  if (!DecryPktTea(in, inLen, out, outLen)) {
    tavro::log(kTag, 1, "decPkt: dec meth1 failed.");
    return FALSE;
  }
  return TRUE;
}

BOOL EncryPktTea(const unsigned char* in, size_t inLen, unsigned char*& out, size_t& outLen) {
  // The INT_MAX - 8 bound keeps the padded length representable as the int the utility takes.
  if (in == nullptr || inLen == 0 || inLen > static_cast<size_t>(INT_MAX) - 8) {
    tavro::log(kTag, 1, "encPktMeth1: invalid param.");
    return FALSE;
  }
  unsigned int key[4];
  if (!utl_GetPacketKey(key)) {
    tavro::log(kTag, 1, "encPktMeth1: packet key missing from the shared settings.");
    return FALSE;
  }
  // Rounds up to whole 8-byte blocks, e.g. 13 bytes become 16. The value-initialized buffer makes
  // the padding bytes zero, which DecodeBody later cuts off at the first NUL.
  size_t padded = (inLen + 7) / 8 * 8;
  unsigned char* buf = new (std::nothrow) unsigned char[padded]();
  if (buf == nullptr) {
    tavro::log(kTag, 1, "encPktMeth1: new-mem failed");
    return FALSE;
  }
  // On input, the capacity of `buf`; on output, the number of bytes enciphered.
  int len = static_cast<int>(padded);
  if (!utl_EncryptTeaKey(in, static_cast<int>(inLen), key, 16, buf, &len)) {
    tavro::log(kTag, 1, "encPktMeth1: enc-op failed.");
    delete[] buf;
    return FALSE;
  }
  out = buf;
  outLen = static_cast<size_t>(len);
  return TRUE;
}

BOOL DecryPktTea(const unsigned char* in, size_t inLen, unsigned char*& out, size_t& outLen) {
  // Only whole blocks: a rounded-up length would read past the input.
  if (in == nullptr || inLen == 0 || inLen % 8 != 0 || inLen > static_cast<size_t>(INT_MAX) - 8) {
    tavro::log(kTag, 1, "decPktMeth1: invalid data.");
    return FALSE;
  }
  unsigned int key[4];
  if (!utl_GetPacketKey(key)) {
    tavro::log(kTag, 1, "decPktMeth1: packet key missing from the shared settings.");
    return FALSE;
  }
  // One byte past the input length leaves room for the NUL written at buf[len]. The buffer is
  // value-initialized.
  unsigned char* buf = new (std::nothrow) unsigned char[inLen + 1]();
  if (buf == nullptr) {
    tavro::log(kTag, 1, "decPktMeth1: new-mem failed.");
    return FALSE;
  }
  int len = static_cast<int>(inLen);
  if (!utl_DecryptTeaKey(in, static_cast<int>(inLen), key, 16, buf, &len)) {
    tavro::log(kTag, 1, "decPktMeth1: dec-op failed.");
    delete[] buf;
    return FALSE;
  }
  // The NUL after the plain text lets callers treat the result as a C string as well as by
  // `outLen`.
  buf[len] = '\0';
  out = buf;
  outLen = static_cast<size_t>(len);
  return TRUE;
}
