// The console frame end to end: a real dovrin-db with the full schema, the
// frame with the session, users and configuration groups behind a real HTTP
// listener, requests from the HTTP client.
#include <gtest/gtest.h>

#include "auth/password.h"
#include "base/encoding.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/security_headers.h"
#include "http/testing_server.h"
#include "orgs/store.h"
#include "panel/console_config.h"
#include "panel/frame.h"
#include "panel/reply.h"
#include "panel/route_table.h"
#include "panel/signin.h"
#include "plans/store.h"
#include "store/errors.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testing/dovrindb_server.h"
#include "users/console_api.h"
#include "users/store.h"

#include <atomic>
#include <thread>

namespace quarnel::panel {
namespace {

// What Call makes of a response. Status 0 means that no response came at all. json() parses with
// exceptions turned off, so a body that is not JSON gives a discarded value rather than a parse
// exception.
struct Reply {
  int status = 0;
  std::string body;
  std::string cookie;  // the session cookie set by the reply, "" when none
  http::Headers header;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Runs the console against a database and a listener of its own. SetUp prepares the schema, starts
// the console and adds the administrator "admin"; tests that need other limits or an organisations
// lookup call StartConsole again, which keeps the store and its users.
class PanelTest : public testing::DovrinDbTest {
 protected:
  void SetUp() override {
    DovrinDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the database is used.
    if (HasFatalFailure()) return;
    dovrindb::Config admin;
    admin.Addr = db().addr();
    admin.User = db().admin_user();
    admin.Pass = db().admin_password();
    // The database "quarnel" does not exist yet, so the first connection goes to the one named
    // after the admin user and is used only to create it.
    admin.DB = db().admin_user();
    auto a = dovrindb::Connect(ctx_, admin);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE((*a)->Exec(ctx_, "CREATE DATABASE quarnel").ok());
    admin.DB = "quarnel";
    // The store, and through it the server's workers, use the same connection as the test's own
    // queries in CountEvents.
    admin.Serialize = true;
    auto c = dovrindb::Connect(ctx_, admin);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_ = std::move(*c);
    Error mig = store::applyMigrations(ctx_, *conn_, nullptr);
    ASSERT_TRUE(mig.ok()) << mig.message();
    store_ = std::make_unique<store::Store>(*conn_, store::Store::Options{SystemTime()});

    // The store runs on the system clock, the sessions and the sign-in on clock_. Starting clock_
    // at the present keeps the two in step until a test advances it.
    clock_.Set(NowMillis());
    StartConsole();
    AddUser("admin", "admin", "admin-password");
  }

  // Builds the frame and its groups over the store and serves them.
  void StartConsole(SignInLimits limits = {}, int workers = 16) {
    // The old server goes first, because its handlers reach into the mux, the frame and the groups
    // that are replaced below; the frame goes before the sessions it refers to.
    http_.reset();
    frame_.reset();
    mux_ = std::make_unique<http::Mux>();
    sessions_ = std::make_unique<Sessions>(*store_, "test session key", true, clock_);
    // Without a UI tree the application has no files to serve, which is why "/" answers 500 in
    // SecurityHeadersOnEveryReply.
    frame_ = std::make_unique<Frame>(*sessions_, nullptr);
    signin_ = std::make_unique<SignInAPI>(*store_, *sessions_, clock_, SignInConfig{"9.9.9", orgs_, limits});
    users_ = std::make_unique<users::UsersAPI>(*store_);
    config_ = std::make_unique<ConsoleConfigAPI>(ClientConfig{"", "", "9.9.9"});
    // Just three groups are installed. Register accepts that, since it asks for complete handlers
    // only from features that were installed; the rows of the others show up in MissingHandlers.
    for (RouteGroup* g : std::initializer_list<RouteGroup*>{signin_.get(), users_.get(), config_.get()}) {
      Error err = frame_->Install(*g);
      ASSERT_TRUE(err.ok()) << err.message();
    }
    Error err = frame_->Register(*mux_);
    ASSERT_TRUE(err.ok()) << err.message();
    // The catch-all takes whatever no registered pattern matches, so unknown API paths and wrong
    // methods end in ConsoleApp's JSON 404.
    ASSERT_TRUE(mux_->Handle("/", [this](http::ResponseWriter& w, http::Request& r) { frame_->ServeSPA(w, r); }).ok());
    http::ServerOptions opts;
    opts.handler = http::WithSecurityHeaders(mux_->AsHandler());
    // Read after Register, since that is where the inline routes are added to the mux.
    opts.runs_inline = mux_->InlineRoutes();
    opts.workers = workers;
    http_ = std::make_unique<http::testing::RunningServer>(opts);
  }

  // The server stops before the store its handlers use, and the store goes before the connection
  // it was built on. conn_ is still null when SetUp failed early.
  void TearDown() override {
    http_.reset();
    store_.reset();
    if (conn_) conn_->Close();
  }

