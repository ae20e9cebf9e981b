#include "http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "http/mux.h"
#include "http/testing_server.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

// A socket listening on a free loopback port, and that port.
int ListenOnLoopback(int type_flags, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 8);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A server whose routes the tests fill in.
class ClientTest : public ::testing::Test {
 protected:
  void Start(ServerOptions o = {}) {
    o.handler = mux_.AsHandler();
    server_ = std::make_unique<RunningServer>(std::move(o));
  }
  void Route(std::string_view pattern, Handler h) { ASSERT_FALSE(mux_.Handle(pattern, std::move(h))); }
  std::string Url(std::string_view path) { return server_->url(path); }

  Mux mux_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ClientTest, SendsRequestsAndReadsRepliesOfAnyStatus) {
  Route("POST /echo", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    w.Header().Set("X-Type", r.Header().Get("Content-Type"));
    w.WriteHeader(201);
    (void)w.Write(body.ok() ? *body : "?");
  });
  Route("GET /missing", [](ResponseWriter& w, Request&) { ErrorText(w, 404, "nope"); });
  Start();
  Client client;
  auto r = client.Post(Context::Background(), Url("/echo"), "application/json", "{\"a\":1}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"a\":1}");
  EXPECT_EQ(r->header.Get("X-Type"), "application/json");
  auto missing = client.Get(Context::Background(), Url("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope\n");
}

TEST_F(ClientTest, KeptAliveConnectionsAreReusedAndStaleOnesReplaced) {
  Route("GET /port", [](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr()); });
  ServerOptions o;
  o.idle_timeout = 150ms;
  Start(std::move(o));
  Client client;
  auto a = client.Get(Context::Background(), Url("/port"));
  auto b = client.Get(Context::Background(), Url("/port"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->body, b->body) << "the second call reuses the connection";
  std::this_thread::sleep_for(400ms);  // the server drops the idle connection
  auto c = client.Get(Context::Background(), Url("/port"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_NE(c->body, a->body);
}

TEST_F(ClientTest, ResponseHeaderTimeoutAndOverallTimeout) {
  Route("GET /slow", [](ResponseWriter& w, Request& r) {
    r.Ctx().WaitFor(2s);
    (void)w.Write("late");
  });
  Route("GET /dribble", [](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 40 && !r.Ctx().Done(); ++i) {
      (void)w.Write("x");
      (void)w.Flush();
      std::this_thread::sleep_for(50ms);
    }
  });
  Start();

  ClientOptions header_limited;
  header_limited.response_header_timeout = 200ms;
  Client a(header_limited);
  auto start = Clock::now();
  auto r = a.Get(Context::Background(), Url("/slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1500ms);

  ClientOptions overall;
  overall.timeout = 300ms;
  Client b(overall);
  start = Clock::now();
  auto r2 = b.Get(Context::Background(), Url("/dribble"));
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r2.error(), ErrDeadlineExceeded)) << r2.error().message();
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(ClientTest, HandshakeTimeoutAgainstAServerThatNeverAnswers) {
  int port = 0;
  int fd = ListenOnLoopback(0, port);
  ASSERT_GE(fd, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  ClientOptions o;
  o.tls_handshake_timeout = 200ms;
  Client client(o);
  auto start = Clock::now();
  auto r = client.Get(Context::Background(), url);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1500ms);
  ::close(fd);
}

TEST_F(ClientTest, CancellingTheContextEndsTheCall) {
  Route("GET /hang", [](ResponseWriter& w, Request&) {
    auto s = w.Suspend();
    s->After(3s, [s] { s->End(); });
  });
  Start();
  Client client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = client.Get(ctx, Url("/hang"));
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// A listening socket that only counts the connections made to it.
class CountingListener {
 public:
  CountingListener() { fd_ = ListenOnLoopback(SOCK_NONBLOCK, port_); }
  ~CountingListener() { ::close(fd_); }
  int port() const { return port_; }
  int Accepted() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return accepted_;
      ::close(c);
      accepted_++;
    }
  }

 private:
  int fd_;
  int port_;
  int accepted_ = 0;
};

TEST(ClientResolve, ASlowResolverIsLeftAtTheLimitAndItsLateAnswerConnectsNothing) {
  CountingListener target;
  std::atomic<int> asked{0};
  struct Case {
    std::string name;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds ctx_timeout;
    Error want;
  };
  for (const Case& tc :
       {Case{"connect limit", 200ms, 0ms, ErrTimeout}, Case{"context", 5s, 300ms, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.connect_timeout = tc.connect_timeout;
    // Slow, and deaf to its context, as a stuck system resolver is.
    o.resolver = [&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
      asked++;
      EXPECT_EQ(host, "slow.example");
      std::this_thread::sleep_for(1500ms);
      return std::vector<std::string>{"127.0.0.1"};
    };
    Client client(o);
    auto [ctx, cancel] = tc.ctx_timeout.count() > 0 ? WithTimeout(Context::Background(), tc.ctx_timeout)
                                                    : WithCancel(Context::Background());
    auto start = Clock::now();
    auto r = client.Get(ctx, "http://slow.example:" + std::to_string(target.port()) + "/");
    auto took = Clock::now() - start;
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), tc.want)) << r.error().message();
    EXPECT_LT(took, 1000ms) << "the call waited for the resolver";
    std::this_thread::sleep_for(1800ms);  // the resolver has answered by now
    EXPECT_EQ(target.Accepted(), 0) << "the late answer connected";
  }
  EXPECT_EQ(asked.load(), 2);
}

