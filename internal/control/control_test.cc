/*
 * Runs the control listener on loopback and calls it over TLS with client certificates from a test
 * authority, then checks both the HTTP answer and what the stores, hub, relay and log hold
 * afterwards. A test sets opts_ before StartServer, because the Server keeps its own copy of the
 * options, and then enrolls nodes with NewAgent and sends requests as them. Failure answers are
 * reached by killing the database or dropping a table, after the set-up that still needs it.
 * ResultTest adds helpers that bring a command to the pending or delivered state before a result
 * is posted.
 */
#include "control/control.h"
#include "commands/store.h"
#include "commands/verdicts.h"
#include "control/store.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "control/control_test_fixture.h"
#include "dovrin-db-clients/literal.h"
#include "http/testing_server.h"

namespace quarnel::control {
namespace {

using namespace std::chrono_literals;

// Spells out the wire keys itself, so a key renamed on the server's side leaves a field empty here
// and fails the comparison.
struct Config {
  std::string sentry_dsn;
  std::string environment;
  std::vector<std::string> control_urls;
};

template <class F>
void JsonFields(F& f, Config& c) {
  f("sentry_dsn", c.sentry_dsn);
  f("environment", c.environment);
  f("control_urls", c.control_urls);
}

struct ReportReply {
  bool ok = false;
  // Starts at -1 so that a missing key cannot pass for 0, the answer to a node without releases.
  int64_t desired_generation = -1;
};

template <class F>
void JsonFields(F& f, ReportReply& r) {
  f("ok", r.ok);
  f("desired_generation", r.desired_generation);
}

TEST_F(ControlTest, AuthenticationRefusesAllButTheNodesCurrentCertificate) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  Agent& reissued = NewAgent("edge-2");
  // An Error is true when it holds a failure, so ASSERT_FALSE expects success throughout these
  // tests. Reissuing the token is enough to end the use of edge-2's certificate, which is
  // otherwise unchanged.
  ASSERT_FALSE(fleet::NodeStore(*st_, {}).ReissueToken(ctx_, "hash", 1, "alice", reissued.node));
  testing::NodeCert stranger = Must(fleet_.Issue("no-such-node"));
  // Carries edge-1's own ID and comes from the same authority as a.cert, so the handshake and the
  // node lookup both pass and only the fingerprint comparison can refuse it.
  testing::NodeCert old_cert = Must(fleet_.Issue(a.node.ID));  // issued, then replaced below
  // A second authority that signs the right node ID: the name alone must not get a client through
  // the handshake.
  testing::TestFleet foreign = Must(testing::TestFleet::Generate());
  testing::NodeCert foreign_cert = Must(foreign.Issue(a.node.ID));

  struct Case {
    std::string name;
    std::unique_ptr<http::Client> client;
    int status;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"current certificate", ClientWith(a.cert), 200, ""});
  cases.push_back({"unknown node", ClientWith(stranger), 403, "unknown node\n"});
  cases.push_back({"reissued node", ClientWith(reissued.cert), 403, "certificate is not the node's current one\n"});
  cases.push_back(
      {"not the stored certificate", ClientWith(old_cert), 403, "certificate is not the node's current one\n"});
  for (Case& c : cases) {
    Result<http::ClientResponse> resp = Call(*c.client, "GET", "/agent/config");
    // The refusals in this table have to arrive as HTTP replies, so a failed handshake would be an
    // error here, not a pass.
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.name;
    // An empty body in the table means that the body is not compared.
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body) << c.name;
    }
  }

  // A client without a certificate, or with one of another authority, does
  // not get past the handshake.
  http::ClientOptions bare;
  // The client accepts the server's certificate, so it is the missing client certificate that ends
  // the connection.
  bare.tls.roots = fleet_.pool();
  bare.timeout = 10s;
  http::Client anonymous(bare);
  EXPECT_FALSE(Call(anonymous, "GET", "/agent/config").ok());
  auto foreign_client = ClientWith(foreign_cert);
  EXPECT_FALSE(Call(*foreign_client, "GET", "/agent/config").ok());
}

