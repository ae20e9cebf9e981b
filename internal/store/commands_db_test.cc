// The node command queue on a real, migrated database: reuse and cap,
// serialised queuing, claims, results, both sweeps, role verdicts, paging
// and the lifecycle changes that cancel pending commands.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/time_source.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"
#include "store/testing_hooks.h"
#include "testing/engine_db.h"

namespace quarnel::store {
namespace {

using dovrindb::Lit;

// Gives each test a migrated database with one node, "edge-1", held in node_. Commands go in
// through the store's own methods, while exec writes rows directly for states that a test needs at
// once. Time moves by clock_.Advance, so ages and leases need no waiting.
class CommandsDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check st_
    // would be used after a failed setup.
    if (HasFatalFailure()) return;
    Result<Node> n = st_->CreateNode(ctx_, "edge-1", "", 0, 100, "", "", "alice");
    ASSERT_TRUE(n.ok()) << n.error().message();
    node_ = *n;
  }
  // The ASSERT leaves only this helper; the calling test goes on after a failed statement.
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  // On failure this records the error and returns an empty command, so that callers can use the
  // value without checking it.
  NodeCommand queue(const std::string& action, int64_t pid = 0, const std::string& sig = "",
                    const std::string& pname = "", const std::string& spec = "", const std::string& who = "alice") {
    Result<NodeCommand> c = st_->CreateCommandSpec(ctx_, node_, action, pid, sig, pname, spec, who);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : NodeCommand{};
  }
  // The spaces around the ID are deliberate: each read also checks that the lookup ignores
  // surrounding white space.
  NodeCommand read(const NodeCommand& c) {
    Result<NodeCommand> got = st_->CommandByCommandID(ctx_, " " + c.CommandID + " ");
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : NodeCommand{};
  }
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }
  // An assignment of ext_role to the node with the given configuration.
  void assign(const std::string& config) {
    // The key is the node's ID plus ":ext_role". An "ext.invoke" command whose pname is "asg:"
    // plus this key refers to this assignment.
    exec(
        Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created, mode, config, state) VALUES "
               "(%s,%s,'ext_role',1,'managed',%s,'configured')",
               Lit(node_.ID + ":ext_role"), Lit(node_.ID), Lit(config)));
  }
  // Returns state, message and facts in that order, or an empty list when there is no row. The
  // query filters on the extension alone, so it relies on a test assigning ext_role to just one
  // node.
  std::vector<std::string> role() {
    auto rs = conn_->Query(ctx_, "SELECT state, state_msg, facts FROM node_extensions WHERE ext_id = 'ext_role'");
    EXPECT_TRUE(rs.ok());
    if (!rs.ok() || rs->Rows.empty()) return {};
    return {cellText(rs->Rows[0][0]), cellText(rs->Rows[0][1]), cellText(rs->Rows[0][2])};
  }

  // Claims c through another Store, as a second engine would. A lifecycle
  // hook runs while the change holds its connection of st_'s pool, so the
  // claim runs on a thread of its own.
  void claimOn(Store& other, const NodeCommand& c) {
    // Joined at once, so the claim is complete when this returns and the lifecycle change goes on
    // to its batch. The command is read again through the other store, so the claim uses the row's
    // current revision.
    std::thread([&] {
      Result<NodeCommand> now = other.CommandByCommandID(ctx_, c.CommandID);
      ASSERT_TRUE(now.ok()) << now.error().message();
      Result<bool> won = other.ClaimCommand(ctx_, *now);
      EXPECT_TRUE(won.ok() && *won) << c.Action;
    }).join();
  }

  Node node_;
};

