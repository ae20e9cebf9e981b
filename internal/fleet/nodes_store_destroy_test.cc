// The destroy preflight on a real, migrated database: hosted instances,
// migrations that hold the node, and addresses given to subscriptions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "hosting/store.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

using dovrindb::Lit;

// The fixture writes its rows as plain SQL, so a test can set up states directly, such as an
// instance whose subscription has no row, without going through the stores that would normally
// create them.
class NodeDestroyDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  // The hostname is derived from the id, so "ins_a" gets "ins_a.example.com". Ports stay an empty
  // object and the limits hold a 5 GB disk, since the tests vary just the owner, the node and the
  // status.
  void instance(const std::string& id, const std::string& sub, const std::string& node, const std::string& status) {
    exec(
        Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, hostname, ports, limits, status) VALUES "
               "(%s,%s,%s,%s,'{}','{\"disk_gb\":5}',%s)",
               Lit(id), Lit(sub), Lit(node), Lit(id + ".example.com"), Lit(status)));
  }
  // The row's own sub_id is "sub_" plus the migration id, so "m_committed" gives
  // "sub_m_committed". The instances, with their nodes and their own sub_id, sit in the JSON
  // detail.
  void migration(const std::string& id, const std::string& state, const nlohmann::json& detail) {
    exec(Format("INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) VALUES (%s,%s,%s,%s)", Lit(id),
                Lit("sub_" + id), Lit(state), Lit(detail.dump())));
  }
  // A failed read is reported here and then turned into a default verdict, so the calling test
  // runs on and its later expectations may fail as well.
  NodeDestroyVerdict preflight(const std::string& node) {
    Result<NodeDestroyVerdict> v = fleet::NodeStore(*st_, {}).NodeDestroyPreflight(ctx_, node);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : NodeDestroyVerdict{};
  }
  static std::vector<std::string> ids(const NodeDestroyVerdict& v) {
    std::vector<std::string> out;
    for (const NodeInstanceRef& r : v.Instances) out.push_back(r.InstID);
    return out;
  }
};

TEST_F(NodeDestroyDbTest, AnEmptyNodeIsDestroyableWithEmptyLists) {
  // A dedicated address with an empty assigned_sub belongs to no subscription, so the role alone
  // must not block the node.
  exec("INSERT INTO node_ips (node_id, ip, role, assigned_sub) VALUES ('n1','10.0.0.1','dedicated','')");
  NodeDestroyVerdict v = preflight("n1");
  EXPECT_TRUE(v.Destroyable);
  EXPECT_TRUE(v.Blockers().empty());
  // The exact text pins that empty lists are written as [] rather than null or left out, and that
  // the blockers' wording is not part of the JSON.
  EXPECT_EQ(json::Encode(v), R"({"node_id":"n1","destroyable":true,"instances":[],"assigned_ips":[]})");
}

TEST_F(NodeDestroyDbTest, InstancesThenAddressesBlockInThatOrder) {
  exec("INSERT INTO organizations (org_id, name) VALUES ('org_1','Acme')");
  exec("INSERT INTO subscriptions (sub_id, owner_org) VALUES ('sub_a','org_1')");
  instance("ins_a", "sub_a", "n1", "running");
  // No subscriptions row exists for sub_gone. The instance must still block, just without an
  // organization in the verdict.
  instance("ins_b", "sub_gone", "n1", "suspended");
  // A removed instance no longer holds its node, and the next row sits on n2, so neither may show
  // up in the verdict for n1.
  instance("ins_old", "sub_old", "n1", "removed");
  instance("ins_elsewhere", "sub_x", "n2", "running");
  exec("INSERT INTO node_ips (node_id, ip, role, assigned_sub) VALUES ('n1','10.0.0.1','dedicated','sub_a')");
  exec("INSERT INTO node_ips (node_id, ip, role, assigned_sub) VALUES ('n1','10.0.0.2','shared','')");

  NodeDestroyVerdict v = preflight("n1");
  EXPECT_FALSE(v.Destroyable);
  EXPECT_EQ(ids(v), (std::vector<std::string>{"ins_a", "ins_b"}));
  EXPECT_EQ(v.Blockers(), (std::vector<std::string>{"2 hosted instance(s) still on this node",
                                                    "1 IP(s) dedicated to a subscription"}));
  // The refusal strings the blockers together with "; " in the order Blockers() gives them, so a
  // change of wording there shows up here too.
  EXPECT_EQ(NodeDestroyRefusal(v),
            "this node still hosts workloads \u2014 2 hosted instance(s) still on this node; 1 IP(s) dedicated to a "
            "subscription; move or cancel them first");
  nlohmann::json got = nlohmann::json::parse(json::Encode(v));
  EXPECT_EQ(got["instances"][0]["org_id"], "org_1");
  EXPECT_EQ(got["instances"][0]["org_name"], "Acme");
  EXPECT_FALSE(got["instances"][1].contains("org_id")) << "an unreadable subscription leaves the org out";
  EXPECT_FALSE(got["instances"][1].contains("org_name"));
  EXPECT_EQ(got["assigned_ips"], nlohmann::json::parse(R"([{"ip":"10.0.0.1","sub_id":"sub_a"}])"));
}

