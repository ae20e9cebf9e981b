// The HTTP server under load, for bench/http/run.sh: a small JSON route for
// throughput against nginx, and a long-poll route that never answers for the
// idle-connection memory figure. Prints its address and serves until SIGTERM.
//   bench_http_server ADDR IO_THREADS WORKERS [tls CA_OUT_PATH]
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testing_tls.h"

using namespace quarnel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDR IO_THREADS WORKERS [tls CA_OUT]\n", argv[0]);
    return 2;
  }
  http::Mux mux;
  static const std::string kBody = "{\"message\":\"Hello, World!\"}";
  // Neither route blocks: both run on the I/O thread, without the hand-off
  // to a worker.
  auto must = [](Error err) {
    if (err) {
      std::fprintf(stderr, "route: %s\n", err.message().c_str());
      std::exit(1);
    }
  };
  must(mux.HandleInline("GET /json", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Server", "quarnel");
    (void)w.Write(kBody);
  }));
  must(mux.Handle("GET /poll", [](http::ResponseWriter& w, http::Request&) {
    w.SetWriteTimeout(0s);
    auto s = w.Suspend();
    s->After(3600s, [s] {
      s->WriteHeader(204);
      s->End();
    });
  }));

  // Live heap bytes, so run.sh can tell memory in use from allocator slack.
  must(mux.HandleInline("GET /heap", [](http::ResponseWriter& w, http::Request&) {
    struct mallinfo2 mi = mallinfo2();
    (void)w.Write(std::to_string(mi.uordblks));
  }));

  http::ServerOptions o;
  o.addr = argv[1];
  o.io_threads = std::atoi(argv[2]);
  o.workers = std::atoi(argv[3]);
  o.handler = mux.AsHandler();
  o.runs_inline = mux.InlineRoutes();
  if (argc >= 6 && std::string(argv[4]) == "tls") {
    auto ca = http::testing::TestCA::Generate();
    auto leaf = ca.ok() ? ca->LocalServer() : Result<http::testing::KeyPair>(ca.error());
    if (!leaf.ok()) {
      std::fprintf(stderr, "certificates: %s\n", leaf.error().message().c_str());
      return 1;
    }
    auto cert = http::LoadCertificate(leaf->cert_pem, leaf->key_pem);
    if (!cert.ok()) return 1;
    auto tls = std::make_shared<http::ServerTLS>();
    tls->certificate = *cert;
    o.tls = tls;
    std::ofstream(argv[5]) << ca->cert_pem();
  }
  auto [ctx, stop] = WithSignals(Context::Background(), {SIGINT, SIGTERM});
  http::Server server(std::move(o));
  if (Error err = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%s\n", server.Addr().c_str());
  std::fflush(stdout);
  std::thread waiter([&, ctx = ctx] {
    ctx.Wait();
    server.Close();
  });
  Error served = server.Serve();
  waiter.join();
  if (served) std::fprintf(stderr, "serve: %s\n", served.message().c_str());
  stop();
  return 0;
}
