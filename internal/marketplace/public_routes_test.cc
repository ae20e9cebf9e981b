/*
 * Sends requests through a running HTTP server to PublicRoutes, with a store, an extension host
 * and a broker behind it, and checks who answers and with what. A test steers the test module
 * through the extension's key-value data: "reply:" entries are what it answers, "seen:" entries
 * what it was given, and "relay:" entries make it issue a host call. Setting host_call_ puts a
 * function of the test in the broker's place, which is how the last two tests hold a call open.
 * Prefixes changed in the store reach the routes only after Refresh.
 */
#include "marketplace/public_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "exthost/installed_grants.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "marketplace/public_http.h"
#include "panel/reply.h"
#include "testing/bundles.h"
#include "testing/engine_db.h"

namespace quarnel::marketplace {
namespace {

// Two installed test extensions: A serves "/legal/", B "/legal/terms/"; the
// application answers "app".
class PublicRoutesTest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    // A fatal assertion in the base set-up only returns from that function, so it has to be looked
    // for here before anything is built on its result.
    if (HasFatalFailure()) return;
    st_ = OpenStore(4, store::Store::Options{clock_, &sealing_});
    ASSERT_NE(st_, nullptr);
    store_ = std::make_unique<ExtensionStore>(*st_);
    Result<std::unique_ptr<exthost::Host>> host = exthost::Host::New(ctx_, exthost::HostOptions{.time = &clock_});
    ASSERT_TRUE(host.ok());
    host_ = std::move(*host);
    grants_ = std::make_unique<exthost::StoreGrants>(*st_);
    broker_ = std::make_unique<exthost::Broker>(*store_, *grants_, smtp_);
    // The prefixes are nested on purpose: a path under /legal/terms/ matches both, so the choice
    // between them can be seen.
    for (const auto& [id, prefix] : {std::pair{"ext.a", "/legal/"}, std::pair{"ext.b", "/legal/terms/"}}) {
      // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call
      // succeeded.
      ASSERT_FALSE(store_->InstallExtension(ctx_, id, id, "1", quarnel::testing::TestManifest(id, "1"), "{}", "t"));
      ASSERT_FALSE(store_->SetExtensionHTTP(ctx_, id, {prefix}));
      ASSERT_FALSE(host_->Compile(id, quarnel::testing::TestExtModule()));
    }
    // host_call_ is looked at on each invocation, not when the routes are built, so a test may set
    // it after the server has started.
    routes_ = std::make_unique<PublicRoutes>(*store_, host_.get(), [this](const std::string& id) {
      return host_call_ ? host_call_ : broker_->brokerFor(id);
    });
    // Has to follow the SetExtensionHTTP calls above: until then the copy is empty, MayMatch
    // refuses every path and the application would answer everything.
    ASSERT_FALSE(routes_->Refresh(ctx_));
    ASSERT_TRUE(mux_.HandleInline("/", routes_->Handler([](http::ResponseWriter& w, http::Request&) {
                                    (void)w.Write("app");
                                  })).ok());
    http::ServerOptions opts;
    opts.handler = mux_.AsHandler();
    // The catch-all is registered as inline, so the mux's predicate alone would keep extension
    // pages on the I/O thread; the wrapper takes out the GETs that may match a prefix.
    opts.runs_inline = routes_->RunsInline(mux_.InlineRoutes());
    // The console's reply limit.
    opts.write_timeout = panel::kReplyLimit;
    opts.reply_margin = panel::kReplyMargin;
    opts.time = &clock_;
    server_ = std::make_unique<http::testing::RunningServer>(opts);
    http::ClientOptions copts;
    // Redirects are not followed, so that a test sees the 302 and its Location itself.
    copts.redirect = http::NoRedirects();
    client_ = std::make_unique<http::Client>(copts);
  }
  void TearDown() override {
    // The server goes first because its handlers reach into the routes, the store and the host.
    // The host is still null when SetUp stopped early.
    server_.reset();
    if (host_) host_->Close();
    EngineDbTest::TearDown();
  }
  // What the extension answers to "http_request".
  void Answer(const std::string& id, const std::string& reply) {
    ASSERT_FALSE(store_->ExtDataPut(ctx_, id, "reply:http_request", reply));
  }
  // A failed request is recorded as a test failure and yields a default response, so the
  // comparisons after it still run.
  http::ClientResponse Fetch(const std::string& method, const std::string& target) {
    http::ClientRequest req;
    req.method = method;
    req.url = server_->url(target);
    Result<http::ClientResponse> resp = client_->Do(ctx_, req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? *resp : http::ClientResponse{};
  }

  FakeTimeSource clock_{1'700'000'123'000};
  sealed::Key sealing_ = sealed::Key::FromBytes(std::string(32, '\x31'));
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<ExtensionStore> store_;
  std::unique_ptr<exthost::Host> host_;
  std::unique_ptr<exthost::StoreGrants> grants_;
  smtpclient::Client smtp_;
  std::unique_ptr<exthost::Broker> broker_;
  // Keeps a reference to the store and a bare pointer to the host; declared after both, it is
  // destroyed before them.
  std::unique_ptr<PublicRoutes> routes_;
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  std::unique_ptr<http::Client> client_;
  wasm::HostCall host_call_;  // when set, answers every host call instead of the broker
};

// The console's own surfaces and the application's top-level paths (its
// deep links) stay the console's.
TEST(PublicPrefix, TheConsolesOwnPathsAreReserved) {
  // An empty error means the prefix is accepted. /api/ is refused by the fixed list and the ones
  // after it by the route list. The message names the surface that was hit as well as the prefix:
  // /nodes/n1/ is refused for /nodes/.
  struct Case {
    std::string prefix, error;
  } cases[] = {
      {"/legal/", ""},
      {"/nodesx/", ""},
      {"/api/", "prefix \"/api/\" would shadow the console's own /api/ surface"},
      {"/nodes/", "prefix \"/nodes/\" would shadow the console's own /nodes/ surface"},
      {"/nodes/n1/", "prefix \"/nodes/n1/\" would shadow the console's own /nodes/ surface"},
      {"/jobs/", "prefix \"/jobs/\" would shadow the console's own /jobs/ surface"},
      {"/settings/", "prefix \"/settings/\" would shadow the console's own /settings/ surface"},
      {"/marketplace/x/", "prefix \"/marketplace/x/\" would shadow the console's own /marketplace/ surface"},
      {"/portal/", "prefix \"/portal/\" would shadow the console's own /portal/ surface"},
      {"/signup/", "prefix \"/signup/\" would shadow the console's own /signup/ surface"},
  };
  for (const Case& c : cases) {
    Error err = validatePublicPrefix(c.prefix);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.prefix;
  }
}

TEST_F(PublicRoutesTest, TheLongestEnabledPrefixAnswers) {
  Answer("ext.a", R"({"body":"from a"})");
  Answer("ext.b", R"({"body":"from b","content_type":"text/plain"})");
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // /legal/terms/x matches both prefixes, and B's 13 characters beat A's 7. /legal lacks the
  // closing slash and so matches neither. POST and HEAD fail the method test and go to the
  // application, whose "app" is missing from the HEAD reply because such a reply carries no body.
  for (const Case& c : std::vector<Case>{{"GET", "/legal/x", 200, "from a"},
                                         {"GET", "/legal/terms/x", 200, "from b"},
                                         {"GET", "/legal", 200, "app"},
                                         {"POST", "/legal/x", 200, "app"},
                                         {"HEAD", "/legal/x", 200, ""},
                                         {"GET", "/elsewhere", 200, "app"}}) {
    http::ClientResponse r = Fetch(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(Fetch("GET", "/legal/terms/x").header.Get("Access-Control-Allow-Origin"), "*");
  // The page's scripts run sandboxed, away from the console's cookies.
  EXPECT_EQ(Fetch("GET", "/legal/terms/x").header.Get("Content-Security-Policy"), kPublicPagePolicy);
  // The policy is set only on the extension's path through the handler, so the application's pages
  // must come without it.
  EXPECT_FALSE(Fetch("GET", "/elsewhere").header.Has("Content-Security-Policy"));
  EXPECT_EQ(Fetch("GET", "/legal/terms/x").header.Get("Content-Type"), "text/plain");

  // What the extension is given: the path decoded, the query as sent.
  Fetch("GET", "/legal/a%20b?x=1&y=%41");
  Result<std::optional<std::string>> seen = store_->ExtDataGet(ctx_, "ext.a", "seen:http_request");
  ASSERT_TRUE(seen.ok() && seen->has_value());
  // The %20 of the path has become a space, while the %41 of the query is still escaped. Parsing
  // and dumping writes the keys sorted, so the comparison does not depend on the order the members
  // were sent in.
  EXPECT_EQ(nlohmann::json::parse(**seen).dump(), R"({"method":"GET","path":"/legal/a b","query":"x=1&y=%41"})");

  // A disabled B leaves its prefix to the application, not to A.
  ASSERT_FALSE(store_->SetExtensionStatus(ctx_, "ext.b", "disabled", "t"));
  // The copy still holds B's prefix, so the request goes on to matchPublicHTTP. There B's prefix
  // wins as the longest before its status is read, and a disabled winner ends the search instead
  // of falling back to A.
  EXPECT_EQ(Fetch("GET", "/legal/terms/x").body, "app");
}

TEST_F(PublicRoutesTest, TheExtensionsReplyBecomesTheResponse) {
  struct Case {
    std::string name, reply;
    int status;
    std::string body, content_type, location;
  };
  // The cases follow the order in which servePublicExt decides. A redirect is taken before the
  // status is used; an error text is sent only when the status is 0 or absent, so with 410 the
  // body stays empty. "\"\"" is valid JSON but no object, and 1000 lies just above the accepted
  // 100 to 999.
  for (const Case& c : std::vector<Case>{
           {"plain", R"({"body":"<p>hi</p>"})", 200, "<p>hi</p>", "text/html; charset=utf-8", ""},
           {"a redirect wins over a status", R"({"redirect":"/elsewhere","status":500})", 302, "", "", "/elsewhere"},
           {"error with a status", R"({"error":"gone","status":410})", 410, "", "text/html; charset=utf-8", ""},
           {"error alone", R"({"error":"gone"})", 404, "gone\n", "text/plain; charset=utf-8", ""},
           {"empty", "\"\"", 502, "extension answered garbage\n", "text/plain; charset=utf-8", ""},
           {"not an object", "[1]", 502, "extension answered garbage\n", "text/plain; charset=utf-8", ""},
           {"status out of range", R"({"status":1000})", 502, "extension answered garbage\n",
            "text/plain; charset=utf-8", ""},
       }) {
    Answer("ext.a", c.reply);
    http::ClientResponse r = Fetch("GET", "/legal/x");
    EXPECT_EQ(r.status, c.status) << c.name;
    // The body and content type of a redirect are left to the HTTP layer, so only its status and
    // Location are compared.
    if (c.status != 302) {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.header.Get("Content-Type"), c.content_type) << c.name;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.header.Get("Location"), c.location) << c.name;
    }
  }
  // A module the host does not hold does not answer.
  ASSERT_FALSE(store_->InstallExtension(ctx_, "ext.c", "c", "1", "{}", "{}", "t"));
  ASSERT_FALSE(store_->SetExtensionHTTP(ctx_, "ext.c", {"/c/"}));
  // Brings /c/ into the copy; without it the application would answer with 200. The extension is
  // enabled but was never compiled into the host, so the call itself fails.
  ASSERT_FALSE(routes_->Refresh(ctx_));
  http::ClientResponse none = Fetch("GET", "/c/x");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, "extension did not answer\n");
}

