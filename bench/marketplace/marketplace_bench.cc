// The marketplace's routes over HTTP on a real dovrin-db and extension host
// (the console's guards left out: the handlers get an administrator):
// install-bundle of a 5 MiB module, and once of the largest module the
// 32 MiB bundle limit admits; a public GET answered by "http_request"; an
// application file with no stored prefix and with 51.
//   bench_marketplace [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "exthost/installed_grants.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "marketplace/marketplace_api.h"
#include "marketplace/public_routes.h"
#include "testing/bundles.h"
#include "testing/engine_db.h"

using namespace quarnel;

namespace {

int Fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  return 1;
}

void Report(const std::string& what, int n, bench::Figures f) {
  std::printf("%-44s n=%d p50=%.2fms p99=%.2fms\n", what.c_str(), n, f.p50, f.p99);
}

// The test module padded with a custom section to `size` bytes.
std::string Padded(const std::string& module, size_t size) {
  std::string out = module;
  const size_t body = size > module.size() + 16 ? size - module.size() - 16 : 0;
  std::string section;
  section += '\x01';
  section += 'x';
  section.append(body, '\0');
  out += '\0';  // custom section id
  size_t n = section.size();
  do {  // LEB128 length
    unsigned char b = n & 0x7f;
    n >>= 7;
    out += static_cast<char>(n ? b | 0x80 : b);
  } while (n);
  return out + section;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  Context ctx = Context::Background();
  Result<trust::Signer> key = quarnel::testing::DevReleaseKey();
  if (!key.ok()) return Fail("release key", key.error().message());
  Result<trust::Verifier> release = trust::Verifier::FromBase64(key->PublicBase64());
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return Fail("database", db.error().message());
  sealed::Key sealing = sealed::Key::FromBytes(std::string(32, '\x41'));
  Result<std::unique_ptr<store::Store>> core =
      store::Open(ctx, (*db)->EngineConfig(4), store::Store::Options{SystemTime(), &sealing});
  if (!core.ok()) return Fail("open", core.error().message());
  marketplace::ExtensionStore st(**core);
  Result<std::unique_ptr<exthost::Host>> host = exthost::Host::New(ctx);
  if (!host.ok()) return Fail("host", host.error().message());
  exthost::StoreGrants grants(**core);
  smtpclient::Client smtp;
  exthost::Broker broker(st, grants, smtp);
  auto broker_for = [&broker](const std::string& id) { return broker.brokerFor(id); };
  marketplace::PublicRoutes routes(st, host->get(), broker_for);
  marketplace::MarketplaceAPI api(st, {.engine_version = "dev",
                                       .release = &*release,
                                       .host = host->get(),
                                       .broker_for = broker_for,
                                       .mothership = [] { return std::string(); },
                                       .time = &SystemTime(),
                                       .prefixes_changed = [&routes](const Context& c) { (void)routes.Refresh(c); }});
  http::Mux mux;
  panel::Caller admin;
  admin.user.Username = "admin";
  admin.user.Role = "admin";
  for (panel::Route& r : api.Routes()) {
    if (Error err = mux.Handle(r.pattern, [h = r.handler, admin](http::ResponseWriter& w, http::Request& q) {
          h(w, q, admin);
        })) {
      return Fail("routes", err.message());
    }
  }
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
  auto bundle = [&](const std::string& id, const std::string& module, const std::string& more) {
    std::string manifest = R"({"id":")" + id + R"(","name":"B","version":"1","publisher":"bench","category":"email")" +
                           more + "}";
    Result<marketplace::Bundle> b = quarnel::testing::SignedBundle(*key, {manifest, module, "", ""});
    return b.ok() ? json::Encode(*b) : std::string();
  };

  const std::string module = quarnel::testing::TestExtModule();
  Report("application file, no stored prefix", rounds * 50, bench::Time(rounds * 50, [&] { return get("/app/x"); }));
  const std::string five = bundle("ext.five", Padded(module, size_t{5} << 20), "");
  Report("install-bundle, 5 MiB module", rounds,
         bench::Time(rounds, [&] { return post("/api/marketplace/install-bundle", five); }));
  // Base64 grows the module by 4/3: about 23 MiB fits the 32 MiB body limit.
  const std::string big = bundle("ext.big", Padded(module, size_t{23} << 20), "");
  Report("install-bundle, 23 MiB module (once)", 1,
         bench::Time(1, [&] { return post("/api/marketplace/install-bundle", big); }));

  if (!post("/api/marketplace/install-bundle", bundle("ext.page", module, R"(,"public_http":[{"prefix":"/page/"}])")) ||
      !post("/api/marketplace/installed/ext.page/invoke",
            R"({"verb":"call","payload":{"calls":[{"ns":"data@1","op":"put","payload":)"
            R"({"key":"reply:http_request","value":{"body":"hello"}}}]}})")) {
    return Fail("page", "not installed");
  }
  Report("public GET through http_request", rounds * 20, bench::Time(rounds * 20, [&] { return get("/page/x"); }));
  std::vector<std::string> prefixes;
  for (int i = 0; i < 50; ++i) prefixes.push_back("/p" + std::to_string(i) + "/");
  if (Error err = st.SetExtensionHTTP(ctx, "ext.many", prefixes)) return Fail("prefixes", err.message());
  (void)routes.Refresh(ctx);
  Report("application file, 51 stored prefixes", rounds * 50, bench::Time(rounds * 50, [&] { return get("/app/x"); }));
  (*host)->Close();
  return 0;
}
