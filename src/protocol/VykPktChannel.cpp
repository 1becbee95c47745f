/*
 * Owns the UDP channel to the server and the push of outbound packets. VykBuildCommChannel creates
 * a socket, has a helper thread bind it, and then publishes the socket, the server address and the
 * IPv4 mode together under s_chanLock with a new generation in s_gen. Each session thread captures
 * a generation and stops when it changes or the quit flag is set; StopPktSessionThreads and
 * VykCloseCommChannel move it and wake the sleepers. The receiving thread passes only datagrams
 * from the server to VykPktPreProc. A push converts the body to GBK, enciphers it and hands it to
 * a push thread that sends and resends until IsPktMissonDone, while the caller waits with its own
 * longer bound.
 */
#include "VykPktChannel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <vector>

#include "PeriodJob.h"
#include "PktProcess.h"
#include "UsbMonUp.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykAgentUtil.h"
#include "VykClock.h"
#include "VykGlobalData.h"
#include "VykPktCipher.h"
#include "VykPktQueue.h"
#include "VykPolicyInfo.h"
#include "VykWire.h"

VykSession g_vykSession;

namespace {

const char* const kTag = "vykPkt";

// Socket, server address and IP mode are published and read together.
std::mutex s_chanLock;
// Starts at 1 and only grows, always under s_chanLock; a thread whose captured value differs
// belongs to a channel that is gone.
std::atomic<uint64_t> s_gen{1};

// Session threads sleep on this until their generation ends; every change of
// s_gen wakes them, so an idle agent does not wake every few milliseconds.
std::mutex s_sleepLock;
// Notified by WakeSleepers after each change of s_gen, so a sleeping session thread sees its stop
// at once instead of at the end of its sleep.
std::condition_variable s_sleepCv;
// The quit flag is set without a notification: looked at this often.
const auto kQuitCheck = std::chrono::milliseconds(250);
// Slice used by the clock waits that have no condition variable to wake them.
const auto kPollSlice = std::chrono::milliseconds(100);

void WakeSleepers() {
  std::lock_guard<std::mutex> guard(s_sleepLock);
  s_sleepCv.notify_all();
}

// The receiving thread's pauses are real time, as its select is: they pace
// its looks at the socket and are no period of the agent. On the agent's
// clock, a test clock held until an answer is read would hold the reader.
void RcvPause(unsigned ms, uint64_t gen) {
  // Waits on the real clock with the session condition variable, ending early when the generation
  // stops.
  std::unique_lock<std::mutex> guard(s_sleepLock);
  s_sleepCv.wait_for(guard, std::chrono::milliseconds(ms), [&] { return VykSessionStopped(gen); });
}

// Counters returned by VykDatagramsSent and VykDatagramsReceived; the received count includes
// failed reads and foreign datagrams.
std::atomic<uint64_t> s_sent{0};
std::atomic<uint64_t> s_received{0};
// The first local port the binder tries; VykSetFirstClientPort changes it for later builds.
std::atomic<USHORT> s_firstPort{kVykFirstClientPort};
// Per thread, so VykLastPushError reports the calling thread's own last push and never another
// thread's.
thread_local UINT t_lastPushErr = 0;


const unsigned kBindWaitMs = 10000;
const unsigned kPollMs = 100;

// Set by a thread whose own stop must end its pushes early (VykSetPushAbort).
thread_local bool (*t_pushAbort)() = nullptr;

// A thread without an abort function is never aborted.
bool PushAborted() { return t_pushAbort != nullptr && t_pushAbort(); }

const unsigned kCycleMs = 5000;      // 50 polls
const unsigned kMaxResend = 4;       // a request goes out at most five times
// A caller waits 10000 ms for a packet sent once, or 25000 ms for a request whose push thread
// needs at most 4 cycles of 5000 ms, which leaves 5000 ms of margin.
const unsigned kNonResendWaitMs = 10000;
const unsigned kPushWaitMs = 25000;
const unsigned kCallerMarginMs = 1000;
const long kRcvWaitMs = 5000;

// Saturating arithmetic: policy values near UINT64_MAX give a limit of UINT64_MAX instead of
// wrapping around to a short wait.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SatMul(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

// Shared by the builder and its bind thread through a shared_ptr; bAbandon tells the binder that
// the builder stopped waiting for it.
struct BindJob {
  int sock = -1;
  std::mutex lock;
  std::condition_variable cv;
  bool bDone = false;
  UINT dwErr = 0;
  std::atomic<bool> bAbandon{false};
};

// Sets the result and bDone under the lock, then notifies, so the builder's predicate never sees
// one without the other.
void ReportBind(BindJob& job, UINT err) {
  std::lock_guard<std::mutex> guard(job.lock);
  job.dwErr = err;
  job.bDone = true;
  job.cv.notify_all();
}

// Binds a port the kernel picks; `port` is the one it picked.
bool BindAnyPort(int sock, USHORT& port) {
  // The port stays 0 through value-initialisation, which asks the kernel to choose; getsockname
  // then reads the chosen port back.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return false;
  socklen_t len = sizeof(any);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&any), &len) != 0) return false;
  port = ntohs(any.sin_port);
  return true;
}

