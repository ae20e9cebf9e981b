// GET /api/me signed in, for bench/http/run.sh: the console's frame, sessions
// and sign-in routes over a real dovrin-db (started here, so it runs on the
// same cores), with or without the session cache, with or without the
// organisations' lookup the engine wires in. Signs a customer login of an
// organisation in once, then prints three lines: its address, the session
// cookie, and the body /api/me answers (nginx serves the same bytes beside
// it). Serves until SIGTERM.
//   nocache     no cache, no organisations: every request on a worker
//   worker      the session cache without the I/O thread
//   cache       the session cache on the I/O thread, no organisations
//   orgs        the engine before: the session cache, and the organisation
//               read on a worker every request
//   orgs-cache  the engine: both held, on the I/O thread
//   bench_http_me ADDR IO_THREADS WORKERS MODE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "auth/password.h"
#include "base/context.h"
#include "base/time_source.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/server.h"
#include "orgs/customer_orgs.h"
#include "orgs/testing_objects.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "users/session_cache.h"
#include "users/store.h"

using namespace quarnel;
using namespace std::chrono_literals;

namespace {

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ADDR IO_THREADS WORKERS nocache|worker|cache|orgs|orgs-cache\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[4];
  const bool with_orgs = mode == "orgs" || mode == "orgs-cache";
  const bool cached = mode == "cache" || mode == "worker" || with_orgs;
  Context ctx = Context::Background();
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return fail("database", db.error().message());
  Result<std::unique_ptr<store::Store>> st =
      store::Open(ctx, (*db)->EngineConfig(16), store::Store::Options{SystemTime()});
  if (!st.ok()) return fail("store", st.error().message());
  Result<std::string> hash = auth::HashPassword("bench-password-1");
  if (!hash.ok()) return fail("password", hash.error().message());
  Result<std::string> org = accounts::OrgStore(**st).CreateOrganization(ctx, "Bench", "customer", "bench");
  if (!org.ok()) return fail("organisation", org.error().message());
  const std::string customer = "customer@example.com";
  const orgs::testing::OrgObjects objects(**st);
  if (Error err = objects.logins.AddOrgLogin(ctx, *org, customer, "Bench", "owner", *hash, "bench")) {
    return fail("login", err.message());
  }

  auto [run, stop] = WithSignals(Context::Background(), {SIGINT, SIGTERM});
  users::SessionCache cache(**st, SystemTime());
  std::thread follower;
  if (cached) {
    follower = std::thread([&cache, run = run] { cache.Run(run); });
    if (!cache.WaitFollowing(30s)) return fail("session cache", "not following the users table");
  }
  orgs::LoginOrgCache org_cache(**st, SystemTime());
  std::thread org_follower;
  if (mode == "orgs-cache") {
    org_follower = std::thread([&org_cache, run = run] { org_cache.Run(run); });
    if (!org_cache.WaitFollowing(30s)) return fail("login organisation cache", "not following the memberships");
  }
  orgs::CustomerOrgs customer_orgs(objects.logins, objects.accounts, mode == "orgs-cache" ? &org_cache : nullptr);
  panel::Sessions sessions(**st, "bench session key", true, SystemTime(), cached ? &cache : nullptr);
  panel::Frame frame(sessions, nullptr);
  panel::SignInAPI signin(**st, sessions, SystemTime(),
                          panel::SignInConfig{"1", with_orgs ? &customer_orgs : nullptr, {}});
  http::Mux mux;
  if (Error err = frame.Install(signin)) return fail("frame", err.message());
  if (Error err = frame.Register(mux)) return fail("frame", err.message());

  http::ServerOptions o;
  o.addr = argv[1];
  o.io_threads = std::atoi(argv[2]);
  o.workers = std::atoi(argv[3]);
  o.handler = mux.AsHandler();
  if (mode != "worker") o.runs_inline = mux.InlineRoutes();
  http::Server server(std::move(o));
  if (Error err = server.Listen()) return fail("listen", err.message());
  std::thread serving([&] {
    if (Error err = server.Serve()) std::fprintf(stderr, "serve: %s\n", err.message().c_str());
  });

  http::Client client;
  const std::string base = "http://" + server.Addr();
  Result<http::ClientResponse> login =
      client.Post(ctx, base + "/api/auth/login", "application/json",
                  R"({"username":")" + customer + R"(","password":"bench-password-1"})");
  if (!login.ok() || login->status != 200) return fail("sign-in", login.ok() ? login->body : login.error().message());
  const std::string set(login->header.Get("Set-Cookie"));
  const std::string cookie = set.substr(0, set.find(';'));
  http::ClientRequest me;
  me.url = base + "/api/me";
  me.header.Set("Cookie", cookie);
  Result<http::ClientResponse> body = client.Do(ctx, me);
  if (!body.ok() || body->status != 200) return fail("me", body.ok() ? body->body : body.error().message());
  std::string text = body->body;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::printf("%s\n%s\n%s\n", server.Addr().c_str(), cookie.c_str(), text.c_str());
  std::fflush(stdout);

  run.Wait();
  server.Close();
  serving.join();
  if (follower.joinable()) follower.join();
  if (org_follower.joinable()) org_follower.join();
  if (cached) std::fprintf(stderr, "sessions from memory: %llu\n", static_cast<unsigned long long>(cache.Hits()));
  if (mode == "orgs-cache") {
    std::fprintf(stderr, "organisations from memory: %llu\n", static_cast<unsigned long long>(org_cache.Hits()));
  }
  stop();
  return 0;
}