// Silent connections from several loopback addresses, each within the
// per-address bound, together past the listener's handshake budget: an
// enrolled node's requests, each on a connection of its own, are all served.
// The caps are those start-up gives the control listener under 20,000 and
// 1,024 open files.
TEST_F(ControlTest, SilentConnectionsFromManyAddressesLeaveANodesRequestsServed) {
  // The handshake budget is a quarter of the cap. For 14654 that is 3663, and 60 addresses with 64
  // connections each make 3840; for 576 it is 144, and 3 addresses make 192. The last case stays
  // below the budget with 64 connections but fills the per-address bound of the very address the
  // node dials from.
  struct Case {
    const char* label;
    size_t cap;
    int first_source;  // 127.0.0.N; the node dials from 127.0.0.1
    int sources;
  } cases[] = {
      {"60 addresses, 20,000 open files", 14654, 2, 60},
      {"3 addresses, 1,024 open files", 576, 2, 3},
      {"from the node's own address", 576, 1, 1},
  };
  Agent& a = NewAgent("node-flooded");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    opts_.MaxConnections = c.cap;
    StartServer();
    // Holds the connections open while the node's requests run; dropping one would free its place
    // in the listener.
    std::vector<std::unique_ptr<http::testing::RawConn>> flood;
    for (int src = 0; src < c.sources; ++src) {
      const std::string from = "127.0.0." + std::to_string(c.first_source + src);
      for (size_t i = 0; i < kMaxHandshakingPerAddr; ++i) {
        auto conn = http::testing::RawConn::Dial(listener_->Addr(), {.rcvbuf = 0, .from = from});
        ASSERT_TRUE(conn.ok()) << from << ": " << conn.error().message();
        flood.push_back(std::move(*conn));
      }
    }
    int served = 0;
    for (int i = 0; i < 16; ++i) {
      // A client kept across the loop could reuse its first connection and would then need only
      // one handshake.
      std::unique_ptr<http::Client> fresh = ClientWith(a.cert);
      Result<http::ClientResponse> r = Call(*fresh, "GET", "/agent/config");
      // Counted, not asserted one by one, so a failure shows how many of the 16 got through.
      if (r.ok() && r->status == 200) ++served;
    }
    EXPECT_EQ(served, 16);
    flood.clear();
    // The order matters: closing the listener lets Serve return, the join waits for its thread,
    // and the Server goes last because the listener's handlers point into it. The next case then
    // starts afresh with another cap.
    listener_->Close();
    serving_.join();
    listener_.reset();
    server_.reset();
  }
}

TEST_F(ControlTest, AStoppedDatabaseIsUnavailableNotUnknown) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  // Killed only after the node is enrolled, which needs the database. The handshake does not, so
  // the request still reaches authNode and fails at the node lookup.
  ASSERT_FALSE(db().Kill());
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/config");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "node store unavailable\n");
}

TEST_F(ControlTest, ConfigIsTheReportingSettingsWithTheURLsInOrder) {
  opts_.SentryDSN = "https://key@errors.example/1";
  opts_.Environment = "staging";
  opts_.ControlURLs = {"https://control.example.com:8091", "https://203.0.113.5:8091"};
  StartServer();
  Agent& a = NewAgent("edge-1");
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/config");
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/json");
  Config got;
  ASSERT_FALSE(json::Decode(resp->body, got)) << resp->body;
  EXPECT_EQ(got.sentry_dsn, opts_.SentryDSN);
  EXPECT_EQ(got.environment, "staging");
  // Comparing whole vectors checks the order of the URLs as well as their values.
  EXPECT_EQ(got.control_urls, opts_.ControlURLs);
}

