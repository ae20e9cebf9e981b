// Node verb dispatch on a real, migrated database: the command it queues,
// the relay entry that carries the payload, reuse of a pending twin, and
// every refusal with its console status.
#include <nlohmann/json.hpp>

#include "commands/notifier.h"
#include "commands/relay.h"
#include "commands/store.h"
#include "fleet/telemetry_store.h"
#include "marketplace/store.h"
#include "placement/node_verbs.h"
#include "placement/testing_placement.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;

// Sets up one node, n1_, whose agent reports the sandbox capability, and one extension, "ext_pg",
// with stored module bytes, so a dispatch succeeds unless a test takes one of these away.
class NodeVerbsTest : public testing::PlacementDbTest {
 protected:
  void SetUp() override {
    PlacementDbTest::SetUp();
    // A fatal assertion only leaves the function it stands in, so a failed base set-up has to be
    // checked before st_ is used.
    if (HasFatalFailure()) return;
    queue_ = std::make_unique<commands::CommandStore>(*st_);
    relay_ = std::make_unique<commands::SecretRelay>(clock_);
    dispatch_ = std::make_unique<NodeVerbDispatch>(*st_, *queue_, relay_.get(), &notify_);
    n1_ = node("n1");
    // Without this report the capability check would refuse each dispatch to n1_ before the module
    // or the relay is reached.
    report(n1_, R"({"delivery_capabilities":["ext-sandbox@1"]})");
    installExtension("ext_pg", "Postgres", R"({"implements":"role@1"})");
    ASSERT_TRUE(marketplace::ExtensionStore(*st_).PutExtensionWASM(ctx_, "ext_pg", "wasm-bytes", "sha256:ab", "sig").ok());
  }
  void report(const std::string& node, const std::string& snapshot) {
    fleet::HealthReport h;
    h.NodeID = node;
    h.Snapshot = snapshot;
    h.T = 100;
    ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, h).ok());
  }
  // Counts rows of any status, so a reused twin shows as an unchanged count.
  int64_t commandsOf(const std::string& node) {
    return Count("SELECT count(*) FROM node_commands WHERE node = " + Lit(node));
  }
  // The fixed default key lets two calls with the same verb become twins, while a different verb
  // under that key does not.
  Result<commands::NodeCommand> tenantVerb(const std::string& verb, const std::string& payload,
                                           const std::string& key = "tenant:tn_1:tenant_create") {
    return dispatch_->DispatchNodeVerb(ctx_, n1_, "ext_pg", verb, payload, key, "saga");
  }
  static ExtInvokeSpec specOf(const commands::NodeCommand& cmd) {
    // Decode returns an error that is true on failure, hence EXPECT_FALSE for a spec that reads
    // well.
    ExtInvokeSpec spec;
    EXPECT_FALSE(json::Decode(cmd.Spec, spec)) << cmd.Spec;
    return spec;
  }

  commands::Notifier notify_;
  std::unique_ptr<commands::CommandStore> queue_;
  std::unique_ptr<commands::SecretRelay> relay_;
  // Declared after the queue, the relay and the notifier it borrows, so it is destroyed before
  // them.
  std::unique_ptr<NodeVerbDispatch> dispatch_;
  std::string n1_;
};

