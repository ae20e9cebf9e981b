// Routes that run on the connection's I/O thread instead of a worker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "http/mux.h"
#include "http/server.h"
#include "http/server_test_util.h"
#include "http/testing_server.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::RawConn;
using testing::RawResponse;
using testing::Roundtrip;
using testing::RunningServer;
using testing::Slot;

// Thread ids can be printed but have no portable number, so their text goes into bodies and
// headers, where the client side can compare it with another reply's.
std::string ThreadName() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The handler and the inline predicate both keep a pointer to mux, so the mux must outlive the
// server; the tests declare it first for that reason. One I/O thread means that two inline replies
// name the same thread, which the thread comparisons below rely on.
ServerOptions Serving(const Mux& mux, int workers = 2) {
  ServerOptions o;
  o.handler = mux.AsHandler();
  o.runs_inline = mux.InlineRoutes();
  o.io_threads = 1;
  o.workers = workers;
  return o;
}

// With a pool of one worker, a single blocked request uses up the whole pool, so a reply to /fast
// can come only from the I/O thread.
TEST(ServerInline, AnswerOnTheIOThreadWhileEveryWorkerIsBlocked) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  Slot<std::string> blocked_on;
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /block", [&](ResponseWriter& w, Request&) {
    blocked_on.Put(ThreadName());
    // Holds the worker until release is set near the end of the test.
    go.wait();
    (void)w.Write("released");
  }));
  ASSERT_FALSE(mux.HandleInline("GET /fast", [](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.Ctx().Done()) << "the request's context lives while its handler runs";
    (void)w.Write(ThreadName());
  }));
  RunningServer s(Serving(mux, 1));

  auto busy = Dial(s);
  ASSERT_FALSE(busy->Send(Get("/block")));
  // The handler puts its name just before it waits, so once the name is here the worker is taken
  // and /fast cannot be served there.
  std::string worker = blocked_on.Take();
  ASSERT_FALSE(worker.empty());

  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/fast"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.empty());
  EXPECT_NE(r.body, worker);
  EXPECT_EQ(Roundtrip(*c, Get("/fast")).body, r.body) << "one connection, one I/O thread";

  // Released only after both /fast replies were read, which proves that they did not wait for the
  // worker.
  release.set_value();
  auto b = busy->ReadResponse();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->body, "released");
}

