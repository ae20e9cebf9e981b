// Error reporting end to end: the real HTTP transport against a collector
// served on a loopback port.
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testing_server.h"
#include "obs/obs.h"
#include "obs/test_transport.h"

namespace quarnel::obs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Received {
  std::string path;
  std::string auth;
  std::string content_type;
  std::string body;
};

// Accepts envelopes like a collector, or holds every request open unanswered.
class Collector {
 public:
  Collector() {
    http::ServerOptions o;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(o));
  }
  ~Collector() {
    std::vector<std::shared_ptr<http::ResponseStream>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& s : held) s->End();
  }

  std::string DSN() const { return "http://testkey@" + server_->addr() + "/5"; }
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Result<std::string> body = r.ReadBody(1 << 20);
    std::unique_lock lock(mu_);
    ++requests_;
    if (hang_) {
      lock.unlock();
      auto stream = w.Suspend();
      std::lock_guard again(mu_);
      held_.push_back(std::move(stream));
      return;
    }
    received_.push_back(Received{std::string(r.Path()), std::string(r.Header().Get("X-Sentry-Auth")),
                                 std::string(r.Header().Get("Content-Type")), body.ok() ? *body : ""});
    lock.unlock();
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{\"id\":\"ok\"}");
  }

  std::unique_ptr<http::testing::RunningServer> server_;
  std::mutex mu_;
  bool hang_ = false;
  int requests_ = 0;
  std::vector<Received> received_;
  std::vector<std::shared_ptr<http::ResponseStream>> held_;
};

class CollectorTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)Init("", "", ""); }
  std::shared_ptr<const log::Logger> ReportingLogger() {
    return WithReporting(std::make_shared<const log::Logger>(
        std::make_shared<log::TextHandler>(log::Level::kInfo, [](std::string_view) {})));
  }
  Collector collector_;
};

TEST_F(CollectorTest, WarnRecordArrivesWithAuthAndPayload) {
  InitResult r = Init(collector_.DSN(), "production", "0.3.98");
  ASSERT_FALSE(r.err) << r.err.message();
  ReportingLogger()->Warn("could not seed setting from config file",
                          {{"key", "sentry_dsn"}, {"err", Error::New("store: closed")}});
  auto start = Clock::now();
  r.flush();
  EXPECT_LT(Clock::now() - start, kFlushTimeout);

  auto got = collector_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/5/envelope/");
  EXPECT_EQ(got[0].auth, "Sentry sentry_version=7, sentry_client=quarnel/0.3.98, sentry_key=testkey");
  EXPECT_EQ(got[0].content_type, "application/x-sentry-envelope");
  auto ev = testing::EventOf(got[0].body);
  ASSERT_TRUE(ev.is_object()) << got[0].body;
  EXPECT_EQ(ev["level"], "warning");
  EXPECT_EQ(ev["message"]["formatted"], "could not seed setting from config file");
  EXPECT_EQ(ev["contexts"]["log"]["key"], "sentry_dsn");
  EXPECT_EQ(ev["contexts"]["log"]["err"], "store: closed");
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["release"], "0.3.98");
  EXPECT_EQ(ev["platform"], "native");
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
}

TEST_F(CollectorTest, PanicInAHandlerIsReportedBeforeThe500) {
  InitResult r = Init(collector_.DSN(), "production", "0.3.98");
  ASSERT_FALSE(r.err) << r.err.message();
  http::ServerOptions o;
  o.handler = [](http::ResponseWriter& w, http::Request& req) {
    try {
      throw std::runtime_error("assignment to entry in nil map");
    } catch (...) {
      ReportPanic(req, std::current_exception());
      http::ErrorText(w, 500, "internal error");
    }
  };
  http::testing::RunningServer console(std::move(o));
  http::Client client;
  http::ClientRequest req;
  req.url = console.url("/api/setup/finish?key=5ecret5etup&step=2");
  req.header.Set("Cookie", "quarnel_session=c2Vzc2lvbg.c2lnbmF0dXJl");
  req.header.Set("X-Setup-Key", "5ecret5etup");
  req.header.Set("Authorization", "Basic YWRtaW46cHc=");
  auto start = Clock::now();
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
  EXPECT_LT(Clock::now() - start, kFlushTimeout);

  auto got = collector_.received();  // already there: the reply waited for it
  ASSERT_EQ(got.size(), 1u);
  auto ev = testing::EventOf(got[0].body);
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "assignment to entry in nil map");
  EXPECT_EQ(ev["request"]["method"], "GET");
  EXPECT_EQ(ev["request"]["url"], console.url("/api/setup/finish"));
  EXPECT_EQ(ev["request"]["query_string"], "key=[Filtered]&step=2");
  for (const char* secret : {"5ecret5etup", "c2Vzc2lvbg", "YWRtaW46cHc"}) {
    EXPECT_EQ(got[0].body.find(secret), std::string::npos) << secret;
  }
}

TEST_F(CollectorTest, HangingCollectorHoldsUpNeitherLoggingNorShutdown) {
  collector_.Hang();
  InitResult r = Init(collector_.DSN(), "production", "0.3.98");
  ASSERT_FALSE(r.err) << r.err.message();
  auto logger = ReportingLogger();
  auto start = Clock::now();
  for (int i = 0; i < 300; ++i) logger->Error("provider ops: upstream timeout", {{"n", i}});
  EXPECT_LT(Clock::now() - start, 3s);  // generous: a blocked call would take a send timeout

  start = Clock::now();
  r.flush();
  auto took = Clock::now() - start;
  EXPECT_GE(took, kFlushTimeout - 100ms);
  EXPECT_LT(took, kFlushTimeout + 1s);
  EXPECT_GE(collector_.requests(), 1);
  EXPECT_TRUE(collector_.received().empty());

  // Turning reporting off abandons the send in flight instead of waiting it out.
  start = Clock::now();
  (void)Init("", "", "");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(CollectorTest, NothingIsSentOnceTheDSNIsEmpty) {
  InitResult on = Init(collector_.DSN(), "production", "0.3.98");
  ASSERT_FALSE(on.err);
  auto logger = ReportingLogger();
  logger->Warn("first");
  on.flush();
  ASSERT_EQ(collector_.requests(), 1);

  InitResult off = Init("", "production", "0.3.98");
  EXPECT_FALSE(off.err);
  logger->Warn("second");
  logger->Error("third");
  off.flush();
  on.flush();
  EXPECT_EQ(collector_.requests(), 1);
}

}  // namespace
}  // namespace quarnel::obs