TEST_F(CommandsDbTest, AnIdenticalPendingCommandIsReturnedAndTheQueueIsCapped) {
  NodeCommand first = queue("kill", 42, "TERM", "nginx", "", "alice");
  // Four characters of "cmd_" and 16 hex digits make 20.
  EXPECT_EQ(first.CommandID.size(), 20u);
  EXPECT_EQ(first.CommandID.rfind("cmd_", 0), 0u);
  // With the clock moved on, an equal RequestedAt below shows that the stored row came back and
  // not a new one.
  clock_.Advance(std::chrono::seconds(3));
  // The requester is not part of what makes two commands identical: bob gets the command that
  // alice queued, still under her name.
  NodeCommand again = queue("kill", 42, "TERM", "nginx", "", "bob");
  EXPECT_EQ(again.CommandID, first.CommandID);
  EXPECT_EQ(again.RequestedBy, "alice");
  EXPECT_EQ(again.RequestedAt, first.RequestedAt);
  EXPECT_EQ(events("command.requested"), 1);
  nlohmann::json data = nlohmann::json::parse(Column("SELECT data FROM events WHERE event_type = "
                                                     "'command.requested'")
                                                  .at(0));
  // Compares the whole payload, so an extra key fails too. The pname appears in the event as
  // "process".
  EXPECT_EQ(data, (nlohmann::json{{"node", node_.ID},
                                  {"node_name", "edge-1"},
                                  {"action", "kill"},
                                  {"pid", 42},
                                  {"signal", "TERM"},
                                  {"process", "nginx"}}));

  // Pids 1 to 31 together with the first command make 32, the cap. The signal differs from the
  // first command's, so pid 42 aside, none of these could be taken for it.
  for (int pid = 1; pid < kMaxPendingCommands; ++pid) queue("kill", pid, "KILL");
  Result<NodeCommand> over = st_->CreateCommand(ctx_, node_, "kill", 999, "KILL", "", "alice");
  EXPECT_TRUE(Is(over.error(), ErrTooManyPendingCommands)) << over.error().message();
  // The search for an identical pending command has to come before the cap check, or a repeat on a
  // full queue would be refused.
  Result<NodeCommand> same = st_->CreateCommand(ctx_, node_, "kill", 42, "TERM", "nginx", "alice");
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->CommandID, first.CommandID);
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), kMaxPendingCommands);
}

TEST_F(CommandsDbTest, ConcurrentQueuingOfOneCommandMakesOneRow) {
  for (int round = 0; round < 5; ++round) {
    // The threads spin on this flag until all four exist, which makes their calls overlap as far
    // as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        Result<NodeCommand> c = st_->CreateCommand(ctx_, node_, "restart", 0, "", "", "alice");
        EXPECT_TRUE(c.ok()) << c.error().message();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(Count("SELECT count(*) FROM node_commands WHERE status = 'pending'"), 1) << "round " << round;
    // Finishing the row ends its reuse. Left pending, it would be returned to the next round,
    // which would then create nothing and test nothing.
    exec("UPDATE node_commands SET status = 'succeeded'");
  }
}

TEST_F(CommandsDbTest, OneClaimWinsAndALateResultChangesNothing) {
  NodeCommand cmd = queue("restart");
  Result<bool> first = st_->ClaimCommand(ctx_, cmd);
  // Passes the same snapshot as the first claim. Losing is a normal outcome: the call succeeds and
  // returns false, and no second event is written.
  Result<bool> second = st_->ClaimCommand(ctx_, cmd);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(events("command.delivered"), 1);

  NodeCommand delivered = read(cmd);
  EXPECT_EQ(delivered.Status, "delivered");
  clock_.Advance(std::chrono::minutes(3));
  SweepResult swept = st_->SweepDeliveredCommands(ctx_, std::chrono::milliseconds(0));
  EXPECT_TRUE(swept.Err.ok()) << swept.Err.message();
  EXPECT_EQ(swept.TimedOut, 1);
  NodeCommand timed_out = read(cmd);
  EXPECT_EQ(timed_out.Status, "timed_out");
  EXPECT_EQ(timed_out.Result, "no result from the agent \u2014 delivery or its report may have been lost");
  EXPECT_TRUE(timed_out.Terminal());

  // Uses the snapshot taken before the sweep, as a late agent report would. The call reports
  // success, but the row is already final and keeps its status, with no event added.
  ASSERT_TRUE(st_->CompleteCommand(ctx_, true, "done", delivered).ok());
  EXPECT_EQ(read(cmd).Status, "timed_out");
  EXPECT_EQ(events("command.succeeded"), 0);

  NodeCommand fresh = queue("shutdown");
  ASSERT_TRUE(*st_->ClaimCommand(ctx_, fresh));
  clock_.Advance(std::chrono::seconds(30));
  // 30 seconds have passed since the claim, less than the two minutes given here, so the command
  // stays delivered and can still take its result.
  EXPECT_EQ(st_->SweepDeliveredCommands(ctx_, std::chrono::minutes(2)).TimedOut, 0) << "within its lease";
  ASSERT_TRUE(st_->CompleteCommand(ctx_, false, "refused", read(fresh)).ok());
  NodeCommand failed = read(fresh);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Result, "refused");
}

