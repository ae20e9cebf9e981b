/*
 * Tests the logger choice, the forwarding handler and panic reports against a recording transport
 * instead of a network. Apart from the level table, the tests share the fixture, which starts
 * reporting on the process-wide hub and turns it off afterwards. Delivery runs apart from the
 * logging call, so a test flushes, or makes a waiting panic report, before it reads the events. A
 * transport told to hang stands for a collector that does not answer.
 */
#include "obs/obs.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "obs/test_transport.h"

namespace quarnel::obs {
namespace {

using namespace std::chrono_literals;
using testing::EventOf;
using testing::RecordingTransport;

// Start pairs this DSN with the recording transport, so no connection to the address is made.
constexpr const char* kDSN = "http://pubkey@127.0.0.1:9/5";

// Lines written by a text logger, for assertions.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned sink keeps a pointer to this object, so a Lines must outlive the loggers that
  // write to it. The tests declare it before the logger for that reason.
  log::TextHandler::Sink Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Returns a copy taken under the lock, so a test can examine it without holding the mutex.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Reporting on the process-wide hub through a recording transport; turned
// off again at the end of each test.
class Reporting : public ::testing::Test {
 protected:
  // The hub outlives the fixture; without this a client from one test would still be bound in the
  // next.
  void TearDown() override { (void)Init("", "", ""); }

  // Binds a fresh client to the hub and returns its flush. The capacity is a parameter so that a
  // test can make the queue overflow.
  std::function<void()> Start(size_t capacity = 64) {
    ClientOptions o;
    o.dsn = kDSN;
    o.environment = "test";
    o.release = "0.9.1";
    o.queue_capacity = capacity;
    o.transport = transport_;
    InitResult r = Init(std::move(o));
    EXPECT_FALSE(r.err) << r.err.message();
    return r.flush;
  }
  // Parses what the transport has accepted so far, in order of arrival. Sends that ended while
  // hanging are missing, since the transport records a body only when it answers.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    for (const auto& s : transport_->sent()) out.push_back(EventOf(s.body));
    return out;
  }

  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
};

// Unreadable names and info in either case must give back the current logger. Note that "warning"
// is not a level name here while "Warn" is, so the first changes nothing and the second replaces
// the logger.
TEST(LogLevel, LoggerForEachSetting) {
  auto current = std::make_shared<const log::Logger>(std::make_shared<log::TextHandler>(log::Level::kInfo));
  const struct {
    const char* setting;
    bool replaced;
    log::Level min;  // lowest level the logger writes, when replaced
  } cases[] = {
      {"info", false, log::Level::kInfo},    {"INFO", false, log::Level::kInfo},    {"", false, log::Level::kInfo},
      {"verbose", false, log::Level::kInfo}, {"warning", false, log::Level::kInfo}, {"debug", true, log::Level::kDebug},
      {"Warn", true, log::Level::kWarn},     {"ERROR", true, log::Level::kError},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting);
    auto got = LoggerForLevel(tc.setting, current);
    // Compares pointers: an equal but newly made logger would count as replaced.
    EXPECT_EQ(got != current, tc.replaced);
    if (!tc.replaced) continue;
    for (log::Level l : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn, log::Level::kError}) {
      // For "Warn" the four levels must give false, false, true, true.
      EXPECT_EQ(got->Enabled(l), l >= tc.min);
    }
  }
}

