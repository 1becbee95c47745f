// The web console's API over real HTTP on 127.0.0.1 against a scripted fleet
// in a scratch database of either engine: routes, parameters, errors, what is
// refused without a session, without the CSRF token or to a viewer, and a
// login set by `vyk-server passwd`.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../platform/PlatformTestUtil.h"
#include "SrvFleet.h"
#include "SrvStoreEngines.h"
#include "SrvHttp.h"
#include "SrvInventory.h"
#include "SrvSqliteStore.h"
#include "SrvWebApi.h"
#include "SrvWebAuth.h"

namespace {

using srvtest::Engine;
using vyksrv::CSqliteStore;

// The console and store clock. Every client's last_seen, report stamp and session age is set as an
// offset from it.
const int64_t kNow = 1800000000;  // the test's clock
const int64_t kDay = 86400;

// When the store stamps the report being added.
std::atomic<int64_t> g_reportTime{kNow};
// Handed to the store in SetUp. AddReport sets g_reportTime before each StoreReport, so reports
// get the backdated stamps given to them.
int64_t ReportTime() { return g_reportTime.load(); }

// A whole report with the OS name wrapped in literal quotes, which the client detail shows without
// them. It has two identical CPU items, reported as "items":2. The version 12 is shared, so the
// stats show "Ubuntu 12".
std::string Whole(const std::string& os, const std::string& soft) {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2027-01-15 10:00:00</changeTime>"
         "<system><OSInfo><Name>\"" + os + "\"</Name><Version>12</Version></OSInfo></system>"
         "<hardware><CPU><CPUItem><name>cpu</name></CPUItem><CPUItem><name>cpu</name></CPUItem></CPU></hardware>"
         "<software><installedSoft>" + soft + "</installedSoft></software></content></msg>";
}
// A type is emitted only when given; change reports use "delete" and "add".
std::string Pkg(const std::string& name, const std::string& version, const std::string& type = "") {
  return "<installSoftItem>" + (type.empty() ? "" : "<type>" + type + "</type>") + "<name>" + name +
         "</name><version>" + version + "</version></installSoftItem>";
}
// A change report with only a software section.
std::string Change(const std::string& soft) {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><software><installedSoft>" + soft +
         "</installedSoft></software></content></msg>";
}

class HttpTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string err, why;
    // An empty location means the engine is unavailable; the macro then skips or fails with the
    // reason.
    m_where = srvtest::StoreLocation(GetParam(), m_dir, why);
    if (m_where.empty()) VYK_SKIP_OR_FAIL_WITHOUT_PG(why);
    m_db = vyksrv::OpenStore(m_where, true, err);
    ASSERT_TRUE(m_db) << err;
    // The clock is set before any report is stored, so every stamp comes from g_reportTime.
    m_db->SetClock(ReportTime);
    // #1 online, registered, two reports; #2 offline for 40 days; #3 waits
    // for audit; #4 new, online, a computer name a spreadsheet would run.
    Exec("INSERT INTO clients(id, client_id, asset_no, reg_state, audit, computer_name, version, login_user,"
         " address, first_seen, last_seen, online) VALUES"
         " (1, 'cid-1', 'VYK-000001', 'registered', 'none', 'pc-alpha', '2.1', 'ann', '10.0.0.1:4000', 1, " +
         std::to_string(kNow - 60) + ", 1),"
         " (2, 'cid-2', 'VYK-000002', 'registered', 'none', 'pc-beta', '2.0', 'bob', '10.0.0.2:4000', 1, " +
         std::to_string(kNow - 40 * kDay) + ", 0),"
         " (3, 'cid-3', 'VYK-000003', 'waiting', 'wait', 'pc-gamma', '2.1', '', '10.0.0.3:4000', 1, " +
         std::to_string(kNow - 2 * kDay) + ", 0),"
         " (4, 'cid-4', NULL, 'new', 'none', '=cmd|x', '2.1', '', '10.0.0.4:4000', 1, " + std::to_string(kNow - 5) +
         ", 1)");
    // Client #1's whole report has bash and vim, and its later change removes vim and adds curl.
    // Its current software is therefore bash 5.2 and curl 7.88, with vim shown as removed. Client
    // #2 alone has bash 5.1.
    AddReport(1, "whole", Whole("Debian GNU/Linux", Pkg("bash", "5.2") + Pkg("vim", "9.0")), kNow - 3 * kDay);
    AddReport(1, "change", Change(Pkg("vim", "9.0", "delete") + Pkg("curl", "7.88", "add")), kNow - kDay);
    AddReport(2, "whole", Whole("Ubuntu", Pkg("bash", "5.1")), kNow - 40 * kDay);
    // The only event row, for client 1, ten seconds before kNow.
    Exec("INSERT INTO events(time, client, kind, detail) VALUES(" + std::to_string(kNow - 10) +
         ", 1, 'online', 'from 10.0.0.1')");
    // A USB stick blocked on #2.
    Exec("INSERT INTO usb_events(client, record_id, time, received, action, vid, pid, serial, kind, rule, \"user\")"
         " VALUES(2, 'r1', " + std::to_string(kNow - 41 * kDay) + ", " + std::to_string(kNow - 40 * kDay) +
         ", 'blocked', '1b1c', '1a0e', 'SN1', 'storage', '1-vykdisablestorage.rules', 'bob')");
    // One admin and one viewer, used by the role checks.
    ASSERT_TRUE(m_db->SaveWebUser({"admin", "admin", vyksrv::HashPassword("admin-pass", 1000)}, err)) << err;
    ASSERT_TRUE(m_db->SaveWebUser({"view", "viewer", vyksrv::HashPassword("view-pass", 1000)}, err)) << err;