TEST_F(NodeVerbsTest, QueuesTheVerbWithItsPayloadInTheRelayAndWakesTheNode) {
  // The waiter is registered before the dispatch, since the wake happens inside it and woken is
  // read right after it returns.
  std::shared_ptr<commands::Waiter> waiter = notify_.Register(n1_);
  bool woken = false;
  waiter->OnWake([&](bool w) { woken = w; });

  Result<commands::NodeCommand> cmd = tenantVerb("pg_create", R"({"db":"db_1","password":"s3cret"})");
  ASSERT_TRUE(cmd.ok()) << cmd.error().message();
  EXPECT_TRUE(woken);
  EXPECT_EQ(cmd->Action, "ext.invoke");
  EXPECT_EQ(cmd->PName, "tenant:tn_1:tenant_create");
  EXPECT_EQ(cmd->RequestedBy, "saga");
  EXPECT_EQ(cmd->Status, "pending");
  ExtInvokeSpec spec = specOf(*cmd);
  EXPECT_EQ(spec.ExtID, "ext_pg");
  EXPECT_EQ(spec.Digest, "sha256:ab");
  EXPECT_EQ(spec.Verb, "pg_create");
  EXPECT_EQ(spec.ConfigHash, "");
  // The password may travel only through the relay: neither the command's spec nor an event row
  // may contain it.
  EXPECT_EQ(cmd->Spec.find("s3cret"), std::string::npos);
  for (const std::string& data : Column("SELECT data FROM events")) EXPECT_EQ(data.find("s3cret"), std::string::npos);

  // The reference from the spec, together with the node's id, gives back the payload exactly as it
  // was passed in.
  std::optional<commands::RelayValues> payload = relay_->Take(n1_, spec.PayloadRef);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, (commands::RelayValues{{"payload", R"({"db":"db_1","password":"s3cret"})"}}));
}

TEST_F(NodeVerbsTest, APendingTwinIsReturnedAndAnotherVerbQueuesAgain) {
  Result<commands::NodeCommand> first = tenantVerb("pg_create", R"({"password":"one"})");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Same key and verb but another password: the first command comes back, one row and one relay
  // entry exist, and the entry still reads "one".
  Result<commands::NodeCommand> again = tenantVerb("pg_create", R"({"password":"two"})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CommandID, first->CommandID);
  EXPECT_EQ(commandsOf(n1_), 1);
  EXPECT_EQ(relay_->Len(), 1u) << "the second payload is not kept";
  EXPECT_EQ(relay_->Take(n1_, specOf(*first).PayloadRef)->at("payload"), R"({"password":"one"})");

  // Under the same key a new verb is no twin, so the count goes from 1 to 2.
  Result<commands::NodeCommand> other = tenantVerb("pg_create_v2", "");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->CommandID, first->CommandID);
  EXPECT_EQ(commandsOf(n1_), 2);
  EXPECT_EQ(relay_->Take(n1_, specOf(*other).PayloadRef)->at("payload"), "null") << "an empty payload";
}

TEST_F(NodeVerbsTest, RoleTestsAreFingerprintedAndProbesAreNot) {
  RoleStore roles(*st_, *fleet_);
  // The assignment must exist with its configuration before the test is dispatched, because the
  // fingerprint is taken from the stored text.
  ASSERT_TRUE(roles.AssignNodeExtension(ctx_, n1_, "ext_pg", "alice", {}).ok());
  ASSERT_TRUE(roles.SetNodeExtensionRole(ctx_, n1_, "ext_pg", "existing", R"({"port":5432})", "alice").ok());

  Result<commands::NodeCommand> test = dispatch_->dispatchNodeVerb(ctx_, n1_, "ext_pg", "pg_check", "{}", false, "al");
  ASSERT_TRUE(test.ok()) << test.error().message();
  EXPECT_EQ(test->PName, "asg:" + n1_ + ":ext_pg");
  EXPECT_EQ(specOf(*test).ConfigHash, commands::ConfigHash(R"({"port":5432})"));

  // Node, extension and verb equal those of the pending test; only the "probe:" prefix keeps it
  // from being returned as a twin.
  Result<commands::NodeCommand> probe = dispatch_->dispatchNodeVerb(ctx_, n1_, "ext_pg", "pg_check", "{}", true, "al");
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  EXPECT_EQ(probe->PName, "probe:" + n1_ + ":ext_pg");
  // Looks at the raw JSON, because a decoded spec would show an empty ConfigHash whether the key
  // was left out or written empty.
  EXPECT_FALSE(nlohmann::json::parse(probe->Spec).contains("config_hash")) << probe->Spec;

  // The configuration changes while the test runs: its verdict is dropped.
  clock_.Advance(std::chrono::milliseconds(1));
  // The stored port goes from 5432 to 6432, so the fingerprint in the queued command no longer
  // matches the assignment.
  ASSERT_TRUE(roles.SetNodeExtensionRole(ctx_, n1_, "ext_pg", "existing", R"({"port":6432})", "alice").ok());
  ASSERT_TRUE(queue_->ClaimCommand(ctx_, *test).ok());
  // Read again after the claim, so that the completion works on the row as it now stands and not
  // on the copy from the dispatch.
  Result<commands::NodeCommand> delivered = queue_->CommandByCommandID(ctx_, test->CommandID);
  ASSERT_TRUE(delivered.ok());
  ASSERT_TRUE(queue_->CompleteCommand(ctx_, true, R"({"ok":true,"summary":"up"})", *delivered).ok());
  Result<std::vector<NodeExtension>> view = roles.NodeExtensions(ctx_, n1_);
  ASSERT_TRUE(view.ok() && view->size() == 1);
  // A successful verdict came in, yet the state is still the one that saving the configuration
  // left.
  EXPECT_EQ(view->front().State, "configured");
}

