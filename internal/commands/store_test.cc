// The node command queue on a real, migrated database: reuse and cap,
// serialised queuing, claims, results, both sweeps, role verdicts and
// paging. (The lifecycle changes that cancel pending commands are the
// fleet's: fleet/nodes_store_lifecycle_test.cc.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/time_source.h"
#include "base/utf8.h"
#include "commands/store.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::commands {
namespace {

using dovrindb::Lit;

// Fixture that gives every test its own CommandStore over the base fixture's store st_. The
// helpers split the work: queue() and read() go through the CommandStore, while exec(), events(),
// assign() and role() use SQL to set up or inspect what it wrote. Time moves through clock_, so a
// test decides how old a command is.
class CommandsDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the queue would be built on a store that may not exist.
    if (HasFatalFailure()) return;
    queue_ = std::make_unique<CommandStore>(*st_);
  }
  void TearDown() override {
    // The queue was built on *st_, so it goes before the base class takes down what it set up.
    queue_.reset();
    StoreDbTest::TearDown();
  }
  // ASSERT_TRUE needs a function returning void, and a failure leaves only exec(): the calling
  // test runs on with the failure recorded.
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  // Returns a value, so it can only use EXPECT. If queuing fails, the test goes on with a blank
  // NodeCommand, whose CommandID is empty. Tests that expect a refusal call CreateCommand directly
  // instead.
  NodeCommand queue(const std::string& action, int64_t pid = 0, const std::string& sig = "",
                    const std::string& pname = "", const std::string& spec = "", const std::string& who = "alice") {
    Result<NodeCommand> c = queue_->CreateCommandSpec(ctx_, node_.ID, node_.Name, action, pid, sig, pname, spec, who);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : NodeCommand{};
  }
  // Fetches the row as it stands now; a NodeCommand held by a test keeps the status it had when it
  // was read. The spaces put around the id make each call also check that the lookup trims it.
  NodeCommand read(const NodeCommand& c) {
    Result<NodeCommand> got = queue_->CommandByCommandID(ctx_, " " + c.CommandID + " ");
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : NodeCommand{};
  }
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }
  // An assignment of ext_role to the node with the given configuration.
  void assign(const std::string& config) {
    // asg_key is the node id and extension id joined by a colon, here n_0123456789abcdef:ext_role.
    // The tests put "asg:" before the same text to form the pname of a command that checks this
    // assignment.
    exec(
        Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created, mode, config, state) VALUES "
               "(%s,%s,'ext_role',1,'managed',%s,'configured')",
               Lit(node_.ID + ":ext_role"), Lit(node_.ID), Lit(config)));
  }
  // State, message and facts of the assignment, in that order, or an empty vector if there is no
  // row. It filters on the extension alone, so it relies on a test assigning ext_role once.
  std::vector<std::string> role() {
    auto rs = conn_->Query(ctx_, "SELECT state, state_msg, facts FROM node_extensions WHERE ext_id = 'ext_role'");
    EXPECT_TRUE(rs.ok());
    if (!rs.ok() || rs->Rows.empty()) return {};
    return {store::cellText(rs->Rows[0][0]), store::cellText(rs->Rows[0][1]), store::cellText(rs->Rows[0][2])};
  }

  // Claims c through another store::Store, as a second engine would. A lifecycle
  // hook runs while the change holds its connection of st_'s pool, so the
  // claim runs on a thread of its own.
  void claimOn(store::Store& other, const NodeCommand& c) {
    std::thread([&] {
      Result<NodeCommand> now = CommandStore(other).CommandByCommandID(ctx_, c.CommandID);
      ASSERT_TRUE(now.ok()) << now.error().message();
      Result<bool> won = CommandStore(other).ClaimCommand(ctx_, *now);
      EXPECT_TRUE(won.ok() && *won) << c.Action;
    }).join();
  }

  // The queue takes a node's id and name, and reads no node row.
  struct {
    std::string ID = "n_0123456789abcdef";
    std::string Name = "edge-1";
  } node_;
  std::unique_ptr<CommandStore> queue_;
};