TEST_F(NodeDestroyDbTest, MigrationsHoldTheNodesTheyInvolve) {
  // The instance's own row already names the target node after commit.
  instance("ins_moved", "sub_m", "n2", "running");
  // Builds one side of a migration. Both sides carry disk and memory limits, which lets the end of
  // the test tell which of them are kept for a source and which for a target.
  auto inst = [](const std::string& id, const std::string& node) {
    return nlohmann::json{{"inst_id", id},
                          {"sub_id", "sub_" + id},
                          {"node_id", node},
                          {"status", "running"},
                          {"limits", {{"disk_gb", 5}, {"mem_mb", 512}}}};
  };
  // Committed, but the source copy is not yet removed, so n1 still holds it while n2 holds the
  // target.
  migration("m_committed", "committed",
            {{"source", inst("ins_moved", "n1")}, {"target", inst("ins_moved", "n2")}, {"source_removed", false}});
  // With source_removed true the migration lets go of n1, so ins_w must be missing from its list.
  migration("m_withdrawn", "committed",
            {{"source", inst("ins_w", "n1")}, {"target", inst("ins_w", "n3")}, {"source_removed", true}});
  migration("m_rolled_back", "rolled_back", {{"source", inst("ins_r", "n1")}, {"target", inst("ins_r", "n3")}});
  // Here n1 is the target of an unfinished import. It has to count even though no cloud_instances
  // row names n1 for it.
  migration("m_incoming", "importing", {{"source", inst("ins_in", "n3")}, {"target", inst("ins_in", "n1")}});

  EXPECT_EQ(ids(preflight("n1")), (std::vector<std::string>{"ins_moved", "ins_in"}));
  // Both the instance row and the committed migration's target put ins_moved on n2, so the two
  // sources have to be merged by instance.
  EXPECT_EQ(ids(preflight("n2")), std::vector<std::string>{"ins_moved"}) << "counted once on the target";

  Result<std::vector<hosting::CloudInstance>> held = hosting::HostingStore(*st_).cloudInstancesOnNode(ctx_, "n1");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), 2u);
  // The source side was stored with disk_gb 5 and mem_mb 512. After the commit just the disk is
  // still taken on n1, so the memory limit is dropped.
  EXPECT_EQ((*held)[0].Limits, (std::map<std::string, int64_t>{{"disk_gb", 5}})) << "the source keeps its disk only";
  // The incoming instance will run on n1, so its disk and memory limits both stay.
  EXPECT_EQ((*held)[1].Limits.size(), 2u);

  // The detail is a lone brace, so the nodes it involves can't be known. Skipping such a row could
  // report a node as destroyable while a migration still holds it.
  exec("INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) VALUES ('m_bad','sub_bad','exporting','{')");
  EXPECT_FALSE(fleet::NodeStore(*st_, {}).NodeDestroyPreflight(ctx_, "n1").ok())
      << "a detail that does not decode fails the read";
}

}  // namespace
}  // namespace quarnel::fleet
