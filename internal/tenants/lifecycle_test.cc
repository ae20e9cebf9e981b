// The tenant sweep, the verdicts the command completion records and
// password changes, on a real, migrated database with the fake clock, a
// scripted extension and the real command queue.
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/log.h"
#include "placement/roles.h"
#include "store/cells.h"
#include "tenants/testing_tenants.h"

namespace quarnel::tenants {
namespace {

using dovrindb::Lit;
using nlohmann::json;

// Drives sweeps, verdict statements and password changes, then checks the tenant rows, the events
// and what the extension was asked. One member node, db-1, holds the role, and its configuration
// supplies the endpoint and the request's config. The helpers write tenant rows and commands
// straight into the database, so a test can start from any status and age without playing through
// the steps before it. asked_ collects the requests to the extension, replies_ overrides its
// answer for a verb and verbs_->refuse makes the queue fail. The longer tests run several passes
// on the same rows and clock, so the order of their blocks matters.
class TenantLifecycleTest : public testing::TenantsDbTest {
 protected:
  void SetUp() override {
    TenantsDbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // member() would run on a half-built fixture.
    if (HasFatalFailure()) return;
    db1_ = member("db-1", R"({"addr":"10.0.0.7","pg_port":6432})");
  }
  // A tenant row as a step would find it, last changed `age` ago.
  void tenantRow(const std::string& sub, const std::string& status, bool provisioned, std::chrono::seconds age,
                 const std::string& command_id = "") {
    // The age is set through updated: 300 seconds puts it 300000 ms before the fake clock's now.
    // The id is "tn_" plus the subscription, which command() and the verdict test rely on when
    // they build command names.
    exec(Format("INSERT INTO tenants (tenant_id, sub_id, resource_key, node_id, ext_id, db_name, user_name, host, "
                "port, tls, status, command_id, message, provisioned, created, updated) VALUES "
                "(%s,%s,'pg.db',%s,'ext_pg','db_1','u_1','h',5432,0,%s,%s,'',%d,1,%d)",
                Lit("tn_" + sub), Lit(sub), Lit(db1_), Lit(status), Lit(command_id), provisioned ? 1 : 0,
                clock_.NowMillis() - std::chrono::duration_cast<std::chrono::milliseconds>(age).count()));
  }
  // A command of the tenant in the given status; its id.
  std::string command(const std::string& sub, const std::string& status) {
    // The name says tenant_resume whatever the case is about; that does no harm, since
    // checkWaiting looks only at the command's id and status.
    Result<commands::NodeCommand> cmd = queue_->CreateCommandSpec(ctx_, db1_, "db-1", "ext.invoke", 0, "",
                                                                  "tenant:tn_" + sub + ":tenant_resume", "{}", "saga");
    EXPECT_TRUE(cmd.ok());
    // Setting the status by SQL bypasses the completion, so no verdict reaches the tenant. This is
    // how a finished command with a lost verdict is made.
    exec(Format("UPDATE node_commands SET status=%s WHERE command_id=%s", Lit(status), Lit(cmd->CommandID)));
    return cmd->CommandID;
  }
  // Each entry of asked_ is the verb, a space and the JSON body. The list is emptied on the way
  // out, so the next call reports only what was asked since.
  std::vector<std::string> verbsAsked() {
    std::vector<std::string> out;
    for (const std::string& a : asked_) out.push_back(a.substr(0, a.find(' ')));
    asked_.clear();
    return out;
  }
  std::string db1_;
};

// All cases share one pass, each with its own subscription, so a step that touched another
// tenant's row would show up as well.
TEST_F(TenantLifecycleTest, EachPassTakesOneStepPerTenantAsTheSubscriptionAsks) {
  using std::chrono::seconds;
  struct Case {
    std::string sub, sub_status, tenant_status;  // "" tenant status: no row
    bool provisioned;
    seconds age;
    std::string command_status;  // "" none recorded
    std::string want_status, want_message;  // "" want status: still no row
  };
  // The ages of 299 and 300 seconds sit on either side of the retry period, whose end is
  // inclusive. "waiting" is far older but keeps its status, because its command is still pending.
  // "retry_create" goes to creating although its subscription is suspended, as it was never
  // provisioned.
  const Case cases[] = {
      {"signup", "signup", "", false, seconds(0), "", "", ""},
      {"new", "active", "", false, seconds(0), "", "creating", ""},
      {"gone", "terminated", "", false, seconds(0), "", "", ""},
      {"to_suspend", "terminated", "active", true, seconds(0), "", "suspending", ""},
      {"steady", "past_due", "active", true, seconds(0), "", "active", ""},
      {"to_resume", "cancellation_scheduled", "suspended", true, seconds(0), "", "resuming", ""},
      {"asleep", "suspended", "suspended", true, seconds(0), "", "suspended", ""},
      {"timed_out", "active", "creating", false, seconds(0), "timed_out", "failed", "node command timed_out"},
      {"canceled", "active", "suspending", true, seconds(0), "canceled", "failed", "node command canceled"},
      {"waiting", "active", "resuming", true, seconds(900), "pending", "resuming", ""},
      {"no_cmd_young", "active", "creating", false, seconds(299), "", "creating", ""},
      {"no_cmd_old", "active", "creating", false, seconds(300), "", "failed", "node command lost"},
      {"lost_young", "active", "resuming", true, seconds(299), "succeeded", "resuming", ""},
      {"lost_old", "active", "resuming", true, seconds(300), "failed", "failed", "node command lost"},
      {"retry_young", "active", "failed", true, seconds(299), "", "failed", ""},
      {"retry_resume", "active", "failed", true, seconds(300), "", "resuming", ""},
      {"retry_suspend", "terminated", "failed", true, seconds(300), "", "suspending", ""},
      {"retry_create", "suspended", "failed", false, seconds(300), "", "creating", ""},
      {"retry_none", "signup", "failed", false, seconds(3000), "", "failed", ""},
  };
  for (const Case& c : cases) {
    subscription(c.sub, c.sub_status);
    // No row is written for these, so the sweep meets a subscription whose tenant does not exist
    // yet.
    if (c.tenant_status.empty()) continue;
    tenantRow(c.sub, c.tenant_status, c.provisioned, c.age,
              c.command_status.empty() ? "" : command(c.sub, c.command_status));
  }
  TenantStore::SweepOutcome pass = tenants().sweepTenants(ctx_);
  ASSERT_FALSE(pass.Err) << pass.Err.message();
  // The plan gives each subscription one tenant, so the 19 cases make 19 steps, those that change
  // nothing included. Marking a tenant failed is a successful step, hence 0 failed.
  EXPECT_EQ(pass.Summary, Format("%d tenant step(s), 0 failed", static_cast<int64_t>(std::size(cases))));
  for (const Case& c : cases) {
    std::optional<Tenant> t = tenantOf(c.sub);
    if (c.want_status.empty()) {
      EXPECT_FALSE(t.has_value()) << c.sub;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.sub;
    EXPECT_EQ(t->Status, c.want_status) << c.sub;
    EXPECT_EQ(t->Message, c.want_message) << c.sub;
  }
  // Only "new" gets a row inserted. "retry_create" also ends in creating, but by a dispatch on its
  // existing row, which writes no such event.
  EXPECT_EQ(events("tenant.creating"), 1);
  // The four are timed_out, canceled, no_cmd_old and lost_old; tenants that were failed beforehand
  // add none.
  EXPECT_EQ(events("tenant.failed"), 4);
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'tenant.failed' LIMIT 1"),
            std::vector<std::string>{"saga"});
}

// Follows one tenant from the empty table through its creation, the node's verdict and a password
// change that the node refuses, then searches what was stored and logged for both passwords.
TEST_F(TenantLifecycleTest, ACreationRunsOnTheNodeAndItsVerdictMakesTheTenantActive) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // Kept so that it can be put back before the function ends: the handler below writes to lines
  // and lines_mu, which are locals.
  std::shared_ptr<const log::Logger> before = log::Default();
  // Captures from debug level up, so the search at the end covers detailed lines too.
  log::SetDefault(std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(
      log::Level::kDebug, [&](std::string_view line) {
        std::lock_guard<std::mutex> lock(lines_mu);
        lines.emplace_back(line);
      })));
  subscription("s1", "active");
  TenantStore::SweepOutcome pass = tenants().sweepTenants(ctx_);
  ASSERT_FALSE(pass.Err) << pass.Err.message();
  EXPECT_EQ(pass.Summary, "1 tenant step(s), 0 failed");
  std::optional<Tenant> t = tenantOf("s1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Status, "creating");
  EXPECT_EQ(t->NodeID, db1_);
  EXPECT_EQ(t->Host, "10.0.0.7");
  EXPECT_EQ(t->Port, 6432);
  // Three characters of "tn_" and 20 hex digits; the same digits must follow the "db_" and "u_"
  // prefixes.
  ASSERT_EQ(t->TenantID.size(), 23u);
  const std::string hex = t->TenantID.substr(3);
  EXPECT_EQ(t->DBName, "db_" + hex);
  EXPECT_EQ(t->UserName, "u_" + hex);

  ASSERT_EQ(asked_.size(), 1u);
  // Everything after the first space is the request body; the verb before it is checked on the
  // next line.
  const json asked = json::parse(asked_[0].substr(asked_[0].find(' ') + 1));
  EXPECT_EQ(asked_[0].substr(0, asked_[0].find(' ')), "tenant_create");
  EXPECT_EQ(asked["node_id"], db1_);
  EXPECT_EQ(asked["config"], json::parse(R"({"addr":"10.0.0.7","pg_port":6432})"));
  EXPECT_EQ(asked["tenant"]["db"], t->DBName);
  EXPECT_EQ(asked["tenant"]["user"], t->UserName);
  const std::string password = asked["tenant"]["password"];
  EXPECT_EQ(password.size(), 24u);
  // The id on the row has to lead to the queued command, as checkWaiting later looks it up that
  // way.
  Result<commands::NodeCommand> cmd = queue_->CommandByCommandID(ctx_, t->CommandID);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->PName, "tenant:" + t->TenantID + ":tenant_create");
  EXPECT_EQ(cmd->RequestedBy, "saga");
  // What is queued is the payload from the extension's reply, not the request body with the
  // password in it.
  EXPECT_EQ(verbs_->payloads, std::vector<std::string>{R"({"from":"ext"})"});

