/*
 * Serves the web console and its JSON API through cpp-httplib on a listening thread of its own,
 * with a pool of store connections for the handler threads. Start checks the options and creates
 * the console tables through a first pooled connection. It then builds the sessions, the API and a
 * dummy hash, picks a plain or TLS server, registers the routes and binds. Each request passes one
 * of three gates: Page redirects to /login without a session, Api answers 401, and Action also
 * needs the CSRF token and the admin role before WithStore lends a connection. Only Login creates
 * sessions, and Stop ends serving and joins the thread.
 */
#include "SrvHttp.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "SrvAdmin.h"
#include "SrvCommon.h"
#include "SrvEngine.h"
#include "SrvStore.h"
#include "SrvWebApi.h"
#include "SrvWebAssets.h"
#include "SrvWebAuth.h"

namespace vyksrv {

namespace {

// Name of the session cookie: Login sets it and SessionOf reads it back through CookieValue.
const char kCookie[] = "vyk_session";

// Connections for the HTTP threads, opened on demand and kept for reuse.
class StorePool {
 public:
  explicit StorePool(std::string path) : m_path(std::move(path)) {}
  // Reuses the most recently returned connection when one is free; otherwise opens a new one after
  // the lock is released, so a slow open does not hold up other threads. Returns null with err set
  // when opening fails. The pool has no cap, so it grows to the largest number of connections
  // taken at once.
  std::unique_ptr<CSrvStore> Take(std::string& err) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      if (!m_free.empty()) {
        std::unique_ptr<CSrvStore> s = std::move(m_free.back());
        m_free.pop_back();
        return s;
      }
    }
    return OpenStore(m_path, false, err);
  }
  // Puts a connection back on the free list for a later Take; idle connections stay open until the
  // pool is destroyed.
  void Give(std::unique_ptr<CSrvStore> s) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_free.push_back(std::move(s));
  }

 private:
  std::string m_path;
  std::mutex m_mu;
  // Idle connections, handed out last-in first-out.
  std::vector<std::unique_ptr<CSrvStore>> m_free;
};

// Scans every Cookie header and each ';'-separated part for the first one whose name, after
// leading spaces, equals `name`, and returns the raw value untrimmed. Example: the header "a=1;
// vyk_session=ab" splits into "a=1" and " vyk_session=ab". In the second part the name starts at 1
// and '=' is at 12, so the name matches and "ab" is returned. Returns empty when no part matches.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    std::string all = req.get_header_value("Cookie", i);
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find(';', pos);
      if (end == std::string::npos) end = all.size();
      std::string part = all.substr(pos, end - pos);
      size_t b = part.find_first_not_of(' ');
      size_t eq = part.find('=');
      if (b != std::string::npos && eq != std::string::npos && part.substr(b, eq - b) == name) {
        return part.substr(eq + 1);
      }
      pos = end + 1;
    }
  }
  return std::string();
}

