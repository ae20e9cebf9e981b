// The node lifecycle changes that cancel pending commands (reissue, delete),
// with their races against claims and the platform DNS cleanup, on a real,
// migrated database.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/time_source.h"
#include "commands/store.h"
#include "dns/store.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/store.h"
#include "exthost/testing_invoker.h"
#include "fleet/nodes_store.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

using dovrindb::Lit;

// Gives each test one pending node, "edge-1", and helpers that queue, read back and claim its
// commands.
class NodeLifecycleDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the code below would use a store that may not have been opened.
    if (HasFatalFailure()) return;
    Result<Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, "edge-1", "", 0, 100, "", "", "alice");
    ASSERT_TRUE(n.ok()) << n.error().message();
    node_ = *n;
  }
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  // Queues a command on node_ through the real store. On failure it reports and returns an empty
  // command, so a test goes on with an empty CommandID.
  commands::NodeCommand queue(const std::string& action, int64_t pid = 0, const std::string& sig = "",
                              const std::string& pname = "", const std::string& spec = "",
                              const std::string& who = "alice") {
    Result<commands::NodeCommand> c =
        commands::CommandStore(*st_).CreateCommandSpec(ctx_, node_.ID, node_.Name, action, pid, sig, pname, spec, who);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : commands::NodeCommand{};
  }
  commands::NodeCommand read(const commands::NodeCommand& c) {
    // The id is padded with blanks on purpose, so each read back also checks that the lookup trims
    // it.
    Result<commands::NodeCommand> got = commands::CommandStore(*st_).CommandByCommandID(ctx_, " " + c.CommandID + " ");
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : commands::NodeCommand{};
  }
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }
  // An assignment of ext_role to the node with the given configuration.
  void assign(const std::string& config) {
    exec(
        Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created, mode, config, state) VALUES "
               "(%s,%s,'ext_role',1,'managed',%s,'configured')",
               Lit(node_.ID + ":ext_role"), Lit(node_.ID), Lit(config)));
  }
  std::vector<std::string> role() {
    auto rs = conn_->Query(ctx_, "SELECT state, state_msg, facts FROM node_extensions WHERE ext_id = 'ext_role'");
    EXPECT_TRUE(rs.ok());
    if (!rs.ok() || rs->Rows.empty()) return {};
    return {store::cellText(rs->Rows[0][0]), store::cellText(rs->Rows[0][1]), store::cellText(rs->Rows[0][2])};
  }

  // Claims c through another store::Store, as a second engine would. A lifecycle
  // hook runs while the change holds its connection of st_'s pool, so the
  // claim runs on a thread of its own.
  void claimOn(store::Store& other, const commands::NodeCommand& c) {
    // The thread is joined before the helper returns, so the claim is complete when the hook gives
    // control back and the batch runs. A failed ASSERT leaves just the lambda, not the test.
    std::thread([&] {
      // The command is read again through the other store, so the claim works from that engine's
      // view of the row.
      Result<commands::NodeCommand> now = commands::CommandStore(other).CommandByCommandID(ctx_, c.CommandID);
      ASSERT_TRUE(now.ok()) << now.error().message();
      Result<bool> won = commands::CommandStore(other).ClaimCommand(ctx_, *now);
      EXPECT_TRUE(won.ok() && *won) << c.Action;
    }).join();
  }

  Node node_;
};

TEST_F(NodeLifecycleDbTest, ReissuingCancelsEveryPendingCommand) {
  // The node is enrolled first, so that the reissue has a certificate to clear and a device
  // fingerprint to keep.
  ASSERT_TRUE(enroll::EnrollmentStore(*st_).markEnrolled(ctx_, "fp", 900, "device-1", node_, {}).ok());
  Result<Node> enrolled = fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_.ID);
  ASSERT_TRUE(enrolled.ok());
  // Takes over the enrolled state. The event's was_status comes from the node passed in, so the
  // old copy would record "pending".
  node_ = *enrolled;
  commands::NodeCommand done = queue("restart");
  // A finished command must come through the reissue untouched.
  exec("UPDATE node_commands SET status='succeeded' WHERE command_id = " + Lit(done.CommandID));
  // More than one read of 32 would see.
  for (int pid = 0; pid < commands::kMaxPendingCommands; ++pid) queue("kill", pid, "KILL");
  // These rows bypass the store and take the queue to kMaxPendingCommands + 8, so a cancel that
  // stopped at that limit would leave eight behind.
  for (int i = 0; i < 8; ++i) {
    exec(
        Format("INSERT INTO node_commands (command_id, node, action, pid, sig, pname, status, requested_at) VALUES "
               "(%s,%s,'reset',0,'','','pending',1)",
               Lit(Format("cmd_extra%d", i)), Lit(node_.ID)));
  }

  ASSERT_TRUE(fleet::NodeStore(*st_, {}).ReissueToken(ctx_, "newhash", 5000, "alice", node_).ok());
  Result<Node> reissued = fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_.ID);
  ASSERT_TRUE(reissued.ok());
  EXPECT_EQ(reissued->Status, "pending");
  EXPECT_EQ(reissued->CertFP, "");
  // The certificate is dropped but the device fingerprint stays, because the reissue does not
  // write that column.
  EXPECT_EQ(reissued->DeviceFP, "device-1");
  EXPECT_EQ(reissued->EnrollTokenHash, "newhash");
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands WHERE status = 'pending'"), 0);
  // The result text is the reason handed to the cancel, and the count shows that the whole queue
  // was reached, the eight extra rows included.
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands WHERE status = 'canceled' AND result = 'node unregistered'"),
            commands::kMaxPendingCommands + 8);
  // The succeeded command is not pending, so it gets neither a new status nor a cancel event.
  EXPECT_EQ(read(done).Status, "succeeded");
  EXPECT_EQ(events("command.canceled"), commands::kMaxPendingCommands + 8);
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type = 'node.reissued'"),
            std::vector<std::string>{Format(R"({"name":"edge-1","node":"%s","was_status":"enrolled"})", node_.ID)});
  // A default Node has an empty ID, which is refused before any statement is built.
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).ReissueToken(ctx_, "h", 1, "alice", Node{}), ErrNoSuchNode));
}

