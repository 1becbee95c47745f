#include "VykGlobalData.h"

#include <ace/Guard_T.h>
#include <pthread.h>

#include <cstdio>
#include <utility>

namespace {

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

int LockFailed(const char* op) {
  printf("CVykGlobalData::%s failed to acquire lock.\n", op);
  fflush(stdout);
  return -1;
}

}  // namespace

ACE_Thread_Mutex CVykGlobalData::lock(nullptr, ErrorCheckAttr());
std::string CVykGlobalData::tavro_user;
ULONG CVykGlobalData::server_ip = 0;
USHORT CVykGlobalData::server_port = 0;

int CVykGlobalData::set_tavro_user(std::string user) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked()) return LockFailed("set_tavro_user");
  tavro_user = std::move(user);
  return 0;
}

int CVykGlobalData::get_tavro_user(std::string& user) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked()) return LockFailed("get_tavro_user");
  user = tavro_user;
  return 0;
}

int CVykGlobalData::set_server_ip(ULONG ip) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked()) return LockFailed("set_server_ip");
  server_ip = ip;
  return 0;
}

int CVykGlobalData::get_server_ip(ULONG& ip) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked()) return LockFailed("get_server_ip");
  ip = server_ip;
  return 0;
}

int CVykGlobalData::set_server_port(USHORT port) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked()) return LockFailed("set_server_port");
  server_port = port;
  return 0;
}

int CVykGlobalData::get_server_port(USHORT& port) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked()) return LockFailed("get_server_port");
  port = server_port;
  return 0;
}