// Picks the Content-Type from the file suffix alone; any other suffix falls back to
// application/octet-stream.
const char* MimeOf(const std::string& name) {
  auto ends = [&](const char* ext) {
    size_t n = strlen(ext);
    return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Only the body is set; the status and the content type keep ApiResult's defaults.
ApiResult JsonOk(std::string body) {
  ApiResult r;
  r.body = std::move(body);
  return r;
}

// Copies an ApiResult onto the response. A non-empty filename adds a Content-Disposition header,
// so the browser saves the body as a download named between quotes.
void Send(httplib::Response& res, const ApiResult& r) {
  res.status = r.status;
  if (!r.filename.empty()) res.set_header("Content-Disposition", "attachment; filename=\"" + r.filename + "\"");
  res.set_content(r.body, r.type.c_str());
}

}  // namespace

// State behind CSrvHttp: Start fills it in before listening begins, and the handlers then reach it
// through their captured `this`.
struct CSrvHttp::Impl {
  HttpOptions opts;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::unique_ptr<StorePool> pool;
  std::unique_ptr<CWebSessions> sessions;
  std::unique_ptr<CWebApi> api;
  std::string chartJs;
  std::string host;
  int port = 0;
  bool tls = false;
  // A known hash to check against when the user is unknown, so that the
  // answer takes as long as for a wrong password.
  std::string dummyHash;

  // Uses the injected clock when one is set, else the real one; Start passes this to the sessions
  // and the API through a lambda.
  int64_t Now() const { return opts.now ? opts.now() : NowSeconds(); }

  // Runs `fn` with a connection of the pool; 503 when none opens.
  template <typename Fn>
  void WithStore(httplib::Response& res, Fn fn) {
    std::string err;
    // A failed Take answers 503 without calling fn. On success the connection returns to the pool
    // only after fn's answer has been written into res.
    std::unique_ptr<CSrvStore> s = pool->Take(err);
    if (!s) {
      Log(1, "web: database: %s", err.c_str());
      Send(res, ApiError(503, "database unavailable"));
      return;
    }
    Send(res, fn(*s));
    pool->Give(std::move(s));
  }

  // An absent cookie stops here, so sessions->Find is never asked about an empty token.
  bool SessionOf(const httplib::Request& req, WebSession& s) {
    std::string token = CookieValue(req, kCookie);
    return !token.empty() && sessions->Find(token, s);
  }

  // API routes: 401 without a session.
  void Api(const char* pattern, std::function<ApiResult(CSrvStore&, const httplib::Request&, const WebSession&)> fn) {
    // Registers a GET route. The no-store header keeps browsers from caching data that belongs to
    // one session.
    server->Get(pattern, [this, fn](const httplib::Request& req, httplib::Response& res) {
      WebSession s;
      if (!SessionOf(req, s)) return Send(res, ApiError(401, "log in first"));
      res.set_header("Cache-Control", "no-store");
      WithStore(res, [&](CSrvStore& db) { return fn(db, req, s); });
    });
  }

  // Actions: a session, its CSRF token and the admin role.
  void Action(const char* pattern,
              std::function<ApiResult(CSrvStore&, const httplib::Request&, const WebSession&)> fn) {
    // POST routes check in this order: session (401), then CSRF token (403), then admin role
    // (403). A connection is taken only after all three pass, so a refused action never reaches
    // the store.
    server->Post(pattern, [this, fn](const httplib::Request& req, httplib::Response& res) {
      WebSession s;
      if (!SessionOf(req, s)) return Send(res, ApiError(401, "log in first"));
      std::string token = req.get_header_value("X-CSRF-Token");
      // Reads the X-CSRF-Token header, or the csrf parameter when the header is empty. The
      // expected value is the one Login and /api/v1/session hand to the page.
      if (token.empty()) token = req.get_param_value("csrf");
      if (!SameSecret(token, s.csrf)) {
        Log(1, "web: %s %s from %s without a valid CSRF token refused", req.method.c_str(),
            Printable(req.path).c_str(), req.remote_addr.c_str());
        return Send(res, ApiError(403, "missing or wrong CSRF token"));
      }
      // Only the role string "admin" may act; a viewer gets 403 even when its CSRF token is valid.
      if (s.role != "admin") return Send(res, ApiError(403, "viewers may not act"));
      res.set_header("Cache-Control", "no-store");
      WithStore(res, [&](CSrvStore& db) { return fn(db, req, s); });
    });
  }

  // Pages: to the login page without a session.
  void Page(const char* pattern, const char* file) {
    // The 303 makes the browser fetch /login with a GET.
    server->Get(pattern, [this, file](const httplib::Request& req, httplib::Response& res) {
      WebSession s;
      if (!SessionOf(req, s)) {
        res.status = 303;
        res.set_header("Location", "/login");
        return;
      }
      ServeAsset(res, file);
    });
  }

  // Looks the name up among the embedded assets and answers a plain-text 404 on a miss. The bytes
  // are passed together with their size, so they need no terminating NUL.
  void ServeAsset(httplib::Response& res, const std::string& name) {
    const WebAsset* a = FindWebAsset(name);
    if (a == nullptr) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    res.set_content(reinterpret_cast<const char*>(a->data), a->size, MimeOf(name));
  }

  // Takes user and password from the request parameters. The store is asked only about a name that
  // ValidUserName accepts, and the connection goes back to the pool before any password is
  // checked.
  void Login(const httplib::Request& req, httplib::Response& res) {
    const std::string user = req.get_param_value("user"), password = req.get_param_value("password");
    WebUser u;
    bool known = false;
    {
      std::string err;
      std::unique_ptr<CSrvStore> db = pool->Take(err);
      if (!db) return Send(res, ApiError(503, "database unavailable"));
      known = ValidUserName(user) && db->LoadWebUser(user, u);
      pool->Give(std::move(db));
    }
    // VerifyPassword comes first in the && chain, so it runs for unknown names too, against
    // dummyHash. This way an unknown name costs the same hash work as a wrong password. A stored
    // role that ValidRole rejects also fails the login.
    bool ok = VerifyPassword(password, known ? u.hash : dummyHash) && known && ValidRole(u.role);
    if (!ok) {
      Log(1, "web: failed login as \"%s\" from %s", Printable(user, 64).c_str(), req.remote_addr.c_str());
      // Slows down guessing; this thread only, other requests go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.loginDelayMs));
      return Send(res, ApiError(401, "wrong user name or password"));
    }
    WebSession s = sessions->Create(u.name, u.role);
    Log(2, "web: %s (%s) logged in from %s", u.name.c_str(), u.role.c_str(), req.remote_addr.c_str());
    // The cookie is HttpOnly and SameSite=Strict. Secure is added only under TLS, because a Secure
    // cookie would not come back over plain HTTP.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + s.token + "; Path=/; HttpOnly; SameSite=Strict" +
                                     (tls ? "; Secure" : ""));
    // The CSRF token is sent only in this body, not in the cookie. The page must keep it, or fetch
    // it again from /api/v1/session, and send it with each action.
    Send(res, JsonOk("{\"user\":" + JsonString(s.user) + ",\"role\":" + JsonString(s.role) +
                                 ",\"csrf\":" + JsonString(s.csrf) + "}"));
  }

  void Routes();
};