TEST_F(NodeVerbsTest, RefusalsLeaveNothingBehind) {
  // Reports a capability, but not the one needed, which is why its message names ext-sandbox@1
  // where the silent and the missing node's messages do not.
  const std::string old_agent = node("old");
  report(old_agent, R"({"delivery_capabilities":["agent-update@1"]})");
  const std::string silent = node("silent");
  installExtension("ext_bare", "Bare");
  const std::string too_old = "store: the server agent must be updated before this service change";
  const std::string must_update = ": the node's agent must be updated to run extensions (ext-sandbox@1)";
  struct Case {
    std::string label, node, ext;
    bool relay;
    std::string error;
    int status;
  };
  // Each row breaks one condition and keeps the others good, so the error shows which check
  // refused.
  const Case cases[] = {
      {"no relay", n1_, "ext_pg", false, "no relay configured on this engine", 502},
      {"agent without the sandbox", old_agent, "ext_pg", true, too_old + ": ext-sandbox@1" + must_update, 409},
      {"no health report", silent, "ext_pg", true, too_old + must_update, 409},
      {"no such node", "node_missing", "ext_pg", true, too_old + must_update, 409},
      {"no module stored", n1_, "ext_bare", true, "the extension has no installed bytes to run on the node", 502},
  };
  for (const Case& c : cases) {
    // Built anew for each row because the relay pointer is fixed at construction.
    NodeVerbDispatch dispatch(*st_, *queue_, c.relay ? relay_.get() : nullptr, &notify_);
    Result<commands::NodeCommand> cmd = dispatch.DispatchNodeVerb(ctx_, c.node, c.ext, "v", "{}", "k", "saga");
    ASSERT_FALSE(cmd.ok()) << c.label;
    EXPECT_EQ(cmd.error().message(), c.error) << c.label;
    EXPECT_EQ(nodeVerbStatus(cmd.error()), c.status) << c.label;
    EXPECT_NE(KindOf(cmd.error()), ErrorKind::kUnknown) << c.label << ": the console shows its text";
  }
  // Checked once after the loop: zero rows and entries mean that none of the five refusals left
  // anything.
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), 0);
  EXPECT_EQ(relay_->Len(), 0u);
}

TEST_F(NodeVerbsTest, AFullQueueIsTooManyRequestsAndKeepsNoPayload) {
  // Fills the queue to its limit with commands of another action, so the refusal comes from the
  // count and not from a twin.
  for (int i = 0; i < commands::kMaxPendingCommands; ++i) {
    ASSERT_TRUE(queue_->CreateCommand(ctx_, n1_, "n1", "kill", 100 + i, "TERM", "", "alice").ok());
  }
  Result<commands::NodeCommand> cmd = tenantVerb("pg_create", R"({"password":"x"})");
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().message(), "store: node has too many pending commands");
  EXPECT_EQ(nodeVerbStatus(cmd.error()), 429);
  // Queueing fails after the payload was put into the relay, so zero entries show that the
  // dispatch took it out again.
  EXPECT_EQ(relay_->Len(), 0u);
}

}  // namespace
}  // namespace quarnel::placement
