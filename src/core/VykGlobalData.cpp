/*
 * Defines the lock and the stored front-end values that every getter and setter shares. Each
 * accessor goes through CopyLocked, which takes the lock, copies the value in the direction asked
 * and releases the lock when it returns.
 */
#include "VykGlobalData.h"

#include <ace/Guard_T.h>
#include <pthread.h>

#include <cstdio>

namespace {

// Builds the error-checking attribute on the first call. The static lock below needs it while
// statics are being initialised, and the local static makes the set-up run only once.
pthread_mutexattr_t* ErrorCheckAttr() {
  static pthread_mutexattr_t attr;
  static bool ready = [] {
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    return true;
  }();
  (void)ready;
  return &attr;
}

}  // namespace

ACE_Thread_Mutex CVykGlobalData::lock(nullptr, ErrorCheckAttr());
std::string CVykGlobalData::tavro_user;
ULONG CVykGlobalData::server_ip = 0;
USHORT CVykGlobalData::server_port = 0;

template <typename T>
int CVykGlobalData::CopyLocked(const char* op, T& to, const T& from) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  // On failure `to` is left as it was. The message goes to standard output and is flushed at once.
  if (!guard.locked()) {
    printf("CVykGlobalData::%s failed to acquire lock.\n", op);
    fflush(stdout);
    return -1;
  }
  to = from;
  return 0;
}

// Setters pass the stored member as `to` and getters pass it as `from`. The user name arrives by
// value, so only the copy into tavro_user happens under the lock.
int CVykGlobalData::set_tavro_user(std::string user) { return CopyLocked("set_tavro_user", tavro_user, user); }
int CVykGlobalData::get_tavro_user(std::string& user) { return CopyLocked("get_tavro_user", user, tavro_user); }
int CVykGlobalData::set_server_ip(ULONG ip) { return CopyLocked("set_server_ip", server_ip, ip); }
int CVykGlobalData::get_server_ip(ULONG& ip) { return CopyLocked("get_server_ip", ip, server_ip); }
int CVykGlobalData::set_server_port(USHORT port) { return CopyLocked("set_server_port", server_port, port); }
int CVykGlobalData::get_server_port(USHORT& port) { return CopyLocked("get_server_port", port, server_port); }