// Called once by Start before binding. Every handler captures `this`, so Impl must outlive the
// server thread; the destructor's Stop joins that thread first.
void CSrvHttp::Impl::Routes() {
  httplib::Server& s = *server;
  // Added to every response: no MIME sniffing, no framing, no referrer, and a content policy that
  // allows same-origin scripts, styles and form targets, plus data: images.
  s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"X-Frame-Options", "DENY"},
                         {"Referrer-Policy", "no-referrer"},
                         {"Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'; "
                          "form-action 'self'"}});
  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    Log(3, "web: %s %s %d", req.method.c_str(), Printable(req.path).c_str(), res.status);
  });
  // The library refuses request bodies larger than 64 KiB (64 * 1024 bytes) before any handler
  // runs.
  s.set_payload_max_length(64 * 1024);

  // Without a session: the login page with its style and script, the login
  // itself and the health route.
  s.Get("/login", [this](const httplib::Request&, httplib::Response& res) { ServeAsset(res, "login.html"); });
  s.Get("/static/app.css", [this](const httplib::Request&, httplib::Response& res) { ServeAsset(res, "app.css"); });
  s.Get("/static/login.js", [this](const httplib::Request&, httplib::Response& res) { ServeAsset(res, "login.js"); });
  s.Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
  s.Post("/api/v1/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });

  Page("/", "fleet.html");
  Page("/client", "client.html");
  Page("/software", "software.html");
  Page("/events", "events.html");
  // Serves the other scripts only with a session. The pattern allows only lower-case letters
  // before .js, so no slash or extra dot reaches ServeAsset. chart.js comes from the file read at
  // Start rather than from the embedded assets. When that copy is empty the answer is 404.
  s.Get(R"(/static/([a-z]+\.js))", [this](const httplib::Request& req, httplib::Response& res) {
    WebSession ses;
    if (!SessionOf(req, ses)) return Send(res, ApiError(401, "log in first"));
    const std::string name = req.matches[1];
    if (name == "chart.js") {
      if (chartJs.empty()) return Send(res, ApiError(404, "the chart library is not installed"));
      res.set_content(chartJs, "text/javascript; charset=utf-8");
      return;
    }
    ServeAsset(res, name);
  });

  // Lets a reloaded page recover its user, role and CSRF token without logging in again.
  Api("/api/v1/session", [](CSrvStore&, const httplib::Request&, const WebSession& ses) {
    return JsonOk("{\"user\":" + JsonString(ses.user) + ",\"role\":" + JsonString(ses.role) +
                              ",\"csrf\":" + JsonString(ses.csrf) + "}");
  });
  Api("/api/v1/clients", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Clients(db, req.params);
  });
  // [^/]+ captures a single path segment, and the whole path must match. So
  // /api/v1/clients/X/software is left to its own route, and the client id reaches CWebApi as
  // text.
  Api(R"(/api/v1/clients/([^/]+))", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Client(db, req.matches[1]);
  });
  Api(R"(/api/v1/clients/([^/]+)/software)", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->ClientSoftware(db, req.matches[1], req.params);
  });
  Api(R"(/api/v1/clients/([^/]+)/reports)", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->ClientReports(db, req.matches[1]);
  });
  Api(R"(/api/v1/clients/([^/]+)/events)", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->ClientEvents(db, req.matches[1], req.params);
  });
  Api(R"(/api/v1/clients/([^/]+)/device-events)",
      [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
        return api->ClientDeviceEvents(db, req.matches[1], req.params);
      });
  Api("/api/v1/device-events", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->DeviceEvents(db, req.params);
  });
  Api(R"(/api/v1/reports/([^/]+))", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Report(db, req.matches[1]);
  });
  Api(R"(/api/v1/commands/([^/]+))", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Command(db, req.matches[1]);
  });
  Api("/api/v1/events", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Events(db, req.params);
  });
  Api("/api/v1/software", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Software(db, req.params);
  });
  Api("/api/v1/changes", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Changes(db, req.params);
  });
  Api("/api/v1/export", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Export(db, req.params);
  });
  Api("/api/v1/stats", [this](CSrvStore& db, const httplib::Request& req, const WebSession&) {
    return api->Stats(db, req.params);
  });

  // Logout is an Action, so it also needs the CSRF token. Ending the token makes SessionOf fail
  // for any later request that carries the same cookie.
  Action("/api/v1/logout", [this](CSrvStore&, const httplib::Request&, const WebSession& ses) {
    sessions->End(ses.token);
    return JsonOk("{\"logged_out\":true}");
  });
  // Each action passes CWebApi the client id from the path and the name of the acting session
  // user.
  Action(R"(/api/v1/clients/([^/]+)/scan)", [this](CSrvStore& db, const httplib::Request& req, const WebSession& ses) {
    return api->Scan(db, req.matches[1], req.params, ses.user);
  });
  Action(R"(/api/v1/clients/([^/]+)/request-report)",
         [this](CSrvStore& db, const httplib::Request& req, const WebSession& ses) {
           return api->RequestReport(db, req.matches[1], ses.user);
         });
  Action(R"(/api/v1/clients/([^/]+)/audit)", [this](CSrvStore& db, const httplib::Request& req, const WebSession& ses) {
    return api->Audit(db, req.matches[1], req.params, ses.user);
  });
  Action(R"(/api/v1/clients/([^/]+)/delete)",
         [this](CSrvStore& db, const httplib::Request& req, const WebSession& ses) {
           return api->Delete(db, req.matches[1], ses.user);
         });

  // Errors the library answers itself (no route, a malformed request) get a
  // JSON body under /api too.
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Leaves the library's own answer for responses that already have a body and for paths outside
    // /api/. Under /api/, any status other than 404 is reported as a bad request.
    if (!res.body.empty() || req.path.compare(0, 5, "/api/") != 0) return;
    Send(res, ApiError(res.status, res.status == 404 ? "no such route" : "bad request"));
  });
  // A handler that throws gets a 500 JSON answer; only the method and the path are logged, not the
  // exception.
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    Log(1, "web: %s %s failed", req.method.c_str(), Printable(req.path).c_str());
    Send(res, ApiError(500, "internal error"));
  });
}