void BindLocalSockThrdEntry(std::shared_ptr<BindJob> job) {
  tavro::log(kTag, 4, "BindLocalSockThrdEntry HI.");
  UINT err = 0;
  try {
    // Tries consecutive ports from s_firstPort; usClientPort follows each attempt, so after a
    // success it names the bound port.
    USHORT port = s_firstPort.load();
    g_vykSession.usClientPort = port;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    unsigned inUse = 0;
    for (;;) {
      tavro::log(kTag, 4, "BindLocalSockThrdEntry before bind socketLocal = %d.", job->sock);
      int rc = bind(job->sock, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      int bindErr = errno;
      // No pause after a taken port: a thousand of them would outlast the
      // build's wait for the worker.
      if (rc == 0 || bindErr != EADDRINUSE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (rc == 0) {
        tavro::log(kTag, 4, "BindLocalSockThrdEntry: socketLocal = %d ClientPort: %u.", job->sock,
                   static_cast<unsigned>(port));
        break;
      }
      tavro::log(kTag, 4, "BindLocalSockThrdEntry bind failed.");
      if (bindErr != EADDRINUSE) {
        tavro::log(kTag, 1, "BindLocalSockThrdEntry: bind() failed --  ErrNo: %d.", bindErr);
        err = ER_SOCKET_BIND;
        break;
      }
      tavro::log(kTag, 4, "BindLocalSockThrdEntry bind error inuse.");
      // Stops after kVykClientPortCount taken ports, or at 65535, where ++port would wrap to 0.
      if (++inUse >= kVykClientPortCount || port == 65535) {
        tavro::log(kTag, 1, "BindLocalSockThrdEntry: tried 1000 times -- bind() failed.");
        // Another user holding the whole range must not keep us offline:
        // the server answers whatever source port we send from.
        if (BindAnyPort(job->sock, port)) {
          g_vykSession.usClientPort = port;
          tavro::log(kTag, 1, "BindLocalSockThrdEntry: ports %u-%u all taken; bound port %u instead.",
                     static_cast<unsigned>(s_firstPort.load()),
                     static_cast<unsigned>(s_firstPort.load()) + kVykClientPortCount - 1,
                     static_cast<unsigned>(port));
          break;
        }
        err = ER_SOCKET_BIND_TIMEOUT;
        break;
      }
      ++port;
      g_vykSession.usClientPort = port;
      local.sin_port = htons(port);
      // Looked at only after a taken port, because every other outcome has already left the loop.
      if (g_bQuitProc || job->bAbandon) {
        // Leaving without a bound port is a failure, not a channel.
        err = ER_SOCKET_BIND;
        break;
      }
    }
  } catch (...) {
    tavro::log(kTag, 1, "BindLocalSockThrdEntry: caught an exception -- bind() failed.");
    err = ER_SOCKET_BIND_EXCEPT;
  }
  tavro::log(kTag, 4, "BindLocalSockThrdEntry end.");
  // Always reached, even after an exception, so the builder's wait ends with a result rather than
  // by timing out.
  ReportBind(*job, err);
}

int VykCreateSock(UINT& err) {
  tavro::log(kTag, 4, "[VykCreateSock] HI");
  // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    tavro::log(kTag, 1, "[VykCreateSock]create m_oHeartSocket failed with Err: %u.",
               static_cast<unsigned>(errno));
    err = ER_SOCKET;
  }
  tavro::log(kTag, 4, "[VykCreateSock] socket = %d end", sock);
  return sock;
}

// ------------------------------------------------------ receiving thread

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A replaceable clock for the throttling of the drop log; null means the steady clock.
std::atomic<int64_t (*)()> s_dropClock{nullptr};
std::atomic<uint64_t> s_foreignDropped{0};
// Flood summary; written by the receiving thread only.
struct DropSummary {
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool logged = false;
  int64_t lastLogMs = 0;
} s_dropSummary;

// A flood of junk must not rotate the log away: one line a second at most.
void CountForeignDrop(size_t len, const char* fromText, unsigned fromPort) {
  s_foreignDropped.fetch_add(1);
  DropSummary& d = s_dropSummary;
  ++d.count;
  d.bytes += len;
  int64_t (*clock)() = s_dropClock.load();
  const int64_t now = clock != nullptr ? clock() : SteadyMs();
  // Silent within 1000 ms of the last logged line. With lines logged at 0 ms, drops at 400 and 999
  // are only counted, and a drop at 1000 logs a count of 3. A clock that moves backwards logs at
  // once.
  if (d.logged && now >= d.lastLogMs && now - d.lastLogMs < 1000) return;
  tavro::log(kTag, 2, "rcvPktThrd: dropped %llu datagrams (%llu bytes) not from the server; the last from %s:%u.",
             static_cast<unsigned long long>(d.count), static_cast<unsigned long long>(d.bytes), fromText, fromPort);
  d.count = 0;
  d.bytes = 0;
  d.logged = true;
  d.lastLogMs = now;
}

