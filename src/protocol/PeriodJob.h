// SPDX-License-Identifier: Apache-2.0
// The periodic jobs of a session: heartbeats and policy requests at the
// periods of the policy in force, while the agent is online and registered.
#pragma once

#include <cstdint>

#include "VykTypes.h"

// Starts the periodic-job thread of the current channel generation and keeps
// its handle in g_vykSession (the online loop joins it).
BOOL StartPeriodJobThread();
void VykPeriodJobThrdEntry(uint64_t gen);