  void AddUser(const std::string& name, const std::string& role, const std::string& password) {
    Result<std::string> hash = auth::HashPassword(password);
    ASSERT_TRUE(hash.ok());
    Error err =
        users::UserStore(*store_).CreateUser(ctx_, name, name + "@example.com", "Name " + name, role, *hash, "test");
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Sends one request and folds the response into a Reply. An empty body or cookie leaves out its
  // header, and the extra headers are set last. A transport failure is recorded as a test failure
  // and returns the Reply with status 0, so the caller's own status check fails too.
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
    // Takes the value up to the first attribute: "quarnel_session=abc.def; Path=/" gives
    // "abc.def". A cookie being deleted has an empty value and so looks the same as no cookie;
    // tests that care read the header themselves.
    for (std::string_view sc : resp->header.Values("Set-Cookie")) {
      constexpr std::string_view prefix = "quarnel_session=";
      if (sc.substr(0, prefix.size()) == prefix) {
        std::string_view v = sc.substr(prefix.size());
        r.cookie = std::string(v.substr(0, v.find(';')));
      }
    }
    return r;
  }

  // Returns the session cookie for later calls. The check is not fatal: after a refused sign-in
  // the test goes on with an empty string, which Call sends as no cookie.
  std::string Login(const std::string& user, const std::string& password) {
    Reply r = Call("POST", "/api/auth/login", nlohmann::json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.cookie;
  }

  // The API addresses users by id, while the tests know them by login name. A failed lookup is
  // recorded and gives "".
  std::string UserID(const std::string& name) {
    Result<users::User> u = users::UserStore(*store_).UserByUsername(ctx_, name);
    EXPECT_TRUE(u.ok());
    return u.ok() ? u->ID : "";
  }

  // Reads the audit events straight from the database. A failed query gives -1, which equals no
  // expected count and keeps a polling loop waiting.
  int CountEvents(const std::string& type) {
    auto rs = conn_->Query(ctx_, "SELECT count(*) FROM events WHERE event_type = '" + type + "'");
    EXPECT_TRUE(rs.ok()) << rs.error().message();
    if (!rs.ok() || rs->Rows.empty()) return -1;
    return static_cast<int>(dovrindb::AsInt64(rs->Rows[0][0]));
  }

  Context ctx_;
  FakeTimeSource clock_;
  CustomerOrgs* orgs_ = nullptr;  // what StartConsole hands the sign-in
  // Members are destroyed in reverse order, so each one is declared after what it refers to: the
  // server goes before the mux and the frame, those before the groups and sessions, and the
  // connection outlives the store.
  std::unique_ptr<dovrindb::Conn> conn_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<SignInAPI> signin_;
  std::unique_ptr<users::UsersAPI> users_;
  std::unique_ptr<ConsoleConfigAPI> config_;
  std::unique_ptr<Frame> frame_;
  std::unique_ptr<http::Mux> mux_;
  std::unique_ptr<http::testing::RunningServer> http_;
  http::Client client_;
};

// Follows one user from creation to deletion, with the administrator's cookie for the management
// calls and the user's own to see what they do to a session.
TEST_F(PanelTest, SignInMeAndManageUsers) {
  // Blanks around the name and its case do not count: this signs in as "admin", just as "Olga" is
  // stored as "olga" below.
  std::string cookie = Login("  ADMIN ", "admin-password");
  ASSERT_FALSE(cookie.empty());
  Reply me = Call("GET", "/api/me", "", cookie);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["user"]["username"], "admin");
  EXPECT_EQ(me.json()["version"], "9.9.9");
  // Empty because the fixture hands the sign-in no organisations lookup.
  EXPECT_EQ(me.json()["org_id"], "");
  EXPECT_FALSE(me.cookie.empty());  // renewed
  EXPECT_EQ(me.header.Get("Content-Type"), "application/json");

  Reply made =
      Call("POST", "/api/users",
           R"({"username":"Olga","email":"o@x","name":"Olga","role":"operator","password":"op-password"})", cookie);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["user"]["username"], "olga");
  // The reply must not carry the stored hash, not even as an empty member.
  EXPECT_EQ(made.json()["user"].count("password_hash"), 0u);
  std::string id = made.json()["user"]["id"];

  Reply list = Call("GET", "/api/users", "", cookie);
  ASSERT_EQ(list.status, 200);
  // The administrator from SetUp and the user just made.
  EXPECT_EQ(list.json()["users"].size(), 2u);

  // A PATCH that leaves members out keeps them.
  Reply patched = Call("PATCH", "/api/users/" + id, R"({"name":"Olga P."})", cookie);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["user"]["name"], "Olga P.");
  EXPECT_EQ(patched.json()["user"]["email"], "o@x");
  EXPECT_EQ(patched.json()["user"]["role"], "operator");

  // A new password ends the user's older sessions.
  std::string olga = Login("olga", "op-password");
  // Shows that the session held before the password change, so that the 401 after it can only come
  // from the change.
  ASSERT_EQ(Call("GET", "/api/me", "", olga).status, 200);
  ASSERT_EQ(Call("PATCH", "/api/users/" + id, R"({"password":"new-password"})", cookie).status, 200);
  EXPECT_EQ(Call("GET", "/api/me", "", olga).status, 401);
  EXPECT_FALSE(Login("olga", "new-password").empty());