void RcvPktThrdEntry(uint64_t gen, int sock, sockaddr_in server) {
  tavro::log(kTag, 4, "RcvPktThrdEntry HI----------");
  while (!VykSessionStopped(gen)) {
    // DOS_PENDING is what a failed channel build sets, so the reader stops instead of reading a
    // socket that is going away.
    if (g_eVykOnlineStatus.load() == DOS_PENDING) break;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(sock, &readSet);
    // Real time: the stop shuts the socket down, so this only bounds a look.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(kRcvWaitMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>(kRcvWaitMs % 1000 * 1000);
    // StopPktSessionThreads shuts this socket down, which makes select return before its 5 s
    // bound.
    int n = select(sock + 1, &readSet, nullptr, nullptr, &tv);
    if (VykSessionStopped(gen)) break;
    // A timeout (0) or an error pauses 100 ms of real time before the next look.
    if (n <= 0) {
      tavro::log(kTag, 4, "rcvPktThrd: select failed with ErrNo %u.", static_cast<unsigned>(n < 0 ? errno : 0));
      RcvPause(kPollMs, gen);
      continue;
    }
    if (!FD_ISSET(sock, &readSet)) {
      tavro::log(kTag, 2, "FD_ISSET failed:socke is not in sock set.");
      continue;
    }
    // Zeroed before each read, so bytes of a longer earlier datagram never follow this one in the
    // buffer.
    std::memset(g_vykSession.uszRcvBuffer, 0, sizeof(g_vykSession.uszRcvBuffer));
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t len = recvfrom(sock, g_vykSession.uszRcvBuffer, sizeof(g_vykSession.uszRcvBuffer), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (len <= 0) {
      ++s_received;
      tavro::log(kTag, 2, "rcvPktThrd: rcvfrm failed with ErrNo %u.", static_cast<unsigned>(errno));
      RcvPause(10, gen);
      continue;
    }
    char fromText[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof(fromText));
    // Only the server's socket of this channel may talk to us; what anyone
    // else sends is counted, not logged line by line.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != server.sin_addr.s_addr ||
        from.sin_port != server.sin_port) {
      CountForeignDrop(static_cast<size_t>(len), fromText, static_cast<unsigned>(ntohs(from.sin_port)));
      ++s_received;
      continue;
    }
    tavro::log(kTag, 4, "[RcvPktThrdEntry] g_vykSession.infoSocket.scktLocal = %d", sock);
    tavro::log(kTag, 4, "rcvfrm len=%d ", static_cast<int>(len));
    if (len > 250) {
      tavro::log(kTag, 4, "rcvPktThrd: [%s : %u] sent me %d bytes.", fromText,
                 static_cast<unsigned>(ntohs(from.sin_port)), static_cast<int>(len));
    }
    // Out of memory drops this datagram, never the receiving thread.
    try {
      // Only this thread writes uszRcvBuffer, so VykPktPreProc reads it here without a lock.
      VykPktPreProc(g_vykSession.uszRcvBuffer, static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      tavro::log(kTag, 1, "[PktDataProc]puszDecryptData NULL.");
    }
    ++s_received;
  }
  tavro::log(kTag, 4, "RcvPktThrdEntry end.");
}

BOOL StartRcvPktThread() {
  uint64_t gen;
  int sock;
  sockaddr_in server;
  {
    // Taken under one lock, so the generation, socket and address all belong to the same channel.
    std::lock_guard<std::mutex> guard(s_chanLock);
    gen = s_gen.load();
    sock = g_vykSession.infoSocket.scktLocal;
    server = g_vykSession.infoSocket.addrOpposite;
  }
  // Without a socket no reader starts, and the caller sees FALSE.
  if (sock < 0) return FALSE;
  try {
    g_vykSession.m_pthRcvPkt = std::thread(RcvPktThrdEntry, gen, sock, server);
  } catch (const std::system_error&) {
    return FALSE;
  }
  return TRUE;
}

void JoinIfRunning(std::thread& th) {
  if (th.joinable()) th.join();
}

// ------------------------------------------------------------------ push

// One push in progress, shared by the pusher and its push thread; each
// keeps it alive until it is done with it.
struct SndPktInfo {
  USHORT usPktType = 0;
  std::vector<unsigned char> vecData;  // the body to send (after GBK and cipher)
  unsigned char ucEncryptType = 0;
  unsigned char ucCompressType = 0;
  unsigned char ucSegCount = 1;
  unsigned char ucSegSeq = 1;
  // Whole seconds; the push path raises a policy value of 0 to 1 before it lands here.
  uint64_t ulHbRetryInterval = 1;  // heartbeats: seconds between sends
  uint64_t ulHbMaxRetryCount = 0;  // heartbeats: resends
  // Every send checks it, so a push never sends on a channel that replaced its own.
  uint64_t gen = 0;                // the channel this push belongs to
  // Built once and sent again unchanged on each resend.
  std::unique_ptr<unsigned char[]> puszNewBuf;  // the built packet

  std::mutex lock;
  std::condition_variable cv;
  bool bDone = false;
  UINT dwRslt = 0;
  // Read by PushStopped at each poll, so the thread ends within one poll after the caller stops
  // waiting.
  std::atomic<bool> bAbandon{false};  // the pusher stopped waiting
};

bool PushStopped(const SndPktInfo& info) { return info.bAbandon.load() || VykSessionStopped(info.gen); }

// Polls the exchange every 100 ms for `ms`: 1 done, 0 not done, -1 stopped.
// The first look comes one poll after the send.
int PollMissionDone(const SndPktInfo& info, uint64_t ms) {
  // Fixed before the first look, so the short first wait counts against the same bound.
  const uint64_t deadline = vyk::ClockDeadline(ms);
  vyk::ClockWaitUntil(vyk::ClockDeadline(std::min<uint64_t>(kPollMs, ms)), [&] { return PushStopped(info); },
                      kPollSlice);
  const bool done = vyk::ClockWaitUntil(
      deadline, [&] { return PushStopped(info) || IsPktMissonDone(info.usPktType); }, kPollSlice);
  // Looked at after the wait, so a stop outranks an answer that arrived in the same slice.
  if (PushStopped(info)) return -1;
  return done ? 1 : 0;
}

UINT PushPktRun(SndPktInfo& info) {
  const USHORT type = info.usPktType;
  const size_t bodyLen = info.vecData.size();
  // Preset to ER_NOMEM, so a CreatePkt failure that leaves it 0 still reports a cause.
  UINT createErr = ER_NOMEM;
  info.puszNewBuf.reset(CreatePkt(type, info.vecData.data(), bodyLen, info.ucCompressType, info.ucEncryptType,
                                  info.ucSegCount, info.ucSegSeq, &createErr));
  if (!info.puszNewBuf) {
    tavro::log(kTag, 2, "pushInner: createPkt failed [type, len]: [%x,%u].", type, static_cast<unsigned>(bodyLen));
    return createErr != 0 ? createErr : ER_NOMEM;
  }
  const size_t pktLen = vykwire::kHeadLen + bodyLen;
  // Runs before the first send, so that state is in place before any answer can arrive.
  SetProperStateBeforePktSend(type);
  if (SendVykPacket(info.puszNewBuf.get(), pktLen, info.gen) < 0) return ER_SEND;
  // Packets that are never resent end right after their single send.
  if (IsNonResendPkt(type)) return 0;

  // An asset change gets one 5000 ms look and is never resent.
  if (type == VYK_ASSET_CHANGE_UP) {
    int done = PollMissionDone(info, kCycleMs);
    if (done < 0) return ER_SEND_BLOCK;
    return done ? 0U : static_cast<UINT>(ER_MAX_RESEND);
  }

  uint64_t cycleMs = kCycleMs;
  uint64_t maxResend = kMaxResend;
  bool waitAfterLast = false;
  if (type == VYK_HEARTBEAT_REQ) {
    // Heartbeat: with an interval of 3 and 2 resends, it is sent at 0, 3 and 6 s and gives
    // ER_MAX_RESEND after 9 s, which matches (2+1)*3*1000 in VykPushThreadLimitMs.
    cycleMs = SatMul(info.ulHbRetryInterval, 1000);
    maxResend = info.ulHbMaxRetryCount;
    waitAfterLast = true;  // the last heartbeat gets its interval too
  }
  // A normal request: four polls of 5000 ms, a resend after each of the first three, and a fourth
  // resend followed by ER_MAX_RESEND, so five sends in about 20000 ms.
  for (uint64_t resent = 0;; ++resent) {
    int done = PollMissionDone(info, cycleMs);
    if (done < 0) return ER_SEND_BLOCK;
    if (done) return 0;
    if (resent >= maxResend) return ER_MAX_RESEND;
    tavro::log(kTag, 4, "pushInner: no answer for [%x], resend %u.", type, static_cast<unsigned>(resent + 1));
    if (SendVykPacket(info.puszNewBuf.get(), pktLen, info.gen) < 0) return ER_SEND;
    // A request fails right after its fourth resend.
    if (!waitAfterLast && resent + 1 == maxResend) return ER_MAX_RESEND;
  }
}

void PushPktThrdEntry(std::shared_ptr<SndPktInfo> info) {
  vyk::ClockThread onClock(vyk::ClockThread::kExpected);
  UINT rslt = ER_NOMEM;
  try {
    rslt = PushPktRun(*info);
  } catch (const std::bad_alloc&) {
    tavro::log(kTag, 1, "pushInner: out of memory for [%x].", info->usPktType);
  }
  // errno is read right after the run, before logging or locking can change it.
  int sysErr = errno;
  if (rslt != 0) {
    tavro::log(kTag, 2, "pushInner: failed with [errInn, errSys]: [%u, %d].", rslt, sysErr);
    // A push of an older channel, or one given up by its caller, must not
    // reset the state of the session that replaced it.
    std::lock_guard<std::mutex> guard(s_chanLock);
    // s_chanLock is held across the check and the reset, so no channel build can move s_gen
    // between them.
    if (!info->bAbandon.load() && !g_bQuitProc.load() && s_gen.load() == info->gen) {
      ResetStateAfterPktMissionFail(info->usPktType, rslt);
    }
  }
  std::lock_guard<std::mutex> guard(info->lock);
  info->dwRslt = rslt;
  info->bDone = true;
  info->cv.notify_all();
}

UINT PushVykPacketInner(USHORT type, const unsigned char* data, size_t len, int compressed, bool& offline) {
  // Formatting costs only at log level above 4, and only uncompressed bodies are shown as text.
  if (utl_GetLogLevel() > 4) {
    std::string text = (!compressed && data != nullptr)
                           ? utl_XmlFormat(std::string(reinterpret_cast<const char*>(data), len))
                           : std::string();
    tavro::log(kTag, 5, "pushPkt: out-pkt [%x] %s", type, text.c_str());
  }
  // The online request is the only packet sent while offline; offline keeps PushVykPacket from
  // logging the failure a second time.
  if (type != VYK_ONLINE_REQ && !IsVykAgentOnline()) {
    tavro::log(kTag, 2, "pushPkt: snd-pkt fail (offline) for [%x] ", type);
    offline = true;
    return ER_SEND;
  }
  // A body must fit the 16-bit length of one packet, and a length with no data is refused.
  if (len > 0xFFFF || (len > 0 && data == nullptr)) {
    tavro::log(kTag, 1, "pushPkt: a body of %zu bytes for [%x] does not fit one packet.", len, type);
    return ER_PKT_TOO_LARGE;
  }

  auto info = std::make_shared<SndPktInfo>();
  info->usPktType = type;
  if (compressed) {
    tavro::log(kTag, 4, "PushVykPacket: compressed data, can't convert to gbk.");
    info->vecData.assign(data, data + len);
  } else if (len > 0) {
    // Every body is a document declared GBK: a character GBK lacks goes as a
    // character reference, and a body that cannot be converted is not sent.
    char* gbk = nullptr;
    int gbkLen = 0;
    const int rc = UTF8ToGBKXml(reinterpret_cast<const char*>(data), static_cast<int>(len), gbk, gbkLen);
    // unique_ptr<char[]> releases the converted text with delete[] on every return.
    std::unique_ptr<char[]> gbkOwner(gbk);
    if (rc != 0 || gbk == nullptr) {
      tavro::log(kTag, 1, "PushVykPacket: convert to gbk failed (%d), [%x] not sent.", rc, type);
      return ER_NOMEM;
    }
    info->vecData.assign(gbk, gbk + gbkLen);
  }

  // Type 0 means no cipher; an empty body is never enciphered.
  info->ucEncryptType = GetPktEncryType(type);
  if (info->ucEncryptType != 0 && !info->vecData.empty()) {
    unsigned char* cipher = nullptr;
    size_t cipherLen = 0;
    if (!EncryPkt(info->vecData.data(), info->vecData.size(), info->ucEncryptType, cipher, cipherLen)) {
      // The cipher buffer is deleted on failure too.
      delete[] cipher;
      return ER_ENCRYPT_PKT;
    }
    info->vecData.assign(cipher, cipher + cipherLen);
    delete[] cipher;
  }
  info->ucCompressType = compressed ? COMPRESS_TYPE_ZIP : COMPRESS_TYPE_NONE;
  if (type == VYK_HEARTBEAT_REQ) {
    VykCommonPolicyInfo common = g_vykPolicy.Get().vykConmmonPolicy;
    // At least 1 s, so a policy interval of 0 cannot make each cycle 0 ms long.
    info->ulHbRetryInterval = std::max<uint64_t>(1, common.ulHbRetryInterval);
    info->ulHbMaxRetryCount = common.ulHbMaxRetryCount;
  }
  // Captured once; if the channel changes later, SendVykPacket refuses this push's sends.
  info->gen = VykChannelGeneration();
  utl_WriteLog(kTag, 4, "[PushVykPacket]pkt.type=%d,pkt.length=%d", type, static_cast<int>(info->vecData.size()));

  std::thread pusher;
  vyk::ClockExpectThread();
  try {
    pusher = std::thread(PushPktThrdEntry, info);
  } catch (const std::system_error&) {
    vyk::ClockUnexpectThread();
    // IP mode drops to none, so SendVykPacket refuses sends until the next channel build publishes
    // IP_MODE_V4 again.
    g_vykEntry.eVYKIPMode = IP_MODE_NONE;
    tavro::log(kTag, 1, "PushPktThrdEntry  failed!");
    return ER_CREATE_THREAD;
  }

  // The caller's bound outlasts the thread's own: 25000 ms against 20000 for a request, and
  // (resends+1)*interval*1000+1000 for a heartbeat.
  uint64_t limit = kPushWaitMs;
  if (type == VYK_HEARTBEAT_REQ) {
    limit = SatAdd(SatMul(SatMul(SatAdd(info->ulHbMaxRetryCount, 1), info->ulHbRetryInterval), 1000),
                   kCallerMarginMs);
  } else if (IsNonResendPkt(type)) {
    limit = kNonResendWaitMs;
  }
  UINT rslt;
  {
    std::unique_lock<std::mutex> guard(info->lock);
    // Woken by the push thread's notify; PushAborted is only polled, once per slice.
    vyk::ClockWaitUntil(vyk::ClockDeadline(limit), [&] { return info->bDone || PushAborted(); }, kPollSlice, &guard,
                        &info->cv);
    // With no result in time, the push counts as blocked.
    rslt = info->bDone ? info->dwRslt : ER_SEND_BLOCK;
  }
  if (rslt == ER_SEND_BLOCK && !info->bDone) {
    tavro::log(kTag, 1, "[PushVykPacket]PushVykPacket time out.");
    info->bAbandon = true;
  }
  pusher.join();  // ends at its next poll once abandoned
  return rslt;
}

// Only these report types have an acknowledgement flag; PushVykPacketWithErr refuses every other
// type.
std::atomic<EnumUniverseState>* AckFlagOfReport(USHORT type) {
  switch (type) {
    case VYK_ASSET_INFO_UP: return &g_exceptPkt.eAssetInfoAck;
    case VYK_ASSET_CHANGE_UP: return &g_exceptPkt.eAssetChgAck;
    case VYK_USB_MON_UP: return &g_exceptPkt.eUsbMonAck;
    case VYK_DEV_MON_UP: return &g_exceptPkt.eDeviceMonAck;
    case VYK_FILE_SEARCH_UP: return &g_exceptPkt.eFileSearchAck;
    default: return nullptr;
  }
}

}  // namespace