TEST_F(ControlTest, RoutesOfLaterFeaturesAnswer404UntilGivenAHandler) {
  Server bare(opts_);
  // Refused although nothing has been built yet: the pattern is not among the reserved ones.
  EXPECT_TRUE(bare.Handle("GET /agent/other", [](http::ResponseWriter&, http::Request&) {}));
  // Port 0 lets the system pick a free port.
  opts_.Listen = "127.0.0.1:0";
  StartServer();
  Agent& a = NewAgent("edge-1");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/agent/renew"},
                                                        {"PUT", "/agent/transfers/mig_1/chunks/0"},
                                                        {"GET", "/agent/transfers/mig_1/chunks/0"},
                                                        {"POST", "/agent/transfers/mig_1/complete"},
                                                        {"GET", "/agent/transfers/mig_1/manifest"},
                                                        {"GET", "/agent/nothing"}}) {
    Result<http::ClientResponse> resp = Call(a, method, path, method == "GET" ? "" : "{}");
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 404) << method << " " << path;
  }
  // This path is registered, but for POST, so the mux answers 405. That sets it apart from the
  // 404s above, whose patterns were never registered.
  Result<http::ClientResponse> wrong = Call(a, "GET", "/agent/report");
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(wrong->status, 405);
  // Once the listener is built, the table is closed.
  EXPECT_TRUE(server_->Handle("POST /agent/renew", [](http::ResponseWriter&, http::Request&) {}));
}

TEST_F(ControlTest, ALaterFeatureJoinsThroughHandle) {
  // Built by hand because Handle has to run between the constructor and HTTPServer, and
  // StartServer leaves the table already closed.
  auto server = std::make_unique<Server>(opts_);
  auto renew = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("renewed"); };
  ASSERT_FALSE(server->Handle("POST /agent/renew", renew));
  // The second registration is refused and the first handler stays in place, which the request
  // below confirms.
  EXPECT_TRUE(server->Handle("POST /agent/renew", renew));
  http::ServerOptions o = Must(server->HTTPServer());
  listener_ = std::make_unique<http::Server>(std::move(o));
  ASSERT_FALSE(listener_->Listen());
  serving_ = std::thread([this] { (void)listener_->Serve(); });
  // Read after Listen, since a port left to the system is known only then.
  base_ = "https://" + listener_->Addr();
  // Only the pointer moves. The Server stays at its address, so the handlers that captured it
  // remain valid while the other thread serves.
  server_ = std::move(server);
  Agent& a = NewAgent("edge-1");
  Result<http::ClientResponse> resp = Call(a, "POST", "/agent/renew", "{}");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "renewed");
}

// A report body of exactly `size` bytes.
std::string reportOfSize(size_t size) {
  std::string head = R"({"agent_version":"1.2.3","cpu_pct":7,"hostname":")";
  std::string tail = R"("})";
  // The head is 49 bytes and the tail 2, so a size of 524288 takes 524237 letters. The size must
  // be at least 51, or the unsigned subtraction wraps round.
  return head + std::string(size - head.size() - tail.size(), 'h') + tail;
}

TEST_F(ControlTest, ReportBodyIsBoundedAt512KiB) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  Result<http::ClientResponse> at = Call(a, "POST", "/agent/report", reportOfSize(524288));
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->status, 200) << at->body;
  Result<http::ClientResponse> over = Call(a, "POST", "/agent/report", reportOfSize(524289));
  // Still well-formed JSON, so its length alone causes the refusal.
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "bad report\n");
  Result<http::ClientResponse> garbage = Call(a, "POST", "/agent/report", "{not json");
  ASSERT_TRUE(garbage.ok());
  EXPECT_EQ(garbage->status, 400);
}