TEST_F(CommandsDbTest, OnlyOldExtensionInvocationsTimeOutWhilePending) {
  assign("{}");
  // As old as the invocation below but with another action, so it must remain pending after the
  // sweep.
  NodeCommand reset = queue("reset");
  // The pname names the role's assignment, so timing out this command must also write an error to
  // that role.
  NodeCommand probe = queue("ext.invoke", 0, "", "asg:" + node_.ID + ":ext_role", "{}");
  // Other pending rows ahead of it must not hide it from the sweep.
  for (int i = 0; i < 201; ++i) {
    exec(
        Format("INSERT INTO node_commands (command_id, node, action, pid, sig, pname, status, requested_at) VALUES "
               "(%s,'other','reset',0,'','','pending',1)",
               Lit(Format("cmd_other%d", i))));
  }
  // Queued behind the 201 rows above, which are older by requested_at and pending as well. A sweep
  // that read one limited batch of pending rows and filtered it afterwards could miss this one.
  NodeCommand late = queue("ext.invoke", 0, "", "probe:x:y", "{}");
  clock_.Advance(std::chrono::minutes(11));
  // The age passed is zero, yet the expected message speaks of 10m0s; the clock has moved 11
  // minutes, past that limit.
  SweepResult swept = st_->SweepPendingExtInvokes(ctx_, std::chrono::milliseconds(0));
  EXPECT_TRUE(swept.Err.ok()) << swept.Err.message();
  // The two are the "asg:" and the "probe:" invocation: the sweep goes by the action, not by the
  // form of the pname.
  EXPECT_EQ(swept.TimedOut, 2);
  EXPECT_EQ(read(reset).Status, "pending");
  NodeCommand timed_out = read(probe);
  EXPECT_EQ(timed_out.Status, "timed_out");
  const std::string want =
      R"({"ok":false,"error":"the node did not pick up the test within 10m0s \u2014 is it connected? run it again"})";
  // Compared as parsed JSON, so key order and the escaping of the dash do not matter.
  EXPECT_EQ(nlohmann::json::parse(timed_out.Result), nlohmann::json::parse(want));
  EXPECT_EQ(read(late).Status, "timed_out");
  std::vector<std::string> r = role();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "error");
  EXPECT_EQ(r[1], "the node did not pick up the test within 10m0s \u2014 is it connected? run it again");
}