TEST(ClientResolve, TheResolverChoosesTheAddress) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /", [](ResponseWriter& w, Request& r) { (void)w.Write(r.Host()); }));
  ServerOptions so;
  so.handler = mux.AsHandler();
  RunningServer server(std::move(so));
  std::string port = server.addr().substr(server.addr().rfind(':') + 1);
  ClientOptions o;
  o.resolver = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    if (host != "engine.internal") return Error::New("no such host");
    return std::vector<std::string>{"127.0.0.1"};
  };
  Client client(o);
  auto r = client.Get(Context::Background(), "http://engine.internal:" + port + "/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "engine.internal:" + port);
  auto missing = client.Get(Context::Background(), "http://elsewhere.internal:" + port + "/");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such host"), std::string::npos) << missing.error().message();
}

TEST(ClientResolve, TheDialCheckSeesEveryAddressBeforeItIsDialled) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("reached"); }));
  ServerOptions so;
  so.handler = mux.AsHandler();
  RunningServer server(std::move(so));
  std::string port = server.addr().substr(server.addr().rfind(':') + 1);
  const Error refused = Error::New("refused by the check");
  std::vector<std::string> asked;
  std::mutex mu;
  bool allow = false;
  ClientOptions o;
  o.resolver = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  o.dial_check = [&](const std::string& host, const std::string& address) {
    std::lock_guard lock(mu);
    asked.push_back(host + "=" + address);
    return allow ? Error() : refused;
  };
  Client client(o);
  struct Case {
    std::string url;
    std::string asked;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", "127.0.0.1=127.0.0.1"},
      {"http://[::1]:" + port + "/", "::1=::1"},
      {"http://engine.internal:" + port + "/", "engine.internal=127.0.0.1"},
  };
  for (const auto& c : cases) {
    asked.clear();
    auto r = client.Get(Context::Background(), c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(Is(r.error(), refused)) << r.error().message();
    EXPECT_EQ(asked, std::vector<std::string>{c.asked});
  }
  allow = true;
  auto r = client.Get(Context::Background(), cases[2].url);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "reached");
}