TEST_F(ControlTest, ReportStoresSnapshotMetricsProcessesAndLogs) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  // Subscribed before the report is sent, because the event is published while the request is
  // being handled.
  auto sub = hub_->Subscribe(a.node.ID);
  // Worked out as report does it, milliseconds cut to seconds, so the times below can be compared
  // exactly.
  const int64_t t = clock_.NowMillis() / 1000;
  Result<http::ClientResponse> resp = Call(a, "POST", "/agent/report",
                                           R"({"agent_version":"2.0.1","os":"debian","hostname":"edge-host",)"
                                           R"("cpu_pct":12,"mem_used":100,"mem_total":200,"disk_used":3,)"
                                           R"("disk_total":4,"net_in":5,"net_out":6,)"
                                           R"("snapshot":{"processes":[{"pid":42,"name":"nginx","cpu_pct":1.5,)"
                                           R"("mem_kb":900}],"uptime":7},"logs":[{"ts":5,"msg":"hello"}]})");
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/json");
  ReportReply reply;
  ASSERT_FALSE(json::Decode(resp->body, reply));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.desired_generation, 0);

  fleet::NodeHealth health = Must(fleet::TelemetryStore(*st_).GetHealth(ctx_, a.node.ID));
  // The engine does not decode "uptime" itself, so finding it shows that the snapshot's other
  // members are kept too.
  EXPECT_NE(health.Snapshot.find("\"uptime\":7"), std::string::npos) << health.Snapshot;
  EXPECT_EQ(health.Updated, t);
  fleet::Node node = Must(fleet::NodeStore(*st_, {}).NodeByID(ctx_, a.node.ID));
  EXPECT_EQ(node.AgentVersion, "2.0.1");
  EXPECT_EQ(node.Hostname, "edge-host");
  EXPECT_EQ(node.LastSeen, t);
  // Samples, log lines and points are keyed in milliseconds, while Updated and LastSeen are in
  // seconds, hence the factor of 1000.
  std::vector<fleet::ProcSample> procs = Must(fleet::TelemetryStore(*st_).ProcessesAt(ctx_, a.node.ID, t * 1000));
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].Name, "nginx");
  std::vector<fleet::LogLine> lines = Must(fleet::TelemetryStore(*st_).LogsSince(ctx_, a.node.ID, 0, t * 1000));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Msg, "hello");
  std::vector<fleet::MetricPoint> points =
      Must(fleet::TelemetryStore(*st_).MetricsHistory(ctx_, a.node.ID, 0, t * 1000, 0));
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Ts, t * 1000);
  EXPECT_EQ(points[0].Usage.CPUPct, 12);

  // No wait is needed: report publishes before it writes its reply, so the event is queued by the
  // time Call returns.
  std::optional<events::Event> ev = sub.channel->TryReceive();
  ASSERT_TRUE(ev.has_value());
  fleet::MetricPoint live;
  ASSERT_FALSE(json::Decode(ev->Point.text, live));
  // The live point and the stored one must agree in time and usage, or a viewer would see a sample
  // change when it is read back from history.
  EXPECT_EQ(live, points[0]);
  EXPECT_EQ(ev->Updated, t);
  EXPECT_NE(ev->Snapshot.text.find("\"uptime\":7"), std::string::npos);
  sub.cancel();
}

TEST_F(ControlTest, AReportWithoutSnapshotStoresAnEmptyObjectAndNoProcesses) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  const int64_t t = clock_.NowMillis() / 1000;
  Result<http::ClientResponse> resp = Call(a, "POST", "/agent/report", R"({"agent_version":"2.0.1"})");
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200);
  // An absent snapshot is stored as an empty object, not as empty text, so readers of the column
  // still get valid JSON.
  EXPECT_EQ(Must(fleet::TelemetryStore(*st_).GetHealth(ctx_, a.node.ID)).Snapshot, "{}");
  EXPECT_TRUE(Must(fleet::TelemetryStore(*st_).ProcessesAt(ctx_, a.node.ID, t * 1000)).empty());
}

TEST_F(ControlTest, ReportAnswersTheHighestReleaseGeneration) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  std::vector<control::planResource> doc = {{"file", "/etc/motd", {{"content", "hi"}}}};
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", doc));
  // Changed so that the second SetRelease carries a different document from the first.
  doc[0].Spec["content"] = "bye";
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:a", "test", doc));
  ASSERT_FALSE(ReleaseStore(*st_).SetRelease(ctx_, a.node.ID, "site:b", "test", doc));
  // Taken from the store, not written as a number, so the test does not depend on how generations
  // are counted. The check that it exceeds 1 keeps a fixed 0 or 1 in the reply from passing.
  const int64_t want = Must(ReleaseStore(*st_).MaxReleaseGeneration(ctx_, a.node.ID));
  ASSERT_GT(want, 1);
  Result<http::ClientResponse> resp = Call(a, "POST", "/agent/report", "{}");
  ASSERT_TRUE(resp.ok());
  ReportReply reply;
  ASSERT_FALSE(json::Decode(resp->body, reply));
  EXPECT_EQ(reply.desired_generation, want);
}