uint64_t VykDatagramsSent() { return s_sent.load(); }
uint64_t VykDatagramsReceived() { return s_received.load(); }

void VykSetFirstClientPort(USHORT port) { s_firstPort = port; }

uint64_t VykForeignDatagramsDropped() { return s_foreignDropped.load(); }

void VykSetDropLogClock(int64_t (*nowMs)()) { s_dropClock = nowMs; }

void VykSetPushAbort(bool (*abort)()) { t_pushAbort = abort; }

uint64_t VykChannelGeneration() { return s_gen.load(); }

// Either the quit flag or any move of s_gen since gen was captured.
bool VykSessionStopped(uint64_t gen) { return g_bQuitProc.load() || s_gen.load() != gen; }

bool VykWaitUnlessStopped(unsigned ms, uint64_t gen, bool (*ready)()) {
  std::unique_lock<std::mutex> guard(s_sleepLock);
  // ready() is looked at on each notify and at least every 250 ms, along with the stop.
  vyk::ClockWaitUntil(vyk::ClockDeadline(ms), [&] { return VykSessionStopped(gen) || ready(); }, kQuitCheck, &guard,
                      &s_sleepCv);
  return !VykSessionStopped(gen);
}

void VykWakeSessionThreads() { WakeSleepers(); }

bool VykSleepUnlessStopped(unsigned ms, uint64_t gen) {
  std::unique_lock<std::mutex> guard(s_sleepLock);
  vyk::ClockWaitUntil(vyk::ClockDeadline(ms), [&] { return VykSessionStopped(gen); }, kQuitCheck, &guard,
                      &s_sleepCv);
  return !VykSessionStopped(gen);
}

