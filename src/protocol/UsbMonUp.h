// SPDX-License-Identifier: Apache-2.0
// The upload of the USB device events: the session's fourth thread takes
// the oldest records from the record file, pushes them as one
// VYK_USB_MON_UP document through the error-aware push, and removes them
// only after the server's acknowledgement. It runs beside the report cycle
// and never waits for it.
#pragma once

#include <cstdint>
#include <string>

#include "UsbEventLog.h"
#include "VykTypes.h"

// Bytes of record elements in one document: compressed, it stays well
// inside one datagram's body.
constexpr size_t kUsbMonBatchBudget = 44000;

// The last policy reply of this run asked for the events. Nothing is sent
// before a reply asked, so a server that does not know the exchange never
// sees it.
void SetUsbEventsAsked(bool asked);
bool UsbEventsAsked();

// The document of one batch (UTF-8; the push converts it to GBK).
std::string BuildUsbMonDoc(const CUsbEventLog::Batch& batch);

// One upload step: pushes one batch when there is one; true when a batch
// left the record file (acknowledged, or refused by the server as
// unreadable). *failed tells a failed push from an empty file.
bool UsbMonUpOnce(bool* failed = nullptr);

BOOL StartUsbMonUpThread();