// Gives the node an origin, two extensions, a logical server membership, a release with its
// status, an address and a pending command, then checks which of them go with it.
TEST_F(NodeLifecycleDbTest, DeletingRemovesWhatHangsOnTheNodeAndKeepsItsHistory) {
  const std::string id = node_.ID;
  exec(
      Format("INSERT INTO node_origins (node_id, ext_id, provider_ref, attrs, source) VALUES (%s,'ext','srv','{}',"
             "'declared')",
             Lit(id)));
  // Two assignments on one node check that the delete covers each row found and not just the
  // first.
  exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES (%s,%s,'e1')", Lit(id + ":e1"), Lit(id)));
  exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES (%s,%s,'e2')", Lit(id + ":e2"), Lit(id)));
  exec(Format("INSERT INTO logical_server_nodes (mem_key, ls_id, node_id) VALUES ('m1','ls1',%s)", Lit(id)));
  exec(Format("INSERT INTO node_releases (node, owner, generation) VALUES (%s,'sub_1',1)", Lit(id)));
  exec(Format("INSERT INTO node_release_status (node, owner, generation) VALUES (%s,'sub_1',1)", Lit(id)));
  exec(Format("INSERT INTO node_ips (node_id, ip, role, assigned_sub) VALUES (%s,'10.0.0.1','shared','')", Lit(id)));
  // An assignment of another node, which the delete must leave alone.
  exec("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES ('other:e1','other','e1')");
  commands::NodeCommand pending = queue("restart");

  ASSERT_TRUE(NodeStore(*st_, {}).DeleteNode(ctx_, "alice", node_).ok());
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).NodeByID(ctx_, id).error(), ErrNoSuchNode));
  // These tables held rows of this node alone, so they must now be empty.
  for (const char* table : {"node_origins", "node_releases", "node_release_status"}) {
    EXPECT_EQ(Count(Format("SELECT count(*) FROM %s", table)), 0) << table;
  }
  EXPECT_EQ(Column("SELECT asg_key FROM node_extensions"), std::vector<std::string>{"other:e1"});
  EXPECT_EQ(Count("SELECT count(*) FROM logical_server_nodes"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM node_ips"), 1) << "addresses stay";
  // The command row itself outlives the node, canceled and with the reason as its result.
  commands::NodeCommand canceled = read(pending);
  EXPECT_EQ(canceled.Status, "canceled");
  EXPECT_EQ(canceled.Result, "node deleted");
  EXPECT_EQ(events("node.deleted"), 1);
}

// The delete reads two pending commands, the first is claimed before the batch runs, and the batch
// fails as a whole. The second attempt reads one pending command and goes through.
TEST_F(NodeLifecycleDbTest, AClaimBetweenTheDeletesReadAndItsBatchIsRetried) {
  commands::NodeCommand first = queue("restart");
  commands::NodeCommand second = queue("reboot");
  // A store of its own stands for the other engine, because the delete holds a connection of st_
  // while the hook runs.
  std::unique_ptr<store::Store> agent_side = OpenStore();  // a second engine
  ASSERT_NE(agent_side, nullptr);
  std::vector<int> tries;
  NodeStore::Options racing;
  racing.lifecycle_race_hook = [&](int attempt) {
    tries.push_back(attempt);
    // Claims on the first attempt alone, so that the second finds no race.
    if (attempt == 0) {
      claimOn(*agent_side, first);
    }
  };
  ASSERT_TRUE(NodeStore(*st_, racing).DeleteNode(ctx_, "alice", node_).ok());
  // Attempt 0 lost and attempt 1 won, so a third read was not needed.
  EXPECT_EQ(tries, (std::vector<int>{0, 1}));
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_.ID).error(), ErrNoSuchNode));
  EXPECT_EQ(read(first).Status, "delivered");  // the claim stands
  EXPECT_EQ(read(second).Status, "canceled");
  EXPECT_EQ(events("node.deleted"), 1);
  // The lost batch also held a cancel for each of the two commands. A single event shows that none
  // of it was kept.
  EXPECT_EQ(events("command.canceled"), 1);
}

