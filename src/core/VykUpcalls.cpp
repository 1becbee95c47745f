/*
 * Keeps the hooks in force as an atomic pointer that is never null: installing null restores the
 * static no-op record.
 */
#include "VykUpcalls.h"

#include <atomic>

namespace {
const VykUpcalls s_noop;
std::atomic<const VykUpcalls*> s_upcalls{&s_noop};
}  // namespace

const VykUpcalls& GetVykUpcalls() { return *s_upcalls.load(std::memory_order_acquire); }

void SetVykUpcalls(const VykUpcalls* upcalls) {
  s_upcalls.store(upcalls != nullptr ? upcalls : &s_noop, std::memory_order_release);
}