TEST_F(CommandsDbTest, AnIdenticalPendingCommandIsReturnedAndTheQueueIsCapped) {
  NodeCommand first = queue("kill", 42, "TERM", "nginx", "", "alice");
  // Four characters of prefix and sixteen after it.
  EXPECT_EQ(first.CommandID.size(), 20u);
  EXPECT_EQ(first.CommandID.rfind("cmd_", 0), 0u);
  // With the clock moved, a newly made command would carry a later RequestedAt. Equal times and
  // the requester still being alice show that the stored row came back, and that who asks is not
  // part of what makes two commands identical.
  clock_.Advance(std::chrono::seconds(3));
  NodeCommand again = queue("kill", 42, "TERM", "nginx", "", "bob");
  EXPECT_EQ(again.CommandID, first.CommandID);
  EXPECT_EQ(again.RequestedBy, "alice");
  EXPECT_EQ(again.RequestedAt, first.RequestedAt);
  EXPECT_EQ(events("command.requested"), 1);
  // Parsed and compared as a whole object, so an extra or missing key fails while key order does
  // not matter. at(0) throws if no event was written.
  nlohmann::json data = nlohmann::json::parse(Column("SELECT data FROM events WHERE event_type = "
                                                     "'command.requested'")
                                                  .at(0));
  EXPECT_EQ(data, (nlohmann::json{{"node", node_.ID},
                                  {"node_name", "edge-1"},
                                  {"action", "kill"},
                                  {"pid", 42},
                                  {"signal", "TERM"},
                                  {"process", "nginx"}}));

  // Adds kMaxPendingCommands - 1 rows to the first one, which fills the queue exactly. Pid 42 with
  // KILL and no process name would still be a separate command from the TERM for nginx above.
  for (int pid = 1; pid < kMaxPendingCommands; ++pid) queue("kill", pid, "KILL");
  Result<NodeCommand> over = queue_->CreateCommand(ctx_, node_.ID, node_.Name, "kill", 999, "KILL", "", "alice");
  EXPECT_TRUE(Is(over.error(), ErrTooManyPendingCommands)) << over.error().message();
  // The full queue refuses a new command but still hands back an identical pending one, so the
  // search for a match has to come before the cap is enforced. The row count below confirms that
  // neither call added anything.
  Result<NodeCommand> same = queue_->CreateCommand(ctx_, node_.ID, node_.Name, "kill", 42, "TERM", "nginx", "alice");
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->CommandID, first.CommandID);
  EXPECT_EQ(Count("SELECT count(*) FROM node_commands"), kMaxPendingCommands);
}

// Four threads queue the same command at once. All must get a successful answer, yet only one
// pending row may exist. Several rounds give a race more chances to show.
TEST_F(CommandsDbTest, ConcurrentQueuingOfOneCommandMakesOneRow) {
  for (int round = 0; round < 5; ++round) {
    // Holds the threads in a spin until all four are started, so that their calls overlap. The
    // lambdas capture it by reference, which works because they are joined before the round ends.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        Result<NodeCommand> c = queue_->CreateCommand(ctx_, node_.ID, node_.Name, "restart", 0, "", "", "alice");
        EXPECT_TRUE(c.ok()) << c.error().message();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(Count("SELECT count(*) FROM node_commands WHERE status = 'pending'"), 1) << "round " << round;
    // Leaves nothing pending for the next round to reuse. Without it, later rounds would just find
    // the row of round 0 and never race to insert.
    exec("UPDATE node_commands SET status = 'succeeded'");
  }
}

