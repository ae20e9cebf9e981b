/*
 * Tests the config fetch against a local HTTP server and the reporting start and guard against a
 * recording transport. The fetch tests write a config file to a temporary directory, run one
 * fetch, then compare the returned texts, the config in memory and on disk, the endpoint in use
 * and the log lines. The reporting tests share the process-wide hub, so the one that binds a
 * client unbinds it again.
 */
#include "agent/obs.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/testing/fakes.h"
#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "http/testing_server.h"
#include "obs/obs.h"
#include "obs/test_transport.h"

namespace quarnel::agent {
namespace {

using testing::Lines;
using testing::TempDir;

// Answers each request with one fixed body and status, and checks that the path asked for is
// /agent/config.
class ConfigServer {
 public:
  explicit ConfigServer(std::string body, int status = 200) : body_(std::move(body)), status_(status) {
    http::ServerOptions opts;
    // The handler keeps this, so the object has to stay where it was built while the server runs.
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      EXPECT_EQ(r.Path(), "/agent/config");
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  }
  std::string url() const { return server_->url(); }

 private:
  std::string body_;
  int status_;
  // Declared last so that it is destroyed first: the handler reads body_ and status_, which must
  // outlive the server.
  std::unique_ptr<http::testing::RunningServer> server_;
};

class ReportingConfigTest : public ::testing::Test {
 protected:
  // Writes the config to disk before returning it, so a test has a file to compare with after the
  // fetch.
  Config Saved(std::vector<std::string> urls, std::string control_url) {
    Config c;
    c.CPURL = "https://cp";
    c.NodeID = "n1";
    c.ControlURL = std::move(control_url);
    c.ControlURLs = std::move(urls);
    c.path = dir_ / "config.json";
    EXPECT_FALSE(c.Save());
    return c;
  }
  TempDir dir_;
  ControlClient client_;
  Lines lines_;
};

TEST_F(ReportingConfigTest, AnnouncedAddressListsAreSavedAndTakeEffect) {
  // The trailing slash on the second address shows where text is kept as sent and where it is
  // normalized; the unknown field "extra" must not make decoding fail.
  ConfigServer server(R"({"sentry_dsn":"https://k@errors.example/1","environment":"prod",)"
                      R"("control_urls":["https://b:8091","https://a:8091/"],"extra":1})");
  struct Case {
    std::string name;
    std::vector<std::string> saved;
    bool changes;
  };
  const Case cases[] = {
      {"only control_url before", {}, true},
      {"the same two in the other order", {"https://a:8091/", "https://b:8091"}, true},
      {"the same list", {"https://b:8091", "https://a:8091/"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Config cfg = Saved(c.saved, "https://old:8091");
    std::string before = *ReadFile(cfg.path);
    // Two failovers over two addresses wrap round to the test server and log one line each, which
    // are removed from the log before comparing.
    Endpoints ep({server.url(), "https://second"}, lines_.log());
    ep.failover();
    ep.failover();  // back at the first, which answers
    ReportingConfig rc = fetchReportingConfig(cfg, ep, client_, lines_.log());
    EXPECT_EQ(rc.dsn, "https://k@errors.example/1");
    EXPECT_EQ(rc.environment, "prod");
    std::vector<std::string> got = lines_.got();
    got.erase(got.begin(), got.begin() + 2);  // the two failovers
    if (c.changes) {
      std::vector<std::string> want = {"https://b:8091", "https://a:8091/"};  // exactly as sent
      EXPECT_EQ(cfg.ControlURLs, want);
      // ControlURL takes the last address of the list, while the endpoints start from the first.
      EXPECT_EQ(cfg.ControlURL, "https://a:8091/");
      Result<Config> back = LoadConfig(cfg.path);
      ASSERT_TRUE(back.ok());
      // Loading drops the trailing slash that the config in memory still has, so the two lists
      // differ in their second entry.
      EXPECT_EQ(back->ControlURLs, (std::vector<std::string>{"https://b:8091", "https://a:8091"}));
      EXPECT_EQ(ep.base(), "https://b:8091");
      EXPECT_EQ(got, std::vector<std::string>{"control: address list updated: [https://b:8091 https://a:8091/]"});
    } else {
      EXPECT_EQ(*ReadFile(cfg.path), before);
      EXPECT_EQ(ep.base(), server.url());
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(ReportingConfigTest, FailedSaveStillSwitchesAndIsNotRetriedForTheSameList) {
  ConfigServer server(R"({"control_urls":["https://x","https://y"]})");
  Config cfg = Saved({}, "https://old");
  // The parent directory does not exist, which makes Save fail while the fetch itself succeeds.
  cfg.path = dir_ / "missing-dir/config.json";
  Endpoints ep({server.url()}, lines_.log());
  fetchReportingConfig(cfg, ep, client_, lines_.log());
  ASSERT_EQ(lines_.got().size(), 1u);
  EXPECT_EQ(lines_.got()[0].rfind("config: save control urls: ", 0), 0u) << lines_.got()[0];
  EXPECT_EQ(ep.base(), "https://x");
  EXPECT_EQ(cfg.ControlURLs, (std::vector<std::string>{"https://x", "https://y"}));
  // The same announcement again (through the first server): nothing new.
  ep.replace({server.url()});
  fetchReportingConfig(cfg, ep, client_, lines_.log());
  // Still one line: cfg took the list before the failed save, so the second fetch sees no change
  // and neither saves nor logs.
  EXPECT_EQ(lines_.got().size(), 1u);
  EXPECT_EQ(ep.base(), server.url());
}

TEST_F(ReportingConfigTest, UnusableAnswersChangeNothing) {
  struct Case {
    std::string name, body;
    int status;
  };
  // The first two cases still deliver a DSN and only lack addresses; the last two are rejected
  // whole, so even the DSN in the 503 body is ignored.
  const Case cases[] = {
      {"empty list", R"({"sentry_dsn":"d","control_urls":[]})", 200},
      {"no list", R"({"sentry_dsn":"d"})", 200},
      {"refused", R"({"sentry_dsn":"d","control_urls":["https://z"]})", 503},
      {"not JSON", "oops", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigServer server(c.body, c.status);
    Config cfg = Saved({"https://keep"}, "https://keep");
    std::string before = *ReadFile(cfg.path);
    Endpoints ep({server.url()}, lines_.log());
    ReportingConfig rc = fetchReportingConfig(cfg, ep, client_, lines_.log());
    EXPECT_EQ(rc.dsn, c.status == 200 && c.body != "oops" ? "d" : "");
    EXPECT_EQ(*ReadFile(cfg.path), before);
    EXPECT_EQ(ep.base(), server.url());
  }
  Config cfg = Saved({}, "https://keep");
  // Nothing is expected to listen on these ports, so the request fails in transport and one
  // failover moves the base from port 1 to port 2.
  Endpoints dead({"http://127.0.0.1:1", "http://127.0.0.1:2"}, lines_.log());
  ReportingConfig rc = fetchReportingConfig(cfg, dead, client_, lines_.log());
  EXPECT_EQ(rc.dsn, "");
  EXPECT_EQ(dead.base(), "http://127.0.0.1:2");
}

TEST(ErrorReporting, OffWithoutADSNAndGuardRecoversAPanic) {
  Lines lines;
  // An empty DSN logs nothing and still returns a callable flush.
  std::function<void()> flush = sentryInit("", "prod", "n1", "0.3.98", lines.log());
  flush();
  EXPECT_TRUE(lines.got().empty());
  bool after = false;
  // The exception must be logged and stop inside guard even though this test starts no reporting;
  // reaching the next statement proves it.
  guard(
      "command exec", [] { throw std::runtime_error("boom"); }, lines.log());
  after = true;
  EXPECT_TRUE(after);
  EXPECT_EQ(lines.got(), std::vector<std::string>{"recovered panic in command exec: boom"});
  lines.clear();
  int ran = 0;
  guard(
      "command ok", [&] { ++ran; }, lines.log());
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(lines.got().empty());
}

TEST(ErrorReporting, ReportsCarryTheNodeTagAndPanicsAreSent) {
  Lines lines;
  // Keeps sent reports in memory, so the test can read the event without a collector.
  auto transport = std::make_shared<obs::testing::RecordingTransport>();
  std::function<void()> flush =
      sentryInit("https://key@errors.example/42", "staging", "node-9", "0.3.98", lines.log(), transport);
  ASSERT_EQ(lines.got(), std::vector<std::string>{"quarnel-agent: error reporting enabled (env \"staging\")"});
  guard(
      "command service", [] { throw std::runtime_error("exploded"); }, lines.log());
  flush();
  std::vector<obs::testing::Sent> sent = transport->sent();
  // One exception gives exactly one report; the tag, environment and release checked below come
  // from the sentryInit arguments.
  ASSERT_EQ(sent.size(), 1u);
  nlohmann::json ev = obs::testing::EventOf(sent[0].body);
  EXPECT_EQ(ev["tags"]["node"], "node-9") << ev.dump();
  EXPECT_EQ(ev["environment"], "staging");
  EXPECT_EQ(ev["release"], "0.3.98");
  EXPECT_NE(ev.dump().find("exploded"), std::string::npos) << ev.dump();
  EXPECT_EQ(lines.got().back(), "recovered panic in command service: exploded");
  // The hub outlives this test, so the client is detached before the next start is tried.
  obs::CurrentHub().BindClient(nullptr);

  lines.clear();
  // A malformed DSN is logged as an error, yet the returned flush can still be called.
  std::function<void()> off = sentryInit("not a dsn", "x", "n", "v", lines.log());
  off();
  ASSERT_EQ(lines.got().size(), 1u);
  EXPECT_EQ(lines.got()[0].rfind("sentry init: ", 0), 0u) << lines.got()[0];
}

}  // namespace
}  // namespace quarnel::agent
