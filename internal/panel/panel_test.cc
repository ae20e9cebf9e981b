// The console frame end to end: a real dovrin-db with the full schema, the
// console Server behind a real HTTP listener, requests from the HTTP client.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/password.h"
#include "panel/reply.h"
#include "panel/route_table.h"
#include "panel/server.h"
#include "store/errors.h"
#include "store/migrations.h"
#include "store/users.h"
#include "testing/dovrindb_server.h"

namespace quarnel::panel {
namespace {

struct Reply {
  int status = 0;
  std::string body;
  std::string cookie;  // the session cookie set by the reply, "" when none
  http::Headers header;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class PanelTest : public testing::DovrinDbTest {
 protected:
  void SetUp() override {
    DovrinDbTest::SetUp();
    if (HasFatalFailure()) return;
    dovrindb::Config admin;
    admin.Addr = db().addr();
    admin.User = db().admin_user();
    admin.Pass = db().admin_password();
    admin.DB = db().admin_user();
    auto a = dovrindb::Connect(ctx_, admin);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE((*a)->Exec(ctx_, "CREATE DATABASE quarnel").ok());
    admin.DB = "quarnel";
    admin.Serialize = true;
    auto c = dovrindb::Connect(ctx_, admin);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_ = std::move(*c);
    Error mig = store::applyMigrations(ctx_, *conn_, nullptr);
    ASSERT_TRUE(mig.ok()) << mig.message();
    store_ = std::make_unique<store::Store>(*conn_);

    clock_.Set(NowMillis());
    server_.Store = store_.get();
    server_.Secret = "test session key";
    server_.InsecureCookies = true;
    server_.Version = "9.9.9";
    server_.clock = &clock_;
    ASSERT_TRUE(server_.Routes(mux_).ok());
    ASSERT_TRUE(mux_.Handle("/", [this](http::ResponseWriter& w, http::Request& r) { server_.ServeSPA(w, r); }).ok());
    http::ServerOptions opts;
    opts.handler = mux_.AsHandler();
    http_ = std::make_unique<http::testing::RunningServer>(opts);

    AddUser("admin", "admin", "admin-password");
  }

  void TearDown() override {
    http_.reset();
    store_.reset();
    if (conn_) conn_->Close();
  }

  void AddUser(const std::string& name, const std::string& role, const std::string& password) {
    Result<std::string> hash = HashPassword(password);
    ASSERT_TRUE(hash.ok());
    Error err = store::createUser(ctx_, *conn_, name, name + "@example.com", "Name " + name, role, *hash, "test");
    ASSERT_TRUE(err.ok()) << err.message();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& cookie = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = http_->url(path);
    req.body = body;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    if (!cookie.empty()) req.header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    Result<http::ClientResponse> resp = client_.Do(ctx_, req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    Reply r;
    if (!resp.ok()) return r;
    r.status = resp->status;
    r.body = resp->body;
    r.header = resp->header;
    for (std::string_view sc : resp->header.Values("Set-Cookie")) {
      constexpr std::string_view prefix = "quarnel_session=";
      if (sc.substr(0, prefix.size()) == prefix) {
        std::string_view v = sc.substr(prefix.size());
        r.cookie = std::string(v.substr(0, v.find(';')));
      }
    }
    return r;
  }

  std::string Login(const std::string& user, const std::string& password) {
    Reply r = Call("POST", "/api/auth/login", nlohmann::json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.cookie;
  }

  std::string UserID(const std::string& name) {
    Result<store::User> u = store::userByUsername(ctx_, *conn_, name);
    EXPECT_TRUE(u.ok());
    return u.ok() ? u->ID : "";
  }

  int CountEvents(const std::string& type) {
    auto rs = conn_->Query(ctx_, "SELECT count(*) FROM events WHERE event_type = '" + type + "'");
    EXPECT_TRUE(rs.ok()) << rs.error().message();
    if (!rs.ok() || rs->Rows.empty()) return -1;
    return static_cast<int>(dovrindb::AsInt64(rs->Rows[0][0]));
  }

  Context ctx_;
  FakeClock clock_;
  std::unique_ptr<dovrindb::Conn> conn_;
  std::unique_ptr<store::Store> store_;
  Server server_;
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> http_;
  http::Client client_;
};

TEST_F(PanelTest, SignInMeAndManageUsers) {
  std::string cookie = Login("  ADMIN ", "admin-password");
  ASSERT_FALSE(cookie.empty());
  Reply me = Call("GET", "/api/me", "", cookie);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["user"]["username"], "admin");
  EXPECT_EQ(me.json()["version"], "9.9.9");
  EXPECT_EQ(me.json()["org_id"], "");
  EXPECT_FALSE(me.cookie.empty());  // renewed
  EXPECT_EQ(me.header.Get("Content-Type"), "application/json");

  Reply made =
      Call("POST", "/api/users",
           R"({"username":"Olga","email":"o@x","name":"Olga","role":"operator","password":"op-password"})", cookie);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["user"]["username"], "olga");
  EXPECT_EQ(made.json()["user"].count("password_hash"), 0u);
  std::string id = made.json()["user"]["id"];

  Reply list = Call("GET", "/api/users", "", cookie);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["users"].size(), 2u);