  Reply gone = Call("DELETE", "/api/users/" + id, "", cookie);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.json()["ok"], true);
  // The row is gone after the first call, so deleting it again finds no user.
  EXPECT_EQ(Call("DELETE", "/api/users/" + id, "", cookie).status, 404);
}

// Customer logins by what their organisation's lookups answer.
class FakeOrgs : public CustomerOrgs {
 public:
  // The login name picks the answer: "lost" fails here, "loner" belongs to no organisation, and
  // others get "org_" plus the name, so that "susp" becomes "org_susp" and is suspended in
  // OrgStatus.
  Result<std::string> OrgForLogin(const Context&, const std::string& login) override {
    if (login == "lost") return Error::New("store: connection lost");
    return login == "loner" ? "" : "org_" + login;
  }
  Result<std::string> OrgStatus(const Context&, const std::string& org_id) override {
    if (org_id == "org_blind") return Error::New("store: connection lost");
    if (org_id == "org_susp") return std::string("suspended");
    if (org_id == "org_closed") return std::string("closed");
    // An empty status stands for an organisation without a row, which is not the same as a failed
    // lookup.
    if (org_id == "org_unknown") return std::string();
    return std::string("active");
  }
};

// A customer may sign in when the organisation is active, when there is none and when it has no
// status row; another status refuses with its name in the text, and a failed lookup of either kind
// is a 503.
TEST_F(PanelTest, CustomerSignInByOrganisationStatus) {
  FakeOrgs orgs;
  // Has to be set before StartConsole, which copies the pointer into the sign-in's configuration;
  // the console started by SetUp was built with null.
  orgs_ = &orgs;
  StartConsole();
  const struct {
    std::string login;
    int status;
    std::string error;
  } cases[] = {
      {"fine", 200, ""},
      {"loner", 200, ""},
      {"unknown", 200, ""},
      {"susp", 403, "this account is suspended \u2014 contact the vendor"},
      {"closed", 403, "this account is closed \u2014 contact the vendor"},
      {"blind", 503, "the store is unavailable"},
      {"lost", 503, "the store is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    AddUser(c.login, "customer", "customer-password");
    Reply r = Call("POST", "/api/auth/login",
                   nlohmann::json{{"username", c.login}, {"password", "customer-password"}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    // A session cookie comes with a successful sign-in and with no other reply.
    EXPECT_EQ(r.cookie.empty(), c.status != 200);
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
    if (c.status == 200) {
      Reply me = Call("GET", "/api/me", "", r.cookie);
      // "unknown" still reports "org_unknown": a missing status row does not hide the id here,
      // while customerOrg refuses such a caller on the portal's routes.
      EXPECT_EQ(me.json()["org_id"], c.login == "loner" ? "" : "org_" + c.login);
    }
  }
  // Staff logins are not looked up.
  AddUser("susp-staff", "operator", "staff-password");
  EXPECT_FALSE(Login("susp-staff", "staff-password").empty());
  // A wrong password is the ordinary refusal, whatever the organisation.
  EXPECT_EQ(Call("POST", "/api/auth/login", R"({"username":"susp","password":"wrong-password"})").status, 401);
  // orgs is a local of this test and ends before the fixture does, so the member must not keep its
  // address.
  orgs_ = nullptr;
}

// Runs as the only administrator, which is what makes the demotion case fail. The password limits
// are tried on both sides: 7 characters and 73 bytes are refused here, 72 bytes are accepted
// below.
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
    // value() falls back to "" when the reply has no "error" member.
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.body.substr(0, 40);
  }
  // 72 bytes is still a password.
  EXPECT_EQ(
      Call("POST", "/api/users", R"({"username":"p72","password":")" + std::string(72, 'x') + R"("})", cookie).status,
      200);
  // With a second administrator the first may step down; then the other may not.
  AddUser("root2", "admin", "root2-password");
  // An ordinary user can be made a viewer while "admin" is still in office; the rule counts
  // administrators only.
  EXPECT_EQ(Call("PATCH", "/api/users/" + UserID("p72"), R"({"role":"viewer"})", cookie).status, 200);
  // Allowed because root2 is an administrator too, which leaves one after the change.
  EXPECT_EQ(Call("PATCH", "/api/users/" + UserID("admin"), R"({"role":"operator"})", cookie).status, 200);
  // The first administrator's session now ranks as operator and no longer reaches this route, so
  // the last attempt needs root2's own session. Otherwise the answer would be the guard's 403 and
  // not the 400 of the rule under test.
  std::string root2 = Login("root2", "root2-password");
  Reply last = Call("PATCH", "/api/users/" + UserID("root2"), R"({"role":"viewer"})", root2);
  EXPECT_EQ(last.status, 400) << last.body;
  EXPECT_EQ(last.json().value("error", ""), "at least one administrator must remain");
}

// Tells the guards apart by which refusal comes back when several would apply: the cross-origin
// check answers before the session check, and the session check before the rank.
TEST_F(PanelTest, GuardsRunInOrderAndRenewOnlyOnSuccess) {
  AddUser("vera", "viewer", "viewer-password");
  AddUser("carl", "customer", "customer-password");
  std::string viewer = Login("vera", "viewer-password");
  std::string customer = Login("carl", "customer-password");

  // A cross-site POST without a cookie gets 403 and not 401, so the origin was judged first; with
  // the listener's own origin the same POST goes on to the 401. The port case adds a digit to the
  // address, so that port 4000 would become 40001: same host, another origin.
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
    // POST cases send an empty object, so they carry a JSON content type as a real client's would;
    // the other methods send no body.
    Reply r = Call(c.method, c.path, c.method == "POST" ? "{}" : "", c.cookie, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json().value("error", ""), c.error) << c.name;
    }
    EXPECT_EQ(r.cookie.empty(), r.status != 200) << c.name;  // renewed exactly when the handler ran
  }
  Reply cfg = Call("GET", "/api/client-config");
  EXPECT_EQ(cfg.status, 200);
  // Compares the whole body, so the order of the fields counts too. The ranks come sorted by name
  // because they are kept in a std::map, and default_rank is the rank of an empty role text, the
  // same 1 as a viewer's.
  EXPECT_EQ(cfg.body,
            "{\"sentry_dsn\":\"\",\"environment\":\"\",\"version\":\"9.9.9\",\"role_ranks\":{\"admin\":3,"
            "\"customer\":0,\"operator\":2,\"viewer\":1},\"default_rank\":1}\n");
}