// An inline route that may carry a body: whatever has yet to arrive must be
// read on a worker, not on the thread that reads it.
TEST(ServerInline, RequestsWithABodyStillToComeGoToAWorker) {
  // One request to /echo in up to two sends, with the body expected back and whether the echo
  // should name the I/O thread.
  struct Case {
    const char* name;
    std::string head;
    std::string later;  // sent once the head has been sent
    std::string want;
    bool want_inline;
  };
  // Well below the 1048576 bytes the handler accepts, yet too long to arrive with the head.
  std::string big(200000, 'b');
  // A body of five bytes is expected on a worker even when it came in the same send as its head;
  // of these cases only Content-Length: 0 stays inline. The chunked case sends "abc" with the
  // head, then "de" and the closing chunk, which makes "abcde".
  std::vector<Case> cases = {
      {"length with head", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "", "hello", false},
      {"length later", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n", "world", "world", false},
      {"large body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n", big, big, false},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "2\r\nde\r\n0\r\n\r\n", "abcde", false},
      {"expect continue", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n", "", "",
       false},
      {"empty body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "", "", true},
  };
  Mux mux;
  // The pattern names no method, so the same route takes the probing GET and the POST under test.
  ASSERT_FALSE(mux.HandleInline("/echo", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    if (!body.ok()) return ErrorText(w, 400, body.error().message());
    w.Header().Set("X-Thread", ThreadName());
    (void)w.Write(*body);
  }));
  RunningServer s(Serving(mux));

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(s);
    // A GET without a body runs inline, so its X-Thread gives the I/O thread's name to compare the
    // case's own reply with.
    std::string io_thread(Roundtrip(*c, "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n").headers.Get("X-Thread"));
    ASSERT_FALSE(c->Send(tc.head));
    std::string want = tc.want;
    // A client that sends Expect holds its body back until the interim reply arrives. The four
    // bytes that follow match the announced length and replace the table's expected body.
    if (std::string(tc.name) == "expect continue") {
      EXPECT_EQ(c->ReadFor(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_FALSE(c->Send("abcd"));
      want = "abcd";
    } else if (!tc.later.empty()) {
      // The pause gives the server time to handle the head by itself, so that the body really is
      // still to come when the route is chosen.
      std::this_thread::sleep_for(50ms);
      ASSERT_FALSE(c->Send(tc.later));
    }
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 200000 bytes.
    EXPECT_TRUE(r->body == want);
    EXPECT_EQ(r->headers.Get("X-Thread") == io_thread, tc.want_inline);
    // Body bytes left unread would be parsed as the start of this next request.
    EXPECT_EQ(Roundtrip(*c, Get("/echo")).status, 200) << "the connection stays usable";
  }
}

// Sends 4 MiB from the I/O thread in one reply, once with a known length and once flushed piece by
// piece, and then checks that the connection still works.
TEST(ServerInline, LargeRepliesArriveWhole) {
  constexpr size_t kPiece = 64 * 1024, kPieces = 64;  // 4 MiB
  struct Case {
    const char* path;
    bool chunked;
  };
  Mux mux;
  auto writer = [&](bool flush) {
    // flush is captured by value because the outer lambda's parameter is gone by the time the
    // handler runs.
    return [flush](ResponseWriter& w, Request&) {
      std::string piece(kPiece, 'x');
      for (size_t i = 0; i < kPieces; ++i) {
        // Piece 0 is all 'a', piece 25 all 'z', piece 26 'a' again and piece 63 'l', so a lost
        // piece or two swapped neighbours change the body.
        std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i % 26));
        ASSERT_FALSE(w.Write(piece));
        if (flush) {
          ASSERT_FALSE(w.Flush());
        }
      }
    };
  };
  ASSERT_FALSE(mux.HandleInline("GET /whole", writer(false)));
  ASSERT_FALSE(mux.HandleInline("GET /flushed", writer(true)));
  ASSERT_FALSE(mux.HandleInline("GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("small"); }));
  RunningServer s(Serving(mux));

  std::string want;
  for (size_t i = 0; i < kPieces; ++i) want.append(kPiece, static_cast<char>('a' + i % 26));
  auto c = Dial(s);
  for (Case tc : {Case{"/whole", false}, Case{"/flushed", true}}) {
    SCOPED_TRACE(tc.path);
    ASSERT_FALSE(c->Send(Get(tc.path)));
    auto r = c->ReadResponse(false, 20s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A flush sends the head before the total size is known, which leaves chunked coding; without
    // one the reply is expected to carry its length.
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->body.size(), want.size());
    EXPECT_TRUE(r->body == want);
  }
  EXPECT_EQ(Roundtrip(*c, Get("/small")).body, "small");
}

// An inline handler may return without a reply and leave the stream to finish it, which keeps the
// I/O thread free. The stream is written here from a foreign thread and from a timer.
TEST(ServerInline, SuspendedRepliesAreWrittenLater) {
  Slot<std::shared_ptr<ResponseStream>> parked;
  Mux mux;
  ASSERT_FALSE(mux.HandleInline("GET /park", [&](ResponseWriter& w, Request&) { parked.Put(w.Suspend()); }));
  ASSERT_FALSE(mux.HandleInline("GET /timer", [](ResponseWriter& w, Request&) {
    auto s = w.Suspend();
    // The callback holds its own reference to the stream, since the handler's local one is gone
    // when the timer fires.
    s->After(50ms, [s] {
      (void)s->Write("from the timer");
      s->End();
    });
  }));
  ASSERT_FALSE(mux.HandleInline("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  RunningServer s(Serving(mux));

  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/park")));
  std::shared_ptr<ResponseStream> stream = parked.Take();
  ASSERT_TRUE(stream);
  EXPECT_EQ(c->ReadFor(100ms), "") << "nothing is sent before the stream writes";
  // A plain thread, neither I/O thread nor worker, completes the reply. Joining it first means the
  // reply has been written and ended before the client reads.
  std::thread([stream] {
    stream->WriteHeader(202);
    (void)stream->Write("from another thread");
    stream->End();
  }).join();
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "from another thread");

  // Same connection as the parked reply: ending a stream must let the next request through.
  EXPECT_EQ(Roundtrip(*c, Get("/timer")).body, "from the timer");
  EXPECT_EQ(Roundtrip(*c, Get("/x")).body, "x");
}

// The header field and body written before the throw must not show: the client sees a plain 500,
// and the connection goes on to serve /fine.
TEST(ServerInline, HandlerThatThrowsAnswers500) {
  Mux mux;
  ASSERT_FALSE(mux.HandleInline("GET /boom", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Half", "set");
    (void)w.Write("partial");
    throw std::runtime_error("kaboom");
  }));
  ASSERT_FALSE(mux.HandleInline("GET /fine", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); }));
  RunningServer s(Serving(mux));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/boom"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_FALSE(r.headers.Has("X-Half"));
  EXPECT_EQ(Roundtrip(*c, Get("/fine")).body, "fine");
}

