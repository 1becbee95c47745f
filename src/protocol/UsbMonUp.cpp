/*
 * Runs the USB event upload thread of one channel generation. Once a second, while the agent is
 * online and the last policy reply asked for events, it calls UsbMonUpOnce again and again until
 * that returns false, then waits kRetrySeconds ticks if the last push failed. UsbMonUpOnce takes a
 * batch from g_usbEventLog, wraps it in a document and sends it compressed through the error-aware
 * push. After the push it acknowledges, discards or keeps the batch, based on the push result and
 * on g_exceptPkt.bUsbMonFine. s_asked is the switch shared with the policy handling through
 * SetUsbEventsAsked.
 */
#include "UsbMonUp.h"

#include <zlib.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "DevManager.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykClock.h"
#include "VykPktChannel.h"
#include "VykPktCommon.h"
#include "VykWire.h"

namespace {

const char* const kTag = "vykPkt";
// Seconds to wait after a failed push before the next try.
const unsigned kRetrySeconds = 30;

// Starts false, so no document goes out in a run until a reply has set it.
std::atomic<bool> s_asked{false};

static_assert(kUsbMonBatchBudget + CUsbEventLog::kMaxPayload + 256 < vykwire::kMaxBody - vykwire::kMaxBody / 64,
              "a batch must fit one datagram even if it does not compress");

void UsbMonUpThrdEntry(uint64_t gen) {
  vyk::ClockThread onClock(vyk::ClockThread::kExpected);
  tavro::log(kTag, 2, "[UsbMonUpThrdEntry] HI.");
  // Counts one-second ticks to skip after a failed push: set to 30, the next try comes about 31
  // ticks later, because the tick that set it is not counted.
  unsigned wait = 0;
  // Returns false once the quit flag is set or the channel generation moves on, which ends the
  // thread.
  while (VykSleepUnlessStopped(1000, gen)) {
    if (wait > 0) {
      --wait;
      continue;
    }
    if (!IsVykAgentOnline() || !UsbEventsAsked()) continue;
    // Batches follow each other without a pause while records wait.
    while (!VykSessionStopped(gen) && IsVykAgentOnline() && UsbEventsAsked()) {
      bool failed = false;
      if (!UsbMonUpOnce(&failed)) {
        // Only a failed push pauses the thread; an empty record file just waits for the next tick.
        if (failed) wait = kRetrySeconds;
        break;
      }
    }
  }
  tavro::log(kTag, 2, "[UsbMonUpThrdEntry] end.");
}

}  // namespace

void SetUsbEventsAsked(bool asked) { s_asked = asked; }
bool UsbEventsAsked() { return s_asked.load(); }

std::string BuildUsbMonDoc(const CUsbEventLog::Batch& batch) {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><dropped>" + std::to_string(batch.dropped) +
         "</dropped><usbEvents>" + batch.strEvents + "</usbEvents></content></msg>";
}

bool UsbMonUpOnce(bool* failed) {
  if (failed != nullptr) *failed = false;
  CUsbEventLog::Batch batch;
  if (!g_usbEventLog.TakeBatch(kUsbMonBatchBudget, batch)) return false;
  const std::string doc = BuildUsbMonDoc(batch);
  // Raised before the push; if it is found cleared after a failed push, the batch counts as
  // refused by the server rather than lost on the way.
  g_exceptPkt.bUsbMonFine = 1;
  if (PushVykPacketCompress(VYK_USB_MON_UP, doc.c_str(), doc.size())) {
    tavro::log(kTag, 2, "[UsbMonUp]%zu records, %llu dropped, acknowledged.", batch.count,
               static_cast<unsigned long long>(batch.dropped));
    // Records leave the file only after a successful push, so a batch whose push fails stays for
    // the next try.
    g_usbEventLog.Acknowledge(batch);
    return true;
  }
  if (!g_exceptPkt.bUsbMonFine.load()) {
    // Sent again it would be refused again and hold back every later record.
    tavro::log(kTag, 1, "[UsbMonUp]server cannot read %zu records: counted as dropped.", batch.count);
    // Raised again so that the next batch starts with the flag up.
    g_exceptPkt.bUsbMonFine = 1;
    g_usbEventLog.Discard(batch);
    return true;
  }
  // The batch stays in the file, and the caller pauses through *failed.
  tavro::log(kTag, 2, "[UsbMonUp]push of %zu records failed, kept.", batch.count);
  if (failed != nullptr) *failed = true;
  return false;
}

BOOL StartUsbMonUpThread() {
  const uint64_t gen = VykChannelGeneration();
  vyk::ClockExpectThread();
  try {
    g_vykSession.m_pthUsbMonUp = std::thread(UsbMonUpThrdEntry, gen);
  } catch (const std::system_error&) {
    vyk::ClockUnexpectThread();
    return FALSE;
  }
  return TRUE;
}