// Each altered cookie is sent on a route that accepts the real one, as the first call shows, so
// the 401 comes from the alteration.
TEST_F(PanelTest, CookiesThatNoLongerHold) {
  std::string cookie = Login("admin", "admin-password");
  ASSERT_EQ(Call("GET", "/api/me", "", cookie).status, 200);
  size_t dot = cookie.find('.');
  // Changes the first character after the dot to one that surely differs: "Abc" becomes "Bbc" and
  // "Qbc" becomes "Abc". The payload before the dot stays as it was.
  std::string forged = cookie.substr(0, dot) + "." + (cookie[dot + 1] == 'A' ? "B" : "A") + cookie.substr(dot + 2);
  // Builds a well-formed payload of name, far expiry and password tag for another user, then adds
  // the second half of the administrator's cookie, which was made for a different payload.
  std::string other_user = Base64URLEncode("root|9999999999|" + auth::pwTag("x")) + "." + cookie.substr(dot + 1);
  // The last three are malformed: no dot at all, the real payload without its second half, and a
  // dot between characters that are not Base64URL.
  for (const std::string& bad :
       {forged, other_user, std::string("garbage"), cookie.substr(0, dot), std::string("!!.!!")}) {
    EXPECT_EQ(Call("GET", "/api/me", "", bad).status, 401) << bad;
  }
  // Valid through its last second, gone after it.
  clock_.Advance(std::chrono::seconds(kSessionSeconds));
  // This reply renews the session, but the test keeps sending the old cookie. One second later the
  // old one is refused, so a renewal issues a new cookie and does not prolong those already out.
  EXPECT_EQ(Call("GET", "/api/me", "", cookie).status, 200);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", "/api/me", "", cookie).status, 401);
}

TEST_F(PanelTest, FailedSignInsAreAuditedAndBoundedPerAddress) {
  // Alternates between an unknown name and a real one, five failures each and ten from the one
  // address. The message is the same for both, so the reply does not tell which names exist.
  for (int i = 0; i < 10; ++i) {
    Reply r =
        Call("POST", "/api/auth/login",
             i % 2 ? R"({"username":"admin","password":"wrong"})" : R"({"username":"nobody","password":"wrong"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json().value("error", ""), "invalid username or password");
    EXPECT_TRUE(r.cookie.empty());
  }
  EXPECT_EQ(CountEvents("auth.login_failed"), 10);
  // The eleventh within the minute is refused before any password check,
  // the right password included.
  Reply refused = Call("POST", "/api/auth/login", R"({"username":"admin","password":"admin-password"})");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.json().value("error", ""), "too many failed sign-ins; try again later");
  EXPECT_EQ(refused.header.Get("Retry-After"), "60");
  EXPECT_TRUE(refused.cookie.empty());
  clock_.Advance(std::chrono::seconds(30));
  // Half a minute of the 60 seconds has passed, so 30 remain. The empty object shows that the
  // limit is checked before the credentials are looked at.
  EXPECT_EQ(Call("POST", "/api/auth/login", "{}").header.Get("Retry-After"), "30");
  // Still ten: attempts refused by the limit are not recorded as failures, so repeating them does
  // not add to the audit trail.
  EXPECT_EQ(CountEvents("auth.login_failed"), 10);
  // A minute after the failures the address is admitted again.
  clock_.Advance(std::chrono::seconds(31));
  // 61 seconds after the failures a wrong password is judged again and recorded as the eleventh.
  Call("POST", "/api/auth/login", R"({"username":"admin","password":"wrong"})");
  EXPECT_EQ(CountEvents("auth.login_failed"), 11);
  Login("admin", "admin-password");
  // Only this last sign-in counts; the right password sent during the block left no success event.
  EXPECT_EQ(CountEvents("auth.login_succeeded"), 1);
}