TEST_F(CommandsDbTest, OneClaimWinsAndALateResultChangesNothing) {
  NodeCommand cmd = queue("restart");
  Result<bool> first = queue_->ClaimCommand(ctx_, cmd);
  // The same in-memory command is claimed twice, so the stored row has to decide. Losing is an ok
  // result holding false, not an error, and it writes no second delivered event.
  Result<bool> second = queue_->ClaimCommand(ctx_, cmd);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(events("command.delivered"), 1);

  // Kept as a snapshot from before the sweep; it serves below as the late report's view of the
  // command.
  NodeCommand delivered = read(cmd);
  EXPECT_EQ(delivered.Status, "delivered");
  clock_.Advance(std::chrono::minutes(3));
  SweepResult swept = queue_->SweepDeliveredCommands(ctx_, std::chrono::milliseconds(0));
  EXPECT_TRUE(swept.Err.ok()) << swept.Err.message();
  EXPECT_EQ(swept.TimedOut, 1);
  NodeCommand timed_out = read(cmd);
  EXPECT_EQ(timed_out.Status, "timed_out");
  EXPECT_EQ(timed_out.Result, "no result from the agent \u2014 delivery or its report may have been lost");
  EXPECT_TRUE(timed_out.Terminal());

  // The snapshot still says delivered while the row is already timed_out. Completion reports no
  // error, but the terminal status stays and no succeeded event is written: the row's current
  // status counts, not the one passed in.
  ASSERT_TRUE(queue_->CompleteCommand(ctx_, true, "done", delivered).ok());
  EXPECT_EQ(read(cmd).Status, "timed_out");
  EXPECT_EQ(events("command.succeeded"), 0);

  NodeCommand fresh = queue("shutdown");
  ASSERT_TRUE(*queue_->ClaimCommand(ctx_, fresh));
  // Thirty seconds is inside the two-minute lease, so the sweep takes nothing and the command can
  // still be completed, this time as a failure with its text kept.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(queue_->SweepDeliveredCommands(ctx_, std::chrono::minutes(2)).TimedOut, 0) << "within its lease";
  ASSERT_TRUE(queue_->CompleteCommand(ctx_, false, "refused", read(fresh)).ok());
  NodeCommand failed = read(fresh);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Result, "refused");
}

// Ageing out while pending applies to ext.invoke only. Of the 204 pending rows here, the sweep may
// take just the two invocations; the reset on the same node stays pending however long it waits.
TEST_F(CommandsDbTest, OnlyOldExtensionInvocationsTimeOutWhilePending) {
  assign("{}");
  NodeCommand reset = queue("reset");
  NodeCommand probe = queue("ext.invoke", 0, "", "asg:" + node_.ID + ":ext_role", "{}");
  // Other pending rows ahead of it must not hide it from the sweep.
  for (int i = 0; i < 201; ++i) {
    // Written straight to the table with requested_at 1, so they sort as the oldest. A sweep that
    // fetched a limited batch of old rows first and looked at the action afterwards could spend it
    // all on these.
    exec(
        Format("INSERT INTO node_commands (command_id, node, action, pid, sig, pname, status, requested_at) VALUES "
               "(%s,'other','reset',0,'','','pending',1)",
               Lit(Format("cmd_other%d", i))));
  }
  // Queued behind the other rows, and its pname does not start with "asg:", so it times out
  // without concerning the assignment.
  NodeCommand late = queue("ext.invoke", 0, "", "probe:x:y", "{}");
  // One minute past the ten that the timeout message speaks of.
  clock_.Advance(std::chrono::minutes(11));
  SweepResult swept = queue_->SweepPendingExtInvokes(ctx_, std::chrono::milliseconds(0));
  EXPECT_TRUE(swept.Err.ok()) << swept.Err.message();
  EXPECT_EQ(swept.TimedOut, 2);
  EXPECT_EQ(read(reset).Status, "pending");
  NodeCommand timed_out = read(probe);
  EXPECT_EQ(timed_out.Status, "timed_out");
  const std::string want =
      R"({"ok":false,"error":"the node did not pick up the test within 10m0s \u2014 is it connected? run it again"})";
  EXPECT_EQ(nlohmann::json::parse(timed_out.Result), nlohmann::json::parse(want));
  EXPECT_EQ(read(late).Status, "timed_out");
  // The timeout also reaches the assignment named in the command's pname: it goes to error with
  // the same text as the result.
  std::vector<std::string> r = role();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "error");
  EXPECT_EQ(r[1], "the node did not pick up the test within 10m0s \u2014 is it connected? run it again");
}

