/*
 * Checks the HTTP helpers from the outside: most tests send requests to a running server and
 * compare the status, headers and body that come back. The fixture routes small handlers on one
 * server and keeps one raw connection, over which a test's requests go in turn. The two large-file
 * tests start their own servers, because they need a single worker with a short reply limit, or
 * both plain and TLS listeners. Cookie formatting is checked directly, without a server.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "http/client.h"
#include "http/cookie.h"
#include "http/cross_origin.h"
#include "http/mux.h"
#include "http/security_headers.h"
#include "http/serve_content.h"
#include "http/testing_server.h"
#include "http/testing_tls.h"

namespace quarnel::http {
namespace {

using testing::RawConn;
using testing::RawResponse;
using testing::RunningServer;

// Each test gets a fresh mux, server, connection and temporary file. Requests run one at a time
// over conn_, so a test can compare replies in the order it sent them.
class Helpers : public ::testing::Test {
 protected:
  // Routes are registered before the server starts. The ASSERT checks leave SetUp at the first
  // failure, and gtest then skips the test body.
  void SetUp() override {
    content_.resize(1000);
    // Repeating the alphabet makes an offset recognisable: byte 995 is 'h', since 995 % 26 is 7.
    // The file gets the same 1000 bytes, so /content and /file can be checked against one string.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    // ctest runs the tests of this fixture as parallel processes: one file each.
    file_ = ::testing::TempDir() + "/http_helpers_file." + std::to_string(::getpid()) + ".bin";
    FILE* f = std::fopen(file_.c_str(), "wb");
    std::fwrite(content_.data(), 1, content_.size(), f);
    std::fclose(f);

    // The pattern names no method, since the cases send both GET and POST. A truthy result from
    // CheckCrossOrigin means the request is refused.
    ASSERT_FALSE(mux_.Handle(
        "/origin", [](ResponseWriter& w, Request& r) { (void)w.Write(CheckCrossOrigin(r) ? "blocked" : "ok"); }));
    // The brackets tell a cookie with an empty value, "[]", from a missing one, "none".
    ASSERT_FALSE(mux_.Handle("GET /cookie/{name}", [](ResponseWriter& w, Request& r) {
      auto v = RequestCookie(r, r.PathValue("name"));
      (void)w.Write(v ? "[" + *v + "]" : "none");
    }));
    // Serves content_ from memory under the entity tag "v1", which the conditional cases match or
    // miss on purpose.
    ASSERT_FALSE(mux_.Handle("GET /content", [this](ResponseWriter& w, Request& r) {
      ServeContent(
          w, r, "application/octet-stream", static_cast<int64_t>(content_.size()),
          [this](int64_t off, char* buf, size_t n) -> Result<size_t> {
            // Clips the read to what is left: at offset 995 at most 5 bytes are copied. off must
            // not exceed the size, or the unsigned subtraction would wrap.
            size_t k = std::min(n, content_.size() - static_cast<size_t>(off));
            std::copy_n(content_.data() + off, k, buf);
            return k;
          },
          "\"v1\"");
    }));
    // Any name but "there" leads to a path that was not created, which gives the not-found case.
    ASSERT_FALSE(mux_.Handle("GET /file/{name}", [this](ResponseWriter& w, Request& r) {
      ServeFile(w, r, r.PathValue("name") == "there" ? file_ : file_ + ".missing", "application/octet-stream");
    }));
    // The wrapped handler sets only the status, so the security headers seen in the reply come
    // from the wrapper. The path segment must be a number, or std::stoi throws.
    ASSERT_FALSE(mux_.Handle("GET /secured/{status}", WithSecurityHeaders([](ResponseWriter& w, Request& r) {
                               w.WriteHeader(std::stoi(std::string(r.PathValue("status"))));
                             })));
    ServerOptions o;
    o.handler = mux_.AsHandler();
    server_ = std::make_unique<RunningServer>(std::move(o));
    auto c = RawConn::Dial(server_->addr());
    ASSERT_TRUE(c.ok());
    conn_ = std::move(*c);
  }
  // gtest runs this even when SetUp failed, so the file does not stay behind.
  void TearDown() override { std::remove(file_.c_str()); }

  // Sends one request and reads its whole reply before returning, which leaves the connection
  // ready for the next. Each extra header must bring its own CRLF. The Host value is the one the
  // Origin cases are compared with.
  RawResponse Send(std::string_view method, std::string_view path, std::string_view headers = "") {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: console.test:8090\r\n" +
                      std::string(headers) + (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    EXPECT_FALSE(conn_->Send(req));
    // A reply to HEAD may declare a length but carries no body, so the reader has to be told not
    // to wait for one.
    auto r = conn_->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : RawResponse{};
  }

  // Members are destroyed in reverse order: the connection, then the server, then the mux and the
  // strings that its handlers reach through this.
  std::string content_;
  std::string file_;
  Mux mux_;
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<RawConn> conn_;
};

// GET passes even from another site. For POST, Sec-Fetch-Site decides when present, as the last
// row shows by passing despite a foreign Origin. Without it, Origin must match Host including the
// port, with letter case ignored: 8091 against 8090 is blocked. With neither header the request
// passes.
TEST_F(Helpers, CrossOriginChecks) {
  struct Case {
    std::string method, headers, want;
  };
  const std::vector<Case> cases = {
      {"GET", "Sec-Fetch-Site: cross-site\r\n", "ok"},
      {"POST", "Sec-Fetch-Site: cross-site\r\n", "blocked"},
      {"POST", "Sec-Fetch-Site: same-site\r\n", "blocked"},
      {"POST", "Sec-Fetch-Site: same-origin\r\n", "ok"},
      {"POST", "Sec-Fetch-Site: none\r\n", "ok"},
      {"POST", "", "ok"},
      {"POST", "Origin: http://console.test:8090\r\n", "ok"},
      {"POST", "Origin: http://CONSOLE.test:8090\r\n", "ok"},
      {"POST", "Origin: http://console.test:8091\r\n", "blocked"},
      {"POST", "Origin: http://evil.example\r\n", "blocked"},
      {"POST", "Origin: null\r\n", "blocked"},
      {"POST", "Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", "ok"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.headers);
    EXPECT_EQ(Send(tc.method, "/origin", tc.headers).body, tc.want);
  }
}

TEST_F(Helpers, SecurityHeadersAreOnEveryStatus) {
  for (std::string status : {"200", "404", "500"}) {
    SCOPED_TRACE(status);
    RawResponse r = Send("GET", "/secured/" + status);
    EXPECT_EQ(std::to_string(r.status), status);
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // The counter-check: a route without the wrapper must not carry the header.
  EXPECT_EQ(Send("GET", "/content").headers.Get("X-Frame-Options"), "");
}

// The cookies are spread over two Cookie lines. "a" appears in both and the first value wins;
// "quoted" comes back without its quotes.
TEST_F(Helpers, CookiesAreReadFromEveryCookieHeader) {
  std::string headers = "Cookie: a=1; quarnel_session=abc.def\r\nCookie: quoted=\"x y\"; a=2\r\n";
  EXPECT_EQ(Send("GET", "/cookie/quarnel_session", headers).body, "[abc.def]");
  EXPECT_EQ(Send("GET", "/cookie/a", headers).body, "[1]");
  EXPECT_EQ(Send("GET", "/cookie/quoted", headers).body, "[x y]");
  EXPECT_EQ(Send("GET", "/cookie/missing", headers).body, "none");
}

// The first cookie fixes the order of the attributes and the date format: 1700000000 seconds is
// 22:13:20 GMT on 14 November 2023.
TEST(CookieFormat, AttributesAndUnsafeBytes) {
  Cookie session;
  session.name = "quarnel_session";
  session.value = "payload.sig";
  session.path = "/";
  session.expires = 1700000000;
  session.http_only = true;
  session.secure = true;
  session.same_site = Cookie::SameSite::kLax;
  EXPECT_EQ(
      FormatCookie(session),
      "quarnel_session=payload.sig; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; HttpOnly; Secure; SameSite=Lax");
  Cookie gone;
  gone.name = "quarnel_session";
  gone.path = "/";
  // Zero must be written out as Max-Age=0 and not taken for unset; the first cookie sets no
  // max_age and shows no such attribute.
  gone.max_age = 0;
  EXPECT_EQ(FormatCookie(gone), "quarnel_session=; Path=/; Max-Age=0");
  Cookie hostile;
  hostile.name = "n";
  // The semicolon, CR and LF must vanish, so the value can start neither a new attribute nor a new
  // header line. What is left contains a space and is expected in quotes.
  hostile.value = "a;b\r\nSet-Cookie: x";
  EXPECT_EQ(FormatCookie(hostile), "n=\"abSet-Cookie: x\"");
}

// Range ends are inclusive, so 0-9 is 10 bytes. The suffix -5 starts at 1000 - 5 = 995, and an end
// of 2000 is clipped to 999. Several ranges, a malformed one or a stale If-Range fall back to the
// whole content with 200, while a start at 1000 gives 416.
TEST_F(Helpers, ContentIsServedWithRanges) {
  struct Case {
    std::string name, headers;
    int status;
    size_t from, length;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"whole", "", 200, 0, 1000, ""},
      {"first bytes", "Range: bytes=0-9\r\n", 206, 0, 10, "bytes 0-9/1000"},
      {"open end", "Range: bytes=990-\r\n", 206, 990, 10, "bytes 990-999/1000"},
      {"suffix", "Range: bytes=-5\r\n", 206, 995, 5, "bytes 995-999/1000"},
      {"clipped", "Range: bytes=995-2000\r\n", 206, 995, 5, "bytes 995-999/1000"},
      {"past the end", "Range: bytes=1000-\r\n", 416, 0, 0, "bytes */1000"},
      {"several ranges", "Range: bytes=0-1,5-6\r\n", 200, 0, 1000, ""},
      {"malformed", "Range: bytes=abc\r\n", 200, 0, 1000, ""},
      {"stale If-Range", "Range: bytes=0-9\r\nIf-Range: \"v0\"\r\n", 200, 0, 1000, ""},
      {"current If-Range", "Range: bytes=0-9\r\nIf-Range: \"v1\"\r\n", 206, 0, 10, "bytes 0-9/1000"},
      {"If-None-Match", "If-None-Match: \"v1\"\r\n", 304, 0, 0, ""},
      {"If-Match other", "If-Match: \"v0\"\r\n", 412, 0, 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawResponse r = Send("GET", "/content", tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.headers.Get("Content-Range"), tc.content_range);
    // The from and length columns have meaning only for replies that carry content; 304, 412 and
    // 416 rows leave them at zero.
    if (tc.status == 200 || tc.status == 206) {
      EXPECT_EQ(r.body, content_.substr(tc.from, tc.length));
      EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
    }
  }
  // HEAD must report the full length although no body follows.
  RawResponse head = Send("HEAD", "/content");
  EXPECT_EQ(head.headers.Get("Content-Length"), "1000");
}