  // The summary becomes the tenant's message, and the facts go to the node's role assignment,
  // where the count of 3 databases is read back below.
  answer("s1", true, R"({"ok":true,"summary":"created","facts":{"databases":3,"max_databases":10}})");
  t = tenantOf("s1");
  EXPECT_EQ(t->Status, "active");
  EXPECT_TRUE(t->Provisioned);
  EXPECT_EQ(t->Message, "created");
  Result<placement::AssignmentFactsRow> facts = placement::RoleStore(*st_).assignmentFactsOf(ctx_, db1_, "ext_pg");
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->Facts.Databases, 3);
  // The verdict is recorded in the node's name, while the events of the sweep itself have "saga"
  // as their actor.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'tenant.active'"),
            std::vector<std::string>{"node:" + db1_});
  EXPECT_EQ(Column("SELECT aggregate_id FROM events WHERE event_type = 'tenant.active'"),
            std::vector<std::string>{"s1"});

  // A password change: handed back once, refused while it is pending.
  Result<PasswordChange> change = tenants().TenantSetPassword(ctx_, "s1", "pg.db", "portal:s1");
  ASSERT_TRUE(change.ok()) << change.error().message();
  EXPECT_EQ(change->Password.size(), 24u);
  // A change draws a new password and does not hand out the one from the creation again.
  EXPECT_NE(change->Password, password);
  EXPECT_EQ(change->Command.PName, "tenant:" + t->TenantID + ":tenant_password");
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'tenant.password_requested'"),
            std::vector<std::string>{"portal:s1"});
  // The first change is still queued, so this one must stop before it draws a password the caller
  // could take for the valid one.
  Result<PasswordChange> again = tenants().TenantSetPassword(ctx_, "s1", "pg.db", "portal:s1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "store: a password change for this database is still pending");
  EXPECT_TRUE(Is(again.error(), commands::ErrVerbStillPending)) << "answered 409 by nodeVerbStatus";
  // A refused change leaves the tenant active, since its database still runs; only the message and
  // an event tell of it.
  answerCommand(change->Command.CommandID, false, R"({"ok":false,"error":"denied"})");
  t = tenantOf("s1");
  EXPECT_EQ(t->Status, "active");
  EXPECT_EQ(t->Message, "password: denied");
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type = 'tenant.password_failed'").size(), 1u);
  EXPECT_EQ(json::parse(Column("SELECT data FROM events WHERE event_type = 'tenant.password_failed'")[0])["error"],
            "denied");
  // Put back before the search, so the messages of the checks below do not go into the captured
  // lines.
  log::SetDefault(before);

  // Neither password is in any cell of the tables these steps wrote, in
  // any event or in any log line.
  for (const std::string& secret : {password, change->Password}) {
    // Each query is also the text shown on a failure, which tells in which table the password
    // turned up.
    for (const char* read : {"SELECT tenant_id, sub_id, resource_key, node_id, ext_id, db_name, user_name, host, "
                             "status, command_id, message FROM tenants",
                             "SELECT pname, spec, result FROM node_commands", "SELECT data FROM events",
                             "SELECT config, facts, state_msg FROM node_extensions"}) {
      Result<dovrindb::ResultSet> rs = conn_->Query(ctx_, read);
      ASSERT_TRUE(rs.ok()) << read;
      for (const dovrindb::Row& row : rs->Rows) {
        for (const dovrindb::Cell& cell : row) EXPECT_EQ(store::cellText(cell).find(secret), std::string::npos) << read;
      }
    }
    std::lock_guard<std::mutex> lock(lines_mu);
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Takes the same tenant through a refusal by the extension, the retry and a refusal by the queue,
// with a failed placement of a second tenant in between.
TEST_F(TenantLifecycleTest, FailuresOfAStepAreTheTenantsAndThePasssFirstError) {
  subscription("s1", "active");
  // The reply decodes and holds no error, but its delegate is not "node", so tenantVerb turns it
  // down with its own text.
  replies_.emplace("tenant_create", Result<std::string>(std::string(R"({"delegate":"agent","verb":"x"})")));
  TenantStore::SweepOutcome pass = tenants().sweepTenants(ctx_);
  EXPECT_EQ(pass.Summary, "1 tenant step(s), 1 failed");
  ASSERT_TRUE(pass.Err);
  // The same cause gets two prefixes: the pass names subscription and tenant, while the row's
  // message below names the verb.
  EXPECT_EQ(pass.Err.message(), "s1 (tenant pg.db): the extension did not delegate tenant_create to the node");
  std::optional<Tenant> t = tenantOf("s1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Status, "failed");
  EXPECT_EQ(t->Message, "tenant_create: the extension did not delegate tenant_create to the node");
  EXPECT_EQ(json::parse(Column("SELECT data FROM events WHERE event_type = 'tenant.failed'")[0])["verb"],
            "tenant_create");

  // Nothing more until the retry period is over; then it is created again.
  replies_.clear();
  // One second short of the retry period, so the pass must neither ask the extension nor report an
  // error.
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(tenants().sweepTenants(ctx_).Err.ok());
  EXPECT_EQ(tenantOf("s1")->Status, "failed");
  // Counts the request of the first pass and empties the list, so the check after the next pass
  // sees only the retry.
  EXPECT_TRUE(verbsAsked().size() == 1) << "the first refusal only";
  // Brings the age to exactly 300 seconds, the first moment at which a retry is allowed.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(tenants().sweepTenants(ctx_).Err.ok());
  EXPECT_EQ(tenantOf("s1")->Status, "creating");
  EXPECT_EQ(verbsAsked(), std::vector<std::string>{"tenant_create"});

  // No member fits: each pass fails the step and writes nothing.
  exec(Format("DELETE FROM node_extensions WHERE node_id=%s", Lit(db1_)));
  // s1 is waiting on a command queued a moment ago, so its step does nothing and the pass's error
  // comes from s2.
  subscription("s2", "active");
  pass = tenants().sweepTenants(ctx_);
  ASSERT_TRUE(pass.Err);
  EXPECT_EQ(pass.Err.message(), "s2 (tenant pg.db): no member node fits: db-1: role not assigned");
  // Placement comes before the insert in createTenant, so the failure leaves no row and no retry
  // period to wait for.
  EXPECT_FALSE(tenantOf("s2").has_value());

  verbs_->refuse = Error::New("store: node has too many pending commands");
  subStatus("s1", "terminated");
  // Replaces the creating status by hand: an active tenant under a terminated subscription is what
  // makes the step ask for tenant_suspend.
  exec("UPDATE tenants SET status='active' WHERE sub_id='s1'");
  exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created, config) VALUES (%s,%s,'ext_pg',1,'{}')",
              Lit(db1_ + ":ext_pg"), Lit(db1_)));
  pass = tenants().sweepTenants(ctx_);
  // The queue's error comes through tenantVerb unchanged and marks the tenant failed just as a
  // refusal by the extension does.
  EXPECT_EQ(pass.Err.message(), "s1 (tenant pg.db): store: node has too many pending commands");
  EXPECT_EQ(tenantOf("s1")->Message, "tenant_suspend: store: node has too many pending commands");
}

