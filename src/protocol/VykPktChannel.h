// SPDX-License-Identifier: Apache-2.0
// The channel: the one UDP socket to the server, the session threads, and
// the push operations with which every other part sends a request and waits
// until its exchange has ended. Every push blocks its calling thread.
//
// Threads and their ends. Every thread started here is joinable and joined:
//  - The session threads (receiving, processing, periodic jobs) belong to one
//    channel generation. StopPktSessionThreads ends the generation, wakes the
//    receiving thread's select by shutting the socket down and joins all
//    three; only then is the socket closed and a new channel built.
//  - A push thread belongs to its pusher, which joins it. Its record lives on
//    the heap, shared by both, so nothing is written into a frame that is gone.
//  - The bind worker belongs to the build that started it.
// Every loop polls VykSessionStopped (quit flag, or its generation ended).
//
// Channel publication: socket, server address and IP mode are published
// together under one lock once the bind succeeded; a send holds the same lock,
// so no datagram goes out on a descriptor that the online loop closed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "VykPktCommon.h"
#include "VykTypes.h"

struct SocketInfo {
  int scktLocal = -1;
  sockaddr_in addrOpposite{};
};

constexpr USHORT kVykFirstClientPort = 20202;
constexpr unsigned kVykClientPortCount = 1000;  // 20202 .. 21201
constexpr size_t kVykRcvBufferSize = 65507;      // the largest UDP payload

// The session. The packet ids and the session id live with the exchange
// states (VykPktCommon.h); the session encryption type with the cipher.
struct VykSession {
  std::atomic<USHORT> usClientPort{kVykFirstClientPort};  // local port last tried
  SocketInfo infoSocket;                                 // under the channel lock
  unsigned char uszRcvBuffer[kVykRcvBufferSize];         // receiving thread only
  // Session threads; started and joined by the online loop only.
  std::thread m_pthRcvPkt;
  std::thread m_pthProcessPkt;
  std::thread m_pthPeriodJob;
  std::thread m_pthUsbMonUp;  // the USB event upload
};

extern VykSession g_vykSession;

// --------------------------------------------------------------- channel
BOOL VykBuildCommChannel();
// Closes a descriptor of 0 or more, logs it and sets it to -1.
void CloseSockAnyway(int& sock);
// Unpublishes and closes the channel's socket (IP mode none).
void VykCloseCommChannel();
BOOL UpdateVykEntry();
BOOL StartPktSessionThreads();
void StopPktSessionThreads();

// The current channel generation: a new one begins when a channel is
// published and when the session threads are stopped.
uint64_t VykChannelGeneration();
// True when the quit flag is set or generation `gen` has ended.
bool VykSessionStopped(uint64_t gen);
// Sleeps `ms` milliseconds of the agent's clock (VykClock.h), waking early (false) when stopped.
bool VykSleepUnlessStopped(unsigned ms, uint64_t gen);
// Waits at most `ms` clock milliseconds for ready() (checked whenever the
// session threads are woken); false when stopped first.
bool VykWaitUnlessStopped(unsigned ms, uint64_t gen, bool (*ready)());
// Wakes the session threads' waits, e.g. when an inbound item is queued.
void VykWakeSessionThreads();

// Sends on the channel of generation `gen`; -1 (errno set) when that channel
// is gone, not in IPv4 mode or the send failed.
long SendVykPacket(const unsigned char* pkt, size_t len, uint64_t gen);

// ------------------------------------------------------------------ push
// TRUE when the exchange ended well. `compressed` is 0 or 1. A body longer
// than a datagram can carry is refused.
BOOL PushVykPacket(USHORT type, const unsigned char* data, size_t len, int compressed);
// For the report types: TRUE only when the report was acknowledged without an error.
BOOL PushVykPacketWithErr(USHORT type, const unsigned char* data, size_t len, int compressed);
// Converts the UTF-8 text to GBK, compresses it, then pushes it.
BOOL PushVykPacketCompress(USHORT type, const char* text, size_t len);

// The error number of the last push of the calling thread (0 after success).
UINT VykLastPushError();

// Wait limits, in clock milliseconds, of a push thread and of its caller.
// Heartbeats: (ulHbMaxRetryCount + 1) sends ulHbRetryInterval apart (at
// least 1 s), in 64 bits; the caller allows 1 s more.
uint64_t VykPushThreadLimitMs(USHORT type);
uint64_t VykPushCallerLimitMs(USHORT type);

// ------------------------------------------------------------ tests
// Datagrams sent on the channel that the server answers (all but the agent's
// own answers to the server's requests), and datagrams the receiving thread has
// finished with (handled, dropped or unreadable), since the process started:
// a test moves its clock only once every answer in flight has been taken.
uint64_t VykDatagramsSent();
uint64_t VykDatagramsReceived();

// Datagrams dropped by the receiving thread because they did not come from
// the server's address and port. They are not logged one by one: at most one
// line a second gives the count since the last line.
uint64_t VykForeignDatagramsDropped();
// The millisecond clock of that once-a-second line (tests; null: steady clock).
void VykSetDropLogClock(int64_t (*nowMs)());

// First local port tried by the bind worker (tests; 20202 in production).
void VykSetFirstClientPort(USHORT port);
// The calling thread's pushes give up, as failed, once abort() returns true.
// The report thread sets it: whoever stops that thread (a registration on the
// packet-processing thread) may be the one its acknowledgement waits for.
void VykSetPushAbort(bool (*abort)());