TEST_F(ControlTest, ReportFailuresAfterTheHealthWriteKeepThe200) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  // Leaves the health write intact and breaks only the log step. The report has to carry a log
  // line, since RecordLogs is not called for an empty list.
  ASSERT_FALSE(conn().Exec(ctx_, "DROP TABLE node_logs"));
  Result<http::ClientResponse> resp = Call(a, "POST", "/agent/report", R"({"logs":[{"ts":1,"msg":"x"}]})");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(logs_.With("record logs failed").size(), 1u);

  // The health write itself needs this table, so the failure now comes at the one step that turns
  // a report into a 502.
  ASSERT_FALSE(conn().Exec(ctx_, "DROP TABLE node_metrics"));
  Result<http::ClientResponse> failed = Call(a, "POST", "/agent/report", "{}");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(failed->body, "store\n");
  EXPECT_EQ(logs_.With("health report store failed").size(), 1u);
}

// The command result route.
class ResultTest : public ControlTest {
 protected:
  // Leaves the command pending: it has been created, but no agent has claimed it.
  commands::NodeCommand Queue(Agent& a, std::string_view action = "reset") {
    return Must(commands::CommandStore(*st_).CreateCommand(ctx_, a.node.ID, a.node.Name, action, 0, "", "", "alice"));
  }
  commands::NodeCommand Delivered(Agent& a) {
    commands::NodeCommand cmd = Queue(a);
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(Must(commands::CommandStore(*st_).ClaimCommand(ctx_, cmd)));
    // Read back so that the caller holds the row as it stands after the claim.
    return Must(commands::CommandStore(*st_).CommandByCommandID(ctx_, cmd.CommandID));
  }
  // Takes the body as raw text so that tests can also send malformed or oversized ones.
  Result<http::ClientResponse> Post(Agent& a, const std::string& cid, std::string body) {
    return Call(a, "POST", "/agent/commands/" + cid + "/result", std::move(body));
  }
};

TEST_F(ResultTest, TheFirstResultCompletesAndARepeatChangesNothing) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  commands::NodeCommand cmd = Delivered(a);
  // Both texts are given: the output wins over the error and is stored without its surrounding
  // blanks.
  Result<http::ClientResponse> first = Post(a, cmd.CommandID, R"({"ok":true,"result":"  done \n","error":"e"})");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "ok");
  commands::NodeCommand after = Must(commands::CommandStore(*st_).CommandByCommandID(ctx_, cmd.CommandID));
  EXPECT_EQ(after.Status, "succeeded");
  EXPECT_EQ(after.Result, "done");

  // The repeat contradicts the first result on purpose. The agent still gets its "ok", but neither
  // the status nor the text may move.
  Result<http::ClientResponse> second = Post(a, cmd.CommandID, R"({"ok":false,"error":"late"})");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "ok");
  commands::NodeCommand again = Must(commands::CommandStore(*st_).CommandByCommandID(ctx_, cmd.CommandID));
  EXPECT_EQ(again.Status, "succeeded");
  EXPECT_EQ(again.Result, "done");
}

// Records that it was asked, through a statement in the completion's batch.
class MarkingVerdicts : public commands::CommandVerdicts {
 public:
  std::vector<std::string> VerdictStmts(const Context&, dovrindb::Conn&, bool ok, std::string_view result,
                                        const commands::NodeCommand& cmd) override {
    // The row holds the verdict and the text together, so ok with the result "done" is stored as
    // "true done". Lit quotes the text, which comes from the agent.
    return {Format("INSERT INTO settings (skey, sval) VALUES ('verdict:%s', %s)", cmd.CommandID,
                   dovrindb::Lit(std::string(ok ? "true " : "false ") + std::string(result)))};
  }
};