// Completes one role test per case and checks both the command's status and what became of the
// assignment. The cases run in order on one database, so the one that drops a table has to stay
// last.
TEST_F(CommandsDbTest, RoleVerdicts) {
  const std::string config = R"({"port":5432})";
  assign(config);
  const std::string pname = "asg:" + node_.ID + ":ext_role";
  // Hashed from the same text that assign() stored, so the fingerprint matches the assignment's
  // current configuration.
  const std::string spec = nlohmann::json{{"config_hash", ConfigHash(config)}}.dump();
  struct Case {
    std::string label, pname, spec;
    bool ok;
    std::string result;
    std::vector<std::string> role;  // state, message, facts afterwards
    std::string setup = "";         // run before the case
  };
  // What the loop resets the row to before each case; finding it afterwards means that no verdict
  // was written.
  const std::vector<std::string> untouched{"configured", "", ""};
  // The first four must leave the role alone: the pname is no "asg:" key of this assignment, or
  // the fingerprint differs. After that the result's own "ok" decides. With the agent reporting
  // true and the result false, the command is succeeded but the role is error. Text without an
  // error field, such as "crashed", becomes the message itself, and an empty spec, as in "facts",
  // does not stop the verdict.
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
  // Shared ownership, because the log sink captures both by value and may be held for as long as
  // the logger is.
  auto warnings = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  std::shared_ptr<const log::Logger> before = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(
      std::make_shared<log::TextHandler>(log::Level::kWarn, [warnings, mu](std::string_view l) {
        std::lock_guard lock(*mu);
        warnings->emplace_back(l);
      })));
  for (const Case& c : cases) {
    exec("UPDATE node_extensions SET state='configured', state_msg='', facts=''");
    if (!c.setup.empty()) exec(c.setup);
    // Several cases queue the same pname and spec. Each still gets a new command, since the
    // previous one was completed and only a pending one is reused.
    NodeCommand cmd = queue("ext.invoke", 0, "", c.pname, c.spec);
    ASSERT_TRUE(*queue_->ClaimCommand(ctx_, cmd));
    clock_.Advance(std::chrono::milliseconds(1));
    // Passes the row as read after the claim; cmd itself is the copy from before delivery.
    ASSERT_TRUE(queue_->CompleteCommand(ctx_, c.ok, c.result, read(cmd)).ok()) << c.label;
    EXPECT_EQ(read(cmd).Status, c.ok ? "succeeded" : "failed") << c.label;
    EXPECT_EQ(role(), c.role) << c.label;
  }
  // The default logger is process-wide, so it is put back before the checks that can end the test
  // early.
  log::SetDefault(before);
  std::lock_guard lock(*mu);
  // One warning over all cases: a verdict skipped for its pname or fingerprint is silent, and only
  // the unreadable assignment is logged.
  ASSERT_EQ(warnings->size(), 1u);
  EXPECT_NE(warnings->front().find("msg=\"role verdict: assignment unreadable\""), std::string::npos)
      << warnings->front();
  // The first 16 hex digits of the SHA-256 of "abc", so white space around a configuration does
  // not change its hash.
  EXPECT_EQ(ConfigHash("  abc \n"), "ba7816bf8f01cfea");
}

