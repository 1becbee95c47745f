// SPDX-License-Identifier: Apache-2.0
// One agent per system: the instance lock and the process's exit statuses.
//
// The agent holds a write lock (fcntl, whole file) on "/run/vykagent.pid"
// (taken through vyk::RootedPath) for as long as it runs, with its process
// id written in the file. The lock, not the file, tells whether an agent
// runs: the kernel drops it when the process ends, however it ends, so the
// file left behind is harmless. vykctl asks the lock who holds it.
#pragma once

#include <sys/types.h>

#include <string>

// Exit statuses of vykagent.
enum EnumVykExitStatus {
  VYK_EXIT_STOPPED = 8,          // a normal run ended by the stop event
  VYK_EXIT_INIT_FAILED = 9,      // start-up failed after logging was set up
  VYK_EXIT_ALREADY_RUNNING = 10, // another agent holds the instance lock
  VYK_EXIT_NO_LOG = 255,         // logging could not be set up
};

std::string InstanceLockPath();

// Takes the lock for the life of the process. 0 on success; 1 when another
// process holds it (*holder its process id, 0 when the kernel does not say);
// -1 when the lock file cannot be used (*why says why).
int AcquireInstanceLock(pid_t* holder, std::string* why);

// The process id of the agent holding the lock; 0 when none does (no lock
// file, or nobody holds it); -1 when it cannot be told (*why says why).
pid_t InstanceLockHolder(std::string* why);