TEST_F(ResultTest, TheEnginesQueueRecordsTheFeaturesVerdictsWithTheResult) {
  MarkingVerdicts verdicts;
  commands::CommandStore queue(*st_, &verdicts);
  // Without this the server would complete the command through a queue of its own, which knows
  // nothing of these verdicts, and no row would appear.
  opts_.Commands = &queue;
  StartServer();
  Agent& a = NewAgent("edge-1");
  commands::NodeCommand cmd = Delivered(a);
  Result<http::ClientResponse> posted = Post(a, cmd.CommandID, R"({"ok":true,"result":"done"})");
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(Column("SELECT sval FROM settings WHERE skey = 'verdict:" + cmd.CommandID + "'"),
            std::vector<std::string>{"true done"});
}

TEST_F(ResultTest, AFailedVerbStoresItsErrorWhenThereIsNoOutput) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  commands::NodeCommand cmd = Delivered(a);
  // The output is blank but not empty, so this also checks that it is trimmed before the error is
  // chosen in its place.
  Result<http::ClientResponse> resp = Post(a, cmd.CommandID, R"({"ok":false,"result":"  ","error":" no such unit "})");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  commands::NodeCommand after = Must(commands::CommandStore(*st_).CommandByCommandID(ctx_, cmd.CommandID));
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.Result, "no such unit");
}

TEST_F(ResultTest, AResultAfterTheSweepIsAcceptedAndLoggedButChangesNothing) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  commands::NodeCommand cmd = Delivered(a);
  // Three minutes is past the two-minute limit given to the sweep, so the delivered command is
  // timed out before its result arrives.
  clock_.Advance(3min);
  ASSERT_EQ(commands::CommandStore(*st_).SweepDeliveredCommands(ctx_, 2min).TimedOut, 1);
  Result<http::ClientResponse> resp = Post(a, cmd.CommandID, R"({"ok":true,"result":"done"})");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(Must(commands::CommandStore(*st_).CommandByCommandID(ctx_, cmd.CommandID)).Status, "timed_out");
  std::vector<std::string> late = logs_.With("late command result after timeout");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NE(late[0].find(cmd.CommandID), std::string::npos);
}

TEST_F(ResultTest, RefusalsOfTheResultRoute) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  Agent& b = NewAgent("edge-2");
  // Never claimed, so a result for it is refused with 409 even though the node and the body are
  // right.
  commands::NodeCommand pending = Queue(a);
  // Belongs to edge-2. The same command therefore gives 403 when edge-1 posts and reaches the body
  // checks when edge-2 does.
  commands::NodeCommand delivered = Delivered(b);
  struct Case {
    std::string name;
    Agent* agent;
    std::string cid;
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"pending command", &a, pending.CommandID, R"({"ok":true})", 409, "command not delivered\n"},
      {"another node's command", &a, delivered.CommandID, R"({"ok":true})", 403, "not your command\n"},
      {"unknown command", &a, "cmd_0000000000000000", R"({"ok":true})", 404, "unknown command\n"},
      {"undecodable", &b, delivered.CommandID, "[1,", 400, "bad result\n"},
      {"16,385 bytes", &b, delivered.CommandID, R"({"ok":true,"result":")" + std::string(16385 - 23, 'r') + R"("})",
       400, "bad result\n"},
  };
  // The JSON around the text takes 23 bytes: 21 before it and 2 after it. This guards that sum,
  // since a body one byte short would be accepted.
  ASSERT_EQ(cases[4].body.size(), 16385u);
  for (const Case& c : cases) {
    Result<http::ClientResponse> resp = Post(*c.agent, c.cid, c.body);
    ASSERT_TRUE(resp.ok()) << c.name;
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body, c.text) << c.name;
  }
  // None of the refusals may have used up the command; the last post depends on it still being
  // delivered.
  EXPECT_EQ(Must(commands::CommandStore(*st_).CommandByCommandID(ctx_, delivered.CommandID)).Status, "delivered");
  // The same body one byte shorter is read.
  std::string at_limit = R"({"ok":true,"result":")" + std::string(16384 - 23, 'r') + R"("})";
  // With 16361 letters of output the body is exactly 16384 bytes, the largest that is read.
  Result<http::ClientResponse> ok = Post(b, delivered.CommandID, at_limit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ControlTest, APayloadIsHandedOutOnceAndOnlyToItsNode) {
  StartServer();
  Agent& owner = NewAgent("edge-1");
  Agent& other = NewAgent("edge-2");
  std::string ref = Must(relay_.Put(owner.node.ID, {{"payload", R"({"secret":"s3"})"}}, 10min));
  const std::string gone = "expired or already taken — run the action again\n";

  // The wrong node asks first, so the owner's success afterwards shows that a refused request does
  // not use the payload up. The text is the same as for an expired ref and does not tell the other
  // node that the ref exists.
  Result<http::ClientResponse> stolen = Call(other, "GET", "/agent/payloads/" + ref);
  ASSERT_TRUE(stolen.ok());
  EXPECT_EQ(stolen->status, 404);
  EXPECT_EQ(stolen->body, gone);

  Result<http::ClientResponse> first = Call(owner, "GET", "/agent/payloads/" + ref);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(first->header.Get("Content-Type"), "application/json");
  std::map<std::string, std::string> values;
  ASSERT_FALSE(json::Decode(first->body, values));
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"payload", R"({"secret":"s3"})"}}));

  // The first fetch removed the values, so even the owner gets nothing now, although the ten
  // minutes have not passed.
  Result<http::ClientResponse> second = Call(owner, "GET", "/agent/payloads/" + ref);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, gone);
}

