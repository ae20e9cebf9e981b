/*
 * Drives Reporter round by round against a scripted server and checks what each answer does to the
 * wake channel, the log cursor and the chosen endpoint. The server keeps the requests it got, so a
 * test reads the bodies back to see which log lines went out. Reporter logs into the same ring it
 * reports from, so its own failure lines turn up in a later report.
 */
#include "agent/run.h"

#include <gtest/gtest.h>

#include "agent/testing/fakes.h"
#include "base/json.h"

namespace quarnel::agent {
namespace {

using testing::ScriptedServer;

// Members initialise in declaration order: ring needs clock, endpoints logs into ring, and
// reporter comes last as it refers to the others.
struct Harness {
  explicit Harness(std::vector<std::string> urls) : ring(clock), endpoints(std::move(urls), DaemonLog(&ring)), wake(1) {
    reporter = std::make_unique<Reporter>(
        endpoints, client, ring, wake, [] { return Report{}; }, DaemonLog(&ring));
  }
  FakeTimeSource clock;
  LogBuffer ring;
  Endpoints endpoints;
  ControlClient client;
  Channel<int> wake;
  std::unique_ptr<Reporter> reporter;
};

std::vector<std::string> LogTexts(const std::string& body) {
  std::vector<std::string> out;
  Result<json::Value> v = json::Parse(body);
  if (!v.ok()) return out;
  if (const json::Value* logs = v->Find("logs")) {
    for (const auto& l : logs->items()) out.push_back(l.Find("msg")->text());
  }
  return out;
}

TEST(SendReport, OnlyAHigherDesiredGenerationWakesTheReconcileLoop) {
  ScriptedServer server({{200, R"({"desired_generation":4})"},
                         {200, R"({"desired_generation":4})"},
                         {200, R"({"desired_generation":3})"},
                         {200, R"({"desired_generation":6})"},
                         {200, "not json"}});
  Harness h({server.url()});
  std::vector<bool> woke;
  // TryReceive empties the channel each round, so a flag belongs to one answer: 4 beats the
  // starting 0, the second 4 and the 3 do not beat 4, and 6 does.
  for (int i = 0; i < 5; ++i) {
    h.reporter->sendReport();
    woke.push_back(h.wake.TryReceive().has_value());
  }
  EXPECT_EQ(woke, (std::vector<bool>{true, false, false, true, false}));
}

TEST(SendReport, LogLinesComeAgainUntilAReportIsAccepted) {
  ScriptedServer server({{503, ""}, {200, "{}"}, {200, "{}"}});
  Harness h({server.url()});
  h.ring.Write("early one");
  h.ring.Write("early two");
  h.reporter->sendReport();  // 503: logs "report: HTTP 503"
  h.reporter->sendReport();
  h.reporter->sendReport();
  std::vector<std::string> bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(server.paths(), std::vector<std::string>(3, "/agent/report"));
  EXPECT_EQ(LogTexts(bodies[0]), (std::vector<std::string>{"early one", "early two"}));
  EXPECT_EQ(LogTexts(bodies[1]), (std::vector<std::string>{"early one", "early two", "report: HTTP 503"}));
  EXPECT_TRUE(LogTexts(bodies[2]).empty());
  EXPECT_EQ(bodies[2].find("\"logs\""), std::string::npos);
  EXPECT_EQ(h.reporter->cursor(), 3);
}

TEST(SendReport, NoAnswerFailsOverAndKeepsTheCursor) {
  ScriptedServer server({{200, "{}"}});
  Harness h({"http://127.0.0.1:1", server.url()});
  // The first URL gives no answer, so this round only leaves two lines in the ring; the next one
  // delivers them as the server's first request.
  h.reporter->sendReport();
  EXPECT_EQ(h.endpoints.base(), server.url());
  EXPECT_EQ(h.reporter->cursor(), 0);
  auto [lines, newest] = h.ring.since(0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Msg.rfind("report: ", 0), 0u) << lines[0].Msg;
  EXPECT_EQ(lines[1].Msg, "control: failing over to " + server.url());
  h.reporter->sendReport();
  EXPECT_EQ(LogTexts(server.bodies()[0]).size(), 2u);
  EXPECT_EQ(h.reporter->cursor(), newest);
}

}  // namespace
}  // namespace quarnel::agent