  // A PATCH that leaves members out keeps them.
  Reply patched = Call("PATCH", "/api/users/" + id, R"({"name":"Olga P."})", cookie);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["user"]["name"], "Olga P.");
  EXPECT_EQ(patched.json()["user"]["email"], "o@x");
  EXPECT_EQ(patched.json()["user"]["role"], "operator");

  // A new password ends the user's older sessions.
  std::string olga = Login("olga", "op-password");
  ASSERT_EQ(Call("GET", "/api/me", "", olga).status, 200);
  ASSERT_EQ(Call("PATCH", "/api/users/" + id, R"({"password":"new-password"})", cookie).status, 200);
  EXPECT_EQ(Call("GET", "/api/me", "", olga).status, 401);
  EXPECT_FALSE(Login("olga", "new-password").empty());

  Reply gone = Call("DELETE", "/api/users/" + id, "", cookie);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json()["ok"], true);
  EXPECT_EQ(Call("DELETE", "/api/users/" + id, "", cookie).status, 404);
}

TEST_F(PanelTest, UsersAPIRefusals) {
  std::string cookie = Login("admin", "admin-password");
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/users", R"({"username":"  ","password":"long-enough"})", 400, "username is required"},
      {"POST", "/api/users", R"({"username":"p","password":"1234567"})", 400, "password must be at least 8 characters"},
      {"POST", "/api/users", R"({"username":"p","password":")" + std::string(73, 'x') + R"("})", 500,
       "could not hash password"},
      {"POST", "/api/users", R"({"username":" Admin ","password":"long-enough"})", 409,
       "a user with that username already exists"},
      {"POST", "/api/users", "not json", 400, "bad request"},
      {"POST", "/api/users", "", 400, "bad request"},
      {"PATCH", "/api/users/nope", R"({"name":"x"})", 404, "no such user"},
      {"PATCH", "/api/users/" + UserID("admin"), R"({"role":"viewer"})", 400, "at least one administrator must remain"},
      {"DELETE", "/api/users/" + UserID("admin"), "", 400, "you cannot delete your own account"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.body, cookie);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40) << ": " << r.body;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.body.substr(0, 40);
  }
  // 72 bytes is still a password.
  EXPECT_EQ(
      Call("POST", "/api/users", R"({"username":"p72","password":")" + std::string(72, 'x') + R"("})", cookie).status,
      200);
  // With a second administrator the first may step down; then the other may not.
  AddUser("root2", "admin", "root2-password");
  EXPECT_EQ(Call("PATCH", "/api/users/" + UserID("p72"), R"({"role":"viewer"})", cookie).status, 200);
  EXPECT_EQ(Call("PATCH", "/api/users/" + UserID("admin"), R"({"role":"operator"})", cookie).status, 200);
  std::string root2 = Login("root2", "root2-password");
  Reply last = Call("PATCH", "/api/users/" + UserID("root2"), R"({"role":"viewer"})", root2);
  EXPECT_EQ(last.status, 400) << last.body;
  EXPECT_EQ(last.json().value("error", ""), "at least one administrator must remain");
}

