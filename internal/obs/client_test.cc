#include "obs/client.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "obs/test_transport.h"

namespace quarnel::obs {
namespace {

using namespace std::chrono_literals;
using testing::EventOf;
using testing::RecordingTransport;

std::shared_ptr<Client> NewClient(std::shared_ptr<Transport> t, size_t capacity = 64,
                                  std::string dsn = "http://pub:sec@127.0.0.1:9/17") {
  ClientOptions o;
  o.dsn = std::move(dsn);
  o.environment = "staging";
  o.release = "1.4.0";
  o.server_name = "cp-test";
  o.queue_capacity = capacity;
  o.transport = std::move(t);
  Result<std::shared_ptr<Client>> c = Client::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

TEST(Client, DeliversAnEnvelopeWithAuthAndOptions) {
  auto t = std::make_shared<RecordingTransport>();
  auto c = NewClient(t);
  Hub hub(c, Scope{});
  hub.ConfigureScope([](Scope& s) { s.SetTag("node", "n-7"); });
  std::string id = hub.CaptureMessage("disk nearly full");
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(hub.Flush(2s));

  auto sent = t->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9/api/17/envelope/");
  EXPECT_EQ(sent[0].Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=quarnel/1.4.0, sentry_key=pub, sentry_secret=sec");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-sentry-envelope");
  auto ev = EventOf(sent[0].body);
  EXPECT_EQ(ev["event_id"], id);
  EXPECT_EQ(ev["level"], "info");
  EXPECT_EQ(ev["message"]["formatted"], "disk nearly full");
  EXPECT_EQ(ev["environment"], "staging");
  EXPECT_EQ(ev["release"], "1.4.0");
  EXPECT_EQ(ev["server_name"], "cp-test");
  EXPECT_EQ(ev["tags"]["node"], "n-7");
  EXPECT_EQ(c->Stats().sent, 1u);
}

TEST(Client, UnusableDSNIsRefused) {
  ClientOptions o;
  o.dsn = "https://errors.example.com/1";
  o.transport = std::make_shared<RecordingTransport>();
  Result<std::shared_ptr<Client>> c = Client::New(std::move(o));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrBadDSN));
}

TEST(Client, FullQueueDropsAndCountsWithoutWaiting) {
  auto t = std::make_shared<RecordingTransport>();
  t->Hang(true);
  auto c = NewClient(t, 4);
  Hub hub(c, Scope{});
  ASSERT_NE(hub.CaptureMessage("first"), "");
  ASSERT_TRUE(t->WaitCalls(1, 2s));  // the sender now holds "first"
  int queued = 0, dropped = 0;
  for (int i = 0; i < 10; ++i) (hub.CaptureMessage("more").empty() ? dropped : queued)++;
  EXPECT_EQ(queued, 4);
  EXPECT_EQ(dropped, 6);
  EXPECT_EQ(c->Stats().dropped, 6u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub.Flush(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  t->Hang(false);
  EXPECT_TRUE(hub.Flush(5s));
  EXPECT_EQ(t->sent().size(), 5u);
}

TEST(Client, DestroyingCancelsAHangingSend) {
  auto t = std::make_shared<RecordingTransport>();
  t->Hang(true);
  auto c = NewClient(t);
  Hub hub(c, Scope{});
  hub.CaptureMessage("stuck");
  hub.CaptureMessage("queued behind it");
  ASSERT_TRUE(t->WaitCalls(1, 2s));
  auto start = std::chrono::steady_clock::now();
  hub.BindClient(nullptr);
  c.reset();  // the last reference: the sender stops now, not after the send timeout
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(t->sent().size(), 0u);
  EXPECT_EQ(hub.CaptureMessage("after"), "");
  EXPECT_TRUE(hub.Flush(0ms));
}

TEST(Client, BacksOffForAsLongAsTheCollectorSays) {
  const struct {
    const char* retry_after;
    std::chrono::milliseconds quiet;  // how long nothing is sent
  } cases[] = {
      {"120", 120s},
      {"", 60s},          // no figure: a minute
      {"soon", 60s},      // unreadable: a minute
      {"999999", 3600s},  // capped at an hour
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.retry_after);
    auto t = std::make_shared<RecordingTransport>();
    FakeTimeSource clock;
    ClientOptions o;
    o.dsn = "http://pub@127.0.0.1:9/17";
    o.transport = t;
    o.clock = &clock;
    Result<std::shared_ptr<Client>> c = Client::New(std::move(o));
    ASSERT_TRUE(c.ok());
    Hub hub(*c, Scope{});

    t->Answer(429, tc.retry_after);
    hub.CaptureMessage("refused");
    ASSERT_TRUE(hub.Flush(2s));
    t->Answer(200);
    clock.Advance(tc.quiet - 1s);
    hub.CaptureMessage("still too early");
    ASSERT_TRUE(hub.Flush(2s));
    EXPECT_EQ(t->calls(), 1);
    clock.Advance(1s);
    hub.CaptureMessage("welcome again");
    ASSERT_TRUE(hub.Flush(2s));
    EXPECT_EQ(t->calls(), 2);
    EXPECT_EQ(EventOf(t->sent()[0].body)["timestamp"], "2023-11-14T22:13:20.000Z");

    ClientStats s = (*c)->Stats();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.sent, 1u);
  }
}

TEST(Hub, TemporaryScopesAndClonesStayApart) {
  auto t = std::make_shared<RecordingTransport>();
  auto c = NewClient(t);
  Hub hub(c, Scope{});
  hub.ConfigureScope([](Scope& s) { s.SetTag("node", "n-1"); });

  Scope tmp = hub.CopyScope();
  tmp.SetLevel(Level::kError);
  tmp.SetContext("log", {{"err", "boom"}});
  hub.CaptureMessage("with temporary scope", tmp);

  Hub clone = hub.Clone();
  clone.ConfigureScope([](Scope& s) { s.SetTag("request", "r-9"); });
  clone.CaptureMessage("from the clone");

  hub.CaptureMessage("plain");
  ASSERT_TRUE(hub.Flush(2s));

  auto sent = t->sent();
  ASSERT_EQ(sent.size(), 3u);
  auto a = EventOf(sent[0].body), b = EventOf(sent[1].body), p = EventOf(sent[2].body);
  EXPECT_EQ(a["level"], "error");
  EXPECT_EQ(a["contexts"]["log"]["err"], "boom");
  EXPECT_EQ(b["tags"]["request"], "r-9");
  EXPECT_EQ(b["tags"]["node"], "n-1");
  EXPECT_EQ(p["level"], "info");
  EXPECT_FALSE(p.contains("contexts"));
  EXPECT_FALSE(p["tags"].contains("request"));
}

TEST(Hub, ErrorsAndPanicsBecomeExceptions) {
  auto t = std::make_shared<RecordingTransport>();
  auto c = NewClient(t);
  Hub hub(c, Scope{});
  Error base = Error::New("connection refused");
  hub.CaptureError(Errorf("exec %s %v: %w", "systemctl", 3, base));
  Scope s = hub.CopyScope();
  RequestInfo req;
  req.method = "GET";
  req.url = "http://127.0.0.1:8090/api/nodes";
  req.headers = {{"Cookie", "quarnel_session=abc"}, {"Accept", "application/json"}};
  s.SetRequest(req);
  hub.Recover(std::make_exception_ptr(std::logic_error("nil pointer")), s);
  ASSERT_TRUE(hub.Flush(2s));

  auto sent = t->sent();
  ASSERT_EQ(sent.size(), 2u);
  auto err = EventOf(sent[0].body);
  const auto& chain = err["exception"]["values"];
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]["value"], "connection refused");
  EXPECT_EQ(chain[1]["value"], "exec systemctl 3: connection refused");
  EXPECT_TRUE(chain[1].contains("stacktrace"));
  EXPECT_EQ(err["level"], "error");

  auto panic = EventOf(sent[1].body);
  const auto& x = panic["exception"]["values"][0];
  EXPECT_EQ(x["type"], "std::logic_error");
  EXPECT_EQ(x["value"], "nil pointer");
  EXPECT_EQ(x["mechanism"]["type"], "panic");
  EXPECT_EQ(x["mechanism"]["handled"], false);
  EXPECT_EQ(panic["level"], "fatal");
  EXPECT_EQ(panic["request"]["url"], "http://127.0.0.1:8090/api/nodes");
  EXPECT_FALSE(panic["request"]["headers"].contains("Cookie"));
  EXPECT_EQ(panic["request"]["headers"]["Accept"], "application/json");
}

}  // namespace
}  // namespace quarnel::obs
