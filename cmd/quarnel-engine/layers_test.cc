// The request layers and the drain, in-process against real listeners on
// loopback.
#include "layers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/mux.h"
#include "http/testing_server.h"
#include "obs/obs.h"
#include "obs/test_transport.h"
#include "shutdown.h"

namespace quarnel::engine {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConn;
using http::testing::RunningServer;

// A complete request head with no "Connection: close", so under HTTP/1.1 the same connection can
// carry the next request.
std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The counter is optional. When given, it must outlive the server, since the handler keeps its
// address.
http::Handler ok(std::atomic<int>* calls = nullptr) {
  return [calls](http::ResponseWriter& w, http::Request&) {
    if (calls) ++*calls;
    (void)w.Write("ok");
  };
}

TEST(Recover, ThrowingHandlerGets500AndTheConnectionServesOn) {
  http::ServerOptions opts;
  opts.handler = Recover([](http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/boom") throw std::runtime_error("boom");
    // Throws only after a status and part of the body are written, and throws an int, so a guard
    // that caught just std::exception would miss it.
    if (r.Path() == "/late") {
      w.WriteHeader(202);
      (void)w.Write("partial ");
      throw 42;
    }
    (void)w.Write("fine");
  });
  RunningServer srv(std::move(opts));
  auto conn = RawConn::Dial(srv.addr());
  ASSERT_TRUE(conn.ok());
  // The second round goes over the same connection and proves that the first exception did not
  // close it.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE((*conn)->Send(get("/boom")).ok());
    auto r = (*conn)->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "internal error\n");
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  ASSERT_TRUE((*conn)->Send(get("/late")).ok());
  auto late = (*conn)->ReadResponse();
  ASSERT_TRUE(late.ok());
  // The 202 already written cannot become a 500; the error text is simply added to the partial
  // body.
  EXPECT_EQ(late->status, 202);
  EXPECT_EQ(late->body, "partial internal error\n");
  ASSERT_TRUE((*conn)->Send(get("/fine")).ok());
  auto fine = (*conn)->ReadResponse();
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->status, 200);
  EXPECT_EQ(fine->body, "fine");
}

// A throw on the I/O thread is answered at once, though the collector
// hangs, and the report still leaves once the collector answers.
TEST(Recover, AThrowOnTheIOThreadQueuesItsReportWithoutWaiting) {
  auto transport = std::make_shared<obs::testing::RecordingTransport>();
  obs::ClientOptions o;
  o.dsn = "http://pubkey@127.0.0.1:9/5";
  o.transport = transport;
  obs::InitResult reporting = obs::Init(std::move(o));
  ASSERT_FALSE(reporting.err) << reporting.err.message();
  // Set before the request is sent, so the report cannot leave while the reply is awaited.
  transport->Hang(true);

  http::Mux mux;
  // An Error is true when it holds a failure, hence ASSERT_FALSE for a route that must register.
  ASSERT_FALSE(mux.HandleInline("/boom", [](http::ResponseWriter&, http::Request& r) {
    // Throws only on the I/O thread. Were the route run elsewhere, no 500 would come back and the
    // test would fail.
    if (r.OnIOThread()) throw std::runtime_error("inline boom");
  }));
  http::ServerOptions opts;
  opts.handler = Recover(mux.AsHandler());
  // The server sees only the wrapped handler, so it has to be told separately which routes may run
  // inline.
  opts.runs_inline = mux.InlineRoutes();
  RunningServer srv(std::move(opts));
  auto conn = RawConn::Dial(srv.addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Send(get("/boom")).ok());
  // Waiting for the flush would take the whole flush timeout.
  auto r = (*conn)->ReadResponse(false, obs::kFlushTimeout / 2);
  // Released before the reply is checked, so that a failed check does not leave the transport
  // hanging.
  transport->Hang(false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(transport->WaitCalls(1, 10s));
  // Flushes before counting, so that a second report still in the queue would show up in the exact
  // count.
  reporting.flush();
  ASSERT_EQ(transport->sent().size(), 1u);
  EXPECT_NE(transport->sent()[0].body.find("inline boom"), std::string::npos);
  (void)obs::Init("", "", "");
}

TEST(NoStoreAPI, OnlyUnderApiAndTheHandlerMayOverride) {
  http::ServerOptions opts;
  // The layer sets its header before this handler runs, so the value set here is the one that
  // stays.
  opts.handler = noStoreAPI([](http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/api/cached") w.Header().Set("Cache-Control", "max-age=60");
    (void)w.Write("x");
  });
  RunningServer srv(std::move(opts));
  struct Case {
    std::string path, cache_control;
  };
  // "/api" and "/apiary" lack the prefix "/api/" and get no header at all, which reads as an empty
  // string.
  const Case cases[] = {
      {"/api/me", "no-store"},       {"/api/", "no-store"},  {"/api", ""}, {"/apiary", ""}, {"/", ""},
      {"/api/cached", "max-age=60"}, {"/assets/app.js", ""},
  };
  auto conn = RawConn::Dial(srv.addr());
  ASSERT_TRUE(conn.ok());
  for (const auto& c : cases) {
    ASSERT_TRUE((*conn)->Send(get(c.path)).ok());
    auto r = (*conn)->ReadResponse();
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->headers.Get("Cache-Control"), c.cache_control) << c.path;
  }
}