// Only stores the options; nothing is opened or bound until Start.
CSrvHttp::CSrvHttp(HttpOptions opts) : m(std::make_unique<Impl>()) { m->opts = std::move(opts); }

// Stopping first ensures the server thread no longer uses Impl by the time m is destroyed.
CSrvHttp::~CSrvHttp() { Stop(); }

// Order matters: the options are checked before anything opens, the tables exist before serving,
// the routes are registered before binding, and the listening thread starts only once the port is
// bound.
bool CSrvHttp::Start(std::string& err) {
  sockaddr_in addr{};
  if (!ParseListen(m->opts.listen, addr)) {
    err = "--http wants ADDR:PORT, not " + m->opts.listen;
    return false;
  }
  // Setting exactly one of cert and key is an error; setting both selects HTTPS below.
  if (m->opts.tlsCert.empty() != m->opts.tlsKey.empty()) {
    err = "--tls-cert and --tls-key go together";
    return false;
  }
  m->pool = std::make_unique<StorePool>(m->opts.dbPath);
  {
    // The first connection proves the database reachable and creates the web users table. Any
    // failure here fails Start, with the store's message in err.
    std::unique_ptr<CSrvStore> db = m->pool->Take(err);
    if (!db) return false;
    if (!db->EnsureConsoleTables(err)) return false;
    m->pool->Give(std::move(db));
  }
  Impl* impl = m.get();
  // The sessions and the API read time through Impl::Now, so an injected opts.now reaches them as
  // well.
  auto clock = [impl] { return impl->Now(); };
  m->sessions = std::make_unique<CWebSessions>(clock, m->opts.sessionIdleSeconds, m->opts.maxSessions);
  m->api = std::make_unique<CWebApi>(clock);
  // Hash of a random value no user knows; Login checks against it when the name is unknown.
  m->dummyHash = HashPassword(RandomHex(16));
  std::string chartErr;
  // The chart library is optional. If it cannot be read within the 8u << 20 (8 MiB) limit, the
  // failure is only logged and charts stay off.
  if (!m->opts.chartJs.empty() && !ReadTextFile(m->opts.chartJs, m->chartJs, chartErr, 8u << 20)) {
    Log(1, "web: no charts: %s (install libjs-chart.js)", chartErr.c_str());
    m->chartJs.clear();
  }
  if (!m->opts.tlsCert.empty()) {
    m->server = std::make_unique<httplib::SSLServer>(m->opts.tlsCert.c_str(), m->opts.tlsKey.c_str());
    m->tls = true;
  } else {
    m->server = std::make_unique<httplib::Server>();
  }
  // is_valid is false when the TLS certificate or key cannot be loaded, which is why the error
  // names both files.
  if (!m->server->is_valid()) {
    err = "cannot use the TLS certificate " + m->opts.tlsCert + " with the key " + m->opts.tlsKey;
    return false;
  }
  // A thread count of zero or less falls back to 4 handler threads.
  int threads = m->opts.threads > 0 ? m->opts.threads : 4;
  m->server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  m->Routes();
  m->host = AddrText(addr);
  // Keeps the text before the last ':' as the bind address, dropping the port part.
  m->host = m->host.substr(0, m->host.rfind(':'));
  int port = ntohs(addr.sin_port);
  // Port 0 lets the system choose a port; the chosen one is stored so that Port() and Url() report
  // the real value.
  if (port == 0) {
    port = m->server->bind_to_any_port(m->host);
    if (port <= 0) {
      err = "cannot bind the web console to " + m->opts.listen;
      return false;
    }
  } else if (!m->server->bind_to_port(m->host, port)) {
    err = "cannot bind the web console to " + m->opts.listen;
    return false;
  }
  m->port = port;
  // listen_after_bind serves until stop() is called, so it runs on a thread of its own.
  m->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() only acts on a running server: wait until it runs.
  for (int i = 0; i < 30000 && !m->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Log(2, "web console on %s", Url().c_str());
  return true;
}

// Works after a failed or missing Start: stop() runs only when a server exists, and join only when
// the thread was started. A second call finds nothing left to join.
void CSrvHttp::Stop() {
  if (m->server) m->server->stop();
  if (m->thread.joinable()) m->thread.join();
}

// Stays 0 until Start has bound a port.
uint16_t CSrvHttp::Port() const { return static_cast<uint16_t>(m->port); }

std::string CSrvHttp::Url() const {
  return std::string(m->tls ? "https" : "http") + "://" + m->host + ":" + std::to_string(m->port) + "/";
}

}  // namespace vyksrv
