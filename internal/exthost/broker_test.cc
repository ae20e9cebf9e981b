// The broker against the services it reaches: installed rows on a real
// dovrin-db, an HTTPS server on 127.0.0.1 under a test authority (trusted
// through SSL_CERT_FILE, as the system's roots are), and the SMTP fixture.
#include "exthost/broker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/host.h"
#include "exthost/host_invoker.h"
#include "exthost/installed_grants.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"
#include "marketplace/store.h"
#include "smtp/smtp_server.h"
#include "testing/engine_db.h"

namespace quarnel::exthost {
namespace {

using namespace std::chrono_literals;
using dovrindb::Lit;

// Builds a "fetch" payload. url is JSON-encoded, but extra is pasted in as raw JSON members, so it
// must have neither braces nor a leading comma: url "u" with extra "method":"GET" gives
// {"url":"u","method":"GET"}. That lets a row pass a malformed method or header through unchanged.
std::string FetchPayload(const std::string& url, const std::string& extra = "") {
  std::string out = R"({"url":)" + json::Encode(url);
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

// Fixture for tests that run a real Broker. The authority, the leaf certificate and the roots file
// are made once for the suite. The installed rows, stores, SMTP client, broker and HTTPS server
// are made anew for each test. SetUp's order matters: the broker is built from the stores and the
// SMTP client, and URL() needs the port that StartServer records.
class BrokerTest : public quarnel::testing::StoreDbTest {
 protected:
  // SSL_CERT_FILE is set here, before any test builds a broker, so that the broker's HTTP client
  // finds the test authority among its roots.
  static void SetUpTestSuite() {
    auto ca = http::testing::TestCA::Generate();
    ASSERT_TRUE(ca.ok());
    ca_ = new http::testing::TestCA(*ca);
    http::testing::LeafOptions leaf;
    leaf.common_name = "example.test";
    // These names cover the hosts that tests reach over TLS. "inward.test" and "badexample.test"
    // are left out because the broker must refuse them before there is a handshake.
    leaf.dns_names = {"example.test", "api.example.test", "other.example.test", "localhost"};
    leaf.ip_addresses = {"127.0.0.1"};
    auto kp = ca_->Issue(leaf);
    ASSERT_TRUE(kp.ok());
    leaf_ = new http::testing::KeyPair(*kp);
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/exthost-broker-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ca_file_ = new std::string(std::string(dir) + "/ca.pem");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable below points to it.
    std::ofstream(*ca_file_) << ca_->cert_pem();
    setenv("SSL_CERT_FILE", ca_file_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    // Unset before the file goes, so that later suites in this process are not pointed at a
    // deleted roots file.
    unsetenv("SSL_CERT_FILE");
    std::remove(ca_file_->c_str());
    delete ca_file_;
    delete leaf_;
    delete ca_;
  }

  void SetUp() override {
    StoreDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // lines below would go on to use a store and connection that may not exist.
    if (HasFatalFailure()) return;
    // extensions_ and grants_ are built from *st_ further down, so the store has to be reopened
    // with the key first.
    ReopenStore(&sealing_);  // secrets are kept sealed
    // The allowlist names just "example.test", yet the tests fetch from api.example.test too: an
    // entry also covers its subdomains.
    install("ext_http", R"({"id":"ext_http","capabilities":["http@1"],"http_allowlist":["example.test"]})");
    // Each inward host is on the allowlist, so a refusal for this extension comes from the address
    // check and not from the allowlist.
    install("ext_inward", R"({"id":"ext_inward","capabilities":["http@1"],)"
                          R"("http_allowlist":["127.0.0.1","10.0.0.1","::1","localhost","inward.test"]})");
    install("ext_smtp", R"({"id":"ext_smtp","capabilities":["smtp@1"]})");
    // Has an allowlist but no capabilities, to show that an allowlist alone grants nothing.
    install("ext_none", R"({"id":"ext_none","http_allowlist":["example.test"]})");
    // "capabilities" is a string where a list belongs. Such a manifest grants nothing, and its
    // extension gets the same refusal as one that is not installed.
    install("ext_broken", R"({"id":"ext_broken","capabilities":"http@1"})");
    extensions_ = std::make_unique<marketplace::ExtensionStore>(*st_);
    grants_ = std::make_unique<StoreGrants>(*st_);
    smtpclient::ClientOptions smtp_opts;
    // Names resolve here without DNS: "inward.internal" leads to a private address, and any other
    // name to loopback, where the SMTP fixture is dialled.
    smtp_opts.resolver = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "inward.internal") return std::vector<std::string>{"10.0.0.1"};
      return std::vector<std::string>{"127.0.0.1"};
    };
    smtp_ = std::make_unique<smtpclient::Client>(smtp_opts);
    // Loopback is admitted because the HTTPS test server listens on 127.0.0.1. NewBroker
    // dereferences extensions_, grants_ and smtp_, so it comes after all three.
    broker_ = NewBroker(true);
    StartServer();
  }
  // The server goes first, since its handlers use this fixture, and then the broker, which holds
  // references to the stores. The base class tears down the database after both.
  void TearDown() override {
    server_.reset();
    broker_.reset();
    StoreDbTest::TearDown();
  }

  // Writes the row straight into the table, so no install-time check of the manifest can get in
  // the way. That is how the malformed manifest of "ext_broken" gets in.
  void install(const std::string& ext_id, const std::string& manifest) {
    Error err = conn_->Exec(
        ctx_, Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params) VALUES "
                     "(%s,%s,'1.0.0',%s,'installed','{}')",
                     Lit(ext_id), Lit(ext_id), Lit(manifest)));
    ASSERT_FALSE(err) << err.message();
  }

