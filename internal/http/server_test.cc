/*
 * Runs the HTTP server on real loopback connections and speaks raw bytes to it, so that requests
 * can be malformed, pipelined, slow or half sent on purpose. A test builds its options with With,
 * adjusts limits, starts a RunningServer and then plays the client through Dial, Send and the read
 * calls. Handlers run on the server's threads, so what they observe comes back through a Slot,
 * Queue, promise or atomic, declared ahead of the server so that it outlives it. Time checks use
 * lower bounds a little under the configured limit and generous upper ones, to tolerate
 * scheduling.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "http/server_test_util.h"
#include "http/testing_server.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Queue;
using testing::RawConn;
using testing::RawResponse;
using testing::Roundtrip;
using testing::RunningServer;
using testing::Slot;
using Clock = std::chrono::steady_clock;

// Sets only the handler; every other field keeps the value ServerOptions starts with, so a test
// spells out just the limits it is about.
ServerOptions With(Handler h) {
  ServerOptions o;
  o.handler = std::move(h);
  return o;
}

// The blank line that ends the head is appended straight after the extra text, so extra must be
// made of whole header lines, each with its own CRLF, such as "X-In: v\r\n". The Host line is
// needed because an HTTP/1.1 request without one is refused with 400.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Both requests travel on the same connection, so the second answer also shows that the first was
// framed exactly. The handler sets no headers at all: the length, type and date checked below are
// the ones the server adds by itself.
TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer s(With([](ResponseWriter& w, Request& r) { (void)w.Write("hello " + std::string(r.Path())); }));
  auto c = Dial(s);
  for (std::string path : {"/one", "/two%20x"}) {
    RawResponse r = Roundtrip(*c, Get(path));
    EXPECT_EQ(r.status, 200);
    // The handler sees the decoded path: "/two%20x" arrives as "/two x".
    std::string decoded = path == "/one" ? "/one" : "/two x";
    EXPECT_EQ(r.body, "hello " + decoded);
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.headers.Get("Date").empty());
    EXPECT_TRUE(r.keep_alive);
  }
}

TEST(Server, HandlerAskingForConnectionCloseGetsIt) {
  RunningServer s(With([](ResponseWriter& w, Request&) {
    // A header set by the handler steers the connection itself: the reply goes out in full and
    // then the server closes, even though the HTTP/1.1 client did not ask for it.
    w.Header().Set("Connection", "close");
    (void)w.Write("bye");
  }));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/"));
  EXPECT_EQ(r.body, "bye");
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(c->WaitClosed(5s));
}

TEST(Server, ServesAListenerOpenedBeforehand) {
  // Port 0 lets the kernel pick a free port, so that tests running side by side do not collide.
  auto fd = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("adopted"); });
  // An address that could not serve this test: the reply can only come through the descriptor,
  // which shows that listen_fd takes precedence over addr.
  o.addr = "ignored:1";
  o.listen_fd = *fd;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  EXPECT_EQ(Roundtrip(*c, Get("/")).body, "adopted");
}

// The message must equal the bare system text, with no address or call name around it, so that a
// caller can add its own context without repeating any.
TEST(Server, ListenTCPNamesTheFaultOnly) {
  auto first = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  ServerOptions o = With([](ResponseWriter&, Request&) {});
  o.listen_fd = *first;
  RunningServer s(std::move(o));
  // The address is read back from the running server because the port was chosen by the kernel;
  // binding it a second time must then collide.
  auto again = ListenTCP(s.addr());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Address already in use");
  // An address without a port is refused as an error value too.
  auto bad = ListenTCP("no-port");
  EXPECT_FALSE(bad.ok());
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer s(With([](ResponseWriter& w, Request& r) {
    // The delay makes the order observable: were the three requests handled side by side, "/fast"
    // would be answered while "/slow" still slept.
    if (r.Path() == "/slow") std::this_thread::sleep_for(50ms);
    (void)w.Write(r.Path().substr(1));
  }));
  auto c = Dial(s);
  // All three requests leave in one send, so the later ones are already waiting at the server
  // while the first is being handled.
  ASSERT_FALSE(c->Send(Get("/slow") + Get("/fast") + Get("/last")));
  for (std::string want : {"slow", "fast", "last"}) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
}

TEST(Server, QueryAndHeadersReachTheHandler) {
  RunningServer s(With([](ResponseWriter& w, Request& r) {
    // The header arrived as "X-In" and is looked up as "x-in", so the lookup has to ignore case.
    w.Header().Set("X-Echo", r.Header().Get("x-in"));
    (void)w.Write(r.Query("a") + "|" + r.Query("b") + "|" + std::to_string(r.QueryValues("a").size()) + "|" +
                  std::string(r.RemoteAddr().substr(0, 10)));
  }));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/q?a=x+y&b=%26&a=2", "X-In: v\r\n"));
  EXPECT_EQ(r.body, "x y|&|2|127.0.0.1:");
  EXPECT_EQ(r.headers.Get("X-Echo"), "v");
}

TEST(Server, HeaderValuesCannotSplitTheReply) {
  RunningServer s(With([](ResponseWriter& w, Request& r) {
    // The query value is already decoded here, so it holds a real CR and LF in front of
    // "Set-Cookie". Written out unchanged, they would end this header line and start another.
    w.Header().Set("X-Echo", std::string(r.Query("v")));
    (void)w.Write("ok");
  }));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/?v=a%0D%0ASet-Cookie:+evil"));
  // CR and LF are each replaced by one space, hence the two spaces after "a"; the rest stays part
  // of the same value.
  EXPECT_EQ(r.headers.Get("X-Echo"), "a  Set-Cookie: evil");
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
}

TEST(Server, StreamedReplyIsChunkedAndArrivesBeforeTheHandlerEnds) {
  std::promise<void> release;
  // A shared_future can be copied into the handler, which a std::function requires of its captures
  // if Handler is one; every copy is released by the one set_value.
  std::shared_future<void> go = release.get_future().share();
  RunningServer s(With([go](ResponseWriter& w, Request&) {
    (void)w.Write("part1");
    // Flush sends what was written so far before the total length is known, which is why the reply
    // has to be chunked and cannot carry a Content-Length.
    EXPECT_FALSE(w.Flush());
    go.wait();
    (void)w.Write("part2");
  }));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/")));
  // The handler is still blocked on the promise here, so whatever these 300 ms bring was sent
  // before it ended.
  std::string early = c->ReadFor(300ms);
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(early.find("part1"), std::string::npos);
  release.set_value();
  std::string rest = c->ReadFor(300ms);
  EXPECT_NE(rest.find("part2"), std::string::npos);
  // A chunk of size zero marks the end of a chunked body; it may only follow once the handler has
  // returned.
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos);
}

// HTTP/1.0 has no chunked coding, so after a flush the end of the connection is the only mark left
// for the end of the body. The connection must therefore close even though the handler did not ask
// for it.
TEST(Server, StreamToHttp10ClientIsDelimitedByClose) {
  RunningServer s(With([](ResponseWriter& w, Request&) {
    (void)w.Write("a");
    (void)w.Flush();
    (void)w.Write("b");
  }));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ab");
  EXPECT_FALSE(r->chunked);
  EXPECT_TRUE(c->WaitClosed(2s));
}

TEST(Server, NoBodyStatusesCarryNoBody) {
  RunningServer s(With([](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    // The refused write is reported to the handler, while the reply itself still goes out as a
    // plain 204.
    EXPECT_TRUE(Is(w.Write("x"), ErrBodyNotAllowed));
  }));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/"));
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.headers.Has("Content-Length"));
  EXPECT_EQ(r.body, "");
  // The second request on the same connection would expose a stray "x": it would sit in front of
  // the next status line and spoil its parsing.
  EXPECT_EQ(Roundtrip(*c, Get("/")).status, 204);
}

// The handler writes the same five bytes as for a GET; the server counts them for Content-Length
// and holds them back. The GET that follows on this connection shows that none of them slipped
// out.
TEST(Server, HeadRepliesHaveTheLengthButNoBody) {
  RunningServer s(With([](ResponseWriter& w, Request&) { (void)w.Write("hello"); }));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), "5");
  EXPECT_EQ(Roundtrip(*c, Get("/")).body, "hello");
}

// Shared handler that echoes a body of at most 10 bytes. ReadBody fails rather than cutting the
// body short, and the kind of error picks the status: 413 when the bound was passed, 400 for
// anything else, such as a body that breaks off.
void EchoBounded(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody(10);
  if (!body.ok()) {
    ErrorText(w, Is(body.error(), ErrBodyTooLarge) ? 413 : 400, body.error().message());
    return;
  }
  (void)w.Write(*body);
}

// Runs the same 10-byte bound against both framings, because a Content-Length announces an excess
// up front while a chunked body reveals it only as it arrives. After a success the connection must
// be reusable; after a refusal it must close.
TEST(Server, BodyReadsAreBounded) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  auto post = [](std::string_view body) {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  auto chunked = [](std::vector<std::string> parts) {
    std::string out = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in hexadecimal, as the coding demands, and each part becomes one
    // chunk: {"01234", "56789"} gives two chunks of size 5, ten bytes in all. The zero chunk
    // appended at the end closes the body.
    for (auto& p : parts) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", p.size());
      out += std::string(size) + "\r\n" + p + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  // The totals sit on either side of the bound: "0123456789" is 10 bytes and passes, "0123456789A"
  // is 11 and fails. In the chunked excess the parts of 6 and 5 bytes are each within the bound,
  // so the sum has to be checked and not the single chunk.
  const std::vector<Case> cases = {
      {"exactly the bound", post("0123456789"), 200, "0123456789", false},
      {"one byte over", post("0123456789A"), 413, "", true},
      {"chunked within", chunked({"01234", "56789"}), 200, "0123456789", false},
      {"chunked over", chunked({"012345", "6789A"}), 413, "", true},
      {"empty", post(""), 200, "", false},
  };
  RunningServer s(With(EchoBounded));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(s);
    RawResponse r = Roundtrip(*c, tc.request);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r.body, tc.body);
    }
    if (tc.closes) {
      EXPECT_TRUE(c->WaitClosed(2s));
    } else {
      // A second request proves reuse: leftover bytes of the first body would be taken for the
      // start of this one.
      EXPECT_EQ(Roundtrip(*c, post("again")).body, "again");
    }
  }
}

TEST(Server, UnreadBodyIsDrainedWhenSmallAndClosesTheConnectionWhenLarge) {
  RunningServer s(With([](ResponseWriter& w, Request&) { (void)w.Write("ignored"); }));
  auto c = Dial(s);
  // The handler leaves these 1000 bytes unread. The server has to read past them before the next
  // request, or the GET below would be parsed starting at the x's.
  std::string small(1000, 'x');
  RawResponse r = Roundtrip(*c, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + small);
  EXPECT_EQ(r.body, "ignored");
  EXPECT_EQ(Roundtrip(*c, Get("/")).body, "ignored");

  auto big = Dial(s);
  // More than the prefetch, so that the handler runs, and far more left.
  ASSERT_FALSE(big->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n" + std::string(100000, 'x')));
  auto r2 = big->ReadResponse();
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  // The reply still arrives although some 99.9 million announced bytes are missing. Waiting for
  // them would cost more than a new connection, so the server closes instead of reading on.
  EXPECT_EQ(r2->body, "ignored");
  EXPECT_TRUE(big->WaitClosed(3s));
}

TEST(Server, StreamingUploadArrivesInPieces) {
  RunningServer s(With([](ResponseWriter& w, Request& r) {
    size_t total = 0, reads = 0;
    char buf[4096];
    for (;;) {
      // ReadSome gives three outcomes: an error, zero at the end of the body, or the number of
      // bytes placed in the buffer. The error has to be tested first, since the value exists only
      // on success.
      auto n = r.ReadSome(buf, sizeof buf);
      if (!n.ok()) return ErrorText(w, 400, n.error().message());
      if (*n == 0) break;
      total += *n;
      ++reads;
    }
    (void)w.Write(std::to_string(total) + " " + (reads > 1 ? "many" : "one"));
  }));
  auto c = Dial(s);
  std::string body(300000, 'z');
  RawResponse r = Roundtrip(*c, "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + body);
  // With a 4096-byte buffer, 300000 bytes take at least 74 reads, so "many" is expected however
  // the bytes arrive.
  EXPECT_EQ(r.body, "300000 many");
}

// Bytes that have already arrived reach the handler in a few large pieces
// (they came in reads of the read buffer's spare room, about 1 KiB, one
// hand-over each), each bounded; a client that then stalls is still cut off
// by the progress limit.
TEST(Server, ArrivedBodyIsHandedOverInLargePiecesAndAStallIsStillCut) {
  std::promise<void> sent;
  std::shared_future<void> all_sent = sent.get_future().share();
  Slot<std::vector<size_t>> pieces;
  Slot<Error> ended;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    // Everything sent is in the kernel's buffers before the first read.
    all_sent.wait_for(5s);
    std::vector<size_t> got;
    // At 4 MiB the buffer is larger than the whole announced body, so the size of a piece is
    // decided by the server and not by the space offered.
    std::string buf(4 << 20, '\0');
    for (;;) {
      auto n = r.ReadSome(buf.data(), buf.size());
      // Only half of the announced 2 MiB is ever sent, so the loop is expected to leave through
      // the error. A clean zero would mean that a cut-off body passed for a complete one, and is
      // recorded under a message of its own for the check below.
      if (!n.ok() || *n == 0) {
        ended.Put(n.ok() ? Error::New("body ended early") : n.error());
        break;
      }
      got.push_back(*n);
    }
    pieces.Put(got);
    (void)w.Write("x");
  });
  o.read_progress_timeout = 500ms;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  constexpr size_t kSent = 1 << 20;
  ASSERT_FALSE(c->Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n" + std::string(kSent, 'b')));
  // Released only after the send has returned, so the handler's first read finds the bytes waiting
  // instead of racing the client.
  sent.set_value();

  // Five seconds leave ample room for the 500 ms progress limit, which starts to count once the
  // bytes stop.
  Error err = ended.Take(5s);
  EXPECT_TRUE(err);
  EXPECT_NE(err.message(), "body ended early");
  std::vector<size_t> got = pieces.Take();
  size_t total = 0;
  for (size_t n : got) {
    total += n;
    EXPECT_LE(n, 512u * 1024) << "one hand-over holds a bounded amount";
  }
  // All bytes that did arrive must have been delivered before the stall was reported: an error
  // must not swallow data.
  EXPECT_EQ(total, kSent);
  // The first piece is the prefetch; 256 KiB hand-overs need 4 more.
  EXPECT_LE(got.size(), 8u);
  EXPECT_TRUE(c->WaitClosed(3s));
}

// One body from a sender that keeps ahead of the handler and from one that
// sends each piece only once the handler has taken the one before: the
// same bytes either way, the first in a few large hand-overs.
TEST(Server, FastAndSlowSendersHandOverTheSameBytesTheFastInFewerPieces) {
  // The sizes add up to 64 KiB + 60 * 16 KiB = 1 MiB, of which the slow sender sends the first 64
  // KiB in one go and the rest in 60 steps.
  constexpr size_t kPrefetch = 64 * 1024, kPiece = 16 * 1024, kPieces = 60;
  std::string body(kPrefetch + kPiece * kPieces, '\0');
  // The division term shifts the 251-byte pattern every 4099 bytes, so neighbouring 16 KiB pieces
  // differ in every byte; a piece that is repeated, or swapped with its neighbour, fails the
  // comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + i / 4099) % 251);
  struct Received {
    std::string bytes;
    size_t hand_overs = 0;
  };
  struct Case {
    std::string name;
    bool slow;
  };
  std::map<bool, size_t> hand_overs;
  for (const Case& c : std::vector<Case>{{"fast", false}, {"slow", true}}) {
    std::promise<void> sent;
    std::shared_future<void> all_sent = sent.get_future().share();
    Queue<size_t> taken;  // the bytes read after each hand-over
    Slot<Received> got;
    ServerOptions o = With([&, slow = c.slow](ResponseWriter& w, Request& r) {
      // The fast sender's bytes are all in the kernel's buffers first.
      if (!slow) all_sent.wait_for(5s);
      Received in;
      std::string buf(4 << 20, '\0');
      for (;;) {
        auto n = r.ReadSome(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        in.bytes.append(buf.data(), *n);
        ++in.hand_overs;
        // Reports the running total rather than the size of this read, so the sender can compare
        // it with its own offset however the bytes were split.
        taken.Put(in.bytes.size());
      }
      got.Put(std::move(in));
      (void)w.Write("ok");
    });
    // Matches the first part the slow sender sends, so the handler can start with that part alone;
    // a larger prefetch would wait for bytes which the sender holds back until the handler has
    // read.
    o.max_body_prefetch = kPrefetch;
    RunningServer s(std::move(o));
    auto conn = Dial(s);
    ASSERT_FALSE(conn->Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n"));
    if (!c.slow) {
      ASSERT_FALSE(conn->Send(body));
      sent.set_value();
    } else {
      ASSERT_FALSE(conn->Send(std::string_view(body).substr(0, kPrefetch)));
      for (size_t off = kPrefetch; off < body.size(); off += kPiece) {
        size_t read = 0;
        // Waits until everything sent so far has been taken. One piece may come in several reads,
        // hence the loop: with off at 81920, totals of 65536 and 70000 keep it waiting. The
        // handler reports only after a read of at least one byte, so a total of 0 means that the
        // wait ended without a report.
        while (read < off) {
          read = taken.Take(10s);
          ASSERT_NE(read, 0u) << "the handler took no more of the body";
        }
        ASSERT_FALSE(conn->Send(std::string_view(body).substr(off, kPiece)));
      }
    }
    Received in = got.Take(10s);
    EXPECT_TRUE(in.bytes == body) << c.name << ": " << in.bytes.size() << " of " << body.size() << " bytes, or others";
    auto reply = conn->ReadResponse();
    ASSERT_TRUE(reply.ok()) << c.name;
    EXPECT_EQ(reply->body, "ok");
    hand_overs[c.slow] = in.hand_overs;
  }
  // The fast sender needs one hand-over for the prefetch and four for the other 960 KiB at 256 KiB
  // each, five in all; the bound of 8 leaves some slack.
  EXPECT_LE(hand_overs[false], 8u) << "the prefetch, then hand-overs of up to 256 KiB";
  // A piece is sent only after the one before was taken, so no two pieces can be merged and 60 is
  // a firm lower bound.
  EXPECT_GE(hand_overs[true], kPieces) << "one hand-over per piece";
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  RunningServer s(With(EchoBounded));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim = c->ReadFor(300ms);
  // The exact match matters: the client has sent no body yet, so the interim line has to come
  // alone, without any part of the final reply.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_FALSE(c->Send("abcd"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "abcd");
}

// Nothing has been sent when the exception leaves the handler, so the server can still drop the
// half-built reply, including the header already set, and answer 500 in its place. The framing
// stays intact, which is why the same connection can serve the next request.
TEST(Server, HandlerThatThrowsAnswers500AndTheConnectionStaysUsable) {
  RunningServer s(With([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/boom") {
      w.Header().Set("X-Half", "set");
      throw std::runtime_error("kaboom");
    }
    (void)w.Write("fine");
  }));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/boom"));
  EXPECT_EQ(r.status, 500);
  // The body is a fixed text; the exception's own message, "kaboom", stays out of the reply.
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_FALSE(r.headers.Has("X-Half"));
  EXPECT_EQ(Roundtrip(*c, Get("/after")).body, "fine");
}

// After the flush the status line is already with the client and no 500 can replace it. The only
// honest signal left is to leave out the final zero chunk and close, so that the client can tell
// the reply was cut.
TEST(Server, HandlerThatThrowsMidStreamCutsTheReply) {
  RunningServer s(With([](ResponseWriter& w, Request&) {
    (void)w.Write("begun");
    (void)w.Flush();
    throw std::runtime_error("late");
  }));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/")));
  std::string got = c->ReadFor(1s);
  EXPECT_NE(got.find("begun"), std::string::npos);
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "a cut reply must not look complete";
  EXPECT_TRUE(c->WaitClosed(1s));
}

// Each malformed request gets a connection of its own, must be answered with the right status and
// must then lose that connection, since the start of a next request can no longer be trusted. The
// handler must not run for any of them.
TEST(Server, MalformedRequestsAreRefusedAndTheServerKeepsServing) {
  static constexpr char kNulInValue[] = "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // The status separates the causes: 400 for a broken message, 431 for a head past the limit, 501
  // for a transfer coding the server does not implement and 505 for the protocol version. The
  // length 10248190929838639783 lies between 2^63 and 2^64: it fits an unsigned 64-bit number but
  // would turn negative in a signed one.
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"oversized head", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"both framings", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length past 2^63", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10248190929838639783\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad target", "GET nothing HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"version two", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"control byte in value", std::string(kNulInValue, sizeof kNulInValue - 1), 400},
  };
  // Atomic because handlers run on the server's threads while the test reads the count from its
  // own.
  std::atomic<int> calls{0};
  ServerOptions o = With([&](ResponseWriter& w, Request&) {
    calls++;
    (void)w.Write("ok");
  });
  // Makes the 20000-byte X-Big field too large while all the other heads stay far below the limit.
  o.max_header_bytes = 8192;
  RunningServer s(std::move(o));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(s);
    RawResponse r = Roundtrip(*c, tc.bytes);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE(c->WaitClosed(2s));
  }
  EXPECT_EQ(calls.load(), 0);
  // A fresh connection after all the refusals shows that they cost the server nothing but their
  // own connections.
  auto c = Dial(s);
  EXPECT_EQ(Roundtrip(*c, Get("/")).body, "ok");
}

// All cases send the same well-formed chunked body, "abc", so the header alone decides the
// outcome. Letter case and spaces around the value are tolerated; lists, parameters and other
// codings are not, even where chunked comes last.
TEST(Server, OnlyALoneChunkedTransferCodingIsAccepted) {
  struct Case {
    std::string te;  // Transfer-Encoding header lines
    int status;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: Chunked\r\n", 200},
      {"Transfer-Encoding:  chunked \r\n", 200},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked, gzip\r\n", 501},
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: chunked, chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},  // chunked twice: bad framing
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked;q=1\r\n", 501},
      {"Transfer-Encoding: ,chunked\r\n", 501},
  };
  std::atomic<int> calls{0};
  RunningServer s(With([&](ResponseWriter& w, Request& r) {
    calls++;
    auto body = r.ReadBody(100);
    (void)w.Write(body.ok() ? *body : "error: " + body.error().message());
  }));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.te);
    auto c = Dial(s);
    RawResponse r = Roundtrip(*c, "POST / HTTP/1.1\r\nHost: t\r\n" + tc.te + "\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(r.body, "abc");
    } else {
      // Without a coding it understands, the server cannot tell where the body ends, so the
      // connection cannot be reused after a refusal.
      EXPECT_TRUE(c->WaitClosed(2s));
    }
  }
  // Three calls match the three cases that expect 200.
  EXPECT_EQ(calls.load(), 3) << "a refused coding never reaches the handler";
}

TEST(Server, ChunkedTrailersCountAgainstTheHeaderLimit) {
  Slot<std::string> seen;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(100);
    // Looked up after ReadBody, when the trailer has been read, so a trailer field that joined the
    // headers would show here. The expected "|1" means no X-Late value and a single Host value,
    // the one from the head.
    seen.Put(std::string(r.Header().Get("X-Late")) + "|" + std::to_string(r.Header().Values("Host").size()));
    (void)w.Write(body.ok() ? *body : "error: " + body.error().message());
  });
  o.max_header_bytes = 8192;
  RunningServer s(std::move(o));

  // A small trailer is read and dropped: fields that arrive after the head
  // was checked do not join it.
  auto small = Dial(s);
  RawResponse ok = Roundtrip(*small,
                             "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n0\r\nX-Late: 1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "abc");
  EXPECT_EQ(seen.Take(), "|1");

  // A trailer that never ends is refused once it passes the limit, long
  // before the client is done sending it.
  auto c = Dial(s);
  ASSERT_FALSE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Pad: "));
  // The padding contains no line end, so the trailer field stays unfinished and the server can
  // only judge it by its size.
  const std::string piece(64 * 1024, 'a');
  constexpr size_t kTotal = 64u << 20;
  size_t sent = 0;
  std::string answer;
  // Sends up to 64 MiB in steps of 64 KiB and looks for an answer after each. The short read also
  // gives the server time to react, so the loop should end soon after the 8192-byte limit is
  // passed.
  while (sent < kTotal && answer.empty()) {
    if (c->Send(piece)) break;  // refused and closed under us
    sent += piece.size();
    answer = c->ReadFor(2ms);
  }
  // A send may fail because the server has closed already, while its answer still waits to be read
  // on this side.
  if (answer.empty()) answer = c->ReadFor(1s);
  // The bound of 16 MiB is far above the 8 KiB limit because the socket buffers on both ends take
  // in a good deal before a refusal reaches the sender.
  EXPECT_LT(sent, kTotal / 4) << "the server kept reading the trailer";
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 80);
}

// Two clients test the same limit: one sends nothing at all, the other adds a complete header line
// every 100 ms. The limit covers the whole head, so steady progress must not extend it.
TEST(Server, SlowHeadersAreCutByTheHeaderTimeout) {
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  o.read_header_timeout = 300ms;
  RunningServer s(std::move(o));

  auto silent = Dial(s);
  auto dribbler = Dial(s);
  auto start = Clock::now();
  ASSERT_FALSE(dribbler->Send("GET / HTTP/1.1\r\n"));
  bool cut = false;
  // At most 20 rounds of 100 ms, so a server that let the dribbler go on would fail the check on
  // elapsed time instead of hanging the test.
  for (int i = 0; i < 20 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    // The cut can show up in two ways: the send fails, or the send still succeeds locally and the
    // close is noticed just after.
    cut = dribbler->Send("X-Drip: 1\r\n") || dribbler->WaitClosed(1ms);
  }
  EXPECT_TRUE(cut || dribbler->WaitClosed(1s));
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_TRUE(silent->WaitClosed(1s));

  auto good = Dial(s);
  EXPECT_EQ(Roundtrip(*good, Get("/")).body, "ok");
}

TEST(Server, ReadTimeoutCutsABodyThatStopsArriving) {
  std::atomic<int> calls{0};
  Slot<Error> result;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    calls++;
    auto body = r.ReadBody(100);
    result.Put(body.ok() ? Error::New("unexpected success") : body.error());
    (void)w.Write("x");
  });
  o.read_timeout = 300ms;
  // The prefetch decides who meets the timeout. A body of 10 bytes fits within 16, so the server
  // waits for all of it before calling the handler; a body of 100 bytes does not, so the handler
  // starts once enough has come and waits in its own read.
  o.max_body_prefetch = 16;
  RunningServer s(std::move(o));

  // Stopped within the prefetch: answered 408 before any handler runs.
  auto early = Dial(s);
  auto start = Clock::now();
  ASSERT_FALSE(early->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = early->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 408);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_TRUE(early->WaitClosed(1s));
  // The count is checked before the second client connects, as that one does reach the handler.
  EXPECT_EQ(calls.load(), 0);

  // Stopped after the handler took it: its read fails.
  auto late = Dial(s);
  start = Clock::now();
  // The 40 bytes are more than the 16 of the prefetch and less than the 100 announced, so ReadBody
  // starts and then runs into the limit.
  ASSERT_FALSE(late->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a')));
  Error err = result.Take(3s);
  EXPECT_TRUE(err);
  EXPECT_NE(err.message(), "unexpected success");
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_TRUE(late->WaitClosed(1s));
}

TEST(Server, AHandlersReadTimeoutHoldsForTheBodyReadsThatFollow) {
  Slot<std::string> result;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    // Has to come before ReadBody, as it applies to the reads that follow. It replaces the
    // listener's 300 ms for this request only.
    w.SetReadTimeout(10s);
    auto body = r.ReadBody(100);
    result.Put(body.ok() ? *body : "error: " + std::string(body.error().message()));
    (void)w.Write("x");
  });
  o.read_timeout = 300ms;
  // Kept below the 40 bytes of the first send, so the handler runs, and can set its own limit,
  // before the client pauses.
  o.max_body_prefetch = 16;
  RunningServer s(std::move(o));

  auto c = Dial(s);
  ASSERT_FALSE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a')));
  std::this_thread::sleep_for(600ms);  // past the listener's limit, well inside the handler's
  ASSERT_FALSE(c->Send(std::string(60, 'b')));
  EXPECT_EQ(result.Take(5s), std::string(40, 'a') + std::string(60, 'b'));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(Server, ReadAheadTakesTheBodyWhileTheHandlerDoesOtherWork) {
  // Far more than the socket buffers hold: the client's send can only end
  // once the server has read most of the body.
  constexpr size_t kBody = 32 << 20;
  std::promise<void> sent;
  std::shared_future<void> sent_done = sent.get_future().share();
  Slot<std::string> result;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    // Starts the reading in the background. Without it nobody would take the body while the
    // handler waits below, and the client's send would stay stuck in full socket buffers.
    r.ReadAhead(kBody);
    // The wait stands for other work. It has to end because the client finished sending, not
    // because 20 s went by; the outcome is kept in whole so that the result can name the failure.
    const bool whole = sent_done.wait_for(20s) == std::future_status::ready;
    auto body = r.ReadBody(kBody);
    result.Put(!whole ? "the body waited for the handler"
                      : body.ok() ? std::to_string(body->size()) : std::string(body.error().message()));
    (void)w.Write("x");
  });
  RunningServer s(std::move(o));
  auto c = Dial(s);
  // The send needs a thread of its own: it blocks until the server has taken most of the 32 MiB,
  // and meanwhile this thread has to wait for the handler's result.
  std::thread client([&] {
    EXPECT_FALSE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                         std::string(kBody, 'a')));
    sent.set_value();
  });
  // Longer than the handler's own 20 s, so a failed wait is reported by its message instead of as
  // a missing result.
  EXPECT_EQ(result.Take(30s), std::to_string(kBody));
  // Joined before the connection is read here, as the client thread uses the same one.
  client.join();
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(Server, AnAnswerBeforeTheBodyReadAheadArrivesKeepsTheConnection) {
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    if (r.Method() == "POST") {
      // The limit of 1 MiB covers the whole 200000-byte body, so the server goes on taking the
      // part the handler leaves unread. That lets the connection survive an early answer.
      r.ReadAhead(1 << 20);
      // What the client sent so far: the read ahead then waits for more.
      char buf[16384];
      for (size_t got = 0; got < 100000;) {
        // Asks for no more than is left of the first 100000 bytes. One byte more would block,
        // because the client sends the rest only after it has seen the 403.
        auto n = r.ReadSome(buf, std::min(sizeof buf, 100000 - got));
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      http::ErrorText(w, 403, "no");
      return;
    }
    (void)w.Write("next");
  });
  RunningServer s(std::move(o));
  auto c = Dial(s);
  // Past the prefetch, so the handler runs with the body half sent.
  ASSERT_FALSE(c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'a')));
  auto first = c->ReadResponse();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->status, 403);
  // The rest of the body, then the next request on the same connection.
  ASSERT_FALSE(c->Send(std::string(100000, 'b') + Get("/")));
  // Getting "next" here shows that the second half of the body was consumed to the exact byte: the
  // GET follows it directly in the same send.
  auto second = c->ReadResponse();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body, "next");
}

TEST(Server, IdleKeepAliveConnectionsCloseAfterTheIdleTimeout) {
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  o.idle_timeout = 200ms;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  // Taken before the request: the server's idle clock cannot start earlier,
  // however late this thread reads the answer.
  auto start = Clock::now();
  EXPECT_EQ(Roundtrip(*c, Get("/")).body, "ok");
  EXPECT_TRUE(c->WaitClosed(2s));
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(Server, WriteTimeoutFreesAHandlerStuckOnASlowReader) {
  Slot<std::pair<Error, bool>> result;
  ServerOptions o = With([&](ResponseWriter& w, Request&) {
    std::string mb(1 << 20, 'x');
    Error err;
    // Up to 1000 MiB, far beyond what the socket buffers can absorb, so a write is bound to block.
    // The loop ends at the first failed write.
    for (int i = 0; i < 1000 && !err; ++i) err = w.Write(mb);
    result.Put({err, true});
  });
  o.write_timeout = 300ms;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/")));  // and never read
  // The handler puts true next to its error, which tells a real report from a result that was
  // never delivered.
  auto [err, done] = result.Take(5s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(Is(err, ErrConnectionClosed)) << err.message();
}

// Writes 1 MiB pieces until a write fails, and reports how it ended.
Handler BigWriter(Queue<Error>& ended) {
  // The queue is captured by reference and so must outlive the server that runs this handler; the
  // callers declare it first. Each request other than "/small" puts exactly one error, never an
  // empty one, so a caller can count the handlers that ended and can tell an empty result from a
  // report.
  return [&ended](ResponseWriter& w, Request& r) {
    if (r.Path() == "/small") return (void)w.Write("small");
    const std::string mb(1 << 20, 'x');
    Error err;
    for (int i = 0; i < 1024 && !err; ++i) err = w.Write(mb);
    ended.Put(err ? err : Error::New("every write succeeded"));
  };
}

TEST(Server, ClientsThatStopReadingDoNotHoldWorkers) {
  Queue<Error> ended;
  ServerOptions o = With(BigWriter(ended));
  // As many workers as there are clients that do not read, so no spare one is left to hide a
  // writer that stays blocked.
  o.workers = 2;
  o.write_timeout = 0s;  // the progress limit alone frees them
  o.write_progress_timeout = 300ms;
  RunningServer s(std::move(o));
  auto a = Dial(s);
  auto b = Dial(s);
  ASSERT_FALSE(a->Send(Get("/big")));  // neither ever reads
  ASSERT_FALSE(b->Send(Get("/big")));

  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/small"));
  EXPECT_EQ(r.body, "small");
  // One report for each of the two big requests, in whichever order they end.
  for (int i = 0; i < 2; ++i) {
    Error err = ended.Take(60s);
    EXPECT_TRUE(Is(err, ErrConnectionClosed)) << err.message();
  }
  EXPECT_TRUE(a->WaitClosed(10s));
  EXPECT_TRUE(b->WaitClosed(10s));
}

TEST(Server, ASuspendedStreamWhoseClientStopsReadingIsClosed) {
  Queue<Error> flushed;
  Queue<bool> closed;
  std::shared_ptr<ResponseStream> stream;  // held open, as a live event stream is
  ServerOptions o = With([&](ResponseWriter& w, Request&) {
    // Kept outside the handler so that the stream stays open after the handler returns; dropping
    // the last reference would end the reply.
    stream = w.Suspend();
    stream->OnClose([&closed] { closed.Put(true); });
    // Far more than the socket buffers hold; the client never reads.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) (void)stream->Write(chunk);
    // The flush reports later through its callback, or at once through its return value. Both lead
    // to the same queue, so the test learns of the end either way and does not hang on one of
    // them.
    Error err = stream->Flush([&flushed](Error e) { flushed.Put(e ? e : Error::New("every byte written")); });
    if (err) flushed.Put(err);
  });
  o.write_timeout = 0s;  // the progress limit alone must end it
  o.write_progress_timeout = 300ms;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/stream")));
  // Generous: under a thread sanitizer on a loaded machine the handler alone
  // can take seconds. Until the flush reports, `stream` is the handler's.
  Error err = flushed.Take(60s);
  ASSERT_TRUE(err) << "the flush never reported";
  EXPECT_TRUE(Is(err, ErrConnectionClosed)) << err.message();
  EXPECT_TRUE(closed.Take(10s)) << "OnClose never ran";
  EXPECT_TRUE(c->WaitClosed(10s));
  EXPECT_TRUE(stream->Closed());
  // Lets go of the stream while the server is still running. The server is declared later and so
  // is destroyed first, which would otherwise leave this reference to outlive it.
  stream.reset();
}

TEST(Server, ABlockedWriteEndsWithTheRequestContext) {
  auto [base, cancel] = WithCancel(Context::Background());
  Queue<Error> ended;
  ServerOptions o = With(BigWriter(ended));
  o.base = base;
  // Both write limits are switched off, so the cancelled context is the only thing that can end
  // the blocked write.
  o.write_timeout = 0s;
  o.write_progress_timeout = 0s;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/big")));  // and never read
  // BigWriter puts no empty error, so an empty result can only mean that nothing was reported
  // within the 300 ms.
  EXPECT_FALSE(ended.Take(300ms)) << "the writer blocks while the client does not read";
  cancel();
  Error err = ended.Take(3s);
  EXPECT_TRUE(Is(err, ErrConnectionClosed)) << err.message();
  EXPECT_TRUE(c->WaitClosed(2s));
}

TEST(Server, BodiesThatNeverArriveHoldNoWorkerAndGet408) {
  std::atomic<int> calls{0};
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    calls++;
    if (r.Path() == "/small") return (void)w.Write("small");
    auto body = r.ReadBody(1000);
    (void)w.Write(body.ok() ? *body : body.error().message());
  });
  // Half the number of silent clients: if a body that has not arrived took up a worker, two of
  // them would be enough to block the small request.
  o.workers = 2;
  o.read_progress_timeout = 1500ms;
  RunningServer s(std::move(o));
  // Four ways to withhold a body: nothing sent, a part sent, a chunked body without its first
  // chunk, and a client that announces it will wait for 100 Continue.
  const std::vector<std::string> silent_heads = {
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789",
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n",
  };
  std::vector<std::unique_ptr<RawConn>> silent;
  auto start = Clock::now();
  for (const auto& head : silent_heads) {
    silent.push_back(Dial(s));
    ASSERT_FALSE(silent.back()->Send(head));
  }

  auto c = Dial(s);
  EXPECT_EQ(Roundtrip(*c, Get("/small")).body, "small");
  // The bound lies below the 1500 ms progress limit. A later answer would mean that the request
  // had waited for the silent bodies to be dropped.
  EXPECT_LT(Clock::now() - start, 1200ms) << "answered only once the silent bodies were given up";

  for (size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(silent_heads[i]);
    auto r = silent[i]->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(silent[i]->WaitClosed(2s));
  }
  EXPECT_GE(Clock::now() - start, 1400ms);
  // Only "/small" reached the handler; the 408 replies came from the server itself.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, ShutdownDoesNotWaitForBodiesThatNeverArrive) {
  ServerOptions o = With([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1000);
    (void)w.Write(body.ok() ? *body : body.error().message());
  });
  o.read_header_timeout = 1s;
  RunningServer s(std::move(o));
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(Dial(s));
    ASSERT_FALSE(silent.back()->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
  }
  // A head still arriving is a request in flight: the drain waits for it,
  // and the header limit bounds that wait.
  auto half_head = Dial(s);
  ASSERT_FALSE(half_head->Send("GET / HTTP/1.1\r\nHost"));
  // Gives the server time to accept the connections and read what was sent, so that the shutdown
  // finds them in the states the test wants.
  std::this_thread::sleep_for(100ms);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto start = Clock::now();
  Error err = s.server().Shutdown(ctx);
  cancel();
  EXPECT_FALSE(err) << err.message();
  // Well above the 1 s header limit that the half-sent head may use up, and well below the 5 s of
  // the context, so a drain that ran into its deadline would not pass.
  EXPECT_LT(Clock::now() - start, 3s);
  for (auto& c : silent) EXPECT_TRUE(c->WaitClosed(1s));
  EXPECT_TRUE(half_head->WaitClosed(1s));
}

// Past the cap a newcomer takes the place of a waiting connection, an idle
// one before one that has sent nothing yet, and is closed itself only when
// every connection is serving a request.
TEST(Server, ANewcomerPastTheCapTakesAWaitingConnectionsPlaceOrIsClosed) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Runs on whichever thread logs, so the collected lines are guarded by the mutex here and again
  // where they are checked.
  auto sink = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  Queue<int> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hold") {
      entered.Put(1);
      released.wait();
    }
    (void)w.Write("ok");
  });
  // One I/O thread and inline replies: an idle connection is idle in the
  // books before its client can see the reply and dial again.
  o.io_threads = 1;
  // Everything but "/hold" is answered on the I/O thread itself. "/hold" blocks until released and
  // would stall the only I/O thread, and with it every other connection.
  o.runs_inline = [](const Request& r) { return r.Path() != "/hold"; };
  o.max_connections = 3;
  // Both limits are an hour long, so any close seen in this test is due to the cap and not to a
  // timeout.
  o.read_header_timeout = 1h;
  o.idle_timeout = 1h;
  o.log = std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(log::Level::kWarn, sink));
  RunningServer s(std::move(o));
  // Returns once the handler has been entered, so from then on the connection counts as serving
  // and can no longer be chosen to make room.
  auto hold = [&](RawConn& c) {
    ASSERT_FALSE(c.Send(Get("/hold")));
    ASSERT_EQ(entered.Take(), 1);
  };

  auto busy = Dial(s);
  hold(*busy);
  auto idle = Dial(s);
  EXPECT_EQ(Roundtrip(*idle, Get("/")).body, "ok");
  auto silent = Dial(s);
  // The cap of 3 is reached with one busy, one idle and one silent connection. This fourth one
  // displaces the idle one, the next displaces the silent one, and once both newcomers are serving
  // there is nobody left to displace.
  auto first = Dial(s);
  EXPECT_TRUE(idle->WaitClosed(5s)) << "the idle connection goes first";
  auto second = Dial(s);
  EXPECT_TRUE(silent->WaitClosed(5s)) << "then the one that sent nothing";
  hold(*first);
  hold(*second);
  auto refused = Dial(s);
  EXPECT_TRUE(refused->WaitClosed(5s)) << "with every connection serving, the newcomer is closed";
  // The refused client gets a bare close, without any reply.
  EXPECT_EQ(refused->ReadFor(10ms), "");
  release.set_value();
  for (RawConn* c : {busy.get(), first.get(), second.get()}) {
    auto r = c->ReadResponse(false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 2u) << "one warning for each outcome, not one per connection";
    EXPECT_NE(lines[0].find("connection limit reached, closing the oldest waiting connections"), std::string::npos)
        << lines[0];
    // The count is 1 although two connections made way by now: the line was written at the first
    // close, and the second added none.
    EXPECT_NE(lines[0].find("closed=1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("connection limit reached, refusing connections"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("refused=1"), std::string::npos) << lines[1];
  }
}

TEST(Server, IdleConnectionsTimeOutWhileTheOneInUseKeepsWorking) {
  ServerOptions o = With([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  o.read_header_timeout = 400ms;
  o.idle_timeout = 400ms;
  RunningServer s(std::move(o));
  auto active = Dial(s);
  EXPECT_EQ(Roundtrip(*active, Get("/")).body, "ok");
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Dial(s));
  // Five rounds of 150 ms come to 750 ms, longer than the 400 ms limits, while no single pause
  // reaches them. The active connection survives only if each request starts its idle time afresh.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Roundtrip(*active, Get("/")).body, "ok");
  }
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(2s));
}

// With a reply margin, a request's context ends that long before the write
// limit would close the connection, so the handler still answers; a handler
// that lifts the limit lifts that end too.
TEST(Server, TheReplyMarginEndsTheContextBeforeTheWriteLimit) {
  FakeTimeSource clock;
  Queue<std::string> entered;
  Queue<int> go;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    // Done before the handler reports itself as entered, so the limit is already lifted when the
    // test moves the clock.
    if (r.Path() == "/lifted") w.SetWriteTimeout(0s);
    entered.Put(std::string(r.Path()));
    go.Take();
    // Waits for the go signal first, then looks at the context just once: the reply tells whether
    // it had ended at the moment the clock stood still.
    if (!r.Ctx().Done()) return (void)w.Write("running");
    w.WriteHeader(502);
    (void)w.Write(r.Ctx().Err().message());
  });
  o.write_timeout = 1h;
  o.reply_margin = 5s;
  o.time = &clock;
  RunningServer s(std::move(o));

  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/")));
  ASSERT_EQ(entered.Take(), "/");
  // Advances to exactly the write limit less the margin, 59 minutes and 55 seconds. The context
  // must have ended by then, while the connection has 5 s left to carry the 502.
  clock.Advance(1h - 5s);
  go.Put(1);
  Result<RawResponse> cut = c->ReadResponse(false);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(cut->status, 502);
  EXPECT_EQ(cut->body, "context deadline exceeded");

  ASSERT_FALSE(c->Send(Get("/lifted")));
  ASSERT_EQ(entered.Take(), "/lifted");
  // Two hours go past both the margin and the original one-hour limit; neither may still apply to
  // this request.
  clock.Advance(2h);
  go.Put(1);
  Result<RawResponse> kept = c->ReadResponse(false);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->body, "running");
  // Neither request may leave a timer behind, including the one that was armed and then lifted.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Server, LiftedWriteTimeoutLetsALongPollOutlastIt) {
  ServerOptions o = With([](ResponseWriter& w, Request&) {
    w.SetWriteTimeout(0s);
    auto s = w.Suspend();
    // The callback holds a copy of the stream, which keeps the reply open once the handler has
    // returned. At 500 ms it runs well past the 200 ms write limit that was lifted above.
    s->After(500ms, [s] {
      (void)s->Write("late");
      s->End();
    });
  });
  o.write_timeout = 200ms;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  RawResponse r = Roundtrip(*c, Get("/"));
  EXPECT_EQ(r.body, "late");
}

TEST(Server, SuspendedRepliesFreeTheWorker) {
  Slot<std::shared_ptr<ResponseStream>> parked;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/poll") {
      parked.Put(w.Suspend());
      return;
    }
    (void)w.Write("direct");
  });
  // With a single worker, any request that held on to it would keep the second client from being
  // served.
  o.workers = 1;
  RunningServer s(std::move(o));

  auto poll = Dial(s);
  ASSERT_FALSE(poll->Send(Get("/poll")));
  std::shared_ptr<ResponseStream> stream = parked.Take();
  ASSERT_TRUE(stream);

  // The only worker is free again although the poll is still open.
  auto other = Dial(s);
  EXPECT_EQ(Roundtrip(*other, Get("/x")).body, "direct");

  // The stream is finished from a thread the server knows nothing about, so its calls must not
  // depend on the thread they come from. End is needed because the test still holds a reference,
  // so the stream would not end by being dropped.
  std::thread([stream] {
    stream->SetHeader("Content-Type", "application/json");
    (void)stream->Write("{\"ok\":true}");
    stream->End();
  }).join();
  auto r = poll->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Roundtrip(*poll, Get("/x")).body, "direct") << "the connection is reusable after the stream ends";
}

TEST(Server, LongPollAnswersFromItsTimer) {
  RunningServer s(With([](ResponseWriter& w, Request&) {
    auto s = w.Suspend();
    s->After(100ms, [s] {
      // The status is set from the timer, long after the handler returned without choosing one:
      // nothing may have been sent in the meantime.
      s->WriteHeader(204);
      s->End();
    });
  }));
  auto c = Dial(s);
  auto start = Clock::now();
  RawResponse r = Roundtrip(*c, Get("/"));
  EXPECT_EQ(r.status, 204);
  EXPECT_GE(Clock::now() - start, 90ms);
}

TEST(Server, ADelayedReplyFromATimerHoldsNoWorker) {
  ServerOptions o = With([](ResponseWriter& w, Request& r) {
    if (r.Path() != "/signin") return (void)w.Write("other");
    auto s = w.Suspend();
    s->After(1s, [s] {
      s->SetHeader("Content-Type", "application/json");
      s->WriteHeader(401);
      (void)s->Write("{\"error\":\"invalid username or password\"}");
      s->End();
    });
  });
  o.workers = 1;
  RunningServer s(std::move(o));
  auto signin = Dial(s);
  auto start = Clock::now();
  ASSERT_FALSE(signin->Send("POST /signin HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  auto other = Dial(s);
  EXPECT_EQ(Roundtrip(*other, Get("/x")).body, "other");
  // The bound is below the 1 s delay, so the other request must have been served while the sign-in
  // reply was still pending.
  EXPECT_LT(Clock::now() - start, 900ms) << "the only worker was free while the reply waited";
  auto r = signin->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 401);
  EXPECT_GE(Clock::now() - start, 950ms);
  EXPECT_EQ(Roundtrip(*signin, Get("/x")).body, "other");
}

TEST(Server, PostedWorkRunsOnAWorker) {
  Slot<std::shared_ptr<ResponseStream>> parked;
  Slot<std::thread::id> handler_thread;
  Slot<std::thread::id> posted_thread;
  std::atomic<int> after_end{0};
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    // With only one worker there is one possible thread id, so the test can tell a worker from an
    // I/O or timer thread by comparing the ids.
    handler_thread.Put(std::this_thread::get_id());
    auto s = w.Suspend();
    if (r.Path() == "/later") {
      s->PostAfter(200ms, [&, s] {
        posted_thread.Put(std::this_thread::get_id());
        (void)s->Write("later");
        s->End();
        s->Post([&] { after_end++; });  // the reply has ended: never runs
      });
      return;
    }
    parked.Put(s);
  });
  o.workers = 1;
  RunningServer s(std::move(o));

  auto poll = Dial(s);
  ASSERT_FALSE(poll->Send(Get("/poll")));
  std::thread::id worker = handler_thread.Take();
  std::shared_ptr<ResponseStream> stream = parked.Take();
  ASSERT_TRUE(stream);
  // Posted from the test's own thread, yet the id recorded inside must be that of the worker. The
  // callback keeps its own reference, so the test can drop its one right away.
  stream->Post([&, stream] {
    posted_thread.Put(std::this_thread::get_id());
    std::this_thread::sleep_for(50ms);  // a worker may block
    (void)stream->Write("woken");
    stream->End();
  });
  stream.reset();
  EXPECT_EQ(posted_thread.Take(), worker);
  auto r = poll->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "woken");

  auto later = Dial(s);
  auto start = Clock::now();
  ASSERT_FALSE(later->Send(Get("/later")));
  EXPECT_EQ(handler_thread.Take(), worker);
  EXPECT_EQ(posted_thread.Take(), worker);
  auto r2 = later->ReadResponse();
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->body, "later");
  EXPECT_GE(Clock::now() - start, 190ms);
  // Gives the callback posted after the end a chance to run, which would be a fault; checking at
  // once could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(after_end.load(), 0);
}

TEST(Server, DroppingAStreamEndsTheReply) {
  RunningServer s(With([](ResponseWriter& w, Request&) {
    // This is the last reference and it goes away when the handler returns. The server then ends
    // the reply as if End had been called, with the bytes written so far.
    auto s = w.Suspend();
    (void)s->Write("bye");
  }));
  auto c = Dial(s);
  EXPECT_EQ(Roundtrip(*c, Get("/")).body, "bye");
}

TEST(Server, ClientGoneEndsTheContextAndNotifiesTheStream) {
  Slot<bool> ctx_ended;
  Slot<bool> closed;
  RunningServer s(With([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/wait") {
      // Returns true when the context ends and false when the 5 s run out. The handler reads and
      // writes nothing, so the server has to notice the client's departure by itself.
      ctx_ended.Put(r.Ctx().WaitFor(5s));
      return;
    }
    auto s = w.Suspend();
    // The captured stream also keeps the reply open after the handler returns; without it the
    // stream would be dropped and the reply would end at once.
    s->OnClose([&closed, s] { closed.Put(s->Closed()); });
  }));
  auto a = Dial(s);
  ASSERT_FALSE(a->Send(Get("/wait")));
  // Lets the request reach the handler before the client goes; a close that came earlier might
  // leave no handler to notify.
  std::this_thread::sleep_for(50ms);
  a->Close();
  EXPECT_TRUE(ctx_ended.Take());

  auto b = Dial(s);
  ASSERT_FALSE(b->Send(Get("/stream")));
  std::this_thread::sleep_for(50ms);
  b->Close();
  EXPECT_TRUE(closed.Take());
}

TEST(Server, BaseContextReachesEveryRequest) {
  auto [base, cancel] = WithCancel(Context::Background());
  Slot<bool> started;
  ServerOptions o = With([&](ResponseWriter& w, Request& r) {
    started.Put(true);
    // Ends early only if cancelling the base context reaches this request's own context. The reply
    // is still sent afterwards, so cancelling does not cut the connection.
    bool ended = r.Ctx().WaitFor(5s);
    (void)w.Write(ended ? "ended" : "timeout");
  });
  o.base = base;
  RunningServer s(std::move(o));
  auto c = Dial(s);
  ASSERT_FALSE(c->Send(Get("/")));
  ASSERT_TRUE(started.Take());
  cancel();
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "ended");
}

TEST(Server, GracefulShutdownFinishesRequestsInFlightAndClosesIdleConnections) {
  Slot<bool> started;
  RunningServer s(With([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      started.Put(true);
      std::this_thread::sleep_for(300ms);
    }
    (void)w.Write("done");
  }));
  auto idle = Dial(s);
  EXPECT_EQ(Roundtrip(*idle, Get("/")).body, "done");
  auto busy = Dial(s);
  ASSERT_FALSE(busy->Send(Get("/slow")));
  // The shutdown must find the slow request in progress; without this wait it might close the
  // connection before the request was read.
  ASSERT_TRUE(started.Take());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  Error err = s.server().Shutdown(ctx);
  cancel();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(Is(s.Wait(), ErrServerClosed));
  EXPECT_TRUE(idle->WaitClosed(1s));
  auto r = busy->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "done");
  // The server announces the close in the reply it finishes while draining, so that the client
  // does not try to reuse the connection.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_FALSE(RawConn::Dial(s.addr()).ok()) << "no longer accepting";
}

TEST(Server, OpenStreamsHoldShutdownUntilTheDeadlineThenCloseCutsThem) {
  Slot<bool> poll_closed;
  Slot<bool> stream_closed;
  std::atomic<int> open{0};
  RunningServer s(With([&](ResponseWriter& w, Request& r) {
    auto s = w.Suspend();
    if (r.Path() == "/events") {
      s->SetHeader("Content-Type", "text/event-stream");
      (void)s->Write("retry: 3000\n: connected\n\n");
      (void)s->Flush();
      s->OnClose([&stream_closed, s] { stream_closed.Put(true); });
    } else {
      s->OnClose([&poll_closed, s] { poll_closed.Put(true); });
    }
    // Counted last, once the stream and its close callback are in place, so a count of 2 means
    // that both replies are ready for the shutdown.
    open++;
  }));
  auto events = Dial(s);
  auto poll = Dial(s);
  ASSERT_FALSE(events->Send(Get("/events")));
  ASSERT_FALSE(poll->Send(Get("/poll")));
  EXPECT_NE(events->ReadFor(300ms).find("retry: 3000"), std::string::npos);
  while (open.load() < 2) std::this_thread::sleep_for(5ms);

  // Timed from before the deadline is made: a thread descheduled in between
  // must not look like a drain that ended early.
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Error err = s.server().Shutdown(ctx);
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_GE(Clock::now() - start, 250ms);
  // Running out of time only ends the wait of Shutdown. The streams stay open until Close is
  // called.
  EXPECT_FALSE(events->WaitClosed(50ms)) << "the drain does not cut open streams";

  s.server().Close();
  EXPECT_TRUE(events->WaitClosed(1s));
  EXPECT_TRUE(poll->WaitClosed(1s));
  EXPECT_TRUE(stream_closed.Take());
  EXPECT_TRUE(poll_closed.Take());
}

TEST(Server, ListeningOnAnAddressInUseFails) {
  RunningServer first(With([](ResponseWriter&, Request&) {}));
  Server second(With([](ResponseWriter&, Request&) {}));
  ServerOptions o = With([](ResponseWriter&, Request&) {});
  o.addr = first.addr();
  Server clash(std::move(o));
  Error err = clash.Serve();
  EXPECT_TRUE(err);
  // ErrServerClosed stands for an ordinary stop, as the graceful shutdown test shows, so a failed
  // bind has to be told apart from it.
  EXPECT_FALSE(Is(err, ErrServerClosed));
}

}  // namespace
}  // namespace quarnel::http