TEST_F(ClientTest, ASinkMayEndTheBodyAndKeepTheReply) {
  Route("GET /big", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Kept", "yes");
    w.WriteHeader(404);
    for (int i = 0; i < 16; ++i) {
      if (w.Write(std::string(64 * 1024, 'a' + i))) return;
      (void)w.Flush();
    }
  });
  Route("GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("small"); });
  Start();
  Client client;
  std::string kept;
  ClientRequest req;
  req.url = Url("/big");
  auto r = client.Do(Context::Background(), req, [&](std::string_view chunk) {
    kept.append(chunk.substr(0, 1000 - std::min<size_t>(kept.size(), 1000)));
    return kept.size() >= 1000 ? ErrEndBody : Error();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header.Get("X-Kept"), "yes");
  EXPECT_EQ(kept, std::string(1000, 'a'));
  // The connection left mid-body is not handed to the next call.
  auto next = client.Get(Context::Background(), Url("/small"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->body, "small");
}

TEST_F(ClientTest, ResponseSizeIsCapped) {
  Route("GET /sized/{n}", [](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(std::stoul(std::string(r.PathValue("n"))), 'a'));
  });
  Route("GET /chunked/{n}", [](ResponseWriter& w, Request& r) {
    size_t n = std::stoul(std::string(r.PathValue("n")));
    (void)w.Write(std::string(n / 2, 'a'));
    (void)w.Flush();
    (void)w.Write(std::string(n - n / 2, 'b'));
  });
  Start();
  ClientOptions o;
  o.max_response_bytes = 100;
  Client client(o);
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& tc :
       {Case{"/sized/100", true}, Case{"/sized/101", false}, Case{"/chunked/100", true}, Case{"/chunked/101", false}}) {
    SCOPED_TRACE(tc.path);
    auto r = client.Get(Context::Background(), Url(tc.path));
    EXPECT_EQ(r.ok(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(r->body.size(), 100u);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrResponseTooLarge)) << r.error().message();
    }
  }
}