    vyksrv::HttpOptions o;
    o.listen = "127.0.0.1:0";
    o.dbPath = m_where;
    o.chartJs = "";
    o.loginDelayMs = 0;
    // Console time follows m_now, so SessionsEndAfterIdleTime can age sessions without waiting.
    o.now = [this] { return m_now.load(); };
    m_http = std::make_unique<vyksrv::CSrvHttp>(o);
    ASSERT_TRUE(m_http->Start(err)) << err;
  }

  // Raw SQL against the same location, bypassing the store, for fixture rows and counts.
  void Exec(const std::string& sql) { ASSERT_TRUE(srvtest::RawExec(m_where, sql)); }
  // The document must parse into rows or the test fails. The stamp is set just before storing, so
  // the report is dated `when`.
  void AddReport(int client, const std::string& kind, const std::string& doc, int64_t when) {
    int64_t id = 0;
    vyksrv::ReportRows rows;
    ASSERT_TRUE(vyksrv::ParseReportRows(doc, rows));
    g_reportTime = when;
    ASSERT_TRUE(m_db->StoreReport(client, kind, doc, "", rows, id)) << m_db->LastError();
  }
  int64_t Count(const std::string& sql) { return srvtest::RawCount(m_where, sql); }

  // A new connection for each request, with a 60-second read timeout.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", m_http->Port());
    c.set_read_timeout(60, 0);
    return c;
  }
  // Logs in; the cookie and the CSRF token of the session.
  std::pair<std::string, std::string> Login(const std::string& user, const std::string& password) {
    httplib::Client c = Client();
    auto res = c.Post("/api/v1/login", httplib::Params{{"user", user}, {"password", password}});
    if (!res || res->status != 200) {
      ADD_FAILURE() << "login as " << user << " failed";
      return {};
    }
    std::string cookie = res->get_header_value("Set-Cookie");
    // The token is taken as the 64 characters after the 8-character prefix "csrf":".
    std::string csrf = res->body.substr(res->body.find("\"csrf\":\"") + 8, 64);
    // Only "name=value" before the first ';' is kept, ready to send back as a Cookie header.
    return {cookie.substr(0, cookie.find(';')), csrf};
  }
  httplib::Result Get(const std::string& path, const std::string& cookie) {
    httplib::Client c = Client();
    httplib::Headers h;
    // An empty cookie sends no header, which is how the unauthenticated cases are made.
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return c.Get(path.c_str(), h);
  }
  httplib::Result Post(const std::string& path, const std::string& cookie, const std::string& csrf,
                       const std::string& form = "") {
    httplib::Client c = Client();
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    // The header is omitted when the token is empty, so a case can carry the token as a form field
    // instead or leave it out.
    if (!csrf.empty()) h.emplace("X-CSRF-Token", csrf);
    return c.Post(path.c_str(), h, form, "application/x-www-form-urlencoded");
  }

  ScratchDir m_dir;
  std::string m_where;
  std::unique_ptr<vyksrv::CSrvStore> m_db;
  std::atomic<int64_t> m_now{kNow};
  std::unique_ptr<vyksrv::CSrvHttp> m_http;
};