TEST_F(ControlTest, WithoutARelayPayloadsAre404) {
  opts_.Relay = nullptr;
  StartServer();
  Agent& a = NewAgent("edge-1");
  // The ref need not exist, as the handler answers before it looks at it.
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/payloads/ps_00");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "no relay\n");
}

struct Bundle {
  std::string ext_id, digest, signature, wasm_b64;
};

template <class F>
void JsonFields(F& f, Bundle& b) {
  f("ext_id", b.ext_id);
  f("digest", b.digest);
  f("signature", b.signature);
  f("wasm_b64", b.wasm_b64);
}

TEST_F(ControlTest, AnInstalledModuleIsServedAsPaddedBase64) {
  StartServer();
  Agent& a = NewAgent("edge-1");
  // The length is given because the bytes begin with a zero, where a plain C string would end.
  const std::string wasm("\0asm\x01\0\0\0\xff", 9);
  ASSERT_FALSE(conn().Exec(ctx_,
                           "INSERT INTO extension_wasm (ext_id, wasm, digest, signature, updated_at) VALUES "
                           "('acme.dns', " +
                               dovrindb::BytesLit(wasm) + ", 'sha256:abcd', 'sig-1', 1)"));
  Result<http::ClientResponse> resp = Call(a, "GET", "/agent/ext-bundle/acme.dns");
  ASSERT_TRUE(resp.ok());
  ASSERT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->header.Get("Cache-Control"), "no-store");
  Bundle b;
  ASSERT_FALSE(json::Decode(resp->body, b));
  EXPECT_EQ(b.ext_id, "acme.dns");
  // The digest and signature are made up and come back as they are in the table, since the handler
  // passes them on without working them out from the module.
  EXPECT_EQ(b.digest, "sha256:abcd");
  EXPECT_EQ(b.signature, "sig-1");
  // Nine bytes make three groups of three and so twelve characters. The last byte, 0xff, yields
  // the "/" that tells the standard alphabet from the URL form.
  EXPECT_EQ(b.wasm_b64, "AGFzbQEAAAD/");
  EXPECT_EQ(Base64Decode(b.wasm_b64), wasm);

  Result<http::ClientResponse> missing = Call(a, "GET", "/agent/ext-bundle/acme.none");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such extension\n");

  // Done last, as it takes the module away for good. The same request that worked above now gets
  // 502, so a failing store is not mistaken for an extension that is not installed.
  ASSERT_FALSE(conn().Exec(ctx_, "DROP TABLE extension_wasm"));
  Result<http::ClientResponse> broken = Call(a, "GET", "/agent/ext-bundle/acme.dns");
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(broken->status, 502);
  EXPECT_EQ(broken->body, "store\n");
}

}  // namespace
}  // namespace quarnel::control