TEST(DrainAdmission, RefusesOnceTheDrainBegins) {
  auto [drain, end_drain] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  http::ServerOptions opts;
  opts.handler = drainAdmission(drain, ok(&calls));
  RunningServer srv(std::move(opts));
  auto conn = RawConn::Dial(srv.addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Send(get("/api/x")).ok());
  auto before = (*conn)->ReadResponse();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->status, 200);

  // Ends the drain context between two requests on one connection, so the refusal comes from the
  // layer and not from a closed listener.
  end_drain();
  ASSERT_TRUE((*conn)->Send(get("/api/x")).ok());
  auto after = (*conn)->ReadResponse();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 503);
  EXPECT_EQ(after->body, "Service is restarting. Retry shortly.\n");
  EXPECT_EQ(after->headers.Get("Retry-After"), "1");
  EXPECT_EQ(after->headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(after->headers.Get("X-Content-Type-Options"), "nosniff");
  // Still 1 after two requests: the refused one did not reach the handler.
  EXPECT_EQ(calls.load(), 1);
}

// Runs serveUntilShutdown on a thread with a hand-made signal context.
struct Drill {
  // The drain context is a child of the signal, so a signal ends both, while ending the drain
  // alone leaves the signal untouched. It must be declared after its parent. Root and scheduler
  // stand apart, so each test decides when they end.
  std::pair<Context, CancelFunc> signal = WithCancel(Context::Background());
  std::pair<Context, CancelFunc> drain = WithCancel(signal.first);
  std::pair<Context, CancelFunc> root = WithCancel(Context::Background());
  std::pair<Context, CancelFunc> scheduler = WithCancel(Context::Background());
  std::ostringstream lines;
  std::mutex mu;
  // The lock is needed because the serving thread writes lines while the test reads them through
  // Log().
  log::Logger logger{std::make_shared<log::TextHandler>(log::Level::kInfo, [this](std::string_view l) {
    std::lock_guard lock(mu);
    lines << l;
  })};
  std::string addr = http::testing::FreeLoopbackAddr();
  // Declared last and so destroyed first: a future from std::async waits in its destructor for the
  // task, which still uses the logger and the contexts above.
  std::future<Error> done;

