/*
 * Runs a session's heartbeats and policy requests once a second, at the periods of the policy in
 * force, for as long as the asset is registered and the agent is online. When the agent is not
 * both registered and online, both counters go back to zero, so each period counts again in full
 * once the agent returns. The thread captures its channel generation when it starts. It ends when
 * that generation's session stops, and between the two jobs it checks again, because a send blocks
 * until its exchange ends.
 */
#include "PeriodJob.h"

#include <system_error>
#include <thread>

#include "AssetPktMng.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykClock.h"
#include "VykPktChannel.h"
#include "VykPktCommon.h"
#include "VykPolicyInfo.h"

namespace {

const char* const kTag = "vykPkt";

// One job: sends when its counter has reached the period, else counts.
// Nothing is sent (and the counter restarts) while its exchange never began.
void Tick(const std::atomic<EnumUniverseState>& state, ULONG period, ULONG& counter, BOOL (*send)()) {
  if (state.load() == UNIVERSE_IDLE) {
    counter = 0;
    return;
  }
  if (period == 0) return;
  if (counter >= period) {
    send();  // blocks until the exchange ends
    counter = 0;
  } else {
    ++counter;
  }
}

}  // namespace

void VykPeriodJobThrdEntry(uint64_t gen) {
  vyk::ClockThread onClock(vyk::ClockThread::kExpected);
  tavro::log(kTag, 4, "[VykPeriodJobThrdEntry] HI.");
  ULONG heartbeat = 0;
  ULONG policy = 0;
  while (VykSleepUnlessStopped(1000, gen)) {
    if (!IsAssetRegDone() || !IsVykAgentOnline()) {
      heartbeat = 0;
      policy = 0;
      continue;
    }
    Tick(g_statesSecondary.eHeartbeatState, g_vykPolicy.Get().vykConmmonPolicy.ulHbPeriod, heartbeat,
         SendVykHeartbeat);
    if (VykSessionStopped(gen)) break;
    Tick(g_statesSecondary.eGetPolicyState, g_vykPolicy.Get().vykConmmonPolicy.ulPolicyPeriod, policy,
         SendVykPolicyReqPkt);
  }
  tavro::log(kTag, 4, "[VykPeriodJobThrdEntry] end.");
}

BOOL StartPeriodJobThread() {
  const uint64_t gen = VykChannelGeneration();
  vyk::ClockExpectThread();
  try {
    g_vykSession.m_pthPeriodJob = std::thread(VykPeriodJobThrdEntry, gen);
  } catch (const std::system_error&) {
    vyk::ClockUnexpectThread();
    return FALSE;
  }
  return TRUE;
}