// Claims one command in each attempt: the reads see three, then two, then one pending command, and
// each batch loses to the claim made just before it.
TEST_F(NodeLifecycleDbTest, ThreeClaimsBetweenReadAndBatchGiveUpAndDeleteNothing) {
  std::vector<commands::NodeCommand> cmds{queue("restart"), queue("reboot"), queue("kill", 42, "TERM")};
  std::unique_ptr<store::Store> agent_side = OpenStore();
  ASSERT_NE(agent_side, nullptr);
  int tries = 0;
  NodeStore::Options racing;
  racing.lifecycle_race_hook = [&](int attempt) {
    tries++;
    // The attempt number counts from 0 and doubles as the index into cmds, so there must be as
    // many commands as attempts.
    claimOn(*agent_side, cmds[attempt]);
  };
  Error err = NodeStore(*st_, racing).DeleteNode(ctx_, "alice", node_);
  EXPECT_EQ(tries, 3);
  // Callers tell this outcome apart by the marker, while the message names the node by its name
  // and not its ID.
  EXPECT_TRUE(Is(err, commands::ErrLifecycleRaced)) << err.message();
  EXPECT_EQ(err.message(), "store: node lifecycle kept racing command claims for edge-1");
  EXPECT_TRUE(fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_.ID).ok());
  for (const commands::NodeCommand& c : cmds) EXPECT_EQ(read(c).Status, "delivered") << c.Action;
  // The three failed batches each carried the delete and its event, and none of them may leave a
  // trace.
  EXPECT_EQ(events("node.deleted"), 0);
  EXPECT_EQ(events("command.canceled"), 0);
}

TEST_F(NodeLifecycleDbTest, PlatformDNSThatCannotBeRemovedKeepsTheNode) {
  // Records are found by the label derived from the node's ID, so the test has to store them under
  // that same label.
  const std::string label = dns::nodeLabel(node_.ID);
  exec(
      "INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref) VALUES "
      "('z1','example.com','ext_dns','acct','zref')");
  // Two records share the label. The first has no subscription and belongs to the platform, while
  // the second belongs to sub_1 and must outlive the node.
  for (const auto& [rec, ref, sub] : {std::tuple{"r1", "pref", ""}, std::tuple{"r2", "pref2", "sub_1"}}) {
    exec(
        Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, provider_ref, sub_id) VALUES "
               "(%s,'z1',%s,'A','10.0.0.1',%s,%s)",
               Lit(rec), Lit(label), Lit(ref), Lit(sub)));
  }
  commands::NodeCommand pending = queue("restart");

  // With default options there is no extension host to remove the record at the provider, so the
  // delete is refused instead of leaving the record behind.
  Error refused = NodeStore(*st_, {}).DeleteNode(ctx_, "alice", node_);
  EXPECT_EQ(refused.message(), Format("platform DNS cleanup for node %s is not available", node_.ID));
  std::vector<std::string> asked;
  std::string reply = R"({"error":"zone locked"})";
  // The lambda holds reply by reference, so assigning to it below changes what the extension
  // answers to the next call.
  exthost::ScriptedInvoker host([&](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
    asked.push_back(call.ExtID + " " + call.Verb + " " + call.Request);
    return reply;
  });
  EXPECT_EQ(NodeStore(*st_, {&host, {}}).DeleteNode(ctx_, "alice", node_).message(),
            "platform DNS cleanup: zone locked");
  // A pending removal may still fail at the provider, so it stops the delete just as an error
  // does.
  reply = R"({"status":"pending"})";
  EXPECT_EQ(NodeStore(*st_, {&host, {}}).DeleteNode(ctx_, "alice", node_).message(), "platform DNS cleanup is pending");
  EXPECT_TRUE(fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_.ID).ok()) << "nothing is deleted";
  // The cleanup runs before the batch, so a refused delete must not have canceled the queue.
  EXPECT_EQ(read(pending).Status, "pending");
  EXPECT_EQ(Count("SELECT count(*) FROM dns_records"), 2);

  reply = R"({"status":"done"})";
  ASSERT_TRUE(NodeStore(*st_, {&host, {}}).DeleteNode(ctx_, "alice", node_).ok());
  // The request is built from the zone's account and reference and the record's provider_ref. Its
  // "pref" shows that the call was made for r1.
  EXPECT_EQ(asked.back(), R"(ext_dns delete_record {"account":"acct","zone_ref":"zref","record_ref":"pref"})");
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), std::vector<std::string>{"r2"}) << "a subscription's stays";
  // Several deletes were tried, but the event is written for the one that the provider reported as
  // done.
  EXPECT_EQ(events("dns.record_removed"), 1);
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_.ID).error(), ErrNoSuchNode));
}

}  // namespace
}  // namespace quarnel::fleet