// Two results for one assignment in the same millisecond: each command is
// completed and each verdict stands as its own event.
TEST_F(CommandsDbTest, TwoRoleVerdictsInOneMillisecondAreBothKept) {
  assign("{}");
  const std::string pname = "asg:" + node_.ID + ":ext_role";
  // Differing specs keep the two from being treated as one pending command.
  NodeCommand first = queue("ext.invoke", 0, "", pname, R"({"verb":"a"})");
  NodeCommand second = queue("ext.invoke", 0, "", pname, R"({"verb":"b"})");
  ASSERT_NE(first.CommandID, second.CommandID);
  ASSERT_TRUE(*queue_->ClaimCommand(ctx_, first));
  ASSERT_TRUE(*queue_->ClaimCommand(ctx_, second));
  // The clock is not moved between the two completions, so both verdicts fall on the same time.
  ASSERT_TRUE(queue_->CompleteCommand(ctx_, true, R"({"ok":true,"summary":"first"})", read(first)).ok());
  ASSERT_TRUE(queue_->CompleteCommand(ctx_, true, R"({"ok":false,"error":"second"})", read(second)).ok());
  EXPECT_EQ(read(first).Status, "succeeded");
  EXPECT_EQ(read(second).Status, "succeeded");
  EXPECT_EQ(read(second).Result, R"({"ok":false,"error":"second"})");
  // The row holds only the later verdict; the earlier one survives in its event.
  EXPECT_EQ(role(), (std::vector<std::string>{"error", "second", ""}));
  std::vector<std::string> results;
  for (const std::string& d : Column("SELECT data FROM events WHERE event_type = 'node.role_checked'")) {
    results.push_back(nlohmann::json::parse(d)["result"]);
  }
  // The query has no ORDER BY, so the order of the events is not relied on.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CommandsDbTest, PagesShowTheNewestFirst) {
  // Queued without moving the clock, so the request time alone cannot put them in order.
  for (const char* a : {"reset", "restart", "shutdown"}) queue(a);
  Result<CommandPage> page = queue_->NodeCommandsPage(ctx_, node_.ID, 5);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Commands.size(), 3u);
  EXPECT_EQ(page->Commands[0].Action, "shutdown");
  EXPECT_EQ(page->Commands[2].Action, "reset");
  // Total counts all the node's commands, not those on the page: a limit of 2 returns two rows and
  // still 3.
  Result<CommandPage> two = queue_->NodeCommandsPage(ctx_, node_.ID, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->Total, 3);
  ASSERT_EQ(two->Commands.size(), 2u);
  EXPECT_EQ(two->Commands[0].Action, "shutdown");
  EXPECT_EQ(two->Commands[1].Action, "restart");
  // An unknown node gives an empty page, while an unknown command id is an error.
  Result<CommandPage> none = queue_->NodeCommandsPage(ctx_, "nobody", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(Is(queue_->CommandByCommandID(ctx_, "cmd_missing").error(), ErrNoSuchCommand));
  EXPECT_EQ(json::Encode(read(page->Commands[2])).find("\"pid\""), std::string::npos) << "zero pid left out";
}

// Claiming, completing or cancelling a command writes its row again; the
// page still shows the newest commands, newest first, and the pending list
// the oldest first.
TEST_F(CommandsDbTest, PagesKeepTheirOrderWhateverIsWrittenAfterQueuing) {
  std::vector<NodeCommand> queued;
  // The clock moves after pids 2, 4 and 6, so 3 and 4 share a millisecond, as do 5 and 6, while 2
  // and 7 stand alone.
  for (int64_t pid = 2; pid < 8; ++pid) {
    queued.push_back(queue("kill", pid, "TERM"));
    if (pid % 2 == 0) clock_.Advance(std::chrono::milliseconds(1));  // some share a millisecond
  }
  Result<bool> claimed = queue_->ClaimCommand(ctx_, read(queued[0]));
  ASSERT_TRUE(claimed.ok() && *claimed);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(queue_->CompleteCommand(ctx_, true, "done", read(queued[0])));
  // queued[3] is pid 5. It is left delivered, while pid 2 has been both claimed and completed.
  ASSERT_TRUE(queue_->ClaimCommand(ctx_, read(queued[3])).value_or(false));
  auto pids = [](const std::vector<NodeCommand>& cmds) {
    std::vector<int64_t> out;
    for (const NodeCommand& c : cmds) out.push_back(c.PID);
    return out;
  };
  Result<CommandPage> page = queue_->NodeCommandsPage(ctx_, node_.ID, 3);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Total, 6);
  // Pid 5 keeps its place although its row was written after 6 and 7 were queued; below, pid 2
  // stays last after two rewrites.
  EXPECT_EQ(pids(page->Commands), (std::vector<int64_t>{7, 6, 5}));
  Result<CommandPage> all = queue_->NodeCommandsPage(ctx_, node_.ID, 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(pids(all->Commands), (std::vector<int64_t>{7, 6, 5, 4, 3, 2}));
  Result<std::vector<NodeCommand>> pending = queue_->PendingCommands(ctx_, node_.ID, 0);
  ASSERT_TRUE(pending.ok());
  // Pids 2 and 5 are no longer pending, and the rest come oldest first, also within the
  // millisecond that 3 and 4 share.
  EXPECT_EQ(pids(*pending), (std::vector<int64_t>{3, 4, 6, 7}));
}

}  // namespace
}  // namespace quarnel::commands