// Counts from the fixture: 4 clients. #1 and #4 are online and #2 and #3 offline. #3 (waiting) and
// #4 (new) are unregistered, #3 awaits audit, and only #2, silent 40 days, is stale at the
// default. With stale_days=1, #3 (two days) joins it.
TEST_P(HttpTest, QuestionsAnswerWithStatusAndContent) {
  auto admin = Login("admin", "admin-pass");
  struct Case {
    const char* path;
    int status;
    const char* want;  // in the body
  } cases[] = {
      {"/api/v1/health", 200, "\"ok\":true"},
      {"/api/v1/session", 200, "\"role\":\"admin\""},
      {"/api/v1/clients", 200, "\"counts\":{\"all\":4,\"online\":2,\"offline\":2,\"unregistered\":2,\"audit\":1,"
                               "\"stale\":1}"},
      {"/api/v1/clients?q=alph", 200, "\"total\":1"},
      {"/api/v1/clients?q=%25", 200, "\"total\":0"},  // LIKE wildcards are plain text
      {"/api/v1/clients?state=stale&stale_days=30", 200, "\"asset_no\":\"VYK-000002\""},
      {"/api/v1/clients?state=stale&stale_days=1", 200, "\"total\":2"},
      {"/api/v1/clients?state=audit", 200, "\"computer_name\":\"pc-gamma\""},
      {"/api/v1/clients?state=unregistered", 200, "\"total\":2"},
      {"/api/v1/clients?sort=computer_name&order=desc&per_page=1", 200, "\"computer_name\":\"pc-gamma\""},
      {"/api/v1/clients?sort=last_report&order=desc&per_page=1&page=2", 200, "\"computer_name\":\"pc-beta\""},
      {"/api/v1/clients?state=gone", 400, "parameter state"},
      {"/api/v1/clients?per_page=501", 400, "per_page"},
      {"/api/v1/clients?page=0", 400, "page"},
      {"/api/v1/clients?sort=id;drop", 400, "parameter sort"},
      {"/api/v1/clients?q=a&q=b", 400, "more than once"},
      {"/api/v1/clients?color=red", 400, "unknown parameter color"},
      {"/api/v1/clients/1", 200, "\"os\":{\"name\":\"Debian GNU/Linux\",\"version\":\"12\"},\"software_count\":2"},
      {"/api/v1/clients/1", 200, "{\"name\":\"CPU\",\"items\":2}"},
      {"/api/v1/clients/4", 200, "\"inventory\":null"},
      {"/api/v1/clients/99", 404, "no client 99"},
      {"/api/v1/clients/abc", 400, "digits"},
      {"/api/v1/clients/1/software", 200,
       "\"software\":[{\"name\":\"bash\",\"version\":\"5.2\"},{\"name\":\"curl\",\"version\":\"7.88\"}]"},
      {"/api/v1/clients/1/software", 200, "\"change\":\"removed\",\"name\":\"vim\",\"version\":\"9.0\""},
      {"/api/v1/clients/1/software?q=CUR", 200, "\"software\":[{\"name\":\"curl\""},
      {"/api/v1/clients/1/reports", 200, "\"kind\":\"change\""},
      {"/api/v1/reports/1", 200, "<name>vim</name>"},
      {"/api/v1/reports/77", 404, "no report 77"},
      {"/api/v1/clients/1/events", 200, "\"kind\":\"online\""},
      {"/api/v1/events?limit=0", 400, "limit"},
      {"/api/v1/events?client=99", 404, "no client"},
      {"/api/v1/software?name=bash", 200, "\"version\":\"5.1\",\"count\":1"},
      {"/api/v1/software?name=bash&version=5.2", 200, "\"computer_name\":\"pc-alpha\""},
      {"/api/v1/software?name=UR&like=1", 200, "\"name\":\"curl\""},
      {"/api/v1/software?name=vim", 200, "{\"software\":[]}"},  // removed by the change report
      {"/api/v1/software", 400, "parameter name"},
      {"/api/v1/changes?since=2027-01-01", 200, "\"change\":\"added\",\"name\":\"curl\""},
      {"/api/v1/changes?since=2099-01-01", 200, "\"changes\":[]"},
      {"/api/v1/changes?since=2027-02-30", 400, "since"},
      {"/api/v1/stats", 200, "{\"label\":\"1-7 days\",\"clients\":1}"},
      {"/api/v1/stats", 200, "{\"label\":\"Ubuntu 12\",\"clients\":1}"},
      {"/api/v1/export?format=xml", 400, "format"},
      {"/api/v1/export", 200, "\"client_id\":\"cid-3\""},
      {"/api/v1/export?format=csv", 200, "4,,'=cmd|x,cid-4"},
      {"/api/v1/commands/5", 404, "no command"},
      {"/api/v1/device-events", 200, "\"action\":\"blocked\",\"vid\":\"1b1c\",\"pid\":\"1a0e\""},
      {"/api/v1/device-events?device=1B1C:1A0E&blocked=1&since=2026-01-01", 200, "\"serial\":\"SN1\""},
      {"/api/v1/device-events?device=1b1c:ffff", 200, "{\"device_events\":[]}"},
      {"/api/v1/device-events?device=1b1c", 400, "parameter device"},
      {"/api/v1/device-events?client=1", 200, "{\"device_events\":[]}"},
      {"/api/v1/clients/2/device-events", 200, "\"blocked\":[{\"client\":2"},
      {"/api/v1/clients/9/device-events", 404, "no client"},
      {"/api/v1/nothing", 404, "no such route"},
  };
  // Each case must match both the status and a fragment of the body, so a correct status with the
  // wrong content still fails.
  for (const Case& c : cases) {
    auto res = Get(c.path, admin.first);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body;
    EXPECT_NE(res->body.find(c.want), std::string::npos) << c.path << ": " << res->body;
  }
}