  std::unique_ptr<Broker> NewBroker(bool admit_loopback, std::vector<std::string> smtp_relays = {}) {
    BrokerOptions o;
    o.time = &clock_;
    o.admit_loopback = admit_loopback;
    o.smtp_relay_hosts = std::move(smtp_relays);
    o.resolver = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "inward.test") return std::vector<std::string>{"10.0.0.1"};
      return std::vector<std::string>{"127.0.0.1"};
    };
    return std::make_unique<Broker>(*extensions_, *grants_, *smtp_, o);
  }

  // Registers the routes, starts the TLS server and records its port. Handlers capture this and
  // read server_ when a request arrives, by which time it has been assigned.
  void StartServer() {
    auto route = [&](std::string_view pattern, http::Handler h) { ASSERT_FALSE(mux_.Handle(pattern, std::move(h))); };
    // Reports the request as the server saw it. The pattern names no method, so POST gets through
    // as well. Link is sent twice and Location and Replay-Nonce not at all, which lets the fetch
    // test see how the reply treats repeated and absent headers.
    route("/echo", [](http::ResponseWriter& w, http::Request& r) {
      auto body = r.ReadBody(1 << 20);
      std::string out;
      json::Writer jw(out);
      jw.BeginObject();
      jw.Key("method");
      jw.String(r.Method());
      jw.Key("host");
      jw.String(r.Host());
      jw.Key("custom");
      jw.String(r.Header().Get("X-Custom"));
      jw.Key("body");
      jw.String(body.ok() ? *body : "?");
      jw.EndObject();
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Retry-After", "7");
      w.Header().Add("Link", "<a>");
      w.Header().Add("Link", "<b>");
      (void)w.Write(out);
    });
    route("GET /missing", [](http::ResponseWriter& w, http::Request&) { http::ErrorText(w, 404, "nope"); });
    // Sends 80 pieces of 64 KiB, more than the 4 MiB that a fetch returns. The letter changes with
    // each piece, so the last byte received tells where the body was cut. A failed write ends the
    // loop, as the client may stop reading early.
    route("GET /big", [](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(203);
      for (int i = 0; i < 80; ++i) {  // 5 MiB
        if (w.Write(std::string(64 * 1024, static_cast<char>('a' + i % 26)))) return;
      }
    });
    // Counts down to /echo: /hop/2 leads to /hop/1, /hop/0 and then /echo, so /hop/n takes n + 1
    // redirects. The Location is relative and so stays on the same origin.
    route("GET /hop/{n}", [this](http::ResponseWriter& w, http::Request& r) {
      int n = std::stoi(std::string(r.PathValue("n")));
      w.Header().Set("Location", n == 0 ? "/echo" : "/hop/" + std::to_string(n - 1));
      w.WriteHeader(302);
    });
    route("GET /away/{where}", [this](http::ResponseWriter& w, http::Request& r) {
      std::string where(r.PathValue("where"));
      std::string port = server_->addr().substr(server_->addr().rfind(':') + 1);
      std::string to = where == "plain"   ? "http://example.test:" + port + "/echo"
                       : where == "other" ? "https://other.example.test:" + port + "/echo"
                       : where == "port"  ? "https://example.test:1/echo"
                                          : "https://EXAMPLE.test:" + port + "/echo";
      w.Header().Set("Location", to);
      w.WriteHeader(302);
    });
    route("GET /slow", [this](http::ResponseWriter& w, http::Request& r) {
      // Tells the test that the request has arrived. A promise can be fulfilled once, so a test
      // may fetch /slow a single time; a second set_value would throw.
      slow_reached_.set_value();
      r.Ctx().Wait();
    });
    http::ServerOptions o;
    auto cert = http::LoadCertificate(leaf_->cert_pem, leaf_->key_pem);
    ASSERT_TRUE(cert.ok());
    auto tls = std::make_shared<http::ServerTLS>();
    tls->certificate = *cert;
    o.tls = tls;
    o.handler = mux_.AsHandler();
    server_ = std::make_unique<http::testing::RunningServer>(std::move(o));
    // The port follows the last colon of the address, which also holds for an IPv6 address with
    // colons of its own.
    port_ = server_->addr().substr(server_->addr().rfind(':') + 1);
  }

  // Valid once StartServer has set port_. An IPv6 literal must come with its brackets, as in
  // "[::1]".
  std::string URL(const std::string& host, const std::string& path) { return "https://" + host + ":" + port_ + path; }

  // Makes one host call on the broker directly, with no guest between, so the payload can be any
  // bytes, even ones that are not JSON. A null broker means the fixture's broker_.
  Result<std::string> Call(const std::string& ext_id, std::string_view ns, std::string_view op,
                           std::string_view payload, Broker* broker = nullptr) {
    return (broker != nullptr ? broker : broker_.get())->brokerFor(ext_id)(ctx_, ns, op, payload);
  }

  // A host with the test extension compiled under each id.
  std::unique_ptr<Host> TestExtHost(std::initializer_list<const char*> ext_ids) {
    auto host = Host::New(ctx_);
    EXPECT_TRUE(host.ok()) << host.error().message();
    if (!host.ok()) return nullptr;
    Result<std::string> module = ReadFile(QUARNEL_TESTEXT_WASM);
    EXPECT_TRUE(module.ok());
    // The same module is compiled under each id, so any difference between two extensions comes
    // from their grants and stored data. These are EXPECTs because ASSERT cannot be used in a
    // function that returns a value.
    for (const char* ext : ext_ids) EXPECT_FALSE((*host)->Compile(ext, module.value_or(""))) << ext;
    return std::move(*host);
  }

  // One host call through the test extension's "call" verb: the broker's
  // reply as the guest got it, or "error: " and the refusal's text.
  std::string Through(HostInvoker& invoker, const std::string& ext_id, const std::string& ns, const std::string& op,
                      const std::string& payload) {
    // ns and op are encoded as JSON strings, but payload is pasted in raw and must itself be valid
    // JSON. For ns "data@1", op "get" and payload {"key":"c"} the call is
    // {"ns":"data@1","op":"get","payload":{"key":"c"}}.
    std::string calls =
        R"({"calls":[{"ns":)" + json::Encode(ns) + R"(,"op":)" + json::Encode(op) + R"(,"payload":)" + payload + "}]}";
    auto r = invoker.Invoke(ctx_, {ext_id, "call", calls});
    if (!r.ok()) return "invoke failed: " + r.error().message();
    auto reply = json::Parse(*r);
    // One call must bring exactly one reply. Anything else is returned as text, so the caller's
    // comparison fails and shows what came back.
    if (!reply.ok() || reply->Find("replies") == nullptr || reply->Find("replies")->items().size() != 1) {
      return "odd reply: " + *r;
    }
    const json::Value& one = reply->Find("replies")->items()[0];
    // An object counts as a refusal if "error" is its single member; a reply that has "error"
    // beside other members is returned whole.
    if (const json::Value* err = one.Find("error"); err != nullptr && one.members().size() == 1) {
      return "error: " + err->text();
    }
    // The raw text keeps the order of the keys, which the tests compare byte for byte.
    return std::string(one.raw());
  }

  // Static because the suite shares them: SetUpTestSuite allocates them and TearDownTestSuite
  // deletes them.
  static http::testing::TestCA* ca_;
  static http::testing::KeyPair* leaf_;
  static std::string* ca_file_;
  sealed::Key sealing_ = sealed::Key::FromBytes(std::string(32, '\x2a'));
  // Members are destroyed in reverse order. broker_ stands after the stores and the client it
  // refers to, so it goes before them whatever path a test ends on.
  std::unique_ptr<marketplace::ExtensionStore> extensions_;
  std::unique_ptr<StoreGrants> grants_;
  std::unique_ptr<smtpclient::Client> smtp_;
  std::unique_ptr<Broker> broker_;
  // Declared before server_, whose handler comes from this mux, so that the server is destroyed
  // first.
  http::Mux mux_;
  std::unique_ptr<http::testing::RunningServer> server_;
  std::string port_;
  std::promise<void> slow_reached_;
};

