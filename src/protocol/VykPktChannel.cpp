// The channel is not built yet: every push fails.
#include "VykPktChannel.h"

BOOL VykBuildCommChannel() { return FALSE; }
BOOL UpdateVykEntry() { return FALSE; }
BOOL StartPktSessionThreads() { return FALSE; }
void StopPktSessionThreads() {}
BOOL PushVykPacket(USHORT, const unsigned char*, size_t, int) { return FALSE; }
BOOL PushVykPacketWithErr(USHORT, const unsigned char*, size_t, int) { return FALSE; }
BOOL PushVykPacketCompress(USHORT, const char*, size_t) { return FALSE; }