// Port 70000 is above 65535, so createTenant stops at the endpoint, before it draws a password,
// writes a row or asks the extension.
TEST_F(TenantLifecycleTest, ARoleWhosePortIsNoTCPPortMakesNoTenant) {
  exec(Format("UPDATE node_extensions SET config=%s WHERE node_id=%s", Lit(R"({"addr":"10.0.0.7","pg_port":70000})"),
              Lit(db1_)));
  subscription("s1", "active");
  TenantStore::SweepOutcome pass = tenants().sweepTenants(ctx_);
  ASSERT_TRUE(pass.Err);
  // The pass wraps the step's error, so the cause can still be matched under the prefix.
  EXPECT_TRUE(Is(pass.Err, ErrTenantPort)) << pass.Err.message();
  EXPECT_EQ(pass.Err.message(),
            "s1 (tenant pg.db): store: invalid plan spec: role configuration: the port must be an integer from 1 to "
            "65535");
  EXPECT_FALSE(tenantOf("s1").has_value());
  EXPECT_TRUE(verbsAsked().empty());
}

// Builds the verdict statements directly, with no sweep or queue, to pair each verb and outcome
// with the status, message and event it must leave.
TEST_F(TenantLifecycleTest, VerdictsByVerb) {
  // ok is the agent's word on the command and result is what the verb printed, with an ok of its
  // own; a success needs both.
  struct Case {
    std::string label, status, verb;
    bool ok;
    std::string result;
    std::string want_status, want_message, want_event;
  };
  // A result without a usable error, be it plain text or {"ok":false}, becomes the message as a
  // whole. A creation that succeeds late still turns a failed tenant active. A verb outside the
  // known ones leaves the row as it was.
  const Case cases[] = {
      {"create ok", "creating", "tenant_create", true, R"({"ok":true,"summary":"made"})", "active", "made",
       "tenant.active"},
      {"create fails, not JSON", "creating", "tenant_create", false, "segfault in pg", "failed", "segfault in pg",
       "tenant.failed"},
      {"agent ok but the verb not", "creating", "tenant_create", true, R"({"ok":false,"error":"disk"})", "failed",
       "disk", "tenant.failed"},
      {"late success of a failed creation", "failed", "tenant_create", true, R"({"ok":true,"summary":"late"})",
       "active", "late", "tenant.active"},
      {"resume ok", "resuming", "tenant_resume", true, R"({"ok":true,"summary":"up"})", "active", "up",
       "tenant.resumed"},
      {"suspend ok", "suspending", "tenant_suspend", true, R"({"ok":true,"summary":"down"})", "suspended", "down",
       "tenant.suspended"},
      {"suspend fails", "suspending", "tenant_suspend", true, R"({"ok":false})", "failed", R"({"ok":false})",
       "tenant.failed"},
      {"password set", "active", "tenant_password", true, R"({"ok":true,"summary":"set"})", "active", "set",
       "tenant.password_set"},
      {"another verb", "active", "tenant_rename", true, R"({"ok":true})", "active", "", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string sub = "s" + std::to_string(i++);
    subscription(sub, "active");
    // Every row starts unprovisioned, so the check on Provisioned below shows that only a
    // successful creation sets it.
    tenantRow(sub, c.status, false, std::chrono::seconds(0));
    commands::NodeCommand cmd;
    cmd.Action = "ext.invoke";
    cmd.PName = "tenant:tn_" + sub + ":" + c.verb;
    // Several cases expect the same event type, so each compares with the count just before it and
    // not with a fixed number.
    const int64_t before = events(c.want_event);
    Error err = st_->WithConn(ctx_, [&](dovrindb::Conn& conn) {
      return conn.Atomic(ctx_, tenantVerdictStmts(ctx_, conn, clock_, c.ok, c.result, cmd));
    });
    ASSERT_FALSE(err) << c.label << ": " << err.message();
    std::optional<Tenant> t = tenantOf(sub);
    EXPECT_EQ(t->Status, c.want_status) << c.label;
    EXPECT_EQ(t->Message, c.want_message) << c.label;
    EXPECT_EQ(t->Provisioned, c.want_event == "tenant.active") << c.label;
    if (!c.want_event.empty()) {
      EXPECT_EQ(events(c.want_event), before + 1) << c.label;
    }
  }

  commands::NodeCommand odd;
  odd.Action = "ext.invoke";
  // The first name lacks the verb, the second names a tenant that does not exist and the third
  // does not begin with "tenant:". Each must give an empty list and no error, so that such a
  // command can still be completed.
  for (const char* pname : {"tenant:tn_s0", "tenant:tn_missing:tenant_create", "asg:n:e"}) {
    odd.PName = pname;
    Result<std::vector<std::string>> stmts = st_->WithConn(ctx_, [&](dovrindb::Conn& conn) -> Result<std::vector<std::string>> {
      return tenantVerdictStmts(ctx_, conn, clock_, true, R"({"ok":true})", odd);
    });
    EXPECT_TRUE(stmts.ok() && stmts->empty()) << pname;
  }
}

// Both refusals count as invalid requests: a resource key without a tenant, and a tenant that
// exists but is suspended.
TEST_F(TenantLifecycleTest, PasswordChangesNeedAnActiveTenant) {
  subscription("s1", "suspended");
  tenantRow("s1", "suspended", true, std::chrono::seconds(0));
  struct Case {
    std::string sub, key, error;
  };
  const Case cases[] = {
      {"s1", "pg.other", "store: invalid plan spec: no tenant for pg.other"},
      {"s1", "pg.db", "store: invalid plan spec: the database is suspended \u2014 a password is set on an active database"},
  };
  for (const Case& c : cases) {
    Result<PasswordChange> change = tenants().TenantSetPassword(ctx_, c.sub, c.key, "portal:s1");
    ASSERT_FALSE(change.ok()) << c.key;
    EXPECT_EQ(change.error().message(), c.error);
    EXPECT_EQ(KindOf(change.error()), ErrorKind::kInvalid);
  }
  // The checks come before the extension is asked, so no password was sent out for either case.
  EXPECT_TRUE(asked_.empty());
}

// One missing hook is enough: the queue is there and only the extension is null, yet the active
// subscription gets no row and the pass reports neither a summary nor an error.
TEST_F(TenantLifecycleTest, WithoutTheHooksTheSweepDoesNothing) {
  subscription("s1", "active");
  TenantStore bare(*st_, *fleet_, nullptr, verbs_.get());
  TenantStore::SweepOutcome pass = bare.sweepTenants(ctx_);
  EXPECT_EQ(pass.Summary, "");
  EXPECT_FALSE(pass.Err);
  EXPECT_FALSE(tenantOf("s1").has_value());
}

}  // namespace
}  // namespace quarnel::tenants
