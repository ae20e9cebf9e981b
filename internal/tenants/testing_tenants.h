// Tenants on a real, migrated database with the fixture's fake clock: a
// logical server whose enrolled members hold a database role, a plan
// revision granting a tenant resource on it, subscriptions as rows, a
// scripted extension host and a recording node-verb interface. For the
// tenants' tests and benchmark only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/store.h"
#include "commands/verbs.h"
#include "exthost/testing_invoker.h"
#include "placement/testing_placement.h"
#include "tenants/store.h"

namespace quarnel::tenants::testing {

using dovrindb::Lit;

// Queues every verb on the real command queue, as the dispatch would, and
// keeps the payloads it was handed (in memory, as the relay does).
class QueueingVerbs : public commands::NodeVerbs {
 public:
  explicit QueueingVerbs(commands::CommandStore& queue) : queue_(queue) {}
  Result<commands::NodeCommand> Queue(const Context& ctx, const commands::NodeVerbRequest& req) override {
    if (refuse) return refuse;
    payloads.push_back(req.Payload);
    return queue_.CreateCommandSpec(ctx, req.NodeID, "", "ext.invoke", 0, "", req.RequestKey,
                                    R"({"verb":")" + req.Verb + "\"}", req.Actor);
  }
  std::vector<std::string> payloads;
  Error refuse;

 private:
  commands::CommandStore& queue_;
};

class TenantsDbTest : public placement::testing::PlacementDbTest {
 protected:
  void SetUp() override {
    PlacementDbTest::SetUp();
    if (HasFatalFailure()) return;
    verdicts_ = std::make_unique<TenantVerdicts>(*st_);
    queue_ = std::make_unique<commands::CommandStore>(*st_, verdicts_.get());
    verbs_ = std::make_unique<QueueingVerbs>(*queue_);
    invoker_ = std::make_unique<exthost::ScriptedInvoker>(
        [this](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
          asked_.push_back(call.Verb + " " + call.Request);
          if (auto it = replies_.find(call.Verb); it != replies_.end()) return it->second;
          return std::string(R"({"delegate":"node","verb":"pg_)") + call.Verb + R"(","payload":{"from":"ext"}})";
        });
    installExtension("ext_pg", "Postgres", R"({"implements":"role@1"})");
    registerResource("pg.db", "ext_pg", "extension", "tenant");
    Result<std::string> ls = placement::LogicalServerStore(*st_, *fleet_).CreateLogicalServer(ctx_, "DB", "t");
    ASSERT_TRUE(ls.ok());
    ls_ = *ls;
    plan("plan_a", "Basic", 1);
    revision("plan_a", 1,
             Format(R"({"settings":{"logical_server":"%s"},"resources":[{"resource_key":"pg.db"}]})", ls_));
  }
  void TearDown() override {
    store_.reset();
    PlacementDbTest::TearDown();
  }

  TenantStore& tenants() {
    if (!store_) store_ = std::make_unique<TenantStore>(*st_, *fleet_, invoker_.get(), verbs_.get(), random_);
    return *store_;
  }
  // An enrolled member of the logical server with the role assigned.
  std::string member(const std::string& name, const std::string& config = "",
                     const std::string& facts = "", bool enrolled = true, bool role = true) {
    const std::string id = node(name);
    if (enrolled) exec(Format("UPDATE nodes SET status='enrolled' WHERE xid=%s", Lit(id)));
    EXPECT_TRUE(placement::LogicalServerStore(*st_, *fleet_).AddLSMember(ctx_, ls_, id, "t").ok());
    if (role) {
      exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created, mode, config, state, state_msg, "
                  "checked, facts) VALUES (%s,%s,'ext_pg',1,'existing',%s,'',  '',0,%s)",
                  Lit(id + ":ext_pg"), Lit(id), Lit(config), Lit(facts)));
    }
    return id;
  }
  void subscription(const std::string& sub, const std::string& status, const std::string& plan_id = "plan_a",
                    int64_t rev = 1) {
    exec(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                "created, updated) VALUES (%s,'org_1','org_1',%s,%d,'EUR',%s,1,1)",
                Lit(sub), Lit(plan_id), rev, Lit(status)));
  }
  void subStatus(const std::string& sub, const std::string& status) {
    exec(Format("UPDATE subscriptions SET status=%s WHERE sub_id=%s", Lit(status), Lit(sub)));
  }
  std::optional<Tenant> tenantOf(const std::string& sub, const std::string& key = "pg.db") {
    Result<std::optional<Tenant>> t = tenants().TenantBySub(ctx_, sub, key);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::nullopt;
  }
  // The node answers the tenant's last command as an agent would.
  void answer(const std::string& sub, bool ok, const std::string& result) {
    std::optional<Tenant> t = tenantOf(sub);
    ASSERT_TRUE(t && !t->CommandID.empty());
    answerCommand(t->CommandID, ok, result);
  }
  void answerCommand(const std::string& id, bool ok, const std::string& result) {
    Result<commands::NodeCommand> cmd = queue_->CommandByCommandID(ctx_, id);
    ASSERT_TRUE(cmd.ok());
    Result<bool> claimed = queue_->ClaimCommand(ctx_, *cmd);
    ASSERT_TRUE(claimed.ok() && *claimed);
    Result<commands::NodeCommand> delivered = queue_->CommandByCommandID(ctx_, id);
    ASSERT_TRUE(delivered.ok());
    ASSERT_TRUE(queue_->CompleteCommand(ctx_, ok, result, *delivered).ok());
  }

  FakeRandom random_{7};
  std::unique_ptr<TenantVerdicts> verdicts_;
  std::unique_ptr<commands::CommandStore> queue_;  // completes with the tenants' verdicts
  std::unique_ptr<QueueingVerbs> verbs_;
  std::unique_ptr<exthost::ScriptedInvoker> invoker_;
  std::map<std::string, Result<std::string>> replies_;
  std::vector<std::string> asked_;
  std::unique_ptr<TenantStore> store_;
  std::string ls_;
};

}  // namespace quarnel::tenants::testing