TEST_F(Helpers, FilesAreServedOrNotFound) {
  // An inclusive range again: 0-3 is four bytes, "abcd".
  RawResponse r = Send("GET", "/file/there", "Range: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(Send("GET", "/file/there").body, content_);
  EXPECT_EQ(Send("GET", "/file/elsewhere").status, 404);
}

// A large file to a client that reads slowly: fed from the connection, it
// holds no worker and is not cut by the listener's whole-reply limit.
TEST(StreamFile, ASlowDownloadHoldsNoWorkerAndOutlivesTheReplyLimit) {
  std::string content(4 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual power-of-two buffer
  // sizes. A block shifted by 4096 bytes is 80 places out of step and fails the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const std::string file = ::testing::TempDir() + "/http_stream_file." + std::to_string(::getpid()) + ".bin";
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  Mux mux;
  // Holding the suspended streams keeps the /held replies open with nothing sent, so only the
  // server's limit can end them. The handler runs on a server thread, hence the mutex. Both are
  // declared before the server and so outlive it.
  std::vector<std::shared_ptr<ResponseStream>> held;
  std::mutex held_mu;
  ASSERT_FALSE(mux.Handle("GET /big", [&](ResponseWriter& w, Request& r) {
    StreamFile(w, r, file, "application/octet-stream");
  }));
  ASSERT_FALSE(mux.Handle("GET /missing", [&](ResponseWriter& w, Request& r) {
    StreamFile(w, r, file + ".missing", "application/octet-stream", "no such file");
  }));
  ASSERT_FALSE(mux.Handle("GET /held", [&](ResponseWriter& w, Request&) {
    std::lock_guard lock(held_mu);
    held.push_back(w.Suspend());
  }));
  ASSERT_FALSE(mux.Handle("GET /ping", [](ResponseWriter& w, Request&) { (void)w.Write("pong"); }));
  ServerOptions o;
  o.handler = mux.AsHandler();
  // With a single worker, a download that occupied it would leave /ping unanswered.
  o.workers = 1;
  // Short enough that the slow download is sure to outlast it.
  o.write_timeout = std::chrono::milliseconds(300);
  RunningServer s(std::move(o));

  auto dial = [&](RawConn::Options opts) -> std::unique_ptr<RawConn> {
    auto c = RawConn::Dial(s.addr(), opts);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  };
  // The small receive buffer, and a client that stops reading after the head, keep the server from
  // handing over all 4 MiB at once.
  auto slow = dial({.rcvbuf = 4096, .from = ""});
  ASSERT_NE(slow, nullptr);
  ASSERT_FALSE(slow->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Seeing the end of the head proves that /big is being answered before /ping is sent. The bytes
  // have to stay available, because ReadResponse later takes the status from the same connection.
  ASSERT_TRUE(slow->ReadUntil("\r\n\r\n", std::chrono::seconds(20)));

  auto other = dial({});
  ASSERT_NE(other, nullptr);
  ASSERT_FALSE(other->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  Result<RawResponse> pong = other->ReadResponse(false, std::chrono::seconds(20));
  ASSERT_TRUE(pong.ok()) << pong.error().message() << ": the one worker is free";
  EXPECT_EQ(pong->body, "pong");
  ASSERT_FALSE(other->Send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  Result<RawResponse> missing = other->ReadResponse();
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  // The message given to StreamFile comes back with a newline added.
  EXPECT_EQ(missing->body, "no such file\n");

  // A reply that keeps the limit, started after the download, is cut by it:
  // by then the download has outlived it too.
  auto limited = dial({});
  ASSERT_NE(limited, nullptr);
  ASSERT_FALSE(limited->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(limited->WaitClosed(std::chrono::seconds(20)));
  // Only now does the slow client read on. The long wait leaves time for 4 MiB through the small
  // buffer.
  Result<RawResponse> whole = slow->ReadResponse(false, std::chrono::seconds(60));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  // Compared through EXPECT_TRUE so that a failure prints the size and not megabytes of content.
  EXPECT_TRUE(whole->body == content) << "got " << whole->body.size() << " bytes";
  std::remove(file.c_str());
}

// File replies arrive byte for byte whichever way they go: copied by the
// kernel on a plain connection, in slices through TLS.
TEST(FileReplies, ArriveWholeOnPlainAndTLSConnections) {
  // 5 MiB plus 123 bytes is 5243003, so the last slice is a partial one.
  std::string content((5 << 20) + 123, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    // A fixed seed gives the same bytes on every run, and uint32_t arithmetic wraps by definition.
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  const std::string file = ::testing::TempDir() + "/http_file_replies." + std::to_string(::getpid()) + ".bin";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  std::mutex mu;
  std::vector<bool> kernel_copies;  // SendFile's answers, in order
  // Called from handlers on server threads while the test thread clears and reads the list, so
  // both sides take the lock.
  auto note = [&](bool v) {
    std::lock_guard lock(mu);
    kernel_copies.push_back(v);
  };
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /serve",
                          [&](ResponseWriter& w, Request& r) { ServeFile(w, r, file, "application/octet-stream"); }));
  ASSERT_FALSE(mux.Handle("GET /stream",
                          [&](ResponseWriter& w, Request& r) { StreamFile(w, r, file, "application/octet-stream"); }));
  // SendFile itself: a span past the file's end, and a reply without a
  // declared length (which it refuses, leaving the handler to write).
  ASSERT_FALSE(mux.Handle("GET /past-the-end", [&](ResponseWriter& w, Request&) {
    // The deleter closes the descriptor when its last owner lets go. The span carries a share, so
    // the file can stay open after the handler returns.
    std::shared_ptr<int> fd(new int(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), [](int* p) {
      ::close(*p);
      delete p;
    });
    // Declares 10 bytes more than the file holds, so the client can tell that the body fell short.
    w.Header().Set("Content-Length", std::to_string(content.size() + 10));
    note(w.SendFile(FileSpan{*fd, 0, static_cast<int64_t>(content.size()) + 10, fd}));
  }));
  ASSERT_FALSE(mux.Handle("GET /undeclared", [&](ResponseWriter& w, Request&) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // No Content-Length is set, so SendFile is expected to answer false. The handler keeps
    // ownership of fd, passes no owner, and closes it itself.
    note(w.SendFile(FileSpan{fd, 0, 10, nullptr}));
    ::close(fd);
    (void)w.Write("written");
  }));

  // The server certificate is issued by a test authority made for this run, and the client is
  // given that authority as its root.
  auto ca = testing::TestCA::Generate();
  ASSERT_TRUE(ca.ok());
  auto pair = ca->LocalServer();
  ASSERT_TRUE(pair.ok());
  auto cert = LoadCertificate(pair->cert_pem, pair->key_pem);
  ASSERT_TRUE(cert.ok());
  auto roots = CertPool::FromPEM(ca->cert_pem());
  ASSERT_TRUE(roots.ok());

  // Both passes share the mux and the file but start a new server and client, so the only
  // difference is the transport.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerOptions o;
    o.handler = mux.AsHandler();
    if (tls) {
      auto t = std::make_shared<ServerTLS>();
      t->certificate = *cert;
      o.tls = t;
    }
    RunningServer s(std::move(o));
    ClientOptions co;
    co.tls.roots = *roots;
    co.timeout = std::chrono::seconds(60);
    Client client(co);
    const std::string base = s.url();
    auto get = [&](const std::string& path, const std::string& range = "") {
      ClientRequest req;
      req.url = base + path;
      if (!range.empty()) req.header.Set("Range", range);
      return client.Do(Context::Background(), req);
    };
    {
      std::lock_guard lock(mu);
      // Drops the answers of the previous pass, since the check at the end expects exactly two
      // entries.
      kernel_copies.clear();
    }
    for (const char* path : {"/serve", "/stream"}) {
      SCOPED_TRACE(path);
      Result<ClientResponse> whole = get(path);
      ASSERT_TRUE(whole.ok()) << whole.error().message();
      EXPECT_EQ(whole->status, 200);
      EXPECT_EQ(whole->body.size(), content.size());
      EXPECT_TRUE(whole->body == content);
      // 1000 to 3000999 inclusive is 3000000 bytes, the length passed to substr below.
      Result<ClientResponse> part = get(path, "bytes=1000-3000999");
      ASSERT_TRUE(part.ok()) << part.error().message();
      EXPECT_EQ(part->status, 206);
      EXPECT_TRUE(part->body == content.substr(1000, 3000000));
      Result<ClientResponse> tail = get(path, "bytes=-7");
      ASSERT_TRUE(tail.ok()) << tail.error().message();
      EXPECT_EQ(tail->body, content.substr(content.size() - 7));
    }
    Result<ClientResponse> cut = get("/past-the-end");
    // An error or a shorter body is acceptable here; only a successful reply of the full declared
    // length fails.
    EXPECT_FALSE(cut.ok() && cut->body.size() == content.size() + 10) << "a short file never passes for whole";
    Result<ClientResponse> undeclared = get("/undeclared");
    ASSERT_TRUE(undeclared.ok()) << undeclared.error().message();
    EXPECT_EQ(undeclared->body, "written");
    std::lock_guard lock(mu);
    // The entries follow the request order, /past-the-end and then /undeclared: true, false on a
    // plain connection and false, false through TLS.
    EXPECT_EQ(kernel_copies, (std::vector<bool>{!tls, false}));
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace quarnel::http