TEST_F(PanelTest, GuardsRunInOrderAndRenewOnlyOnSuccess) {
  AddUser("vera", "viewer", "viewer-password");
  AddUser("carl", "customer", "customer-password");
  std::string viewer = Login("vera", "viewer-password");
  std::string customer = Login("carl", "customer-password");

  struct Case {
    std::string name, method, path, cookie;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  } cases[] = {
      {"no cookie", "GET", "/api/users", "", {}, 401, "not signed in"},
      {"viewer on admin route", "GET", "/api/users", viewer, {}, 403, "insufficient role"},
      {"customer on me", "GET", "/api/me", customer, {}, 200, ""},
      {"cross-site POST before session",
       "POST",
       "/api/users",
       "",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross-origin request blocked"},
      {"same-site sibling refused",
       "POST",
       "/api/users",
       "",
       {{"Sec-Fetch-Site", "same-site"}},
       403,
       "cross-origin request blocked"},
      {"origin differs in port",
       "POST",
       "/api/users",
       "",
       {{"Origin", "http://" + http_->addr() + "1"}},
       403,
       "cross-origin request blocked"},
      {"origin same host passes",
       "POST",
       "/api/users",
       "",
       {{"Origin", "http://" + http_->addr()}},
       401,
       "not signed in"},
      {"cli client passes", "POST", "/api/users", "", {}, 401, "not signed in"},
      {"cross-site GET judged by session",
       "GET",
       "/api/users",
       "",
       {{"Sec-Fetch-Site", "cross-site"}},
       401,
       "not signed in"},
      {"login from another site",
       "POST",
       "/api/auth/login",
       "",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross-origin request blocked"},
      {"unknown api path", "GET", "/api/nope", "", {}, 404, "no such API route"},
      {"wrong method on known path", "DELETE", "/api/me", "", {}, 404, "no such API route"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.method == "POST" ? "{}" : "", c.cookie, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json().value("error", ""), c.error) << c.name;
    }
    EXPECT_EQ(r.cookie.empty(), r.status != 200) << c.name;  // renewed exactly when the handler ran
  }
  Reply cfg = Call("GET", "/api/client-config");
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.body, "{\"sentry_dsn\":\"\",\"environment\":\"\",\"version\":\"9.9.9\"}\n");
}

TEST_F(PanelTest, CookiesThatNoLongerHold) {
  std::string cookie = Login("admin", "admin-password");
  ASSERT_EQ(Call("GET", "/api/me", "", cookie).status, 200);
  size_t dot = cookie.find('.');
  std::string forged = cookie.substr(0, dot) + "." + (cookie[dot + 1] == 'A' ? "B" : "A") + cookie.substr(dot + 2);
  std::string other_user = Base64URLEncode("root|9999999999|" + pwTag("x")) + "." + cookie.substr(dot + 1);
  for (const std::string& bad :
       {forged, other_user, std::string("garbage"), cookie.substr(0, dot), std::string("!!.!!")}) {
    EXPECT_EQ(Call("GET", "/api/me", "", bad).status, 401) << bad;
  }
  // Valid through its last second, gone after it.
  clock_.Advance(std::chrono::seconds(kSessionSeconds));
  EXPECT_EQ(Call("GET", "/api/me", "", cookie).status, 200);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", "/api/me", "", cookie).status, 401);
}

TEST_F(PanelTest, FailedSignInsAreSlowAndTheirAuditIsBounded) {
  for (int i = 0; i < 11; ++i) {
    Reply r =
        Call("POST", "/api/auth/login",
             i % 2 ? R"({"username":"admin","password":"wrong"})" : R"({"username":"nobody","password":"wrong"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json().value("error", ""), "invalid username or password");
    EXPECT_TRUE(r.cookie.empty());
  }
  EXPECT_EQ(CountEvents("auth.login_failed"), 10);
  std::vector<std::chrono::milliseconds> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 11u);
  for (auto s : sleeps) EXPECT_EQ(s, std::chrono::milliseconds(400));
  // A minute later the host is admitted again.
  clock_.Advance(std::chrono::seconds(61));
  Call("POST", "/api/auth/login", R"({"username":"admin","password":"wrong"})");
  EXPECT_EQ(CountEvents("auth.login_failed"), 11);
  Login("admin", "admin-password");
  EXPECT_EQ(CountEvents("auth.login_succeeded"), 1);
}