TEST_F(ClientTest, RedirectsAreFollowedAsThePolicyAllows) {
  Route("GET /hop/{n}", [](ResponseWriter& w, Request& r) {
    int n = std::stoi(std::string(r.PathValue("n")));
    Redirect(w, r, n == 0 ? "/final" : "/hop/" + std::to_string(n - 1), 302);
  });
  Route("/final", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1024);
    (void)w.Write(std::string(r.Method()) + " " + (body.ok() ? *body : "") +
                  " auth=" + std::string(r.Header().Get("Authorization")));
  });
  Route("POST /see-other", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/final", 303); });
  Route("POST /temporary", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/final", 307); });
  Route("GET /to-https", [](ResponseWriter& w, Request& r) { Redirect(w, r, "https://127.0.0.1:1/", 302); });
  Start();

  Client client;
  auto r = client.Get(Context::Background(), Url("/hop/3"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "GET  auth=");
  EXPECT_EQ(r->url, Url("/final"));

  auto too_many = client.Get(Context::Background(), Url("/hop/12"));
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().message().find("stopped after 10 redirects"), std::string::npos);

  auto see_other = client.Post(Context::Background(), Url("/see-other"), "text/plain", "payload");
  ASSERT_TRUE(see_other.ok());
  EXPECT_EQ(see_other->body, "GET  auth=");
  auto temporary = client.Post(Context::Background(), Url("/temporary"), "text/plain", "payload");
  ASSERT_TRUE(temporary.ok());
  EXPECT_EQ(temporary->body, "POST payload auth=");

  EXPECT_FALSE(client.Get(Context::Background(), Url("/to-https")).ok()) << "the scheme change is refused";

  ClientOptions none;
  none.redirect = NoRedirects();
  Client manual(none);
  auto raw = manual.Get(Context::Background(), Url("/hop/0"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->header.Get("Location"), "/final");

  std::vector<std::string> seen;
  ClientOptions refusing;
  refusing.redirect = [&](const ClientRequest& next, const std::vector<std::string>& via) {
    seen = via;
    seen.push_back(next.url);
    return Error::New("not there");
  };
  Client picky(refusing);
  auto refused = picky.Get(Context::Background(), Url("/hop/0"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("not there"), std::string::npos);
  EXPECT_EQ(seen, (std::vector<std::string>{Url("/hop/0"), Url("/final")}));
}

TEST_F(ClientTest, CredentialsStayWithTheirHost) {
  Route("GET /away", [](ResponseWriter& w, Request& r) {
    std::string port = std::string(r.Host().substr(r.Host().rfind(':')));
    Redirect(w, r, "http://localhost" + port + "/final", 302);
  });
  Route("GET /final", [](ResponseWriter& w, Request& r) {
    (void)w.Write("auth=" + std::string(r.Header().Get("Authorization")) +
                  " x=" + std::string(r.Header().Get("X-Keep")));
  });
  Start();
  Client client;
  ClientRequest req;
  req.url = Url("/away");
  req.header.Set("Authorization", "Bearer secret");
  req.header.Set("X-Keep", "yes");
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "auth= x=yes");
}

TEST_F(ClientTest, BodiesStreamBothWays) {
  Route("PUT /upload", [](ResponseWriter& w, Request& r) {
    size_t total = 0;
    char buf[8192];
    for (;;) {
      auto n = r.ReadSome(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total) + " " + std::string(r.Header().Get("Transfer-Encoding")));
  });
  Route("GET /download", [](ResponseWriter& w, Request&) {
    std::string piece(64 * 1024, 'd');
    for (int i = 0; i < 16; ++i) (void)w.Write(piece);
  });
  Start();
  Client client;

  for (int64_t length : {int64_t{-1}, int64_t{1 << 20}}) {
    SCOPED_TRACE(length);
    size_t left = 1 << 20;
    ClientRequest up;
    up.method = "PUT";
    up.url = Url("/upload");
    up.content_length = length;
    up.body_reader = [&](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, left);
      std::fill(buf, buf + n, 'u');
      left -= n;
      return n;
    };
    auto r = client.Do(Context::Background(), up);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, length < 0 ? "1048576 chunked" : "1048576 ");
  }

  size_t received = 0, calls = 0;
  ClientRequest down;
  down.url = Url("/download");
  auto r = client.Do(Context::Background(), down, [&](std::string_view chunk) {
    received += chunk.size();
    calls++;
    return Error();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(received, 1u << 20);
  EXPECT_GT(calls, 1u);
  EXPECT_TRUE(r->body.empty());

  const Error stop = Error::New("disk full");
  auto stopped = client.Do(Context::Background(), down, [&](std::string_view) { return stop; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Is(stopped.error(), stop));

  auto again = client.Get(Context::Background(), Url("/download"));
  ASSERT_TRUE(again.ok()) << "an aborted transfer does not poison the pool";
  EXPECT_EQ(again->body.size(), 1u << 20);
}

// A reply body that has already arrived reaches the sink in a few large
// pieces, not one per read of the buffer's spare room (about 512 bytes).
TEST_F(ClientTest, ArrivedReplyBodyReachesTheSinkInLargePieces) {
  constexpr size_t kSize = 1 << 20;
  std::promise<void> written;
  std::shared_future<void> all_written = written.get_future().share();
  Route("GET /big", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(kSize));
    (void)w.Write(std::string(kSize, 'q'));
    (void)w.Flush();
    written.set_value();
  });
  Start();
  Client client;
  std::vector<size_t> pieces;
  ClientRequest req;
  req.url = Url("/big");
  auto r = client.Do(Context::Background(), req, [&](std::string_view chunk) {
    // The whole reply is in the kernel's buffers before the second read.
    if (pieces.empty()) all_written.wait_for(5s);
    pieces.push_back(chunk.size());
    return Error();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  size_t total = 0;
  for (size_t n : pieces) total += n;
  EXPECT_EQ(total, kSize);
  EXPECT_LE(pieces.size(), 8u) << "256 KiB pieces need 5 at most";
}

TEST_F(ClientTest, ManyThreadsShareOneClient) {
  Route("GET /n/{n}", [](ResponseWriter& w, Request& r) { (void)w.Write(r.PathValue("n")); });
  Start();
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string n = std::to_string(t * 100 + i);
        auto r = client.Get(Context::Background(), Url("/n/" + n));
        if (r.ok() && r->body == n) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

// A listener that answers each connection with fixed bytes, then closes.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ListenOnLoopback(0, port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(ClientErrors, MalformedRepliesAreErrors) {
  for (std::string reply :
       {"HTTP/1.1 099 Odd\r\n\r\n", "HELLO THERE\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    SCOPED_TRACE(reply);
    CannedServer server(reply);
    Client client;
    EXPECT_FALSE(client.Get(Context::Background(), server.url()).ok());
  }
  CannedServer closing("HTTP/1.0 200 OK\r\n\r\nuntil the end");
  Client client;
  auto r = client.Get(Context::Background(), closing.url());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "until the end");
}

TEST(ClientErrors, BadURLsAndRefusedConnections) {
  Client client;
  for (std::string url : {"not a url", "ftp://host/x", "http:///nohost"}) {
    EXPECT_FALSE(client.Get(Context::Background(), url).ok()) << url;
  }
  // A port nobody listens on.
  auto r = client.Get(Context::Background(), "http://" + testing::FreeLoopbackAddr() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("connect"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace quarnel::http