// Runs one command per case from queue through claim to result, then checks what the result did to
// the role. A verdict is written only when the pname names an existing assignment and any
// fingerprint in the spec matches its configuration.
TEST_F(CommandsDbTest, RoleVerdicts) {
  const std::string config = R"({"port":5432})";
  assign(config);
  const std::string pname = "asg:" + node_.ID + ":ext_role";
  // The fingerprint ties a test to the configuration it ran against, so a result for an older
  // configuration cannot mark the current one.
  const std::string spec = nlohmann::json{{"config_hash", ConfigHash(config)}}.dump();
  struct Case {
    std::string label, pname, spec;
    bool ok;
    std::string result;
    // For an untouched role this equals the values that the loop resets before each case.
    std::vector<std::string> role;  // state, message, facts afterwards
    std::string setup = "";         // run before the case
  };
  const std::vector<std::string> untouched{"configured", "", ""};
  // An ok verdict needs both the agent's flag and the "ok" in its result. A result that is not
  // JSON, such as "crashed", becomes the message itself. The "facts" case has an empty spec, so
  // there is no fingerprint to compare and the verdict is still written.
  const Case cases[] = {
      {"not a role test", "probe:" + node_.ID + ":ext_role", spec, true, R"({"ok":true,"summary":"s"})", untouched},
      {"no colon", "asg:" + node_.ID, spec, true, R"({"ok":true,"summary":"s"})", untouched},
      {"other extension", "asg:" + node_.ID + ":ext_other", spec, true, R"({"ok":true})", untouched},
      {"changed fingerprint", pname, R"({"config_hash":"0000000000000000"})", true, R"({"ok":true})", untouched},
      {"ok", pname, spec, true, R"({"ok":true,"summary":"ready"})", {"ok", "ready", ""}},
      {"agent ok, result not", pname, spec, true, R"({"ok":false,"error":"no socket"})", {"error", "no socket", ""}},
      {"failed, no error text", pname, spec, false, "crashed", {"error", "crashed", ""}},
      {"facts",
       pname,
       "",
       true,
       R"({"ok":true,"summary":"s","facts":{"databases":3}})",
       {"ok", "s", R"({"databases":3})"}},
      // Last: the installed extensions that the assignment read joins are
      // gone, so the assignment cannot be read and no verdict is written.
      {"unreadable assignments", pname, spec, true, R"({"ok":true,"summary":"ready"})", untouched,
       "DROP TABLE marketplace_installed"},
  };
  // Shared ownership keeps the list and its mutex alive for as long as the logger's handler holds
  // them.
  auto warnings = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  std::shared_ptr<const log::Logger> before = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(
      std::make_shared<log::TextHandler>(log::Level::kWarn, [warnings, mu](std::string_view l) {
        std::lock_guard lock(*mu);
        warnings->emplace_back(l);
      })));
  // The order matters: the last case drops a table that the assignment read needs, and nothing
  // restores it.
  for (const Case& c : cases) {
    exec("UPDATE node_extensions SET state='configured', state_msg='', facts=''");
    if (!c.setup.empty()) exec(c.setup);
    // The previous case's command is final by now, so an equal pname and spec still give a new
    // command.
    NodeCommand cmd = queue("ext.invoke", 0, "", c.pname, c.spec);
    ASSERT_TRUE(*st_->ClaimCommand(ctx_, cmd));
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(st_->CompleteCommand(ctx_, c.ok, c.result, read(cmd)).ok()) << c.label;
    // The command's status follows the agent's flag alone. In "agent ok, result not" the command
    // succeeds while the role goes to error.
    EXPECT_EQ(read(cmd).Status, c.ok ? "succeeded" : "failed") << c.label;
    EXPECT_EQ(role(), c.role) << c.label;
  }
  log::SetDefault(before);
  std::lock_guard lock(*mu);
  // The single warning comes from the last case; the other cases that leave the role untouched do
  // so without a warning.
  ASSERT_EQ(warnings->size(), 1u);
  EXPECT_NE(warnings->front().find("msg=\"role verdict: assignment unreadable\""), std::string::npos)
      << warnings->front();
  // The input is hashed as "abc", without its surrounding white space; these are the first 8 bytes
  // of that SHA-256.
  EXPECT_EQ(ConfigHash("  abc \n"), "ba7816bf8f01cfea");
}