http::testing::TestCA* BrokerTest::ca_ = nullptr;
http::testing::KeyPair* BrokerTest::leaf_ = nullptr;
std::string* BrokerTest::ca_file_ = nullptr;

// A namespace must match to the letter, version and case included: "data@2" and "Log" are as
// unknown as the empty name. "log" answers null whatever its op and payload are, even when the
// payload is not JSON.
TEST_F(BrokerTest, NamespacesAreMatchedExactly) {
  struct Case {
    std::string ns, op, payload, want;
  } cases[] = {
      {"log", "info", "not even json", "null"},
      {"log", "", "", "null"},
      {"data@2", "get", "{}", "capability not available: data@2.get"},
      {"Log", "info", "{}", "capability not available: Log.info"},
      {"", "op", "", "capability not available: .op"},
      {"http@1", "get", "{}", "http@1: unknown op \"get\""},
  };
  for (const auto& c : cases) {
    auto r = Call("ext_http", c.ns, c.op, c.payload);
    // A reply and an error message are compared through the same string, so one table can hold
    // both outcomes.
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.ns << "." << c.op;
  }
  EXPECT_EQ(KindOf(Call("ext_http", "data@2", "get", "").error()), ErrorKind::kForbidden);
}

// Unlike a bound broker, this one refuses "log" as well, and gives unknown and empty namespaces
// the same message as real ones.
TEST_F(BrokerTest, TheDenyAllBrokerRefusesEveryNamespace) {
  wasm::HostCall deny = DenyAllBroker();
  for (std::string_view ns : {"log", "data@1", "secrets@1", "http@1", "smtp@1", "", "other"}) {
    auto r = deny(ctx_, ns, "get", "{}");
    ASSERT_FALSE(r.ok()) << ns;
    EXPECT_EQ(r.error().message(), "rating is pure: capabilities are denied");
  }
}

TEST_F(BrokerTest, FetchChecksTheRequestTheDeclarationAndTheAllowlist) {
  // A valid URL on an allowed host, so each row that uses it is refused for the one thing that the
  // row gets wrong.
  std::string echo = URL("api.example.test", "/echo");
  struct Case {
    std::string ext_id, payload, want_error;
  } cases[] = {
      {"ext_http", "not json", "http@1: bad request"},
      {"ext_http", FetchPayload(echo, R"("method":"GET /x HTTP/1.1")"), "http@1: bad request"},
      {"ext_http", FetchPayload(echo, R"("headers":{"X Bad":"v"})"), "http@1: bad request"},
      {"ext_http", FetchPayload(echo, R"("headers":{"X-Ok":"a\r\nInjected: 1"})"), "http@1: bad request"},
      {"ext_http", FetchPayload("http://example.test/"), "http@1: an absolute https URL is required"},
      {"ext_http", FetchPayload("https://user:pw@example.test/"), "http@1: an absolute https URL is required"},
      {"ext_http", FetchPayload("https:///path"), "http@1: an absolute https URL is required"},
      {"ext_http", FetchPayload("/echo"), "http@1: an absolute https URL is required"},
      {"ext_none", FetchPayload(echo), "http@1: the extension does not declare this capability"},
      {"ext_broken", FetchPayload(echo), "http@1: the extension does not declare this capability"},
      {"ext_absent", FetchPayload(echo), "http@1: the extension does not declare this capability"},
      {"ext_http", FetchPayload(URL("badexample.test", "/")),
       "http@1: host \"badexample.test\" is not on the "
       "extension's allowlist"},
      {"ext_http", FetchPayload(URL("EXAMPLE.test", "/")),
       "http@1: host \"EXAMPLE.test\" is not on the "
       "extension's allowlist"},
      {"ext_http", FetchPayload(echo, R"("body_b64":"***")"), "http@1: body_b64 is not base64"},
  };
  // Two host rows mark the edges of the allowlist match. "badexample.test" ends in the letters of
  // "example.test" but is no subdomain of it, and "EXAMPLE.test" fails because the match is
  // case-sensitive.
  for (const auto& c : cases) {
    auto r = Call(c.ext_id, "http@1", "fetch", c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().message(), c.want_error) << c.payload;
  }
}

