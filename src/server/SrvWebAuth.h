// Access to the web console: administrators' passwords (salted PBKDF2 in the
// web_users table of the server's database, through the store), the sessions
// of logged-in people (in memory, per server: a restart logs everyone out)
// and their CSRF tokens.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "SrvConsoleStore.h"

namespace vyksrv {

// "pbkdf2-sha256$ITERATIONS$SALT_HEX$KEY_HEX"; the iterations travel with the
// hash so they can be raised later without breaking stored passwords.
constexpr int kPasswordIterations = 600000;
std::string HashPassword(const std::string& password, int iterations = kPasswordIterations);
// False for a wrong password and for a stored text that is not such a hash.
bool VerifyPassword(const std::string& password, const std::string& stored);

// Roles: "admin" may act; "viewer" only reads.
bool ValidRole(const std::string& role);
// 1-64 characters of [A-Za-z0-9._@-].
bool ValidUserName(const std::string& name);

// Random bytes from libcrypto as lower-case hex.
std::string RandomHex(size_t bytes);
// Comparison whose time does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);

struct WebSession {
  std::string token;  // the cookie
  std::string csrf;   // sent back with every action
  std::string user, role;
  int64_t lastUsed = 0;
};

// Thread-safe. A session ends after `idleSeconds` without a request; beyond
// `maxSessions` the least recently used ends first.
class CWebSessions {
 public:
  using Clock = std::function<int64_t()>;  // seconds
  CWebSessions(Clock now, int64_t idleSeconds, size_t maxSessions);

  WebSession Create(const std::string& user, const std::string& role);
  // The live session of `token`, its last use moved to now.
  bool Find(const std::string& token, WebSession& out);
  void End(const std::string& token);

 private:
  Clock m_now;
  int64_t m_idle;
  size_t m_max;
  std::mutex m_mu;
  std::map<std::string, WebSession> m_byToken;
};

}  // namespace vyksrv

namespace vyksrv {
class CSrvStore;
// `vyk-server passwd USER [--role admin|viewer]`: sets the user's password,
// read from `in` (one line) when it is not a terminal, else asked twice
// without echo. At least 8 characters. Exit status 0, 1 or 2 (usage).
int RunPasswdCommand(CSrvStore& store, const std::string& user, const std::string& role, bool json, FILE* in,
                     FILE* out, FILE* err);
}  // namespace vyksrv