TEST_F(CommandsDbTest, PagesShowTheNewestFirst) {
  // The test does not advance the clock between these, so the order must hold even for commands
  // requested at the same time.
  for (const char* a : {"reset", "restart", "shutdown"}) queue(a);
  Result<CommandPage> page = st_->NodeCommandsPage(ctx_, node_.ID, 5);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Commands.size(), 3u);
  EXPECT_EQ(page->Commands[0].Action, "shutdown");
  EXPECT_EQ(page->Commands[2].Action, "reset");
  Result<CommandPage> two = st_->NodeCommandsPage(ctx_, node_.ID, 2);
  ASSERT_TRUE(two.ok());
  // Total counts the node's commands, not those on the page: 3 here although the limit is 2.
  EXPECT_EQ(two->Total, 3);
  ASSERT_EQ(two->Commands.size(), 2u);
  EXPECT_EQ(two->Commands[0].Action, "shutdown");
  EXPECT_EQ(two->Commands[1].Action, "restart");
  // An unknown node gives an empty page, not an error.
  Result<CommandPage> none = st_->NodeCommandsPage(ctx_, "nobody", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(Is(st_->CommandByCommandID(ctx_, "cmd_missing").error(), ErrNoSuchCommand));
  EXPECT_EQ(json::Encode(read(page->Commands[2])).find("\"pid\""), std::string::npos) << "zero pid left out";
}

TEST_F(CommandsDbTest, ReissuingCancelsEveryPendingCommand) {
  ASSERT_TRUE(st_->markEnrolled(ctx_, "fp", 900, "device-1", node_, {}).ok());
  // Enrolling changed the stored node, so it is read again; reissuing works from the node as it
  // was read.
  Result<Node> enrolled = st_->NodeByID(ctx_, node_.ID);
  ASSERT_TRUE(enrolled.ok());
  node_ = *enrolled;
  // A finished command, there to show that reissuing leaves final statuses alone.
  NodeCommand done = queue("restart");
  exec("UPDATE node_commands SET status='succeeded' WHERE command_id = " + Lit(done.CommandID));
  // More than one read of 32 would see.
  for (int pid = 0; pid < kMaxPendingCommands; ++pid) queue("kill", pid, "KILL");
  // Written directly because the queue is already at its cap of 32 and would refuse them. That
  // makes 40 pending commands.
  for (int i = 0; i < 8; ++i) {
    exec(
        Format("INSERT INTO node_commands (command_id, node, action, pid, sig, pname, status, requested_at) VALUES "
               "(%s,%s,'reset',0,'','','pending',1)",
               Lit(Format("cmd_extra%d", i)), Lit(node_.ID)));
  }

  ASSERT_TRUE(st_->ReissueToken(ctx_, "newhash", 5000, "alice", node_).ok());
  Result<Node> reissued = st_->NodeByID(ctx_, node_.ID);
  ASSERT_TRUE(reissued.ok());
  EXPECT_EQ(reissued->Status, "pending");
  EXPECT_EQ(reissued->CertFP, "");
  // The device fingerprint outlives the reissue, while the certificate fingerprint is cleared.
  EXPECT_EQ(reissued->DeviceFP, "device-1");
  EXPECT_EQ(reissued->EnrollTokenHash, "newhash");
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands WHERE status = 'pending'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands WHERE status = 'canceled' AND result = 'node unregistered'"),
            kMaxPendingCommands + 8);
  EXPECT_EQ(read(done).Status, "succeeded");
  EXPECT_EQ(events("command.canceled"), kMaxPendingCommands + 8);
  // The event records the status from before the change, so "enrolled" and not the new "pending".
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type = 'node.reissued'"),
            std::vector<std::string>{Format(R"({"name":"edge-1","node":"%s","was_status":"enrolled"})", node_.ID)});
  // A node with an empty ID matches no row, which is reported as a missing node.
  EXPECT_TRUE(Is(st_->ReissueToken(ctx_, "h", 1, "alice", Node{}), ErrNoSuchNode));
}