TEST_F(BrokerTest, FetchAnswersStatusHeadersAndBody) {
  // The first host is the allowlist entry itself, the second a subdomain of it.
  for (const char* host : {"example.test", "api.example.test"}) {
    // The "HOST" member tries to replace the Host header, in capitals so that a case-sensitive
    // filter would miss it. Ordinary headers such as "x-custom" must still get through.
    auto r = Call("ext_http", "http@1", "fetch",
                  FetchPayload(URL(host, "/echo"), R"("method":"POST","body_b64":")" + Base64Encode("hello") +
                                                       R"(","headers":{"HOST":"evil.test","x-custom":"v"})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto reply = json::Parse(*r);
    ASSERT_TRUE(reply.ok()) << *r;
    EXPECT_EQ(reply->Find("status")->text(), "200");
    // The reply's body is the JSON that /echo wrote, so it is decoded from base64 and parsed a
    // second time.
    auto seen = json::Parse(*Base64Decode(reply->Find("body_b64")->text()));
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen->Find("method")->text(), "POST");
    EXPECT_EQ(seen->Find("host")->text(), std::string(host) + ":" + port_);  // the URL's, not the member's
    EXPECT_EQ(seen->Find("custom")->text(), "v");
    EXPECT_EQ(seen->Find("body")->text(), "hello");
    // The reply carries a fixed set of headers, not whatever the server sent. Absent ones appear
    // as "", and a repeated one gives its first value: "<a>" for Link.
    std::string headers(reply->Find("headers")->raw());
    EXPECT_EQ(headers,
              R"({"Content-Type":"application/json","Link":"<a>","Location":"","Replay-Nonce":"","Retry-After":"7"})");
    EXPECT_TRUE(r->starts_with(R"({"body_b64":)")) << *r;  // keys in alphabetical order
  }

  // An HTTP error status is a successful fetch: the extension gets the 404 to judge for itself,
  // and no error is raised.
  auto missing = Call("ext_http", "http@1", "fetch", FetchPayload(URL("example.test", "/missing")));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(json::Parse(*missing)->Find("status")->text(), "404");

  auto big = Call("ext_http", "http@1", "fetch", FetchPayload(URL("example.test", "/big")));
  ASSERT_TRUE(big.ok()) << big.error().message();
  auto parsed = json::Parse(*big);
  EXPECT_EQ(parsed->Find("status")->text(), "203");
  auto body = Base64Decode(parsed->Find("body_b64")->text());
  ASSERT_TRUE(body);
  // A body over the limit is cut without an error. 4194304 bytes are 64 pieces of 65536, so the
  // last byte comes from i = 63, where 63 % 26 = 11 and 'a' + 11 is 'l'.
  EXPECT_EQ(body->size(), 4194304u);
  EXPECT_EQ(body->substr(4194304 - 1), "l");  // the 64th piece of 64 KiB
}