// Seven requests leave in one send and alternate between I/O thread and worker. The worker handler
// sleeps 30 ms, so /i/3 would overtake /w/2 if replies went out as they were finished.
TEST(ServerInline, PipelinedInlineAndWorkerRequestsAreAnsweredInOrder) {
  Mux mux;
  ASSERT_FALSE(mux.HandleInline(
      "GET /i/{n}", [](ResponseWriter& w, Request& r) { (void)w.Write("i" + std::string(r.PathValue("n"))); }));
  ASSERT_FALSE(mux.HandleInline("POST /i/{n}", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1024);
    (void)w.Write("p" + std::string(r.PathValue("n")) + (body.ok() ? *body : "error"));
  }));
  ASSERT_FALSE(mux.Handle("GET /w/{n}", [](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(30ms);
    (void)w.Write("w" + std::string(r.PathValue("n")));
  }));
  RunningServer s(Serving(mux));

  auto c = Dial(s);
  // The POST's three body bytes sit in the middle of the burst, so the HEAD request after them is
  // found only if exactly Content-Length bytes are consumed.
  std::string burst = Get("/i/1") + Get("/w/2") + Get("/i/3") +
                      "POST /i/4 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz" +
                      "HEAD /i/5 HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/w/6") + Get("/i/7");
  ASSERT_FALSE(c->Send(burst));
  struct Want {
    std::string body;
    bool head;
  };
  for (const Want& want : {Want{"i1", false}, Want{"w2", false}, Want{"i3", false}, Want{"p4xyz", false},
                           Want{"", true}, Want{"w6", false}, Want{"i7", false}}) {
    // A HEAD reply announces a length but has no body, so the reader must be told not to wait for
    // one.
    auto r = c->ReadResponse(want.head);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want.body);
    if (want.head) {
      // The GET route serves HEAD as well, and its body "i5" would have been 2 bytes long.
      EXPECT_EQ(r->headers.Get("Content-Length"), "2");
    }
  }
}

// A handler that finds its data is not in memory hands the request on: it
// runs again on a worker, without the header fields of its first run.
TEST(ServerInline, AHandlerMovesItsRequestToAWorker) {
  struct Case {
    const char* path;
    int status;
    std::string body;
    bool moved;  // answered by the worker's run
  };
  // /miss comes again after the 500 to show that a throwing handler does not spoil later moves on
  // the same connection.
  const std::vector<Case> cases = {
      {"/miss", 200, "from the worker", true},
      {"/written", 200, "written inline", false},
      {"/status", 202, "", false},
      {"/thrown", 500, "internal error\n", false},
      {"/miss", 200, "from the worker", true},
  };
  Mux mux;
  ASSERT_FALSE(mux.HandleInline("GET /miss", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Thread", ThreadName());
    // The handler runs twice for one request. The first run, on the I/O thread, asks for the move
    // and returns without writing; the second takes the path below and writes the reply.
    if (r.OnIOThread()) {
      w.Header().Set("X-First-Run", "yes");
      EXPECT_TRUE(r.MoveToWorker());
      return;
    }
    EXPECT_FALSE(r.MoveToWorker()) << "a worker stays on the worker";
    (void)w.Write("from the worker");
  }));
  // Once a reply has begun it is sent as it stands, even when asked later.
  ASSERT_FALSE(mux.HandleInline("GET /written", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Thread", ThreadName());
    (void)w.Write("written inline");
    EXPECT_FALSE(r.MoveToWorker());
  }));
  ASSERT_FALSE(mux.HandleInline("GET /status", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Thread", ThreadName());
    // Choosing a status is enough to begin the reply, even with no body written, so the move is
    // refused.
    w.WriteHeader(202);
    EXPECT_FALSE(r.MoveToWorker());
  }));
  ASSERT_FALSE(mux.HandleInline("GET /thrown", [](ResponseWriter&, Request& r) {
    // The move is granted but the throw wins: the client gets a 500 instead of a second run.
    EXPECT_TRUE(r.MoveToWorker());
    throw std::runtime_error("after the ask");
  }));
  ASSERT_FALSE(mux.HandleInline("GET /here", [](ResponseWriter& w, Request&) { (void)w.Write(ThreadName()); }));
  RunningServer s(Serving(mux));

  auto c = Dial(s);
  const std::string io_thread = Roundtrip(*c, Get("/here")).body;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    RawResponse r = Roundtrip(*c, Get(tc.path));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    // Fields set by the run that was given up must not leak into the worker's reply.
    EXPECT_FALSE(r.headers.Has("X-First-Run"));
    // The 500 reply has no X-Thread to compare, as the /thrown handler never sets one.
    if (tc.status != 500) {
      EXPECT_EQ(r.headers.Get("X-Thread") != io_thread, tc.moved);
    }
  }
  // Pipelined, the moved request keeps its place.
  ASSERT_FALSE(c->Send(Get("/here") + Get("/miss") + Get("/here")));
  // /here replies with its thread's name, so the first and third bodies must name the I/O thread,
  // with the moved reply between them.
  for (const char* want : {"", "from the worker", ""}) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, *want ? std::string(want) : io_thread);
  }
}