TEST_F(PanelTest, FailedSignInWaitsOnTheRealClock) {
  // Measured on the steady clock while clock_ stands still: the delay has to pass in real time and
  // cannot be skipped by the fake clock.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("POST", "/api/auth/login", R"({"username":"nobody","password":"x"})").status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(PanelTest, LogoutAlwaysDeletesTheCookie) {
  Reply r = Call("POST", "/api/auth/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true);
  // Reads the raw headers, because Reply::cookie is "" both for a deleted cookie and for none. A
  // deletion is the name with an empty value plus Max-Age=0, and it must come even though the
  // request carried no cookie.
  bool deleting = false;
  for (std::string_view sc : r.header.Values("Set-Cookie")) {
    deleting |= sc.find("quarnel_session=;") == 0 && sc.find("Max-Age=0") != std::string_view::npos;
  }
  EXPECT_TRUE(deleting);
}

// No sign-up group is installed in this fixture. The OPTIONS rows answer all the same, because
// Register adds public rows that belong to no feature without a handler, and publicJSON replies
// 204 for them.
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

// The routes the built groups serve answer as their rows say: no cookie is
// refused by the role guard, one role below by the rank check.
TEST_F(PanelTest, RegisteredRoutesKeepTheirRanks) {
  AddUser("opal", "operator", "operator-password");
  AddUser("vera", "viewer", "viewer-password");
  AddUser("carl", "customer", "customer-password");
  // Keyed by the lowest role a route admits, holding the cookie of the role one rank beneath it: a
  // route for operators is tried as a viewer.
  std::map<Role, std::string> below = {{Role::kViewer, Login("carl", "customer-password")},
                                       {Role::kOperator, Login("vera", "viewer-password")},
                                       {Role::kAdmin, Login("opal", "operator-password")}};
  // Rows of features that are not installed have no route on this server and would answer 404, so
  // they are left out.
  auto missing = frame_->MissingHandlers();
  std::set<std::string> absent(missing.begin(), missing.end());
  int checked = 0;
  for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
    for (const RouteSpec& route : *table) {
      if (route.guard != Guard::kRole || absent.count(std::string(route.pattern))) continue;
      std::string pattern(route.pattern);
      std::string method = pattern.substr(0, pattern.find(' '));
      std::string path = pattern.substr(pattern.find(' ') + 1);
      // Fills each placeholder with "x" to get a path that can be sent: in "/api/users/{id}" the
      // brace opens at 11 and closes at 14, so 4 characters are replaced and "/api/users/x"
      // remains. That no such user exists does not matter, as the guards answer first.
      for (size_t b; (b = path.find('{')) != std::string::npos;) path.replace(b, path.find('}', b) - b + 1, "x");
      EXPECT_EQ(Call(method, path).status, 401) << pattern;
      // Customer is the lowest rank, so there is no cookie that ranks too low for such a route.
      if (route.min > Role::kCustomer) {
        EXPECT_EQ(Call(method, path, "", below[route.min]).status, 403) << pattern;
      }
      ++checked;
    }
  }
  // Without this count a loop that skipped every row would pass. The table sizes make an added or
  // dropped row show up here as well, so they change together with the tables.
  EXPECT_EQ(checked, 6);
  EXPECT_EQ(CoreRoutes().size(), 76u);
  EXPECT_EQ(CommercialRoutes().size(), 115u);
}

// The status follows the error itself and not its text: "lookup: ..." wrapped around ErrNoSuchPlan
// with %w still gives 404, wherever the added words stand. An unlisted error is a 500, unless its
// kind is kUnavailable, which gives 503 through the wrapping too.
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
      {Errorf("%w (plans still belong to a group)", plans::ErrPlanHasSales), 409},
      {orgs::ErrOrganizationCannotClose, 409},
      {users::ErrNoSuchUser, 404},
      {Error::New("store: no such plan"), 500},  // same words, another error
      {Error::New("dovrindb: connection refused"), 500},
      {Errorf("users: %w", Error::New("pool drained", ErrorKind::kUnavailable)), 503},
  };
  for (const Case& c : cases) EXPECT_EQ(commercialStatus(c.err), c.status) << c.err.message();
}

TEST(RoleRank, ExactTexts) {
  EXPECT_EQ(roleRank("admin"), 3);
  EXPECT_EQ(roleRank("operator"), 2);
  EXPECT_EQ(roleRank("customer"), 0);
  // A text that is not exactly a known role ranks as a viewer, above customer and below operator;
  // "Admin" with a capital gives no administrator's rank.
  for (const char* r : {"viewer", "", "Admin", "root"}) EXPECT_EQ(roleRank(r), 1) << r;
}

TEST(LoopbackWarning, Hosts) {
  EXPECT_NE(loopbackWarning("http://localhost:8090"), "");
  EXPECT_NE(loopbackWarning("https://[::1]"), "");
  EXPECT_NE(loopbackWarning("http://127.0.0.1"), "");
  // The host is compared as written, so upper case gives no warning, and neither does the text
  // without a scheme below.
  EXPECT_EQ(loopbackWarning("http://LOCALHOST:8090"), "");
  EXPECT_EQ(loopbackWarning("https://cp.example.com"), "");
  EXPECT_EQ(loopbackWarning("localhost"), "");
  // A trial on one machine is told it is fine, and what to change where for
  // servers elsewhere.
  const std::string text = loopbackWarning("http://127.0.0.1:8090");
  for (const char* says : {"(http://127.0.0.1:8090)", "fine for a node on this machine", "setting public_url",
                           "quarnel-engine.json", "show the install command again"}) {
    EXPECT_NE(text.find(says), std::string::npos) << says << " in: " << text;
  }
}