TEST_F(BrokerTest, RedirectsStayOnTheFirstRequestsOrigin) {
  // /hop/8 takes eight redirects down to /hop/0 and a ninth to /echo, which is the most allowed.
  // /hop/9 below needs a tenth and is refused.
  auto ok = Call("ext_http", "http@1", "fetch", FetchPayload(URL("example.test", "/hop/8")));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(json::Parse(*ok)->Find("status")->text(), "200");
  auto case_only = Call("ext_http", "http@1", "fetch", FetchPayload(URL("example.test", "/away/case")));
  ASSERT_TRUE(case_only.ok()) << case_only.error().message();

  auto too_many = Call("ext_http", "http@1", "fetch", FetchPayload(URL("example.test", "/hop/9")));
  ASSERT_FALSE(too_many.ok());
  // Looks for the rule's text anywhere in the message, so this does not depend on what the HTTP
  // client puts around it.
  EXPECT_NE(too_many.error().message().find("http@1: too many redirects"), std::string::npos);
  for (const char* where : {"plain", "other", "port"}) {
    auto r = Call("ext_http", "http@1", "fetch", FetchPayload(URL("example.test", std::string("/away/") + where)));
    ASSERT_FALSE(r.ok()) << where;
    EXPECT_TRUE(r.error().message().starts_with("http@1: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("http@1: redirect outside the authorized HTTPS origin"), std::string::npos)
        << r.error().message();
  }
}

// Calls the redirect rule directly, which reaches cases that the server's routes do not, such as
// user info in the URL or an empty history.
TEST_F(BrokerTest, TheRedirectRuleTable) {
  auto next = [](std::string url) {
    http::ClientRequest r;
    r.url = std::move(url);
    return r;
  };
  const std::string origin = "https://api.example.test:8443/start";
  struct Case {
    std::string to;
    size_t hops;
    std::string want;  // "" for allowed
  } cases[] = {
      {"https://api.example.test:8443/next", 1, ""},
      {"HTTPS://API.Example.Test:8443/next", 1, ""},
      {"https://api.example.test:8443/next", 9, ""},
      {"https://api.example.test:8443/next", 10, "http@1: too many redirects"},
      {"https://api.example.test:8443/next", 0, "http@1: missing redirect origin"},
      {"http://api.example.test:8443/next", 1, "http@1: redirect outside the authorized HTTPS origin"},
      {"https://api.example.test/next", 1, "http@1: redirect outside the authorized HTTPS origin"},
      {"https://u@api.example.test:8443/next", 1, "http@1: redirect outside the authorized HTTPS origin"},
      {"https://example.test:8443/next", 1, "http@1: redirect outside the authorized HTTPS origin"},
  };
  for (const auto& c : cases) {
    // via holds one URL for each request made so far, so its size is the number of the redirect
    // being judged: 9 is the last allowed, 10 is too many. With 0 there is no first request to
    // compare with, and the rule refuses instead of allowing.
    std::vector<std::string> via(c.hops, origin);
    Error err = brokerRedirect(next(c.to), via);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.to << " after " << c.hops;
  }
}

// The address check covers literals and resolved names alike, and being on the allowlist does not
// lift it. shown is the host as the message prints it, without the brackets of an IPv6 literal:
// "[::1]" appears as "::1".
TEST_F(BrokerTest, FetchDialsOnlyPublicAddresses) {
  auto strict = NewBroker(false);
  struct Case {
    std::string host, shown;
    Broker* broker;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", strict.get()},
      {"[::1]", "::1", strict.get()},
      {"localhost", "localhost", strict.get()},
      {"10.0.0.1", "10.0.0.1", strict.get()},
      {"inward.test", "inward.test", strict.get()},
      // Admitting loopback for tests admits nothing else.
      {"10.0.0.1", "10.0.0.1", broker_.get()},
      {"inward.test", "inward.test", broker_.get()},
  };
  for (const auto& c : cases) {
    auto r = Call("ext_inward", "http@1", "fetch", FetchPayload(URL(c.host, "/echo")), c.broker);
    ASSERT_FALSE(r.ok()) << c.host;
    std::string want = "http@1: host \"" + c.shown + "\" resolves to a non-public address";
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
  }
  // The counterpart of the refusals: the same extension and host succeed once loopback is
  // admitted, so the strict broker refused the address and not the request.
  auto loopback = Call("ext_inward", "http@1", "fetch", FetchPayload(URL("127.0.0.1", "/echo")));
  EXPECT_TRUE(loopback.ok()) << loopback.error().message();
}

TEST_F(BrokerTest, FetchEndsAtItsThirtySeconds) {
  // Runs on a thread of its own, since the call blocks until its deadline and this thread has to
  // move the clock.
  auto call = std::async(std::launch::async, [&] {
    return Call("ext_http", "http@1", "fetch", FetchPayload(URL("example.test", "/slow")));
  });
  // The clock may move only once the request has reached the server. If it moved before the fetch
  // had set its deadline, the deadline would fall 30 seconds after the new time and the call would
  // never end.
  slow_reached_.get_future().wait();
  clock_.Advance(30s);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("http@1: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos) << r.error().message();
}

// The declaration is checked before payload and op. "ext_http" sends a payload that is not JSON
// and still hears about the missing declaration; "ext_smtp", which declares the capability, gets
// as far as the payload and op errors.
TEST_F(BrokerTest, SMTPNeedsItsDeclarationBeforeAnythingElse) {
  struct Case {
    std::string ext_id, op, payload, want;
  } cases[] = {
      {"ext_http", "send", "not json", "smtp@1: the extension does not declare this capability"},
      {"ext_absent", "probe", "{}", "smtp@1: the extension does not declare this capability"},
      {"ext_smtp", "send", "not json", "smtp@1.send: bad request"},
      {"ext_smtp", "relay", "{}", "smtp@1: unknown op \"relay\""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.ext_id, "smtp@1", c.op, c.payload);
    ASSERT_FALSE(r.ok()) << c.ext_id << " " << c.op;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(BrokerTest, SMTPDialsPublicAddressesAndTheOperatorsRelaysOnly) {
  auto server = quarnel::testing::SmtpServer::Start({});
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The requests differ in host alone and carry the fixture's real port, so a dial that wrongly
  // went ahead would reach the server and show in its records.
  auto request = [&](const std::string& host) {
    return Format(R"({"host":"%s","port":%d,"security":"none","username":"mailer","password":"s3cret-pass",)"
                  R"("from":"ops@example.test","to":"alice@example.test","subject":"Hi","text":"Hello"})",
                  host, (*server)->port());
  };
  // admit_loopback is for http@1's test servers; it must not open SMTP.
  auto relayed = NewBroker(true, {" LocalHost. ", "127.0.0.2"});
  struct Case {
    std::string what, host;
    Broker* broker;
  } refusals[] = {
      {"a loopback literal", "127.0.0.1", broker_.get()},
      {"a name that resolves to loopback", "localhost", broker_.get()},
      {"a name that resolves to a private address", "inward.internal", relayed.get()},
      {"a loopback literal that is not the listed one", "127.0.0.1", relayed.get()},
  };
  for (const auto& c : refusals) {
    for (const char* op : {"send", "probe"}) {
      auto r = Call("ext_smtp", "smtp@1", op, request(c.host), c.broker);
      ASSERT_FALSE(r.ok()) << c.what << " " << op;
      // Exactly this: nothing was dialled, so no server text comes back.
      EXPECT_EQ(r.error().message(), Format("smtp@1: address not allowed: %q", c.host)) << c.what;
      EXPECT_TRUE(Is(r.error(), ErrCapabilityRefused)) << c.what;
    }
  }
  // Both refused operations left no trace on the server: no message and no login attempt.
  EXPECT_TRUE((*server)->Messages().empty());
  EXPECT_TRUE((*server)->AuthAttempts().empty());

  // The same request that broker_ refused above goes through here, and the relay list is what
  // makes the difference.
  auto r = Call("ext_smtp", "smtp@1", "send", request("localhost"), relayed.get());
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reply = json::Parse(*r);
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply->Find("message_id")->text().empty());
  EXPECT_TRUE(r->starts_with(R"({"message_id":)")) << *r;
  EXPECT_TRUE(reply->Find("ok")->boolean());
  auto messages = (*server)->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"alice@example.test"});

  auto probe = Call("ext_smtp", "smtp@1", "probe", request("localhost"), relayed.get());
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  EXPECT_EQ(*probe, R"({"ok":true})");
}

// Passes the bound broker to the host by hand, without HostInvoker. A refused call does not end
// the invocation: the second call gets an error object, and the third still runs and returns its
// 404.
TEST_F(BrokerTest, AGuestReachesItsOwnBrokerThroughTheHost) {
  auto host = Host::New(ctx_);
  ASSERT_TRUE(host.ok()) << host.error().message();
  Result<std::string> module = ReadFile(QUARNEL_TESTEXT_WASM);
  ASSERT_TRUE(module.ok());
  ASSERT_FALSE((*host)->Compile("ext_http", *module));
  std::string calls = R"({"calls":[{"ns":"log","op":"info","payload":{"msg":"hi"}},)"
                      R"({"ns":"data@2","op":"get","payload":{}},)"
                      R"({"ns":"http@1","op":"fetch","payload":{"url":")" +
                      URL("example.test", "/missing") + R"("}}]})";
  auto r = (*host)->Invoke(ctx_, "ext_http", "call", broker_->brokerFor("ext_http"), calls);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reply = json::Parse(*r);
  ASSERT_TRUE(reply.ok()) << *r;
  // A reference into reply, which has to stay alive while the replies are read.
  const auto& replies = reply->Find("replies")->items();
  ASSERT_EQ(replies.size(), 3u) << *r;
  EXPECT_TRUE(replies[0].is_null());
  EXPECT_EQ(replies[1].Find("error")->text(), "capability not available: data@2.get");
  EXPECT_EQ(replies[2].Find("status")->text(), "404");
}

