// The marketplace's routes over HTTP on a real dovrin-db and extension host
// (the console's guards left out: the handlers get an administrator):
// install-bundle of a 5 MiB module, and once of the largest module the
// 32 MiB bundle limit admits; a public GET answered by "http_request"; an
// application file with no stored prefix and with 51.
//   bench_marketplace [ROUNDS]
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"

#include "bench/timing.h"
#include "exthost/installed_grants.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"
#include "http/tls.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "marketplace/marketplace_api.h"
#include "marketplace/public_routes.h"
#include "testing/bundles.h"
#include "testing/engine_db.h"
#include "users/store.h"

using namespace quarnel;

namespace {

// Times bundle installs, public pages, application files and a signed-in console read against one
// server running in this process. main builds from the bottom up: database and store, extension
// host, TLS upstream, broker, public routes, API, then a mux that local clients reach over HTTP.
// The order of the measurements matters, because installs and prefix writes add stored prefixes
// that later requests meet. SlowUpstream parks requests behind a generation counter, and the last
// part keeps pages waiting there while it times GET /api/me. A setup step that goes through Fail
// prints its reason and gives main the exit status 1.
int Fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  return 1;
}

void Report(const std::string& what, int n, bench::Figures f) {
  std::printf("%-44s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

// The test module padded with a custom section to `size` bytes.
std::string Padded(const std::string& module, size_t size) {
  // The result comes out slightly under `size`: 16 bytes are set aside for the section's framing,
  // which takes 7 here (id, four length bytes, name length, name), so a 5 MiB request yields
  // 5,242,871 bytes. When `size` is not at least 17 above the module's, body is 0 and a tiny
  // section is still added, so the result can exceed `size`.
  std::string out = module;
  const size_t body = size > module.size() + 16 ? size - module.size() - 16 : 0;
  std::string section;
  // A custom section begins with its name, here of length 1 and reading "x"; the zeros after it
  // are free-form content that a WebAssembly engine does not execute.
  section += '\x01';
  section += 'x';
  section.append(body, '\0');
  out += '\0';  // custom section id
  size_t n = section.size();
  // Seven bits per byte, lowest first, with the top bit set on all but the last. A length of 300
  // gives 0xAC 0x02. The do-while form makes a length of 0 still write one byte.
  do {  // LEB128 length
    unsigned char b = n & 0x7f;
    n >>= 7;
    out += static_cast<char>(n ? b | 0x80 : b);
  } while (n);
  return out + section;
}

// An HTTPS server whose GET /wait answers only once Release is called;
// Held() counts the requests waiting.
class SlowUpstream {
 public:
  explicit SlowUpstream(const http::testing::KeyPair& leaf) {
    http::ServerOptions o;
    auto cert = http::LoadCertificate(leaf.cert_pem, leaf.key_pem);
    auto tls = std::make_shared<http::ServerTLS>();
    if (cert.ok()) tls->certificate = *cert;
    o.tls = tls;
    // A held request blocks its handler, so the pool is larger than the 20 page requests sent in a
    // round.
    o.workers = 32;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      std::unique_lock lock(mu_);
      // The generation is read under the lock before waiting, so a Release that comes later is
      // seen as a change even if this thread has not yet been woken.
      const int gen = gen_;
      ++held_;
      // Handlers and WaitHeld sleep on the same condition variable, so notify_all is needed:
      // notify_one could wake another handler and leave WaitHeld asleep.
      cv_.notify_all();
      cv_.wait(lock, [&] { return gen_ != gen; });
      --held_;
      // Unlocked before the reply is written, so that a slow connection does not keep other
      // handlers or WaitHeld from the counters.
      lock.unlock();
      (void)w.Write(R"({"body":"late"})");
    };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(o));
  }
  // Wakes handlers that still wait before the members go. server_ is declared last and so is
  // destroyed first, while the mutex and condition variable its handlers use still exist.
  ~SlowUpstream() { Release(); }
  std::string port() const { return server_->addr().substr(server_->addr().rfind(':') + 1); }
  // Waits until n requests are held (false after 30 s).
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= n; });
  }
  // Frees the requests waiting at this moment. One that arrives afterwards reads the new
  // generation and waits for the next call.
  void Release() {
    std::lock_guard lock(mu_);
    ++gen_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;  // guarded by mu_
  int gen_ = 0;   // guarded by mu_; a new value releases those waiting
  std::unique_ptr<http::testing::RunningServer> server_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  Context ctx = Context::Background();
  // The same key signs in bundle() below, and its public half becomes the verifier the API is
  // given, so the two must stay a pair.
  Result<trust::Signer> key = quarnel::testing::DevReleaseKey();
  if (!key.ok()) return Fail("release key", key.error().message());
  Result<trust::Verifier> release = trust::Verifier::FromBase64(key->PublicBase64());
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return Fail("database", db.error().message());
  // The store options take this key's address, so it is declared before the store and outlives it.
  sealed::Key sealing = sealed::Key::FromBytes(std::string(32, '\x41'));
  Result<std::unique_ptr<store::Store>> core =
      store::Open(ctx, (*db)->EngineConfig(4), store::Store::Options{SystemTime(), &sealing});
  if (!core.ok()) return Fail("open", core.error().message());
  marketplace::ExtensionStore st(**core);
  Result<std::unique_ptr<exthost::Host>> host = exthost::Host::New(ctx);
  if (!host.ok()) return Fail("host", host.error().message());
  // The slow page's upstream: "slow.test" on loopback under a test
  // authority the broker's client trusts, as it trusts the system's roots.
  Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
  if (!ca.ok()) return Fail("test authority", ca.error().message());
  http::testing::LeafOptions slow_name;
  slow_name.common_name = "slow.test";
  slow_name.dns_names = {"slow.test"};
  Result<http::testing::KeyPair> leaf = ca->Issue(slow_name);
  if (!leaf.ok()) return Fail("leaf", leaf.error().message());
  // A writable array, because mkdtemp replaces the X characters in place.
  char ca_dir[] = "/tmp/bench-marketplace-XXXXXX";
  if (mkdtemp(ca_dir) == nullptr) return Fail("temporary directory", "mkdtemp");
  const std::string ca_file = std::string(ca_dir) + "/ca.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // environment variable names it.
  std::ofstream(ca_file) << ca->cert_pem();
  // Set before the broker exists, so that the authority is already in place when a TLS client made
  // later loads its roots.
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  SlowUpstream slow(*leaf);
  exthost::StoreGrants grants(**core);
  smtpclient::Client smtp;
  exthost::Broker broker(st, grants, smtp,
                         {.time = nullptr,
                          .resolver = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
                            // Each name resolves to loopback, which is how "slow.test" reaches
                            // SlowUpstream; admit_loopback goes with it, since the address is a
                            // loopback one.
                            return std::vector<std::string>{"127.0.0.1"};
                          },
                          .admit_loopback = true,
                          .smtp_relay_hosts = {}});
  // Holds the broker by reference and is copied into both the routes and the API, so the broker
  // must outlive them.
  auto broker_for = [&broker](const std::string& id) { return broker.brokerFor(id); };
  marketplace::PublicRoutes routes(st, host->get(), broker_for);
  // The prefixes_changed callback ties the API to the public routes: a prefix that arrives with an
  // install is served without a Refresh call here.
  marketplace::MarketplaceAPI api(st, {.engine_version = "dev",
                                       .release = &*release,
                                       .host = host->get(),
                                       .broker_for = broker_for,
                                       .mothership = [] { return std::string(); },
                                       .time = &SystemTime(),
                                       .prefixes_changed = [&routes](const Context& c) { (void)routes.Refresh(c); }});
  // The console's session routes behind the frame, for GET /api/me.
  Result<std::string> hash = auth::HashPassword("bench-password-1");
  if (!hash.ok()) return Fail("password", hash.error().message());
  if (Error err = users::UserStore(**core).CreateUser(ctx, "admin", "", "", "admin", *hash, "bench")) {
    return Fail("user", err.message());
  }
  panel::Sessions sessions(**core, "bench session key", true, SystemTime());
  panel::Frame frame(sessions, nullptr);
  panel::SignInAPI signin(**core, sessions, SystemTime(), panel::SignInConfig{"1", nullptr, {}});
  http::Mux mux;
  // The sign-in routes go into the frame first, and the frame is then registered on the mux. The
  // marketplace routes below are put on the mux directly, without the frame.
  if (Error err = frame.Install(signin)) return Fail("frame", err.message());
  if (Error err = frame.Register(mux)) return Fail("frame", err.message());
  panel::Caller admin;
  admin.user.Username = "admin";
  admin.user.Role = "admin";
  for (panel::Route& r : api.Routes()) {
    // The handler and the caller are captured by value, because `r` refers to an element of a list
    // that lasts only as long as the loop.
    if (Error err = mux.Handle(r.pattern, [h = r.handler, admin](http::ResponseWriter& w, http::Request& q) {
          h(w, q, admin);
        })) {
      return Fail("routes", err.message());
    }
  }
  // The body written by the fallback under "/". It is captured by reference; the server is
  // declared later and is therefore destroyed first.
  const std::string app_file(4096, 'a');
  (void)mux.HandleInline("/", routes.Handler([&](http::ResponseWriter& w, http::Request&) { (void)w.Write(app_file); }));
  http::ServerOptions opts;
  opts.handler = mux.AsHandler();
  opts.runs_inline = routes.RunsInline(mux.InlineRoutes());
  http::testing::RunningServer server(opts);
  http::Client client;
  auto post = [&](const std::string& path, const std::string& body) {
    Result<http::ClientResponse> r = client.Post(ctx, server.url(path), "application/json", body);
    if (!r.ok() || r->status != 200) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), r.ok() ? r->body.c_str() : r.error().message().c_str());
      return false;
    }
    return true;
  };
  auto get = [&](const std::string& path) {
    Result<http::ClientResponse> r = client.Get(ctx, server.url(path));
    return r.ok() && r->status == 200;
  };
  // `more` is pasted in before the closing brace, so it must be empty or start with a comma. If
  // signing fails the result is an empty string.
  auto bundle = [&](const std::string& id, const std::string& module, const std::string& more) {
    std::string manifest = R"({"id":")" + id + R"(","name":"B","version":"1","publisher":"bench","category":"email")" +
                           more + "}";
    Result<marketplace::Bundle> b = quarnel::testing::SignedBundle(*key, {manifest, module, "", ""});
    return b.ok() ? json::Encode(*b) : std::string();
  };

  const std::string module = quarnel::testing::TestExtModule();
  // Has to run before the installs with public_http below, while no prefix is stored.
  Report("application file, no stored prefix", rounds * 50, bench::Time(rounds * 50, [&] { return get("/app/x"); }));
  // Built outside the timed call, so padding, signing and encoding are not part of the figure.
  // Rounds after the first install the same id again.
  const std::string five = bundle("ext.five", Padded(module, size_t{5} << 20), "");
  Report("install-bundle, 5 MiB module", rounds,
         bench::Time(rounds, [&] { return post("/api/marketplace/install-bundle", five); }));
  // Base64 grows the module by 4/3: about 23 MiB fits the 32 MiB body limit.
  const std::string big = bundle("ext.big", Padded(module, size_t{23} << 20), "");
  Report("install-bundle, 23 MiB module (once)", 1,
         bench::Time(1, [&] { return post("/api/marketplace/install-bundle", big); }));

  // The install comes first, since the second call addresses ext.page; || skips it when the
  // install fails. That call has the module store the value under "reply:http_request" before the
  // page is timed.
  if (!post("/api/marketplace/install-bundle", bundle("ext.page", module, R"(,"public_http":[{"prefix":"/page/"}])")) ||
      !post("/api/marketplace/installed/ext.page/invoke",
            R"({"verb":"call","payload":{"calls":[{"ns":"data@1","op":"put","payload":)"
            R"({"key":"reply:http_request","value":{"body":"hello"}}}]}})")) {
    return Fail("page", "not installed");
  }
  Report("public GET through http_request", rounds * 20, bench::Time(rounds * 20, [&] { return get("/page/x"); }));
  std::vector<std::string> prefixes;
  // /p0/ to /p49/, which with /page/ makes 51. None of them matches /app/x, so the request still
  // ends in the application file.
  for (int i = 0; i < 50; ++i) prefixes.push_back("/p" + std::to_string(i) + "/");
  // Written straight to the store, past the API and its prefixes_changed callback, so the routes
  // are refreshed by hand afterwards.
  if (Error err = st.SetExtensionHTTP(ctx, "ext.many", prefixes)) return Fail("prefixes", err.message());
  (void)routes.Refresh(ctx);
  Report("application file, 51 stored prefixes", rounds * 50, bench::Time(rounds * 50, [&] { return get("/app/x"); }));

  // GET /api/me beside 20 public requests to a page that waits on a slow
  // "http@1" fetch: the host's public slots run kPublicSlots of them, the
  // rest of the bound waits for a slot, the others are refused at once.
  const std::string relay = R"({"ns":"http@1","op":"fetch","with":{"url":"https://slow.test:)" + slow.port() + R"(/wait"}})";
  // The manifest asks for the http@1 capability and allows the host that `relay` fetches from. The
  // relay entry is put in the store directly once the install has succeeded.
  if (!post("/api/marketplace/install-bundle",
            bundle("ext.slow", module,
                   R"(,"capabilities":["http@1"],"http_allowlist":["slow.test"],"public_http":[{"prefix":"/slow/"}])")) ||
      st.ExtDataPut(ctx, "ext.slow", "relay:http_request", relay)) {
    return Fail("slow page", "not installed");
  }
  Result<http::ClientResponse> login = client.Post(ctx, server.url("/api/auth/login"), "application/json",
                                                   R"({"username":"admin","password":"bench-password-1"})");
  if (!login.ok() || login->status != 200) return Fail("sign-in", login.ok() ? login->body : login.error().message());
  // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b", the form a
  // Cookie header takes. Without a semicolon, find returns npos and the whole value is kept.
  const std::string cookie(login->header.Get("Set-Cookie").substr(0, login->header.Get("Set-Cookie").find(';')));
  auto me = [&] {
    http::ClientRequest req;
    req.url = server.url("/api/me");
    req.header.Set("Cookie", cookie);
    Result<http::ClientResponse> r = client.Do(ctx, req);
    return r.ok() && r->status == 200;
  };
  constexpr int kWaiting = 20;
  std::vector<double> idle_ms, busy_ms;
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    // Taken before this round's page requests start. Time runs `me` once per call, so its p50 is
    // that single duration; 10 rounds give 200 samples.
    for (int i = 0; i < 20; ++i) idle_ms.push_back(bench::Time(1, me).p50);
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0, bounced = 0;
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i) {
      waiting.emplace_back([&] {
        // A client per thread, so that the waiting pages do not share the connection state of the
        // client used for /api/me.
        http::Client own;
        Result<http::ClientResponse> r = own.Get(ctx, server.url("/slow/x"));
        std::lock_guard lock(mu);
        // Counts each finished request, whether it succeeded or not; only status 502 counts as
        // refused.
        ++answered;
        if (r.ok() && r->status == 502) ++bounced;
        cv.notify_all();
      });
    }
    // Held: every public slot in the fixture, and all beyond the bound answered.
    const int beyond = kWaiting - marketplace::PublicRoutes::kMaxHeld;
    // Both conditions are needed before the busy samples: the upstream holds a full set of slots,
    // and the requests past the bound have been answered.
    bool ready = slow.WaitHeld(exthost::Host::kPublicSlots);
    {
      std::unique_lock lock(mu);
      ready = ready && cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered >= beyond; });
      // Read under the lock the threads write it with, and before Release, so a 502 that comes
      // after the release is not counted as an immediate refusal.
      refused += bounced;
    }
    if (!ready) return Fail("slow page", "the public requests were not held");
    for (int i = 0; i < 20; ++i) busy_ms.push_back(bench::Time(1, me).p50);
    slow.Release();
    // The threads use mu, cv and the counters by reference, so they must end before these leave
    // scope with the round.
    for (std::thread& t : waiting) t.join();
  }
  bench::Spread idle = bench::SpreadOf(idle_ms), busy = bench::SpreadOf(busy_ms);
  Report("GET /api/me, no public request waiting", static_cast<int>(idle_ms.size()), {idle.p50, idle.p99});
  Report("GET /api/me, 20 slow public requests sent", static_cast<int>(busy_ms.size()), {busy.p50, busy.p99});
  std::printf("  held per round: %d (%d in the host's slots), refused at once: %.1f per round; "
              "p50 ratio busy/idle %.2fx, p99 %.2fx\n",
              marketplace::PublicRoutes::kMaxHeld, exthost::Host::kPublicSlots,
              static_cast<double>(refused) / rounds, busy.p50 / idle.p50, busy.p99 / idle.p99);
  (*host)->Close();
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(ca_file.c_str());
  rmdir(ca_dir);
  return 0;
}
