// The web console and JSON API of vyk-server: its own listening socket and
// threads (a slow browser never holds up the UDP engine) and its own
// connections to the store (either engine; actions are short transactions or
// rows in the commands table the engine polls). Every page and route needs a session
// except the login page, the login route and /api/v1/health.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vyksrv {

struct HttpOptions {
  std::string listen = "127.0.0.1:8029";  // ADDR:PORT; port 0 picks a free one
  std::string dbPath;                     // a SQLite file or a postgresql:// URL
  std::string tlsCert, tlsKey;            // both or neither: HTTPS
  std::string chartJs = "/usr/share/javascript/chart.js/chart.min.js";
  int threads = 4;
  int loginDelayMs = 1000;                // a failed login answers this much later
  int64_t sessionIdleSeconds = 8 * 3600;
  size_t maxSessions = 1000;
  std::function<int64_t()> now;           // seconds; NowSeconds when empty
};

class CSrvHttp {
 public:
  explicit CSrvHttp(HttpOptions opts);
  ~CSrvHttp();
  CSrvHttp(const CSrvHttp&) = delete;
  CSrvHttp& operator=(const CSrvHttp&) = delete;

  // Opens the first database connection, binds and starts serving on a
  // thread of its own.
  bool Start(std::string& err);
  // Stops serving and joins the threads; also done by the destructor.
  void Stop();
  uint16_t Port() const;
  // "http://127.0.0.1:PORT/" (https under TLS).
  std::string Url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace vyksrv
