// SPDX-License-Identifier: Apache-2.0
// Building, checking and decoding the agent's datagrams on top of the wire
// codec (VykWire.h): the session's ids and encryption choice go in, and a
// received datagram is accepted only after every check has passed and its
// body decoded; only then does any session state change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VykTypes.h"
#include "VykWire.h"

#pragma pack(push, 1)
// The wire header; every multi-byte field in network order. Documents the
// layout; datagrams are read and written field by field (VykWire.h), never by
// casting a buffer.
struct VykPktHeadV4 {
  uint32_t ulPktHeadId;
  uint16_t usPktHeadLen;
  unsigned char uszCheckSum[16];
  unsigned char ucEncryptType;
  unsigned char ucCompressType;
  unsigned char ucSegCount;
  unsigned char ucSegSeq;
  uint32_t ulClientIpV4;
  uint16_t usClientPort;
  uint32_t ulPktIdHigh;
  uint32_t ulPktIdLow;
  uint32_t ulSessionIdHigh;
  uint32_t ulSessionIdLow;
  uint16_t usPktType;
  uint16_t usPktDataLen;
};
#pragma pack(pop)

// Error number of a body too large for one datagram (see CreatePkt).
enum : UINT { ER_PKT_TOO_LARGE = 1316 };

// The finished packet: 52 + bodyLen bytes to send, then the 28 suffix bytes.
// Null, with the reason in *err and nothing in the session changed, when the
// body exceeds 65,455 bytes (ER_PKT_TOO_LARGE), the channel is not in IPv4
// mode (ER_SEND: nothing can be sent), the shared keys are missing
// (ER_ENCRYPT_PKT) or memory runs out (ER_NOMEM). Release with delete[].
unsigned char* CreatePkt(USHORT type, const unsigned char* body, size_t bodyLen, unsigned char compressType,
                         unsigned char encryptType, unsigned char segCount, unsigned char segSeq,
                         UINT* err = nullptr);
BOOL VerifyPkt(const unsigned char* pkt, size_t len);
// Every acceptance check and the body decoding first; only then the session
// state (session id, exchange matched, request id, encryption type) changes
// and the text is queued.
BOOL VykPktPreProc(const unsigned char* datagram, size_t len);
// The scan-request step of the acceptance: FALSE ("previous one is still
// pending.") while a scan waits for its answer. The processing thread marks
// the scan pending after parsing the request (OnVykAssetScanReq).
BOOL AcceptAssetScanReq();
UINT PktDataProc(const unsigned char* body, size_t bodyLen, USHORT type, unsigned char encryptType,
                 unsigned char compressType);

unsigned char GetPktEncryType(USHORT type);
void SetPktEncryType(unsigned char encryptType);

BOOL EncryPkt(const unsigned char* in, size_t inLen, int method, unsigned char*& out, size_t& outLen);
BOOL DecryPkt(const unsigned char* in, size_t inLen, int method, unsigned char*& out, size_t& outLen);
BOOL EncryPktTea(const unsigned char* in, size_t inLen, unsigned char*& out, size_t& outLen);
BOOL DecryPktTea(const unsigned char* in, size_t inLen, unsigned char*& out, size_t& outLen);