TEST_F(PanelTest, FailedSignInWaitsOnTheRealClock) {
  server_.clock = &SystemClock();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("POST", "/api/auth/login", R"({"username":"nobody","password":"x"})").status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(PanelTest, LogoutAlwaysDeletesTheCookie) {
  Reply r = Call("POST", "/api/auth/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true);
  bool deleting = false;
  for (std::string_view sc : r.header.Values("Set-Cookie")) {
    deleting |= sc.find("quarnel_session=;") == 0 && sc.find("Max-Age=0") != std::string_view::npos;
  }
  EXPECT_TRUE(deleting);
}

TEST_F(PanelTest, PublicSignupPreflight) {
  for (const char* path : {"/api/signup", "/api/signup/plans", "/api/signup/subdomain"}) {
    Reply r = Call("OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_TRUE(r.body.empty());
  }
}

// Every registered route answers as its table row says: unauthenticated
// requests are refused by the role guard, lower ranks by the rank check.
TEST_F(PanelTest, RegisteredRoutesKeepTheirRanks) {
  AddUser("opal", "operator", "operator-password");
  AddUser("vera", "viewer", "viewer-password");
  AddUser("carl", "customer", "customer-password");
  std::map<int, std::string> below = {{1, Login("carl", "customer-password")},
                                      {2, Login("vera", "viewer-password")},
                                      {3, Login("opal", "operator-password")}};
  auto missing = server_.MissingHandlers();
  std::set<std::string> absent(missing.begin(), missing.end());
  int checked = 0;
  for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
    for (const RouteSpec& route : *table) {
      if (route.guard != Guard::kRole || absent.count(std::string(route.handler))) continue;
      std::string pattern(route.pattern);
      std::string method = pattern.substr(0, pattern.find(' '));
      std::string path = pattern.substr(pattern.find(' ') + 1);
      for (size_t b; (b = path.find('{')) != std::string::npos;) path.replace(b, path.find('}', b) - b + 1, "x");
      EXPECT_EQ(Call(method, path).status, 401) << pattern;
      if (route.rank > 0) {
        EXPECT_EQ(Call(method, path, "", below[route.rank]).status, 403) << pattern;
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 6);
  EXPECT_EQ(CoreRoutes().size(), 76u);
  EXPECT_EQ(CommercialRoutes().size(), 115u);
}

TEST(CommercialStatus, GroupsAndWrapping) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {store::ErrDeliveryInProgress, 503},
      {Errorf("plan group: %w: no such plan group", store::ErrInvalidPlanSpec), 400},
      {Errorf("lookup: %w", store::ErrNoSuchPlan), 404},
      {store::ErrNoSuchSubscription, 404},
      {store::ErrHoldPrecedence, 403},
      {Errorf("%w (plans still belong to a group)", store::ErrPlanHasSales), 409},
      {store::ErrOrganizationCannotClose, 409},
      {store::ErrNoSuchUser, 502},
      {Error::New("store: no such plan"), 502},  // same words, another error
      {Error::New("dovrindb: connection refused"), 502},
  };
  for (const Case& c : cases) EXPECT_EQ(commercialStatus(c.err), c.status) << c.err.message();
}

TEST(RoleRank, ExactTexts) {
  EXPECT_EQ(roleRank("admin"), 3);
  EXPECT_EQ(roleRank("operator"), 2);
  EXPECT_EQ(roleRank("customer"), 0);
  for (const char* r : {"viewer", "", "Admin", "root"}) EXPECT_EQ(roleRank(r), 1) << r;
}

TEST(LoopbackWarning, Hosts) {
  EXPECT_NE(loopbackWarning("http://localhost:8090"), "");
  EXPECT_NE(loopbackWarning("https://[::1]"), "");
  EXPECT_NE(loopbackWarning("http://127.0.0.1"), "");
  EXPECT_EQ(loopbackWarning("http://LOCALHOST:8090"), "");
  EXPECT_EQ(loopbackWarning("https://cp.example.com"), "");
  EXPECT_EQ(loopbackWarning("localhost"), "");
}

}  // namespace
}  // namespace quarnel::panel