TEST_F(Reporting, WarnLevelWritesAndReportsOnlyWarnings) {
  auto flush = Start();
  Lines lines;
  auto base = std::make_shared<const log::Logger>(std::make_shared<log::TextHandler>(log::Level::kInfo));
  auto logger = WithReporting(LoggerForLevel("warn", base, lines.Sink()));
  // Below the warn threshold, so it must appear neither in the lines nor among the events.
  logger->Info("database is up to date");
  logger->Warn("listener drain", {{"err", Error::New("deadline exceeded")}});
  logger->Error("service stopped", {{"err", "boom"}});
  flush();

  auto written = lines.Get();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find("level=WARN msg=\"listener drain\" err=\"deadline exceeded\""), std::string::npos);
  EXPECT_NE(written[1].find("level=ERROR msg=\"service stopped\" err=boom"), std::string::npos);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "warning");
  EXPECT_EQ(events[0]["message"]["formatted"], "listener drain");
  EXPECT_EQ(events[0]["environment"], "test");
  EXPECT_EQ(events[0]["release"], "0.9.1");
  EXPECT_FALSE(events[0]["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(events[1]["level"], "error");
}

// The threshold for writing and the one for reporting are independent: a debug logger writes both
// lines, yet nothing reaches the transport.
TEST_F(Reporting, DebugLevelWritesButDoesNotReportBelowWarn) {
  auto flush = Start();
  Lines lines;
  auto base = std::make_shared<const log::Logger>(std::make_shared<log::TextHandler>(log::Level::kInfo));
  auto logger = WithReporting(LoggerForLevel("debug", base, lines.Sink()));
  logger->Debug("tail reopened");
  logger->Info("quarnel-engine listening", {{"addr", "127.0.0.1:8090"}});
  flush();
  EXPECT_EQ(lines.Get().size(), 2u);
  // Counts sends begun, not only those answered, so even an attempted delivery would fail the
  // test.
  EXPECT_EQ(transport_->calls(), 0);
}

TEST_F(Reporting, AttributesBecomeTheLogContext) {
  auto flush = Start();
  Lines lines;
  auto logger = std::make_shared<const log::Logger>(
      std::make_shared<sentryHandler>(std::make_shared<log::TextHandler>(log::Level::kInfo, lines.Sink())));
  logger->Warn("could not seed setting from config file",
               {{"key", "public_url"}, {"err", Error::New("store: closed")}});
  logger->Warn("no attributes");
  // The key n comes twice, as 3 and then 4, and the event must hold 4. The duration checks the
  // text form, and the last two keys check filtering by name.
  logger->Warn("values", {{"n", 3},
                          {"ok", true},
                          {"grace", std::chrono::seconds(30)},
                          {"n", 4},
                          {"password", "hunter2"},
                          {"session_secret", "abc"}});
  flush();

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  const auto& ctx = events[0]["contexts"]["log"];
  EXPECT_EQ(ctx.size(), 2u);
  EXPECT_EQ(ctx["key"], "public_url");
  EXPECT_EQ(ctx["err"], "store: closed");
  // Handle sets the log context only when there are attributes, so the event has no contexts
  // member at all.
  EXPECT_FALSE(events[1].contains("contexts"));
  const auto& values = events[2]["contexts"]["log"];
  EXPECT_EQ(values["n"], 4);
  EXPECT_EQ(values["ok"], true);
  EXPECT_EQ(values["grace"], "30s");
  // Handle copies the value as it is; the filtering takes place after the scope has been handed to
  // the hub.
  EXPECT_EQ(values["password"], "[Filtered]");
  EXPECT_EQ(values["session_secret"], "[Filtered]");
  // The line is the record unchanged; secrets are kept out of logs by callers.
  EXPECT_EQ(lines.Get().size(), 3u);
  // Nothing stayed on the process-wide scope.
  Scope after = CurrentHub().CopyScope();
  EXPECT_FALSE(after.level.has_value());
  EXPECT_TRUE(after.contexts.empty());
}

TEST_F(Reporting, EmptyDSNTurnsReportingOff) {
  // Reporting is started first so that the second Init has a client to remove.
  auto flush = Start();
  InitResult r = Init("", "test", "0.9.1");
  EXPECT_FALSE(r.err);
  auto start = std::chrono::steady_clock::now();
  // This flush belongs to the Init that turned reporting off, so it has nothing to wait for.
  r.flush();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(CurrentHub().client(), nullptr);

  Lines lines;
  sentryHandler h(std::make_shared<log::TextHandler>(log::Level::kInfo, lines.Sink()));
  // The handler lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // logger is a temporary and is gone before h.
  log::Logger(std::shared_ptr<log::Handler>(&h, [](log::Handler*) {})).Warn("nobody hears this");
  ReportPanic(RequestInfo{}, std::make_exception_ptr(std::runtime_error("x")));
  // The flush from Start still holds the first client. Running it gives any wrongly queued event
  // the chance to be sent before the call count is checked.
  flush();
  EXPECT_EQ(lines.Get().size(), 1u);
  EXPECT_EQ(transport_->calls(), 0);
}

TEST_F(Reporting, UnusableDSNFailsInitAndSendsNothing) {
  InitResult r = Init("https://errors.example.com/no-key", "test", "0.9.1");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, ErrBadDSN));
  // Must be callable although Init failed.
  r.flush();
  Lines lines;
  auto logger = WithReporting(
      std::make_shared<const log::Logger>(std::make_shared<log::TextHandler>(log::Level::kInfo, lines.Sink())));
  // A failed Init leaves no client bound, and the wrapped logger must then still pass records on
  // to the text handler.
  logger->Error("still written");
  EXPECT_EQ(lines.Get().size(), 1u);
  EXPECT_EQ(CurrentHub().client(), nullptr);
}

