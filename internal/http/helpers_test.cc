#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "http/cookie.h"
#include "http/cross_origin.h"
#include "http/mux.h"
#include "http/security_headers.h"
#include "http/serve_content.h"
#include "http/testing_server.h"

namespace quarnel::http {
namespace {

using testing::RawConn;
using testing::RawResponse;
using testing::RunningServer;

class Helpers : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(1000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    // ctest runs the tests of this fixture as parallel processes: one file each.
    file_ = ::testing::TempDir() + "/http_helpers_file." + std::to_string(::getpid()) + ".bin";
    FILE* f = std::fopen(file_.c_str(), "wb");
    std::fwrite(content_.data(), 1, content_.size(), f);
    std::fclose(f);

    ASSERT_FALSE(mux_.Handle(
        "/origin", [](ResponseWriter& w, Request& r) { (void)w.Write(CheckCrossOrigin(r) ? "blocked" : "ok"); }));
    ASSERT_FALSE(mux_.Handle("GET /cookie/{name}", [](ResponseWriter& w, Request& r) {
      auto v = RequestCookie(r, r.PathValue("name"));
      (void)w.Write(v ? "[" + *v + "]" : "none");
    }));
    ASSERT_FALSE(mux_.Handle("GET /content", [this](ResponseWriter& w, Request& r) {
      ServeContent(
          w, r, "application/octet-stream", static_cast<int64_t>(content_.size()),
          [this](int64_t off, char* buf, size_t n) -> Result<size_t> {
            size_t k = std::min(n, content_.size() - static_cast<size_t>(off));
            std::copy_n(content_.data() + off, k, buf);
            return k;
          },
          "\"v1\"");
    }));
    ASSERT_FALSE(mux_.Handle("GET /file/{name}", [this](ResponseWriter& w, Request& r) {
      ServeFile(w, r, r.PathValue("name") == "there" ? file_ : file_ + ".missing", "application/octet-stream");
    }));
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
  void TearDown() override { std::remove(file_.c_str()); }

  RawResponse Send(std::string_view method, std::string_view path, std::string_view headers = "") {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: console.test:8090\r\n" +
                      std::string(headers) + (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    EXPECT_FALSE(conn_->Send(req));
    auto r = conn_->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : RawResponse{};
  }

  std::string content_;
  std::string file_;
  Mux mux_;
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<RawConn> conn_;
};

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
  EXPECT_EQ(Send("GET", "/content").headers.Get("X-Frame-Options"), "");
}

TEST_F(Helpers, CookiesAreReadFromEveryCookieHeader) {
  std::string headers = "Cookie: a=1; quarnel_session=abc.def\r\nCookie: quoted=\"x y\"; a=2\r\n";
  EXPECT_EQ(Send("GET", "/cookie/quarnel_session", headers).body, "[abc.def]");
  EXPECT_EQ(Send("GET", "/cookie/a", headers).body, "[1]");
  EXPECT_EQ(Send("GET", "/cookie/quoted", headers).body, "[x y]");
  EXPECT_EQ(Send("GET", "/cookie/missing", headers).body, "none");
}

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
  gone.max_age = 0;
  EXPECT_EQ(FormatCookie(gone), "quarnel_session=; Path=/; Max-Age=0");
  Cookie hostile;
  hostile.name = "n";
  hostile.value = "a;b\r\nSet-Cookie: x";
  EXPECT_EQ(FormatCookie(hostile), "n=\"abSet-Cookie: x\"");
}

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
    if (tc.status == 200 || tc.status == 206) {
      EXPECT_EQ(r.body, content_.substr(tc.from, tc.length));
      EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
    }
  }
  RawResponse head = Send("HEAD", "/content");
  EXPECT_EQ(head.headers.Get("Content-Length"), "1000");
}

TEST_F(Helpers, FilesAreServedOrNotFound) {
  RawResponse r = Send("GET", "/file/there", "Range: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(Send("GET", "/file/there").body, content_);
  EXPECT_EQ(Send("GET", "/file/elsewhere").status, 404);
}

}  // namespace
}  // namespace quarnel::http