// ----------------------------------------------------------------- channel

void CloseSockAnyway(int& sock) {
  // The variable is set to -1 afterwards, so a second call never closes a descriptor number that
  // was reused meanwhile.
  if (sock >= 0) {
    close(sock);
    tavro::log(kTag, 4, "[CloseSockAnyway]sock = %d.", sock);
  }
  sock = -1;
}

void VykCloseCommChannel() {
  int sock;
  {
    // Once this lock is taken, every SendVykPacket either finished before it or will find -1, so
    // the close below never meets a sendto on this descriptor.
    std::lock_guard<std::mutex> guard(s_chanLock);
    sock = g_vykSession.infoSocket.scktLocal;
    g_vykSession.infoSocket.scktLocal = -1;
    g_vykEntry.eVYKIPMode = IP_MODE_NONE;
    ++s_gen;
  }
  WakeSleepers();
  CloseSockAnyway(sock);
}

long SendVykPacket(const unsigned char* pkt, size_t len, uint64_t gen) {
  std::lock_guard<std::mutex> guard(s_chanLock);
  const int sock = g_vykSession.infoSocket.scktLocal;
  tavro::log(kTag, 4, "[SendVykPacket]HI,g_vykSession.infoSocket.scktLocal = %d.", sock);
  // A send needs the caller's generation, a socket and IPv4 mode all current; otherwise it fails
  // with ENOTCONN.
  if (s_gen.load() != gen || sock < 0 || g_vykEntry.eVYKIPMode.load() != IP_MODE_V4) {
    errno = ENOTCONN;
    return -1;
  }
  const sockaddr_in& to = g_vykSession.infoSocket.addrOpposite;
  // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
  long sent = static_cast<long>(sendto(sock, pkt, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
  // The agent's answers to the server's requests get no answer back.
  vykwire::PktHead head;
  if (sent >= 0 && vykwire::ParseHead(pkt, len, head) == vykwire::HeadResult::Ok &&
      (head.type == VYK_ONLINE_REQ || !IsNonResendPkt(head.type)))
    ++s_sent;
  return sent;
}

BOOL VykBuildCommChannel() {
  tavro::log(kTag, 4, "[VykBuildCommChannel] HI.");
  UINT err = 0;
  int sock = -1;
  // Host order: 1264 shifts it into text and 1272 converts it with htonl.
  const ULONG ip = g_vykEntry.ulProxyIpV4.load();
  const USHORT port = g_vykEntry.usProxyPort.load();

  // Every failure closes the new socket, drops IP mode and sets DOS_PENDING, which also ends a
  // receiving thread.
  auto fail = [&]() -> BOOL {
    if (err != 0) tavro::log(kTag, 2, "buldChannel: failed with err %u.", err);
    CloseSockAnyway(sock);
    g_vykEntry.eVYKIPMode = IP_MODE_NONE;
    g_eVykOnlineStatus = DOS_PENDING;
    return FALSE;
  };

  if (ip == 0) {
    tavro::log(kTag, 1, "buldChannel: The proxy ip for ipv4 is null");
    return fail();
  }
  sock = VykCreateSock(err);
  if (sock < 0) {
    tavro::log(kTag, 1, "buldChannel: vykCreateSock failed");
    err = ER_SOCKET;
    return fail();
  }
  tavro::log(kTag, 4, "[VykBuildCommChannel]VykCreateSock socketLocal=%d.", sock);
  tavro::log(kTag, 4, "[VykBuildCommChannel] before BindLocalSockThrdEntry.");

  auto job = std::make_shared<BindJob>();
  job->sock = sock;
  std::thread binder;
  try {
    binder = std::thread(BindLocalSockThrdEntry, job);
  } catch (const std::system_error&) {
    tavro::log(kTag, 1, "[VykBuildCommChannel]BindLocalSockThrdEntry  failed!");
    return fail();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tavro::log(kTag, 4, "[VykBuildCommChannel]VykBuildCommChannel before BindLocalSockThrdEntry pthread_join.");
  bool reported;
  {
    std::unique_lock<std::mutex> guard(job->lock);
    // Waits up to kBindWaitMs (10 s) of real time for the binder's report.
    reported = job->cv.wait_for(guard, std::chrono::milliseconds(kBindWaitMs), [&] { return job->bDone; });
    err = job->dwErr;
  }
  if (!reported) {
    tavro::log(kTag, 1, "[VykBuildCommChannel]build channel timeout.");
    // The binder sees bAbandon only after a taken port, and the join below still waits for it to
    // end.
    job->bAbandon = true;
  }
  binder.join();
  if (!reported) {
    err = ER_SOCKET_BIND_BLOCK;
    return fail();
  }
  if (err != 0) return fail();

  char dotted[16];
  snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", static_cast<unsigned>((ip >> 24) & 0xFF),
           static_cast<unsigned>((ip >> 16) & 0xFF), static_cast<unsigned>((ip >> 8) & 0xFF),
           static_cast<unsigned>(ip & 0xFF));
  g_szProxyIpV4.Set(dotted);
  tavro::log(kTag, 2, "[VykBuildCommChannel]VYK Proxy IP:%s,Port:%d", dotted, port);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(static_cast<uint32_t>(ip));

  // Nothing received on an earlier channel is acted on in this one.
  ClearPktDataItems();
  int old;
  {
    // Socket, address, mode and generation change together; the old socket is closed only after
    // this lock and the wake.
    std::lock_guard<std::mutex> guard(s_chanLock);
    old = g_vykSession.infoSocket.scktLocal;
    g_vykSession.infoSocket.scktLocal = sock;
    g_vykSession.infoSocket.addrOpposite = server;
    g_vykEntry.eVYKIPMode = IP_MODE_V4;
    ++s_gen;
  }
  WakeSleepers();
  CloseSockAnyway(old);
  // Set after publishing, so any thread that sees DOS_READY also finds the new socket.
  g_eVykOnlineStatus = DOS_READY;
  tavro::log(kTag, 4, "[VykBuildCommChannel]g_eVykOnlineStatus =%d,g_vykEntry.eVYKIPMode=%d",
             static_cast<int>(g_eVykOnlineStatus.load()), static_cast<int>(g_vykEntry.eVYKIPMode.load()));
  return TRUE;
}

BOOL UpdateVykEntry() {
  ULONG ip = 0;
  USHORT port = 0;
  CVykGlobalData::get_server_ip(ip);
  CVykGlobalData::get_server_port(port);
  BOOL changed = FALSE;
  // A zero from the store keeps the current value; TRUE only when the IP or the port really
  // changed.
  if (ip != 0 && ip != g_vykEntry.ulProxyIpV4.load()) {
    g_vykEntry.ulProxyIpV4 = ip;
    changed = TRUE;
  }
  if (port != 0 && port != g_vykEntry.usProxyPort.load()) {
    g_vykEntry.usProxyPort = port;
    changed = TRUE;
  }
  return changed;
}

BOOL StartPktSessionThreads() {
  tavro::log(kTag, 4, "[StartPktSessionThreads]HI, g_vykEntry.eVYKIPMode = %d",
             static_cast<int>(g_vykEntry.eVYKIPMode.load()));
  // The receiver needs an IPv4 channel; the other three threads start whatever the mode is.
  if (g_vykEntry.eVYKIPMode.load() == IP_MODE_V4 && !StartRcvPktThread()) {
    utl_WriteLog(kTag, 1, "[StartRcvPktThread]  failed!");
    tavro::log(kTag, 1, "startRcvPktThrd failed.");
    return FALSE;
  }
  tavro::log(kTag, 4, "[StartPktSessionThreads] before StartProcessPktThread");
  if (!StartProcessPktThread()) {
    tavro::log(kTag, 1, "startProcPktThrd failed.");
    return FALSE;
  }
  tavro::log(kTag, 4, "[StartPktSessionThreads]after StartProcessPktThread");
  if (!StartPeriodJobThread()) {
    utl_WriteLog(kTag, 1, "[StartPeriodJobThread] Create thread failed!");
    tavro::log(kTag, 1, "startJobThrd failed.");
    return FALSE;
  }
  if (!StartUsbMonUpThread()) {
    tavro::log(kTag, 1, "startUsbMonUpThrd failed.");
    return FALSE;
  }
  return TRUE;
}

void StopPktSessionThreads() {
  tavro::log(kTag, 4, "[StopPktSessionThreads] HI.%d;%d;%d;%d", g_vykSession.m_pthRcvPkt.joinable() ? 1 : 0,
             g_vykSession.m_pthProcessPkt.joinable() ? 1 : 0, g_vykSession.m_pthPeriodJob.joinable() ? 1 : 0,
             g_vykSession.m_pthUsbMonUp.joinable() ? 1 : 0);
  {
    std::lock_guard<std::mutex> guard(s_chanLock);
    // The generation moves first, so every loop tests as stopped before the joins below.
    ++s_gen;
    // Wakes the receiving thread out of its select.
    if (g_vykSession.infoSocket.scktLocal >= 0) shutdown(g_vykSession.infoSocket.scktLocal, SHUT_RDWR);
  }
  WakeSleepers();
  // Joined in start order; each thread ends within its next look at the generation.
  JoinIfRunning(g_vykSession.m_pthRcvPkt);
  tavro::log(kTag, 4, "[StopPktSessionThreads] 1");
  JoinIfRunning(g_vykSession.m_pthProcessPkt);
  tavro::log(kTag, 4, "[StopPktSessionThreads] 2");
  JoinIfRunning(g_vykSession.m_pthPeriodJob);
  tavro::log(kTag, 4, "[StopPktSessionThreads] 3");
  JoinIfRunning(g_vykSession.m_pthUsbMonUp);
  tavro::log(kTag, 4, "[StopPktSessionThreads] end");
}

// -------------------------------------------------------------------- push

uint64_t VykPushThreadLimitMs(USHORT type) {
  if (type == VYK_HEARTBEAT_REQ) {
    VykCommonPolicyInfo common = g_vykPolicy.Get().vykConmmonPolicy;
    uint64_t interval = std::max<uint64_t>(1, common.ulHbRetryInterval);
    return SatMul(SatMul(SatAdd(common.ulHbMaxRetryCount, 1), interval), 1000);
  }
  // 0: a packet sent once has no thread-side wait after its send.
  if (IsNonResendPkt(type)) return 0;
  if (type == VYK_ASSET_CHANGE_UP) return kCycleMs;
  // 5000 * 4 = 20000 ms, the four polls traced in PushPktRun.
  return static_cast<uint64_t>(kCycleMs) * kMaxResend;
}

uint64_t VykPushCallerLimitMs(USHORT type) {
  if (type == VYK_HEARTBEAT_REQ) return SatAdd(VykPushThreadLimitMs(type), kCallerMarginMs);
  if (IsNonResendPkt(type)) return kNonResendWaitMs;
  return kPushWaitMs;
}

UINT VykLastPushError() { return t_lastPushErr; }

BOOL PushVykPacket(USHORT type, const unsigned char* data, size_t len, int compressed) {
  bool offline = false;
  UINT rslt = ER_NOMEM;
  try {
    rslt = PushVykPacketInner(type, data, len, compressed, offline);
  } catch (const std::bad_alloc&) {
    tavro::log(kTag, 1, "pushPkt: out of memory for [%x].", type);
  }
  t_lastPushErr = rslt;
  // An offline failure was already logged by the inner push.
  if (rslt != 0 && !offline) {
    tavro::log(kTag, 2, "pushPkt: failed with [pkt,err] [%x,%u].", type, rslt);
  }
  return rslt == 0 ? TRUE : FALSE;
}

BOOL PushVykPacketWithErr(USHORT type, const unsigned char* data, size_t len, int compressed) {
  std::atomic<EnumUniverseState>* flag = AckFlagOfReport(type);
  if (flag == nullptr) {
    tavro::log(kTag, 2, "pushPktWithErr[%x]:wrong pkt-type.", type);
    return FALSE;
  }
  const uint64_t gen = VykChannelGeneration();
  // Set to TRYING before the push, so handling of the acknowledgement during the push can move it.
  flag->store(UNIVERSE_TRYING);
  if (!PushVykPacket(type, data, len, compressed)) {
    tavro::log(kTag, 1, "pushPktWithErr[%x]:pushPkt failed.", type);
    g_exceptPkt.resetFor(type);
    return FALSE;
  }
  // The acknowledgement matched; its handling moves the flag. A reply that
  // could not be decoded or parsed never does, so the wait is bounded, and
  // giving up (or quitting) counts as a failed push: the report stays queued.
  const uint64_t deadline = vyk::ClockDeadline(VykPushThreadLimitMs(type));
  for (;;) {
    EnumUniverseState state = flag->load();
    // MATCHED: the acknowledgement arrived with an error section; the flag goes back to IDLE and
    // the report counts as failed.
    if (state == UNIVERSE_MATCHED) {
      flag->store(UNIVERSE_IDLE);
      tavro::log(kTag, 1, "pushPktWithErr[%x]:got RspPkt with except!", type);
      return FALSE;
    }
    // IDLE: the acknowledgement was handled without an error.
    if (state == UNIVERSE_IDLE) return TRUE;
    // A stopped channel, an abort or a passed deadline all count as failure, recorded as
    // ER_SEND_BLOCK.
    if (VykSessionStopped(gen) || PushAborted() || vyk::ClockNowMs() >= deadline) {
      tavro::log(kTag, 1, "pushPktWithErr[%x]:acknowledgement not handled, push failed.", type);
      t_lastPushErr = ER_SEND_BLOCK;
      g_exceptPkt.resetFor(type);
      return FALSE;
    }
    // At most 100 ms per round, and less near the deadline.
    vyk::ClockWaitUntil(std::min(deadline, vyk::ClockDeadline(kPollMs)),
                        [&] { return flag->load() != UNIVERSE_TRYING || VykSessionStopped(gen) || PushAborted(); },
                        kPollSlice);
  }
}

BOOL PushVykPacketCompress(USHORT type, const char* text, size_t len) {
  const char* step = nullptr;
  std::vector<unsigned char> gbkText;
  char* gbk = nullptr;
  int gbkLen = 0;
  // As for queue items: characters GBK lacks as character references, and
  // nothing sent under the GBK label in another encoding.
  if (len > 0 && text != nullptr) {
    const int rc = UTF8ToGBKXml(text, static_cast<int>(len), gbk, gbkLen);
    std::unique_ptr<char[]> gbkOwner(gbk);
    if (rc != 0 || gbk == nullptr) {
      tavro::log(kTag, 1, "PushVykPacketCompress: convert to gbk failed (%d), [%x] not sent.", rc, type);
      return FALSE;
    }
    try {
      gbkText.assign(gbk, gbk + gbkLen);
    } catch (const std::bad_alloc&) {
      tavro::log(kTag, 1, "pushPktComp: new-mem failed.");
      return FALSE;
    }
  }

  std::vector<unsigned char> packed;
  // compressBound gives the worst-case size; compress then lowers packedLen to the real length.
  uLongf packedLen = compressBound(static_cast<uLong>(gbkText.size()));
  BOOL ok = FALSE;
  try {
    packed.resize(packedLen);
  } catch (const std::bad_alloc&) {
    step = "new-mem";
  }
  if (step == nullptr) {
    if (utl_GetLogLevel() > 4) {
      tavro::log(kTag, 5, "pushPktComp: out-pkt [%x] %s", type,
                 utl_XmlFormat(std::string(text ? text : "", text ? len : 0)).c_str());
    }
    if (compress(packed.data(), &packedLen, gbkText.data(), static_cast<uLong>(gbkText.size())) != Z_OK) {
      step = "compress";
    }
  }
  if (step == nullptr) {
    // Types that need the error check take the acknowledgement path, which AckFlagOfReport limits
    // to the report types.
    if (IsPktNeedExcept(type)) {
      ok = PushVykPacketWithErr(type, packed.data(), packedLen, 1);
      if (!ok) step = "push1";
    } else {
      ok = PushVykPacket(type, packed.data(), packedLen, 1);
      if (!ok) step = "push2";
    }
  }
  // One line names the step that failed: memory, compression or one of the two pushes.
  if (step != nullptr) tavro::log(kTag, 1, "pushPktComp: %s failed.", step);
  return ok;
}