// Role texts must match exactly, including case and blanks. A username may not hold "|", which
// also parts the fields of the session payload built in CookiesThatNoLongerHold, nor control
// characters.
TEST_F(PanelTest, UsersAPIRefusesUnknownRolesAndUnsafeNames) {
  std::string cookie = Login("admin", "admin-password");
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"username":"r1","password":"long-enough","role":"superadmin"})", 400,
       "role must be one of admin, operator, viewer, customer"},
      {R"({"username":"r2","password":"long-enough","role":"Admin"})", 400,
       "role must be one of admin, operator, viewer, customer"},
      {R"({"username":"r3","password":"long-enough","role":"admin "})", 400,
       "role must be one of admin, operator, viewer, customer"},
      {R"({"username":"a|b","password":"long-enough"})", 400, "username must not contain \"|\" or control characters"},
      {R"({"username":"a\u0000b","password":"long-enough"})", 400,
       "username must not contain \"|\" or control characters"},
      {R"({"username":"a\u001bb","password":"long-enough"})", 400,
       "username must not contain \"|\" or control characters"},
      {R"({"username":"fine","password":"long-enough","role":"operator"})", 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "/api/users", c.body, cookie);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.body;
  }
  // A change of role is held to the same list as a new user's role.
  Reply patched = Call("PATCH", "/api/users/" + UserID("fine"), R"({"role":"root"})", cookie);
  EXPECT_EQ(patched.status, 400) << patched.body;
  // "admin" and "fine" only: none of the refused requests left a user behind.
  EXPECT_EQ(Call("GET", "/api/users", "", cookie).json()["users"].size(), 2u);
}

// Each administrator demotes the other at the same moment. If both requests counted two
// administrators before either wrote, none would be left, so the check and the change must act as
// one step.
TEST_F(PanelTest, ConcurrentDemotionsLeaveOneAdministrator) {
  AddUser("root2", "admin", "root2-password");
  std::string a = Login("admin", "admin-password");
  std::string b = Login("root2", "root2-password");
  Reply ra, rb;
  // The cookies are crossed: root2's session changes "admin" and the other way round. Each thread
  // writes only its own reply, which is read after the join.
  std::thread ta([&] { ra = Call("PATCH", "/api/users/" + UserID("admin"), R"({"role":"viewer"})", b); });
  std::thread tb([&] { rb = Call("PATCH", "/api/users/" + UserID("root2"), R"({"role":"viewer"})", a); });
  ta.join();
  tb.join();
  // One of them may also find its caller already demoted (403); never both 200.
  EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " / " << rb.body;
  // Asks the store itself, since the replies alone would not show a change that was made but
  // reported as refused.
  auto users = users::UserStore(*store_).ListUsers(ctx_);
  ASSERT_TRUE(users.ok());
  int admins = 0;
  for (const auto& u : *users) admins += u.Role == "admin";
  EXPECT_EQ(admins, 1);
}