// RunsInline must name the very route ServeHTTP picks, and nothing for a
// redirect, an absent route or a method the path does not take.
TEST(ServerInline, OnlyRequestsServedByAnInlineRouteRunInline) {
  Mux mux;
  ASSERT_FALSE(mux.HandleInline("GET /a/{x}", [](ResponseWriter& w, Request& r) { (void)w.Write(r.PathValue("x")); }));
  // Overlaps with /a/{x}; the literal segment wins, so /a/literal must be reported as a worker
  // route although the inline pattern matches it too.
  ASSERT_FALSE(mux.Handle("GET /a/literal", [](ResponseWriter& w, Request&) { (void)w.Write("worker"); }));
  ASSERT_FALSE(mux.HandleInline("/tree/", [](ResponseWriter& w, Request&) { (void)w.Write("tree"); }));
  Slot<bool> asked;
  ServerOptions o = Serving(mux);
  // Wraps the mux's own answer to record it. The lambda refers to mux and asked, so both must
  // outlive the server.
  o.runs_inline = [&](const Request& r) {
    bool v = mux.RunsInline(r);
    asked.Put(v);
    return v;
  };
  RunningServer s(std::move(o));

  struct Case {
    std::string request;
    int status;
    bool want_inline;
  };
  // HEAD falls back to the GET route and is inline with it. /tree redirects to /tree/ and
  // /a//value to its cleaned path; neither reply comes from a route, so both count as not inline,
  // as do the 405 and the 404.
  std::vector<Case> cases = {
      {Get("/a/value"), 200, true},
      {"HEAD /a/value HTTP/1.1\r\nHost: t\r\n\r\n", 200, true},
      {Get("/a/literal"), 200, false},
      {Get("/tree/deep/leaf"), 200, true},
      {Get("/tree"), 301, false},
      {Get("/a//value"), 301, false},
      {"DELETE /a/value HTTP/1.1\r\nHost: t\r\n\r\n", 405, false},
      {Get("/nowhere"), 404, false},
  };
  auto c = Dial(s);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    // rfind from position 0 tests for a leading "HEAD", so that no body is awaited for that reply.
    RawResponse r = Roundtrip(*c, tc.request, tc.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(r.status, tc.status);
    // One answer is taken per request, which keeps the slot in step with the case being checked.
    EXPECT_EQ(asked.Take(1s), tc.want_inline);
  }
}

TEST(ServerInline, GracefulShutdownWaitsForASuspendedInlineReply) {
  Slot<std::shared_ptr<ResponseStream>> parked;
  Mux mux;
  ASSERT_FALSE(mux.HandleInline("GET /park", [&](ResponseWriter& w, Request&) { parked.Put(w.Suspend()); }));
  RunningServer s(Serving(mux));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/park")));
  std::shared_ptr<ResponseStream> stream = parked.Take();
  ASSERT_TRUE(stream);

  // Shutdown blocks while the reply is open, so it runs on a thread of its own while this one
  // finishes the stream. The 5 s limit keeps a stuck shutdown from hanging the test.
  auto done = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    Error err = s.server().Shutdown(ctx);
    cancel();
    return err;
  });
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the open reply holds the shutdown";
  (void)stream->Write("last");
  stream->End();
  // Drops the test's own reference, so that it does not hold the stream past its end.
  stream.reset();
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "last");
  // The reply was finished during the shutdown, so it must tell the client not to reuse the
  // connection.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  Error err = done.get();
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace quarnel::http