TEST_F(PublicRoutesTest, OnlyPrefixesInTheCopyLeaveTheIOThread) {
  EXPECT_TRUE(routes_->MayMatch("/legal/x"));
  EXPECT_FALSE(routes_->MayMatch("/legal"));
  // A prefix stored by someone else is not live until the copy is refreshed.
  ASSERT_FALSE(store_->SetExtensionHTTP(ctx_, "ext.a", {"/new/"}));
  Answer("ext.a", R"({"body":"new"})");
  // The store already has /new/, but the copy still holds the old prefixes, so the request never
  // gets as far as the lookup in the store.
  EXPECT_EQ(Fetch("GET", "/new/x").body, "app");
  ASSERT_FALSE(routes_->Refresh(ctx_));
  EXPECT_EQ(Fetch("GET", "/new/x").body, "new");
  // With no host, MayMatch returns false before it looks at the copy, although Refresh has just
  // filled that with /new/. The empty broker function is therefore never called.
  PublicRoutes hostless(*store_, nullptr, nullptr);
  ASSERT_FALSE(hostless.Refresh(ctx_));
  EXPECT_FALSE(hostless.MayMatch("/new/x"));
}

TEST_F(PublicRoutesTest, AClientGoingAwayEndsTheCall) {
  // The page waits on a host call that ends only when its context does.
  std::promise<void> started, ended;
  std::future<void> call_started = started.get_future(), call_ended = ended.get_future();
  // Stands in for the broker. It sets "ended" only when the context finished the wait, so running
  // out the 60 seconds leaves that future unready. A promise can be set once, so the page may make
  // only one host call.
  host_call_ = [&](const Context& ctx, std::string_view, std::string_view, std::string_view) -> Result<std::string> {
    started.set_value();
    const bool cancelled = ctx.WaitFor(std::chrono::seconds(60));
    if (cancelled) ended.set_value();
    return Error::New("held");
  };
  // Makes the module pass the request on as a host call, which arrives in the function above.
  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.a", "relay:http_request", R"({"ns":"hold@1","op":"wait","with":{}})"));
  // A raw connection is used because Fetch returns only with a reply and could not hang up in the
  // middle of a call.
  Result<std::unique_ptr<http::testing::RawConn>> conn = http::testing::RawConn::Dial(server_->addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Send("GET /legal/x HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Closing before the call has begun would test a request that never reached the extension, so
  // the test waits for its start.
  ASSERT_EQ(call_started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  (*conn)->Close();
  EXPECT_EQ(call_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the extension's call outlived its client";
}

// A call still running as the console's reply limit nears is cut the reply
// margin before it, so the client is told with a 502 rather than by a
// closed connection.
TEST_F(PublicRoutesTest, ACallCutBeforeTheReplyLimitStillAnswers) {
  std::promise<void> started;
  std::future<void> call_started = started.get_future();
  Error ended_with;
  host_call_ = [&](const Context& ctx, std::string_view, std::string_view, std::string_view) -> Result<std::string> {
    started.set_value();
    // Bounded, so that a context that never ends fails the test.
    if (ctx.WaitFor(std::chrono::seconds(30))) ended_with = ctx.Err();
    return Error::New("held");
  };
  ASSERT_FALSE(store_->ExtDataPut(ctx_, "ext.a", "relay:http_request", R"({"ns":"hold@1","op":"wait","with":{}})"));
  // Fetch blocks until the reply is there, so it runs on a thread of its own while this one moves
  // the clock.
  std::future<http::ClientResponse> reply = std::async(std::launch::async, [&] { return Fetch("GET", "/legal/x"); });
  ASSERT_EQ(call_started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Moved only once the call is running, so that its deadline was already set from the earlier
  // time. The step ends exactly one margin short of the reply limit, which leaves that margin for
  // sending the 502.
  clock_.Advance(panel::kReplyLimit - panel::kReplyMargin);
  http::ClientResponse r = reply.get();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "extension did not answer\n");
  // Tells a deadline from a cancellation: a client gone away would also end the wait, but with
  // another error.
  EXPECT_TRUE(Is(ended_with, ErrDeadlineExceeded)) << ended_with.message();
}

}  // namespace
}  // namespace quarnel::marketplace