TEST_F(CommandsDbTest, DeletingRemovesWhatHangsOnTheNodeAndKeepsItsHistory) {
  const std::string id = node_.ID;
  exec(
      Format("INSERT INTO node_origins (node_id, ext_id, provider_ref, attrs, source) VALUES (%s,'ext','srv','{}',"
             "'declared')",
             Lit(id)));
  exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES (%s,%s,'e1')", Lit(id + ":e1"), Lit(id)));
  exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES (%s,%s,'e2')", Lit(id + ":e2"), Lit(id)));
  exec(Format("INSERT INTO logical_server_nodes (mem_key, ls_id, node_id) VALUES ('m1','ls1',%s)", Lit(id)));
  exec(Format("INSERT INTO node_releases (node, owner, generation) VALUES (%s,'sub_1',1)", Lit(id)));
  exec(Format("INSERT INTO node_release_status (node, owner, generation) VALUES (%s,'sub_1',1)", Lit(id)));
  exec(Format("INSERT INTO node_ips (node_id, ip, role, assigned_sub) VALUES (%s,'10.0.0.1','shared','')", Lit(id)));
  // Belongs to another node and must survive, which shows that the delete is limited to one node's
  // rows.
  exec("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES ('other:e1','other','e1')");
  NodeCommand pending = queue("restart");

  ASSERT_TRUE(st_->DeleteNode(ctx_, "alice", node_).ok());
  EXPECT_TRUE(Is(st_->NodeByID(ctx_, id).error(), ErrNoSuchNode));
  for (const char* table : {"node_origins", "node_releases", "node_release_status"}) {
    EXPECT_EQ(Count(Format("SELECT count(*) FROM %s", table)), 0) << table;
  }
  EXPECT_EQ(Column("SELECT asg_key FROM node_extensions"), std::vector<std::string>{"other:e1"});
  EXPECT_EQ(Count("SELECT count(*) FROM logical_server_nodes"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM node_ips"), 1) << "addresses stay";
  // The command's row outlives its node, so its history can still be read by command ID.
  NodeCommand canceled = read(pending);
  EXPECT_EQ(canceled.Status, "canceled");
  EXPECT_EQ(canceled.Result, "node deleted");
  EXPECT_EQ(events("node.deleted"), 1);
}

TEST_F(CommandsDbTest, AClaimBetweenTheDeletesReadAndItsBatchIsRetried) {
  NodeCommand first = queue("restart");
  NodeCommand second = queue("reboot");
  std::unique_ptr<Store> agent_side = OpenStore();  // a second engine
  ASSERT_NE(agent_side, nullptr);
  std::vector<int> tries;
  // The hook runs between the read of the pending commands and the batch, with attempt counting
  // from 0. Claiming on the first attempt alone makes that batch fail its guard and lets the
  // second one pass.
  st_->LifecycleRaceHook = [&](int attempt) {
    tries.push_back(attempt);
    if (attempt == 0) {
      claimOn(*agent_side, first);
    }
  };
  ASSERT_TRUE(st_->DeleteNode(ctx_, "alice", node_).ok());
  EXPECT_EQ(tries, (std::vector<int>{0, 1}));
  EXPECT_TRUE(Is(st_->NodeByID(ctx_, node_.ID).error(), ErrNoSuchNode));
  EXPECT_EQ(read(first).Status, "delivered");  // the claim stands
  EXPECT_EQ(read(second).Status, "canceled");
  EXPECT_EQ(events("node.deleted"), 1);
  // One event, for the second command: the failed first batch left none of its cancellations
  // behind.
  EXPECT_EQ(events("command.canceled"), 1);
}

TEST_F(CommandsDbTest, ThreeClaimsBetweenReadAndBatchGiveUpAndDeleteNothing) {
  std::vector<NodeCommand> cmds{queue("restart"), queue("reboot"), queue("kill", 42, "TERM")};
  std::unique_ptr<Store> agent_side = OpenStore();
  ASSERT_NE(agent_side, nullptr);
  int tries = 0;
  st_->LifecycleRaceHook = [&](int attempt) {
    tries++;
    // Each attempt loses a different command, so every batch meets a changed row. The list holds
    // exactly one command per attempt: a fourth attempt would index past its end.
    claimOn(*agent_side, cmds[attempt]);
  };
  Error err = st_->DeleteNode(ctx_, "alice", node_);
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(Is(err, ErrLifecycleRaced)) << err.message();
  // The text names the node, while Is matches the error's class whatever the name.
  EXPECT_EQ(err.message(), "store: node lifecycle kept racing command claims for edge-1");
  EXPECT_TRUE(st_->NodeByID(ctx_, node_.ID).ok());
  for (const NodeCommand& c : cmds) EXPECT_EQ(read(c).Status, "delivered") << c.Action;
  // Giving up leaves no partial work: no node event, no cancellations, and the three claims stand.
  EXPECT_EQ(events("node.deleted"), 0);
  EXPECT_EQ(events("command.canceled"), 0);
}

TEST_F(CommandsDbTest, PlatformDNSThatCannotBeRemovedKeepsTheNode) {
  // The platform's record name for a node: "n-" and the first 12 characters of its ID in lower
  // case.
  std::string label = "n-" + utf8::AsciiLower(node_.ID).substr(0, 12);
  exec(
      "INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref) VALUES "
      "('z1','example.com','ext_dns','acct','zref')");
  // Both records have the node's name, but r1 has no subscription and so is the platform's, while
  // r2 belongs to sub_1 and must stay.
  for (const auto& [rec, ref, sub] : {std::tuple{"r1", "pref", ""}, std::tuple{"r2", "pref2", "sub_1"}}) {
    exec(
        Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, provider_ref, sub_id) VALUES "
               "(%s,'z1',%s,'A','10.0.0.1',%s,%s)",
               Lit(rec), Lit(label), Lit(ref), Lit(sub)));
  }
  NodeCommand pending = queue("restart");

  // No extension host is set yet, so the provider's record cannot be removed and the delete is
  // refused.
  Error refused = st_->DeleteNode(ctx_, "alice", node_);
  EXPECT_EQ(refused.message(), Format("platform DNS cleanup for node %s is not available", node_.ID));
  std::vector<std::string> asked;
  std::string reply = R"({"error":"zone locked"})";
  // The reply is captured by reference, so the test changes the provider's answer between deletes
  // by assigning to it.
  ScriptedExtensionHost host([&](const Context&, const ExtensionCall& call) -> Result<std::string> {
    asked.push_back(call.ExtID + " " + call.Verb + " " + call.Request);
    return reply;
  });
  st_->Extensions = &host;
  EXPECT_EQ(st_->DeleteNode(ctx_, "alice", node_).message(), "platform DNS cleanup: zone locked");
  // A pending removal blocks the delete just as an error does; only a reply of "done" lets it go
  // on.
  reply = R"({"status":"pending"})";
  EXPECT_EQ(st_->DeleteNode(ctx_, "alice", node_).message(), "platform DNS cleanup is pending");
  EXPECT_TRUE(st_->NodeByID(ctx_, node_.ID).ok()) << "nothing is deleted";
  EXPECT_EQ(read(pending).Status, "pending");
  EXPECT_EQ(Count("SELECT count(*) FROM dns_records"), 2);

  reply = R"({"status":"done"})";
  ASSERT_TRUE(st_->DeleteNode(ctx_, "alice", node_).ok());
  // The account and zone reference come from the zone's row, and the record reference from r1.
  EXPECT_EQ(asked.back(), R"(ext_dns delete_record {"account":"acct","zone_ref":"zref","record_ref":"pref"})");
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), std::vector<std::string>{"r2"}) << "a subscription's stays";
  EXPECT_EQ(events("dns.record_removed"), 1);
  EXPECT_TRUE(Is(st_->NodeByID(ctx_, node_.ID).error(), ErrNoSuchNode));
  // The host is a local of this test, so the store must not keep a pointer to it after the test
  // body ends.
  st_->Extensions = nullptr;
}

}  // namespace
}  // namespace quarnel::store
