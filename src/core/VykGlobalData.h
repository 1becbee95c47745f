// SPDX-License-Identifier: Apache-2.0
// The values the front end supplies (user name, server address and port),
// guarded by one mutex held only while a value is copied. Every operation
// returns 0, or -1 without touching the value when the lock cannot be taken
// (the mutex checks errors, so a thread that already holds it is refused
// instead of deadlocking).
#pragma once

#include <ace/Thread_Mutex.h>

#include <string>

#include "VykTypes.h"

class CVykGlobalData {
 public:
  static int set_tavro_user(std::string user);
  static int get_tavro_user(std::string& user);
  static int set_server_ip(ULONG ip);
  static int get_server_ip(ULONG& ip);
  static int set_server_port(USHORT port);
  static int get_server_port(USHORT& port);

  static ACE_Thread_Mutex lock;

 private:
  template <typename T>
  static int CopyLocked(const char* op, T& to, const T& from);

  static std::string tavro_user;
  static ULONG server_ip;     // host order
  static USHORT server_port;
};
