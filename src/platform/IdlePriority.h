// SPDX-License-Identifier: Apache-2.0
// Lowest CPU and I/O priority for background work (the inventory collection),
// so that a desktop user never feels it.
#pragma once

namespace vyk {

// Puts the calling thread, and only it, at nice 19 and in the idle I/O
// scheduling class. Threads and processes it starts afterwards inherit both
// (the collection's tools run at the same priority). Needs no privilege:
// lowering a priority is always allowed. True when both took effect; a
// failure is logged at level 1 and the thread keeps running as it was.
bool EnterIdlePriority();

}  // namespace vyk