TEST_F(Reporting, PanicReportCarriesTheScrubbedRequest) {
  Start();
  RequestInfo req;
  req.method = "POST";
  req.url = "http://127.0.0.1:8090/api/setup/finish";
  // The same secret is placed in the query and in a header, since the two are scrubbed separately
  // in the event: one by value, the other by dropping the field.
  req.query = "key=0123abcd&step=2";
  req.headers = {{"Cookie", "quarnel_session=dXNlcg.c2ln"},
                 {"X-Setup-Key", "0123abcd"},
                 {"Authorization", "Basic YTpi"},
                 {"Content-Type", "application/json"}};
  req.remote_addr = "127.0.0.1:40000";
  auto start = std::chrono::steady_clock::now();
  ReportPanic(req, std::make_exception_ptr(std::out_of_range("vector::at")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFlushTimeout + 500ms);

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);  // delivered before ReportPanic returned
  const auto& e = events[0];
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "std::out_of_range");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "vector::at");
  EXPECT_EQ(e["request"]["method"], "POST");
  EXPECT_EQ(e["request"]["query_string"], "key=[Filtered]&step=2");
  // Four headers go in and only the content type may come out.
  EXPECT_EQ(e["request"]["headers"].size(), 1u);
  EXPECT_EQ(e["request"]["headers"]["Content-Type"], "application/json");
  // Searches the whole envelope, so a secret that slipped into a field not examined above is found
  // too.
  std::string raw = transport_->sent()[0].body;
  for (const char* secret : {"dXNlcg.c2ln", "0123abcd", "YTpi"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
}

TEST_F(Reporting, PanicReportWaitsAtMostTheFlushTimeout) {
  Start();
  transport_->Hang(true);
  auto start = std::chrono::steady_clock::now();
  // The send hangs, so the wait inside ReportPanic has to run out. With a timeout of 2000 ms the
  // call must take at least 1950 ms and less than 3000 ms.
  ReportPanic(RequestInfo{}, std::make_exception_ptr(std::runtime_error("stuck collector")));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kFlushTimeout - 50ms);
  EXPECT_LT(took, kFlushTimeout + 1s);
  // Lets a send still waiting in the transport finish before the fixture is taken down.
  transport_->Hang(false);
}

TEST_F(Reporting, HangingCollectorDoesNotHoldUpLogging) {
  // A queue of 8 against 500 warnings makes overflow certain while the transport hangs.
  auto flush = Start(8);
  transport_->Hang(true);
  Lines lines;
  auto logger = WithReporting(
      std::make_shared<const log::Logger>(std::make_shared<log::TextHandler>(log::Level::kInfo, lines.Sink())));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) logger->Warn("provider ops: timeout", {{"n", i}});
  auto took = std::chrono::steady_clock::now() - start;
  // Far below one send timeout: no call waited for the collector.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(lines.Get().size(), 500u);
  // Some 490 events find no place in the queue; 400 leaves room for those that were queued or
  // already being sent.
  EXPECT_GT(CurrentHub().client()->Stats().dropped, 400u);

  auto fstart = std::chrono::steady_clock::now();
  // The collector still hangs here, so this shows that the flush gives up by itself.
  flush();
  EXPECT_LT(std::chrono::steady_clock::now() - fstart, kFlushTimeout + 1s);
  transport_->Hang(false);
}

}  // namespace
}  // namespace quarnel::obs
