// The channel: the one UDP socket to the server, the session threads, and
// the push operations with which every other part sends a request and waits
// until its exchange has ended. Every push blocks its calling thread.
#pragma once

#include <cstddef>

#include "VykTypes.h"

BOOL VykBuildCommChannel();
BOOL UpdateVykEntry();
BOOL StartPktSessionThreads();
void StopPktSessionThreads();

// TRUE when the exchange ended well. `compressed` is 0 or 1.
BOOL PushVykPacket(USHORT type, const unsigned char* data, size_t len, int compressed);
// For the report types: TRUE only when the report was acknowledged without an error.
BOOL PushVykPacketWithErr(USHORT type, const unsigned char* data, size_t len, int compressed);
// Converts the UTF-8 text to GBK, compresses it, then pushes it.
BOOL PushVykPacketCompress(USHORT type, const char* text, size_t len);
