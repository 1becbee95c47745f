// SPDX-License-Identifier: Apache-2.0
// Named events and named shared memory, shared with the front-end client.
// Names are plain strings ("Global\\VykStatus", "VYK_MAIN"); the same name
// reaches the same object from any process of the suite.
//
// Each name becomes one POSIX shared-memory object (see IpcObjectName):
// "/vyk.ev.<name>" for an event, "/vyk.shm.<name>" for a segment, with every
// byte outside [A-Za-z0-9_] written as %XX, so distinct names never meet and
// "Global\\" is legal. VYK_IPC_NAMESPACE=<ns> makes that "/vyk.<ns>.ev.<name>",
// which keeps tests and trial runs away from a running agent's objects.
//
// The objects are reachable by root and by the group named IPC_GROUP in the
// shared settings (mode 0660), or by their owner alone (0600) when that group
// is not set or unknown. An object found with another owner and group, or
// that cannot be kept away from other users, is refused; when root creates
// or opens an object by such a name, it removes the planted one and makes its
// own, so nobody can squat the agent's names before it starts.
//
// Failures return null / -1 and leave errno set; nothing here logs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

typedef void* PIPC_HANDLE;

// Auto-reset event: a signal persists until one wait consumes it, and
// signalling twice before that wait still wakes only once.
PIPC_HANDLE CreateEvent(const char* name);
int SetEvent(PIPC_HANDLE event);
int ResetEvent(PIPC_HANDLE event);
// Returns 1 on time-out, 0 when signalled (the signal is consumed), -1 on error.
// timeoutMs -1 waits without limit. Time-outs run on the monotonic clock.
int WaitEvent(PIPC_HANDLE event, int timeoutMs);
void DestroyEvent(PIPC_HANDLE event);

// Creates the segment or opens it, growing it to `size` when it is smaller.
PIPC_HANDLE CreateSharedMem(const char* name, size_t size);
// Copies len bytes to the start of the segment: 0, or -1 when len exceeds it.
// Readers never see half of a write.
int WriteSharedMem(PIPC_HANDLE shm, const void* buf, size_t len);
// Copies len bytes from the start of the segment named: 0, or -1 when it does
// not exist or is smaller than len.
int ReadSharedMem(const char* name, void* buf, size_t len);
void DestroySharedMem(PIPC_HANDLE shm);

// Destroy* only release a handle; these delete the object itself, so that the
// next Create* makes a fresh one. 0, or -1 (errno ENOENT when absent).
int RemoveEvent(const char* name);
int RemoveSharedMem(const char* name);

namespace vyk {

enum class IpcKind { Event, SharedMem };

// The system object name for `name` under the current VYK_IPC_NAMESPACE
// ("/vyk.ev.Global%5CTavroInfoChg"); "" when the name is empty or too long.
std::string IpcObjectName(IpcKind kind, const char* name);

// The group let in besides root (IPC_GROUP of the shared settings); false
// when it is unset or unknown. The front end runs in this group.
bool IpcGroup(gid_t* gid);

}  // namespace vyk