// The header wrapper goes around the whole mux, so refusals and failures carry the headers as
// well. The two 500s are the application paths of a frame built without a UI.
TEST_F(PanelTest, SecurityHeadersOnEveryReply) {
  std::string cookie = Login("admin", "admin-password");
  for (const auto& [path, status] :
       std::vector<std::pair<std::string, int>>{{"/api/me", 200}, {"/api/nope", 404}, {"/", 500}, {"/nodes", 500}}) {
    Reply r = Call("GET", path, "", cookie);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.header.Get("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "same-origin") << path;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST_F(PanelTest, StoppedDatabaseIsUnavailableNotSignedOut) {
  std::string cookie = Login("admin", "admin-password");
  // Proves the cookie good while the database runs, so what follows is due to the stop alone.
  ASSERT_EQ(Call("GET", "/api/me", "", cookie).status, 200);
  ASSERT_TRUE(db().Stop().ok());
  for (const char* path : {"/api/me", "/api/users"}) {
    Reply r = Call("GET", path, "", cookie);
    // 503 and not 401: a session that cannot be checked is not declared ended, and the reply
    // neither renews nor deletes the cookie.
    EXPECT_EQ(r.status, 503) << path << ": " << r.body;
    EXPECT_EQ(r.json().value("error", ""), "the store is unavailable") << path;
    EXPECT_TRUE(r.cookie.empty()) << path;
  }
  Reply login = Call("POST", "/api/auth/login", R"({"username":"admin","password":"admin-password"})");
  // Likewise a sign-in that cannot look up the user must not be reported as a wrong password.
  EXPECT_EQ(login.status, 503) << login.body;
  // Without a cookie nobody is signed in, whatever the store's state.
  EXPECT_EQ(Call("GET", "/api/me").status, 401);
}

// Failed sign-ins wait on a timer: with two workers and every failure still
// in its delay, an ordinary route is answered at once.
TEST_F(PanelTest, FailureDelaysHoldNoWorker) {
  SignInLimits limits;
  // All attempts come from one address and use one name, so both limits are lifted well above the
  // 50 attempts; otherwise some would be refused as too many, without the delay this test is
  // about.
  limits.per_address = 1000;
  limits.per_name = 1000;
  // Long enough for the probe below to run while the delays are pending.
  limits.delay = std::chrono::seconds(10);
  StartConsole(limits, /*workers=*/2);
  constexpr int kAttempts = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  // Each thread has a client of its own and blocks until its reply arrives, so all 50 requests can
  // be open at once against two workers.
  for (int i = 0; i < kAttempts; ++i) {
    clients.emplace_back([&, i] {
      http::Client client;
      http::ClientRequest req;
      req.method = "POST";
      req.url = http_->url("/api/auth/login");
      req.body = R"({"username":"admin","password":"guess )" + std::to_string(i) + R"("})";
      Result<http::ClientResponse> resp = client.Do(ctx_, req);
      EXPECT_TRUE(resp.ok() && resp->status == 401);
      answered.fetch_add(1);
    });
  }
  // Every failure is recorded before its delay starts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The delayed replies cannot show that the failures have happened, so the audit events are
  // polled instead, with a limit of two minutes.
  while (CountEvents("auth.login_failed") < kAttempts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(CountEvents("auth.login_failed"), kAttempts);
  auto start = std::chrono::steady_clock::now();
  Reply cfg = Call("GET", "/api/client-config");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(cfg.status, 200);
  EXPECT_LT(answered.load(), kAttempts);  // the delays were still running
  // Half the configured delay: if waiting failures held the two workers, this request would have
  // to wait for a 10-second delay to end.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The threads use locals of this test by reference, so they must end before it does. Once
  // joined, each attempt has had its 401.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kAttempts);
}

// A store failure of no known kind is logged, never shown.
TEST(WriteStoreErr, UnclassifiedTextsStayOutOfReplies) {
  // A known error keeps its own text in the reply, while an unknown one gives the fixed "internal
  // error", wrapped or not. ErrLastAdmin is 409 by this general mapping, although the users API
  // answers the same rule with 400 and its own words.
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {Error::New("dovrindb: dial tcp 10.1.2.3:5432: connection refused"), 500, "{\"error\":\"internal error\"}\n"},
      {Errorf("list: %w", Error::New("dovrindb: server closed the connection")), 500,
       "{\"error\":\"internal error\"}\n"},
      {users::ErrLastAdmin, 409, "{\"error\":\"store: at least one administrator must remain\"}\n"},
      {store::ErrNoSuchInvoice, 404, "{\"error\":\"store: no such invoice\"}\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a server of its own whose handler does nothing but write the error, so status
    // and body come from writeStoreErr alone.
    http::ServerOptions opts;
    opts.handler = [&](http::ResponseWriter& w, http::Request& r) { writeStoreErr(w, r, c.err); };
    http::testing::RunningServer srv(opts);
    http::Client client;
    Result<http::ClientResponse> r = client.Get(Context(), srv.url("/x"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.err.message();
    EXPECT_EQ(r->body, c.body) << c.err.message();
  }
}

// A group for every feature of the policy table whose handler only says it
// was reached: the guards of every row, built or not, as the frame wraps them.
class ProbeGroup : public RouteGroup {
 public:
  explicit ProbeGroup(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const override { return name_; }
  // Takes its patterns from the policy table itself, so the group is complete for its feature by
  // construction and Register finds a handler for each of its rows.
  std::vector<Route> Routes() override {
    std::vector<Route> out;
    for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
      for (const RouteSpec& row : *table) {
        if (row.feature != name_) continue;
        out.push_back({std::string(row.pattern), [](http::ResponseWriter& w, http::Request&, const Caller& c) {
                         // The ok member tells whether the frame passed on a signed-in caller.
                         writeJSON(w, OkReply{c.signed_in()});
                       }});
      }
    }
    return out;
  }

 private:
  std::string name_;
};

// Builds a second frame in which each feature has a probe group, so that rows are tested whose
// real groups this fixture does not install.
TEST_F(PanelTest, EveryRowIsGuardedAsItSays) {
  AddUser("opal", "operator", "operator-password");
  AddUser("vera", "viewer", "viewer-password");
  AddUser("carl", "customer", "customer-password");
  // One cookie for each role, used both for the lowest role a row admits and, one rank down, for
  // the refusal.
  std::map<Role, std::string> at = {{Role::kCustomer, Login("carl", "customer-password")},
                                    {Role::kViewer, Login("vera", "viewer-password")},
                                    {Role::kOperator, Login("opal", "operator-password")},
                                    {Role::kAdmin, Login("admin", "admin-password")}};
  // Shares the fixture's sessions, which is why cookies issued by the other server are valid on
  // this one.
  Frame frame(*sessions_, nullptr);
  std::set<std::string> features;
  for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
    for (const RouteSpec& row : *table) {
      // Rows without a feature are the frame's own and belong to no group.
      if (!row.feature.empty()) features.insert(std::string(row.feature));
    }
  }
  // The groups must outlive the frame's handlers; holding them by pointer also keeps each at its
  // address while the vector grows.
  std::vector<std::unique_ptr<ProbeGroup>> groups;
  for (const std::string& f : features) {
    groups.push_back(std::make_unique<ProbeGroup>(f));
    ASSERT_TRUE(frame.Install(*groups.back()).ok()) << f;
  }
  EXPECT_TRUE(frame.MissingHandlers().empty());
  http::Mux mux;
  ASSERT_TRUE(frame.Register(mux).ok());
  http::ServerOptions opts;
  opts.handler = mux.AsHandler();
  http::testing::RunningServer srv(opts);
  // A request without a response gives -1, which matches no expected status. No origin headers are
  // sent, so the cross-origin guard lets these calls through, as it does for a command-line
  // client.
  auto call = [&](const std::string& method, const std::string& path, const std::string& cookie) {
    http::ClientRequest req;
    req.method = method;
    req.url = srv.url(path);
    if (!cookie.empty()) req.header.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    Result<http::ClientResponse> resp = client_.Do(ctx_, req);
    return resp.ok() ? resp->status : -1;
  };
  int rows = 0;
  for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
    for (const RouteSpec& row : *table) {
      std::string pattern(row.pattern);
      std::string method = pattern.substr(0, pattern.find(' '));
      std::string path = pattern.substr(pattern.find(' ') + 1);
      for (size_t b; (b = path.find('{')) != std::string::npos;) path.replace(b, path.find('}', b) - b + 1, "x");
      ++rows;
      // These rows need no session: the probe answers 200, except for OPTIONS, which publicJSON
      // answers with 204 before any handler.
      if (row.guard != Guard::kRole) {
        EXPECT_EQ(call(method, path, ""), method == "OPTIONS" ? 204 : 200) << pattern;
        continue;
      }
      EXPECT_EQ(call(method, path, ""), 401) << pattern;
      EXPECT_EQ(call(method, path, at[row.min]), 200) << pattern;
      if (row.min > Role::kCustomer) {
        // Ranks are consecutive, so the role beneath is the rank less one: a row for operators,
        // rank 2, is tried with the viewer's cookie, rank 1, and must give 403.
        EXPECT_EQ(call(method, path, at[static_cast<Role>(Rank(row.min) - 1)]), 403) << pattern;
      }
    }
  }
  // The 76 core and 115 commercial rows together; it shows that the loop left none out.
  EXPECT_EQ(rows, 191);
}

// Offers whatever patterns a case asks for. The handlers do nothing but are not empty, so
// Install's check for a missing handler does not get in the way.
class NamedGroup : public RouteGroup {
 public:
  NamedGroup(std::string name, std::vector<std::string> patterns) : name_(std::move(name)), patterns_(patterns) {}
  std::string_view Name() const override { return name_; }
  std::vector<Route> Routes() override {
    std::vector<Route> out;
    for (const auto& p : patterns_) out.push_back({p, [](auto&, auto&, const Caller&) {}});
    return out;
  }

 private:
  std::string name_;
  std::vector<std::string> patterns_;
};

TEST_F(PanelTest, StartUpRefusesRoutesAndRowsThatDoNotMatch) {
  // An empty error text means that the step must succeed. Install can judge only the routes it is
  // offered, so a row the group forgot comes to light in Register, as in the third case.
  struct Case {
    std::string name;
    NamedGroup group;
    std::string install_error, register_error;
  } cases[] = {
      {"handler without a row", NamedGroup("users", {"GET /api/users", "GET /api/users/{id}/secret"}),
       "panel: route \"GET /api/users/{id}/secret\" of group \"users\" has no policy row", ""},
      {"row of another feature", NamedGroup("users", {"GET /api/nodes"}),
       "panel: route \"GET /api/nodes\" belongs to feature \"fleet.nodes\", not to group \"users\"", ""},
      {"built feature's row without a handler",
       NamedGroup("users", {"GET /api/users", "POST /api/users", "PATCH /api/users/{id}"}), "",
       "panel: route \"DELETE /api/users/{id}\" of feature \"users\" has no handler"},
      {"complete group",
       NamedGroup("users", {"GET /api/users", "POST /api/users", "PATCH /api/users/{id}", "DELETE /api/users/{id}"}),
       "", ""},
  };
  for (Case& c : cases) {
    // A new frame for each case, because the cases share the group name "users", which a frame
    // accepts only once.
    Frame frame(*sessions_, nullptr);
    Error installed = frame.Install(c.group);
    EXPECT_EQ(installed.ok() ? "" : installed.message(), c.install_error) << c.name;
    // A refused group ends the case; Register is tried only with what Install accepted.
    if (!installed.ok()) continue;
    http::Mux mux;
    Error registered = frame.Register(mux);
    EXPECT_EQ(registered.ok() ? "" : registered.message(), c.register_error) << c.name;
  }
  Frame twice(*sessions_, nullptr);
  ASSERT_TRUE(twice.Install(*users_).ok());
  // Refused by the group's name, before its routes are asked for again.
  EXPECT_FALSE(twice.Install(*users_).ok());
}

}  // namespace
}  // namespace quarnel::panel
