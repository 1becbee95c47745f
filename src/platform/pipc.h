// Named events and named shared memory, shared with the front-end client.
// Names are plain strings ("Global\\VykStatus", "VYK_MAIN"); the same name
// reaches the same object from any process of the suite.
#pragma once

#include <cstddef>

typedef void* PIPC_HANDLE;

PIPC_HANDLE CreateEvent(const char* name);
int SetEvent(PIPC_HANDLE event);
int ResetEvent(PIPC_HANDLE event);
// Returns 1 on time-out, 0 when signalled (the signal is consumed), -1 on error.
// timeoutMs -1 waits without limit.
int WaitEvent(PIPC_HANDLE event, int timeoutMs);
void DestroyEvent(PIPC_HANDLE event);

PIPC_HANDLE CreateSharedMem(const char* name, size_t size);
int WriteSharedMem(PIPC_HANDLE shm, const void* buf, size_t len);
int ReadSharedMem(const char* name, void* buf, size_t len);
void DestroySharedMem(PIPC_HANDLE shm);