  // Call it once per drill. The main server uses addr, and the extra ones are added after it.
  void Start(http::Handler h, std::chrono::nanoseconds grace, std::vector<http::ServerOptions> extra = {}) {
    http::ServerOptions opts;
    opts.addr = addr;
    opts.handler = std::move(h);
    std::vector<http::ServerOptions> servers{std::move(opts)};
    for (auto& e : extra) servers.push_back(std::move(e));
    ShutdownPlan plan{.signal = signal.first,
                      .drain = drain.first,
                      .root = root.first,
                      .end_drain = drain.second,
                      .end_root = root.second,
                      .scheduler_done = scheduler.first,
                      .servers = std::move(servers),
                      .log = &logger,
                      .grace = grace};
    // The explicit launch policy forces a thread of its own; with the default one the task might
    // not start until get(), and wait_for would report it as deferred.
    done = std::async(std::launch::async, [plan = std::move(plan)]() mutable { return serveUntilShutdown(plan); });
  }
  // The server starts on another thread and may not listen yet, so this tries up to 200 times with
  // 10 ms between tries, about two seconds, and then gives null.
  std::unique_ptr<RawConn> Dial() {
    for (int i = 0; i < 200; ++i) {
      auto c = RawConn::Dial(addr);
      if (c.ok()) return std::move(*c);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  std::string Log() {
    std::lock_guard lock(mu);
    return lines.str();
  }
};

TEST(ServeUntilShutdown, QuietSignalEndsCleanlyOnceTheSchedulerIsDone) {
  Drill d;
  d.Start(ok(), std::chrono::seconds(30));
  auto conn = d.Dial();
  ASSERT_NE(conn, nullptr);
  d.signal.second();
  // The scheduler still runs an operation: the drain waits for it.
  EXPECT_EQ(d.done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Root must outlast the drain, because an operation still running may depend on it.
  EXPECT_FALSE(d.root.first.Done());
  d.scheduler.second();
  ASSERT_EQ(d.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(d.done.get().ok());
  EXPECT_TRUE(d.root.first.Done());
  std::string log = d.Log();
  EXPECT_NE(log.find("msg=\"service draining\" grace=30s"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"service drain complete\""), std::string::npos) << log;
}

TEST(ServeUntilShutdown, HeldRequestRunsOutTheGraceAndIsCut) {
  Drill d;
  // The scheduler is done from the start, so the held request alone keeps the shutdown waiting.
  d.scheduler.second();
  std::atomic<bool> cut = false;
  d.Start(
      [&cut](http::ResponseWriter& w, http::Request& r) {
        if (r.Path() != "/hold") return;
        // Keeps the reply open after the handler has returned. Its head is flushed, and nothing
        // ends it but its own context, which is how the test sees the cut.
        auto s = w.Suspend();
        s->WriteHeader(200);
        (void)s->Flush();
        s->Ctx()
            .OnDone([s, &cut] {
              cut = true;
              s->End();
            })
            .release();
      },
      std::chrono::milliseconds(400));
  auto held = d.Dial();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->Send(get("/hold")).ok());
  // Gives the request time to reach the handler before the signal comes.
  held->ReadFor(std::chrono::milliseconds(200));
  // A request whose head is still arriving when the signal comes is
  // refused: the listener no longer accepts, but that connection is live.
  auto late = d.Dial();
  ASSERT_NE(late, nullptr);
  // Sends no blank line, so the head is incomplete and no handler can run yet.
  ASSERT_TRUE(late->Send("GET /x HTTP/1.1\r\n").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  d.signal.second();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Completes the head about 100 ms into the 400 ms grace: late enough for the drain to have
  // begun, early enough that the connection has not been cut.
  ASSERT_TRUE(late->Send("Host: t\r\n\r\n").ok());
  auto refused = late->ReadResponse();
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, 503);

  ASSERT_EQ(d.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error err = d.done.get();
  EXPECT_TRUE(Is(err, ErrShutdownIncomplete)) << err.message();
  EXPECT_TRUE(cut.load());
  EXPECT_TRUE(held->WaitClosed(std::chrono::seconds(3)));
  // The "complete" line is kept for a drain that finished, so it must be missing after a cut.
  EXPECT_EQ(d.Log().find("service drain complete"), std::string::npos);
}

TEST(ServeUntilShutdown, ListenerThatCannotBindDrainsTheOthersAndIsReturned) {
  Drill d;
  d.scheduler.second();
  http::ServerOptions bad;
  // 256 does not fit an address byte, so this listener fails on every machine, whatever ports are
  // free.
  bad.addr = "256.0.0.1:1";
  bad.handler = ok();
  d.Start(ok(), std::chrono::seconds(30), {std::move(bad)});
  // The grace is 30 seconds but the result must come within 10, so a drain with nothing left to
  // wait for has to end early.
  ASSERT_EQ(d.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error err = d.done.get();
  EXPECT_FALSE(err.ok());
  // The caller gets the listener's own error, as the drain of the other server did complete.
  EXPECT_FALSE(Is(err, ErrShutdownIncomplete)) << err.message();
  EXPECT_TRUE(d.drain.first.Done());
  // Nobody sent a signal: the failed listener ended the drain through end_drain, and ending a
  // child context does not end its parent.
  EXPECT_FALSE(d.signal.first.Done());
}

}  // namespace
}  // namespace quarnel::engine