TEST_F(BrokerTest, TheInvokerBindsTheCalledExtensionsBrokerAndRatesWithNone) {
  auto host = Host::New(ctx_);
  ASSERT_TRUE(host.ok()) << host.error().message();
  Result<std::string> module = ReadFile(QUARNEL_TESTEXT_WASM);
  ASSERT_TRUE(module.ok());
  for (const char* ext : {"ext_http", "ext_none"}) ASSERT_FALSE((*host)->Compile(ext, *module));
  // The invoker is given the shared broker, not a bound one; it binds that broker to the id named
  // in each call.
  HostInvoker invoker(host->get(), *broker_);

  // The same guest reaches the origin only as the extension that declares it.
  std::string fetch =
      R"({"calls":[{"ns":"http@1","op":"fetch","payload":{"url":")" + URL("example.test", "/missing") + R"("}}]})";
  auto declared = invoker.Invoke(ctx_, {"ext_http", "call", fetch});
  ASSERT_TRUE(declared.ok()) << declared.error().message();
  EXPECT_EQ(json::Parse(*declared)->Find("replies")->items().at(0).Find("status")->text(), "404") << *declared;
  // The refusal reaches the guest as the reply to its host call, so the invocation itself
  // succeeds. Both of the invoker's entry points, Invoke and InvokeExtension, are covered by this
  // pair.
  auto undeclared = invoker.InvokeExtension(ctx_, "ext_none", "call", fetch);
  ASSERT_TRUE(undeclared.ok()) << undeclared.error().message();
  EXPECT_EQ(*undeclared, R"({"replies":[{"error":"http@1: the extension does not declare this capability"}]})");

  // Rating is denied even the log, and reads nothing stored.
  auto rated = invoker.Rate(ctx_, "ext_http", R"({"units":3})");
  ASSERT_TRUE(rated.ok()) << rated.error().message();
  // "denied" holds the text of DenyAllBroker, although broker_ would have answered the same
  // extension's log call.
  EXPECT_EQ(*rated, R"({"denied":"rating is pure: capabilities are denied","payload":{"units":3}})");

  // An id without a compiled module fails the invocation itself, before any guest or broker takes
  // part.
  auto missing = invoker.Invoke(ctx_, {"ext_absent", "call", "{}"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exthost: module ext_absent not compiled");
  EXPECT_EQ(KindOf(missing.error()), ErrorKind::kNotFound);
}

TEST_F(BrokerTest, WithoutAHostEveryCallIsUnavailable) {
  HostInvoker invoker(nullptr, *broker_);
  // The three results are computed while the list is built, and they live until the loop ends, so
  // binding them by reference is sound.
  for (const Result<std::string>& r :
       {invoker.Invoke(ctx_, {"ext_http", "call", "{}"}), invoker.InvokeExtension(ctx_, "ext_http", "echo", ""),
        invoker.Rate(ctx_, "ext_http", "{}")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "extension host not available");
    EXPECT_EQ(KindOf(r.error()), ErrorKind::kUnavailable);
  }
}

// Follows data@1 and secrets@1 through a real guest. Neither manifest lists these two
// capabilities: they need no declaration, and the extension's id is what keeps one extension's
// keys apart from another's.
TEST_F(BrokerTest, DataAndSecretsThroughTheGuest) {
  auto host = TestExtHost({"ext_http", "ext_smtp"});
  ASSERT_NE(host, nullptr);
  HostInvoker invoker(host.get(), *broker_);
  // Only a writer other than "data@1" can leave an empty value.
  ASSERT_FALSE(extensions_->ExtDataPut(ctx_, "ext_http", "blank", ""));

  // The steps share one database and run in order, so adding or moving one can change what later
  // ones should see. For example, "initialize" on "token" returns "hunter2" only because an
  // earlier put stored it, while for the new key "api" it stores and returns "first". Deleting a
  // key that does not exist still answers ok, so a delete may be repeated.
  struct Step {
    std::string ext, ns, op, payload, want;
  } steps[] = {
      // data@1, one key after another so that "list" has one order.
      {"ext_http", "data@1", "put", R"({"key":"c","value":1})", R"({"ok":true})"},
      {"ext_http", "data@1", "put", R"({"key":"color","value":{"r":255}})", R"({"ok":true})"},
      {"ext_http", "data@1", "put", R"({"key":"xc","value":"x"})", R"({"ok":true})"},
      {"ext_http", "data@1", "put", R"({"key":"nothing"})", R"({"ok":true})"},
      {"ext_smtp", "data@1", "put", R"({"key":"color","value":"theirs"})", R"({"ok":true})"},
      {"ext_http", "data@1", "get", R"({"key":"color"})", R"({"found":true,"value":{"r":255}})"},
      {"ext_http", "data@1", "get", R"({"key":"nothing"})", R"({"found":true,"value":null})"},
      {"ext_http", "data@1", "get", R"({"key":"blank"})", R"({"found":false,"value":null})"},
      {"ext_http", "data@1", "get", R"({"key":"missing"})", R"({"found":false,"value":null})"},
      {"ext_http", "data@1", "get", R"("not an object")", R"({"found":false,"value":null})"},
      {"ext_smtp", "data@1", "get", R"({"key":"color"})", R"({"found":true,"value":"theirs"})"},
      {"ext_http", "data@1", "list", R"({"prefix":"c"})",
       R"({"items":[{"key":"c","value":1},{"key":"color","value":{"r":255}}]})"},
      {"ext_smtp", "data@1", "list", R"({})", R"({"items":[{"key":"color","value":"theirs"}]})"},
      {"ext_smtp", "data@1", "list", R"({"prefix":"zz"})", R"({"items":[]})"},
      {"ext_http", "data@1", "put", R"({"value":1})", "error: data@1: key required"},
      {"ext_http", "data@1", "put", R"({"key":7})", "error: data@1: bad request"},
      {"ext_http", "data@1", "put", R"([1])", "error: data@1: bad request"},
      {"ext_http", "data@1", "delete", R"({"key":"c"})", R"({"ok":true})"},
      {"ext_http", "data@1", "delete", R"({"key":"never"})", R"({"ok":true})"},
      {"ext_http", "data@1", "get", R"({"key":"c"})", R"({"found":false,"value":null})"},
      {"ext_smtp", "data@1", "delete", R"({"key":"xc"})", R"({"ok":true})"},  // not theirs to delete
      {"ext_http", "data@1", "get", R"({"key":"xc"})", R"({"found":true,"value":"x"})"},
      {"ext_http", "data@1", "Get", R"({"key":"c"})", R"(error: data@1: unknown op "Get")"},
      // secrets@1
      {"ext_http", "secrets@1", "get", R"({"key":"token"})", R"({"found":false,"value":""})"},
      {"ext_http", "secrets@1", "list", R"(null)", R"({"names":[]})"},
      {"ext_http", "secrets@1", "put", R"({"key":"token","value":"hunter2"})", R"({"ok":true})"},
      {"ext_http", "secrets@1", "get", R"({"key":"token"})", R"({"found":true,"value":"hunter2"})"},
      {"ext_smtp", "secrets@1", "get", R"({"key":"token"})", R"({"found":false,"value":""})"},
      {"ext_http", "secrets@1", "put", R"({"value":"v"})", "error: secrets@1: key required"},
      {"ext_http", "secrets@1", "put", R"({"key":"token","value":5})", "error: secrets@1: bad request"},
      {"ext_http", "secrets@1", "initialize", R"({"key":"api","value":"first"})", R"({"value":"first"})"},
      {"ext_http", "secrets@1", "initialize", R"({"key":"api","value":"second"})", R"({"value":"first"})"},
      {"ext_http", "secrets@1", "initialize", R"({"key":"token","value":"other"})", R"({"value":"hunter2"})"},
      {"ext_http", "secrets@1", "initialize", R"({"key":"empty","value":""})",
       "error: " + marketplace::ErrSecretInitArgs.message()},
      {"ext_http", "secrets@1", "list", R"({})", R"({"names":["token","api"]})"},
      {"ext_http", "secrets@1", "delete", R"({"key":"token"})", R"({"ok":true})"},
      {"ext_http", "secrets@1", "delete", R"({"key":"token"})", R"({"ok":true})"},
      {"ext_http", "secrets@1", "list", R"({})", R"({"names":["api"]})"},
      {"ext_http", "secrets@1", "rotate", R"({})", R"(error: secrets@1: unknown op "rotate")"},
      {"ext_http", "data@2", "get", R"({"key":"c"})", "error: capability not available: data@2.get"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Through(invoker, s.ext, s.ns, s.op, s.payload), s.want)
        << s.ext << " " << s.ns << "." << s.op << " " << s.payload;
  }
  // Reads the column directly, past the store that would open the values. One row is left because
  // "token" was deleted and the refused calls stored nothing.
  const std::vector<std::string> at_rest_values = Column("SELECT v FROM extension_secret");
  EXPECT_EQ(at_rest_values.size(), 1u);  // "api"
  for (const std::string& at_rest : at_rest_values) {
    EXPECT_EQ(at_rest.find("first"), std::string::npos) << "sealed at rest: " << at_rest;
  }

  // A payload that is not JSON cannot pass through a guest's envelope; the
  // broker answers it all the same. "initialize" hands the JSON reader's
  // own error back.
  EXPECT_EQ(Call("ext_http", "data@1", "put", "not json").error().message(), "data@1: bad request");
  // A get with an unreadable payload answers "not found", whereas a put with the same payload is
  // an error.
  EXPECT_EQ(*Call("ext_http", "data@1", "get", "not json"), R"({"found":false,"value":null})");
  EXPECT_EQ(Call("ext_http", "secrets@1", "put", "not json").error().message(), "secrets@1: bad request");
  EXPECT_EQ(Call("ext_http", "secrets@1", "initialize", "not json").error().message(),
            json::Parse("not json").error().message());
}

// Both extensions write the same key at the same time. If the broker or the host mixed up their
// ids, a get or list would show the other one's value.
TEST_F(BrokerTest, TwoExtensionsCalledAtOnceSeeOnlyTheirOwnData) {
  auto host = TestExtHost({"ext_http", "ext_smtp"});
  ASSERT_NE(host, nullptr);
  HostInvoker invoker(host.get(), *broker_);
  constexpr int kRounds = 20;
  // Holds both threads until each has arrived, so that their rounds overlap and do not run one
  // after the other.
  std::latch start(2);
  auto run = [&](std::string ext) {
    start.arrive_and_wait();
    // Collects the unexpected replies and returns them, so the main thread does the asserting and
    // a failure prints what was received.
    std::vector<std::string> wrong;
    for (int i = 0; i < kRounds; ++i) {
      // The value names the extension and the round, such as "ext_http-3", so a wrong reply shows
      // whether it came from the other extension or from an earlier round.
      std::string mine = json::Encode(ext + "-" + std::to_string(i));
      std::string calls = R"({"calls":[{"ns":"data@1","op":"put","payload":{"key":"shared","value":)" + mine +
                          R"(}},{"ns":"data@1","op":"get","payload":{"key":"shared"}},)"
                          R"({"ns":"data@1","op":"list","payload":{}}]})";
      auto r = invoker.Invoke(ctx_, {ext, "call", calls});
      std::string want = R"({"replies":[{"ok":true},{"found":true,"value":)" + mine +
                         R"(},{"items":[{"key":"shared","value":)" + mine + "}]}]}";
      // Compares the whole reply text. The list must hold exactly one item, so a second key from
      // elsewhere would fail it too.
      if (!r.ok() || *r != want) wrong.push_back(r.ok() ? *r : r.error().message());
    }
    return wrong;
  };
  auto a = std::async(std::launch::async, run, "ext_http");
  auto b = std::async(std::launch::async, run, "ext_smtp");
  EXPECT_EQ(a.get(), std::vector<std::string>{});
  EXPECT_EQ(b.get(), std::vector<std::string>{});
}

// A store-side caller: the origin refresh asks the provider extension through
// the invoker, whose broker keeps the extension's own data.
TEST_F(BrokerTest, TheOriginRefreshReachesTheExtensionThroughTheInvoker) {
  // Lists no capabilities, which is enough here: the guest uses just its own data.
  install("ext_cloud", R"({"id":"ext_cloud","implements":"compute-provider@1","slug":"cloud"})");
  auto host = TestExtHost({"ext_cloud"});
  ASSERT_NE(host, nullptr);
  HostInvoker invoker(host.get(), *broker_);
  Result<fleet::Node> node = fleet::NodeStore(*st_, {}).CreateNode(ctx_, "a", "", 0, 100, "", "", "alice");
  ASSERT_TRUE(node.ok()) << node.error().message();
  // The origin store is given the invoker and not the broker, so its call takes the same path as
  // any other invocation of the extension.
  fleet::OriginStore origins(*st_, &invoker);
  fleet::NodeOrigin in;
  in.ExtID = "ext_cloud";
  in.ProviderRef = "srv-1";
  in.Account = "main";
  in.Region = "fra1";
  Result<fleet::NodeOrigin> bound = origins.SetNodeOrigin(ctx_, node->ID, "alice", in);
  ASSERT_TRUE(bound.ok()) << bound.error().message();

  clock_.Advance(1ms);
  // The test module answers a provider verb from its own data, under "reply:" and the verb's name.
  // Nothing is stored there yet, so this refresh must fail, with the guest's error behind the
  // prefix "provider: ".
  Error unanswered = origins.RefreshOriginFromProvider(ctx_, node->ID, "system");
  EXPECT_EQ(unanswered.message(), "provider: testext: no reply stored for describe");

  const marketplace::ExtensionStore& data = *extensions_;
  // Written through the store under the extension's id; the guest then reads it back through its
  // bound broker.
  ASSERT_FALSE(data.ExtDataPut(ctx_, "ext_cloud", "reply:describe",
                               R"({"found":true,"server":{"location":"nyc3","size":"s"}})"));
  clock_.Advance(1ms);
  Error refreshed = origins.RefreshOriginFromProvider(ctx_, node->ID, "system");
  ASSERT_FALSE(refreshed) << refreshed.message();
  Result<std::optional<fleet::NodeOrigin>> after = origins.NodeOriginOf(ctx_, node->ID);
  ASSERT_TRUE(after.ok() && after->has_value());
  // The region was bound as "fra1" and is now the reply's location, while Attrs keeps the whole
  // "server" object.
  EXPECT_EQ((*after)->Region, "nyc3");
  EXPECT_EQ((*after)->Attrs.text, R"({"location":"nyc3","size":"s"})");
  // The guest records the input it was called with under "seen:describe". It holds the account and
  // reference bound above, and finding it under "ext_cloud" shows that the guest's write was filed
  // under its own id.
  EXPECT_EQ(data.ExtDataGet(ctx_, "ext_cloud", "seen:describe")->value_or(""), R"({"account":"main","ref":"srv-1"})");
}

}  // namespace
}  // namespace quarnel::exthost
