#include "obs/event.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace quarnel::obs {
namespace {

TEST(Scrub, SecretLookingNames) {
  const struct {
    const char* key;
    bool secret;
  } cases[] = {
      {"password", true},
      {"db_pass", true},
      {"pass", true},
      {"Authorization", true},
      {"X-Setup-Key", true},
      {"setup_key", true},
      {"session_secret", true},
      {"quarnel_session", true},
      {"Cookie", true},
      {"Set-Cookie", true},
      {"api_key", true},
      {"X-Api-Key", true},
      {"enroll_token", true},
      {"ca_key_pem", false},
      {"private_key_pem", true},
      {"err", false},
      {"compass", false},
      {"engine.pass", true},
      {"sentry_dsn", true},
      {"key", false},
      {"addr", false},
      {"environment", false},
      {"user", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(LooksSecret(tc.key), tc.secret) << tc.key;
  }
}

TEST(Scrub, RequestLosesCookiesKeysAndCredentials) {
  RequestInfo r;
  r.method = "POST";
  r.url = "http://admin:hunter2@cp.example.com:8090/api/setup/finish?key=abc#frag";
  r.query = "key=abc123&page=2&token=t0k&KEY=def&flag&k%65y=ghi&pass%77ord=x&a=%zz";
  r.headers = {
      {"Cookie", "quarnel_session=abc.def"}, {"Authorization", "Bearer xyz"}, {"Proxy-Authorization", "Basic eA=="},
      {"X-Setup-Key", "setupkey"},           {"User-Agent", "curl/8"},        {"X-Forwarded-For", "10.0.0.1"}};
  r.remote_addr = "127.0.0.1:5555";
  RequestInfo s = ScrubRequest(r);
  EXPECT_EQ(s.url, "http://cp.example.com:8090/api/setup/finish");
  EXPECT_EQ(s.query,
            "key=[Filtered]&page=2&token=[Filtered]&KEY=[Filtered]&flag&k%65y=[Filtered]&pass%77ord=[Filtered]&a=%zz");
  std::vector<std::pair<std::string, std::string>> want = {{"User-Agent", "curl/8"}, {"X-Forwarded-For", "10.0.0.1"}};
  EXPECT_EQ(s.headers, want);
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.remote_addr, "127.0.0.1:5555");
}

TEST(Scrub, ObjectValuesOfSecretKeys) {
  nlohmann::ordered_json o = {{"key", "public_url"}, {"password", "pw"}, {"err", "boom"}, {"x_setup_key", 5}};
  ScrubObject(o);
  EXPECT_EQ(o["key"], "public_url");
  EXPECT_EQ(o["err"], "boom");
  EXPECT_EQ(o["password"], "[Filtered]");
  EXPECT_EQ(o["x_setup_key"], "[Filtered]");
}

TEST(Envelope, HeaderItemAndPayload) {
  Event ev;
  ev.event_id = "0123456789abcdef0123456789abcdef";
  ev.timestamp_ms = 1700000000123;
  ev.level = Level::kWarning;
  ev.logger = "log";
  ev.message = "could not seed setting from config file";
  ev.tags = {{"node", "n1"}};
  ev.contexts["log"] = {{"key", "public_url"}};
  ev.environment = "production";
  ev.release = "0.3.98";
  ev.server_name = "cp1";
  ev.thread_stack = CaptureStack();
  SDKInfo sdk{"quarnel", "0.3.98"};
  std::string body = EncodeEnvelope(ev, sdk, 1700000000999);

  ASSERT_FALSE(body.empty());
  ASSERT_EQ(body.back(), '\n');
  size_t first = body.find('\n');
  size_t second = body.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  auto header = nlohmann::json::parse(body.substr(0, first));
  auto item = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  std::string payload_text = body.substr(second + 1, body.size() - second - 2);
  auto payload = nlohmann::json::parse(payload_text);

  EXPECT_EQ(header["event_id"], ev.event_id);
  EXPECT_EQ(header["sent_at"], "2023-11-14T22:13:20.999Z");
  EXPECT_FALSE(header.contains("dsn"));
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], payload_text.size());

  EXPECT_EQ(payload["event_id"], ev.event_id);
  EXPECT_EQ(payload["timestamp"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(payload["level"], "warning");
  EXPECT_EQ(payload["platform"], "native");
  EXPECT_EQ(payload["logger"], "log");
  EXPECT_EQ(payload["message"]["formatted"], ev.message);
  EXPECT_EQ(payload["environment"], "production");
  EXPECT_EQ(payload["release"], "0.3.98");
  EXPECT_EQ(payload["server_name"], "cp1");
  EXPECT_EQ(payload["tags"]["node"], "n1");
  EXPECT_EQ(payload["contexts"]["log"]["key"], "public_url");
  const auto& frames = payload["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_EQ(f["instruction_addr"].get<std::string>().rfind("0x", 0), 0u);
  EXPECT_FALSE(payload.contains("exception"));
  EXPECT_FALSE(payload.contains("request"));
}

TEST(Envelope, InvalidUTF8DoesNotLoseTheEvent) {
  Event ev;
  ev.event_id = "0123456789abcdef0123456789abcdef";
  ev.timestamp_ms = 1;
  ev.message = std::string("bad \xff\xfe bytes");
  ev.contexts["log"] = {{"err", std::string("\xc3")}};
  std::string payload = EncodeEvent(ev, SDKInfo{});
  auto j = nlohmann::json::parse(payload);
  EXPECT_NE(j["message"]["formatted"].get<std::string>().find("bytes"), std::string::npos);
}

TEST(Exceptions, DescribesWhatWasThrown) {
  const struct {
    const char* name;
    std::exception_ptr e;
    const char* type;
    const char* value;
  } cases[] = {
      {"std exception", std::make_exception_ptr(std::runtime_error("nil map")), "std::runtime_error", "nil map"},
      {"derived", std::make_exception_ptr(std::out_of_range("index 3")), "std::out_of_range", "index 3"},
      {"text", std::make_exception_ptr(std::string("oops")), "std::string", "oops"},
      {"integer", std::make_exception_ptr(42), "int", ""},
      {"nothing", std::exception_ptr(), "unknown", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExceptionInfo x = DescribeException(tc.e);
    EXPECT_EQ(x.type, tc.type);
    EXPECT_EQ(x.value, tc.value);
  }
}

}  // namespace
}  // namespace quarnel::obs