TEST_P(HttpTest, NothingAnswersWithoutASessionButLoginAndHealth) {
  // Both no cookie and a cookie naming an unknown session get 401, and no body leaks an asset
  // number.
  for (const char* path : {"/api/v1/clients", "/api/v1/clients/1", "/api/v1/reports/1", "/api/v1/export?format=csv",
                           "/api/v1/session", "/static/fleet.js", "/static/chart.js"}) {
    for (const char* cookie : {"", "vyk_session=0123456789abcdef"}) {
      auto res = Get(path, cookie);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
      EXPECT_EQ(res->body.find("VYK-"), std::string::npos) << path;
    }
  }
  // HTML pages redirect to the login page instead of answering 401.
  for (const char* page : {"/", "/client?id=1", "/software", "/events"}) {
    auto res = Get(page, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << page;
    EXPECT_EQ(res->get_header_value("Location"), "/login");
  }
  EXPECT_EQ(Post("/api/v1/clients/1/scan", "", "")->status, 401);
  // Only these answer without a session.
  for (const char* open : {"/login", "/static/login.js", "/static/app.css", "/api/v1/health"}) {
    EXPECT_EQ(Get(open, "")->status, 200) << open;
  }
}

// The order does not matter; each login uses its own client, and only successful ones set a
// cookie.
TEST_P(HttpTest, LoginSetsAStrictCookieAndWrongPasswordsAreRefused) {
  struct Case {
    const char* user;
    const char* password;
    int status;
  } cases[] = {
      {"admin", "admin-pass", 200}, {"admin", "wrong", 401}, {"nobody", "admin-pass", 401},
      {"admin", "", 401},           {"", "", 401},           {"view", "view-pass", 200},
  };
  for (const Case& c : cases) {
    httplib::Client cl = Client();
    auto res = cl.Post("/api/v1/login", httplib::Params{{"user", c.user}, {"password", c.password}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.user << "/" << c.password;
    std::string cookie = res->get_header_value("Set-Cookie");
    if (c.status == 200) {
      EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
      EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
      EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP here
    } else {
      EXPECT_EQ(cookie, "");
    }
  }
  // Logging out ends the session.
  auto s = Login("admin", "admin-pass");
  EXPECT_EQ(Get("/api/v1/session", s.first)->status, 200);
  EXPECT_EQ(Post("/api/v1/logout", s.first, s.second)->status, 200);
  EXPECT_EQ(Get("/api/v1/session", s.first)->status, 401);
}

// The idle limit is eight hours and each request restarts it: two waits of one second short both
// pass, and a full eight hours fails.
TEST_P(HttpTest, SessionsEndAfterIdleTime) {
  auto s = Login("admin", "admin-pass");
  m_now += 8 * 3600 - 1;
  EXPECT_EQ(Get("/api/v1/clients", s.first)->status, 200);  // a request keeps it alive
  m_now += 8 * 3600 - 1;
  EXPECT_EQ(Get("/api/v1/clients", s.first)->status, 200);
  m_now += 8 * 3600;
  EXPECT_EQ(Get("/api/v1/clients", s.first)->status, 401);
}

// The cases run in order and change shared state. Accepted scans become commands 1 and 2, #3's
// audit succeeds once, and #2 is deleted and then gives 404.
TEST_P(HttpTest, ActionsNeedTheTokenAndTheAdminRole) {
  auto admin = Login("admin", "admin-pass");
  auto viewer = Login("view", "view-pass");
  struct Case {
    const char* path;
    const char* form;
    bool viewer;
    bool token;
    int status;
    const char* want;
  } cases[] = {
      {"/api/v1/clients/1/scan", "", false, false, 403, "CSRF"},
      {"/api/v1/clients/1/scan", "csrf=wrong", false, false, 403, "CSRF"},
      {"/api/v1/clients/1/scan", "", true, true, 403, "viewers"},
      {"/api/v1/clients/1/scan", "all=2", false, true, 400, "parameter all"},
      {"/api/v1/clients/2/scan", "", false, true, 409, "offline"},
      {"/api/v1/clients/9/scan", "", false, true, 404, "no client"},
      {"/api/v1/clients/1/scan", "", false, true, 202, "\"command\":1"},
      {"/api/v1/clients/1/scan", "all=1", false, true, 202, "\"command\":2"},
      {"/api/v1/clients/1/audit", "decision=success", false, true, 409, "not waiting for audit"},
      {"/api/v1/clients/3/audit", "decision=maybe", false, true, 400, "decision"},
      {"/api/v1/clients/3/audit", "decision=success", false, true, 200, "\"audit\":\"success\""},
      {"/api/v1/clients/2/request-report", "", false, true, 200, "\"report_requested\":true"},
      {"/api/v1/clients/1/delete", "", false, true, 409, "online"},
      {"/api/v1/clients/2/delete", "", true, true, 403, "viewers"},
      {"/api/v1/clients/2/delete", "", false, true, 200, "\"deleted\":2"},
      {"/api/v1/clients/2/delete", "", false, true, 404, "no client"},
  };
  for (const Case& c : cases) {
    // Cookie and token come from the viewer's or the admin's session; c.token decides whether the
    // token is sent at all.
    const auto& s = c.viewer ? viewer : admin;
    auto res = Post(c.path, s.first, c.token ? s.second : "", c.form);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.form << ": " << res->body;
    EXPECT_NE(res->body.find(c.want), std::string::npos) << c.path << " " << c.form << ": " << res->body;
  }
  // What the accepted ones did, in the database the engine reads.
  EXPECT_EQ(Count("SELECT count(*) FROM commands WHERE client=1 AND state='pending'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM commands WHERE kind='scan-all'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM clients WHERE id=3 AND reg_state='registered' AND audit='success'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM clients WHERE id=2"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE client=2"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM usb_events WHERE client=2"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE kind='client deleted'"), 1);
  // The token also works as a form field, for a plain form.
  EXPECT_EQ(Post("/api/v1/clients/1/scan", admin.first, "", "csrf=" + admin.second)->status, 202);
  auto cmd = Get("/api/v1/commands/1", admin.first);
  EXPECT_NE(cmd->body.find("\"state\":\"pending\""), std::string::npos) << cmd->body;
}

// `vyk-server passwd` on the store's location (SQLite file or URL) sets a
// login the running console accepts at once, with its role.
TEST_P(HttpTest, PasswdSetsALoginTheConsoleAccepts) {
  // The built server binary, located through the build's directory macro.
  const std::string bin = std::string(VYK_BUILD_BIN_DIR) + "/vyk-server";
  // The password is piped on stdin, ending in a newline. The result is the exit status, or -1 if
  // popen fails or the process did not exit normally.
  auto passwd = [&](const std::string& user, const std::string& role, const std::string& password) {
    const std::string cmd = "'" + bin + "' passwd " + user + " --role " + role + " --db '" + m_where + "' >/dev/null";
    FILE* p = popen(cmd.c_str(), "w");
    if (p == nullptr) return -1;
    fputs((password + "\n").c_str(), p);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // Exit status 1 refuses a password under eight characters.
  EXPECT_EQ(passwd("ops", "viewer", "short"), 1);  // under 8 characters
  EXPECT_EQ(passwd("ops", "viewer", "ops-password"), 0);
  auto s = Login("ops", "ops-password");
  auto res = Get("/api/v1/session", s.first);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\"role\":\"viewer\""), std::string::npos) << res->body;
  // A new password replaces the old one.
  EXPECT_EQ(passwd("ops", "admin", "ops-password-2"), 0);
  // The old password is refused once the new one is set.
  httplib::Client c = Client();
  auto old = c.Post("/api/v1/login", httplib::Params{{"user", "ops"}, {"password", "ops-password"}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 401);
  s = Login("ops", "ops-password-2");
  EXPECT_NE(Get("/api/v1/session", s.first)->body.find("\"role\":\"admin\""), std::string::npos);
}

// Every HttpTest case runs once against each store engine.
INSTANTIATE_TEST_SUITE_P(Engines, HttpTest, ::testing::Values(Engine::Sqlite, Engine::Postgres), srvtest::EngineName);

// A throw-away self-signed certificate for 127.0.0.1, made for this test.
bool MakeCertificate(const std::string& certPath, const std::string& keyPath) {
  // A P-256 key, and a certificate valid from one hour before to one hour after now. Issuer and
  // subject are the same name, and it is signed with its own key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key != nullptr && x != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    ok = X509_sign(x, key, EVP_sha256()) > 0;
  }
  // The files are opened only when signing succeeded, and ok needs both PEM writes. X509_free and
  // EVP_PKEY_free accept null, so cleanup runs on every path.
  FILE* c = ok ? fopen(certPath.c_str(), "w") : nullptr;
  FILE* k = ok ? fopen(keyPath.c_str(), "w") : nullptr;
  ok = c && k && PEM_write_X509(c, x) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) fclose(c);
  if (k) fclose(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

TEST(WebTls, CookieIsSecureOverHttps) {
  ScratchDir dir;
  std::string err;
  {
    // The block closes the store before the console opens the same file.
    CSqliteStore db;
    ASSERT_TRUE(db.Open(dir.file("server.db"), true, err)) << err;
    ASSERT_TRUE(db.SaveWebUser({"admin", "admin", vyksrv::HashPassword("admin-pass", 1000)}, err)) << err;
  }
  ASSERT_TRUE(MakeCertificate(dir.file("cert.pem"), dir.file("key.pem")));
  vyksrv::HttpOptions o;
  o.listen = "127.0.0.1:0";
  o.dbPath = dir.file("server.db");
  o.chartJs = "";
  o.tlsCert = dir.file("cert.pem");
  o.tlsKey = dir.file("key.pem");
  vyksrv::CSrvHttp http(o);
  ASSERT_TRUE(http.Start(err)) << err;
  EXPECT_EQ(http.Url().rfind("https://127.0.0.1:", 0), 0u) << http.Url();
  httplib::SSLClient c("127.0.0.1", http.Port());
  // The certificate is self-signed, so verification is off.
  c.enable_server_certificate_verification(false);
  c.set_read_timeout(60, 0);
  auto res = c.Post("/api/v1/login", httplib::Params{{"user", "admin"}, {"password", "admin-pass"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
  // Plain HTTP on the TLS port gets nothing.
  httplib::Client plain("127.0.0.1", http.Port());
  plain.set_read_timeout(60, 0);
  auto bad = plain.Get("/api/v1/health");
  // Either no response or any status but 200.
  EXPECT_TRUE(!bad || bad->status != 200);

  vyksrv::HttpOptions wrong = o;
  // A file that is not a key must make Start fail with an error naming TLS.
  wrong.tlsKey = dir.file("server.db");  // not a key
  vyksrv::CSrvHttp refused(wrong);
  EXPECT_FALSE(refused.Start(err));
  EXPECT_NE(err.find("TLS"), std::string::npos) << err;
}

TEST(WebAuth, PasswordHashes) {
  std::string h = vyksrv::HashPassword("correct horse", 1000);
  // Two hashes of the same password differ, yet each verifies.
  EXPECT_NE(h, vyksrv::HashPassword("correct horse", 1000));  // salted
  EXPECT_TRUE(vyksrv::VerifyPassword("correct horse", h));
  // Refused hashes: empty, the plain password, truncated, an unknown scheme, an iteration count of
  // zero or far too large, a salt that is not hex, and trailing extra characters.
  for (const std::string& bad :
       std::vector<std::string>{"", "correct horse", h.substr(0, h.size() - 2), "md5$1$00$00",
                                "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$99999999999$00$00",
                                "pbkdf2-sha256$1000$zz$00", h + "00"}) {
    EXPECT_FALSE(vyksrv::VerifyPassword("correct horse", bad)) << bad;
  }
  // Verification is case-sensitive.
  EXPECT_FALSE(vyksrv::VerifyPassword("correct horsE", h));
}

TEST(WebApi, Parameters) {
  int64_t t = 0;
  // A leap day is accepted and the same day in a non-leap year refused. Months need two digits,
  // and nothing before the epoch's first day parses.
  EXPECT_TRUE(vyksrv::ParseSince("2024-02-29", t));
  EXPECT_EQ(t, 1709164800);
  EXPECT_TRUE(vyksrv::ParseSince("1970-01-01", t));
  EXPECT_EQ(t, 0);
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "yesterday", "", "-5", "1969-12-31"}) {
    EXPECT_FALSE(vyksrv::ParseSince(bad, t)) << bad;
  }
  // Cells with a comma or quote are wrapped in quotes, with inner quotes doubled. Cells starting
  // with '=', '@' or '-' get a leading apostrophe. "-3,4" gets both, the apostrophe first, as the
  // CSV export of client #4 shows.
  struct {
    const char* in;
    const char* out;
  } cells[] = {{"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"=1+2", "'=1+2"},  {"@SUM(A1)", "'@SUM(A1)"}, {"-3,4", "\"'-3,4\""}};
  for (const auto& c : cells) EXPECT_EQ(vyksrv::CsvQuote(c.in), c.out);
}

}  // namespace
