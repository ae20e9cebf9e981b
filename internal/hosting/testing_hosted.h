// Hosted instances on a real, migrated database with the fixture's fake
// clock, over placement's fixture (nodes, installed extensions, registry
// rows, plans and revisions): an organisation, subscriptions in a status,
// hosted revisions of both modes with their provisioner or compute provider,
// a logical server with enrolled members, node addresses and health reports,
// and instance rows as the saga leaves them. For the tests and benchmarks of
// hosted instances and of the compute, DNS and certificate features.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "placement/store.h"
#include "placement/testing_placement.h"

namespace quarnel::hosting::testing {

using dovrindb::Lit;

class HostedFixture : public placement::testing::PlacementDbTest {
 protected:
  static constexpr const char* kOrg = "org_hosted";
  static constexpr const char* kProvisioner = "ext_prov";
  static constexpr const char* kComputeProvider = "ext_compute";
  // The resource a shared revision sells, and the one a dedicated one rents.
  static constexpr const char* kSiteKey = "site.app";
  static constexpr const char* kServerKey = "compute.server";

  void SetUp() override {
    PlacementDbTest::SetUp();
    if (HasFatalFailure()) return;
    organization(kOrg);
  }

  void organization(const std::string& org_id, const std::string& name = "Hosted Org") {
    exec(
        Format("INSERT INTO organizations (org_id, name, kind, status, created, updated) VALUES "
               "(%s,%s,'customer','active',1,1)",
               Lit(org_id), Lit(name)));
  }
  void subscription(const std::string& sub, const std::string& status, const std::string& plan_id, int64_t revision = 1,
                    const std::string& org_id = kOrg) {
    exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
               "created, updated) VALUES (%s,%s,%s,%s,%d,'USD',%s,1,1)",
               Lit(sub), Lit(org_id), Lit(org_id), Lit(plan_id), revision, Lit(status)));
  }

  // An installed provisioner; `provisions` empty: a generic one.
  void provisioner(const std::string& ext_id, const std::string& provisions = "",
                   const std::string& status = "installed") {
    nlohmann::json manifest{{"implements", "provisioner@1"}};
    if (!provisions.empty()) manifest["provisions"] = provisions;
    installExtension(ext_id, ext_id, manifest.dump(), status);
  }
  // A resource an extension defines and licenses: what a shared grant sells.
  void licensedResource(const std::string& key, const std::string& owner_ext) {
    registerResource(key, owner_ext, "extension", "licensed");
  }

  std::string logicalServer(const std::string& name) {
    Result<std::string> ls = placement::LogicalServerStore(*st_, *fleet_).CreateLogicalServer(ctx_, name, "test");
    EXPECT_TRUE(ls.ok()) << ls.error().message();
    return ls.ok() ? *ls : std::string();
  }
  // An enrolled node, member of the logical server; its id.
  std::string member(const std::string& ls_id, const std::string& name) {
    const std::string id = node(name);
    exec(Format("UPDATE nodes SET status='enrolled' WHERE xid=%s", Lit(id)));
    Error err = placement::LogicalServerStore(*st_, *fleet_).AddLSMember(ctx_, ls_id, id, "test");
    EXPECT_FALSE(err) << err.message();
    return id;
  }
  void nodeAddress(const std::string& node_id, const std::string& ip, const std::string& role = "shared") {
    Error err = fleet::NodeStore(*st_, {}).SetNodeIP(ctx_, node_id, ip, role, "test");
    EXPECT_FALSE(err) << err.message();
  }
  // The node's last report lists these delivery capabilities.
  void health(const std::string& node_id, const std::vector<std::string>& capabilities) {
    fleet::HealthReport report;
    report.NodeID = node_id;
    report.Snapshot = nlohmann::json{{"delivery_capabilities", capabilities}}.dump();
    report.T = clock_.NowMillis() / 1000;
    Error err = fleet::TelemetryStore(*st_).ReportHealth(ctx_, report);
    EXPECT_FALSE(err) << err.message();
  }

  // Revision specs. Shared: the grant on the logical server, with limits.
  static std::string sharedSpec(const std::string& ls_id, const std::string& key = kSiteKey,
                                const std::map<std::string, int64_t>& limits = {{"disk_gb", 10}}) {
    nlohmann::json grant{{"resource_key", key}, {"placement", {{"logical_server", ls_id}}}};
    nlohmann::json spec{{"settings", {{"billing_type", "paid"}}}, {"resources", nlohmann::json::array({grant})}};
    if (!limits.empty()) spec["limits"] = limits;
    return spec.dump();
  }
  // Dedicated: the grant rated by its provider, placed on the provider's offer.
  static std::string dedicatedSpec(const std::string& provider_ext = kComputeProvider,
                                   const std::string& offer = "small", const std::string& key = kServerKey) {
    nlohmann::json grant{{"resource_key", key},
                         {"rating", "extension"},
                         {"placement", {{"provider_ext", provider_ext}, {"offer", offer}}}};
    return nlohmann::json{{"settings", {{"billing_type", "paid"}}}, {"resources", nlohmann::json::array({grant})}}
        .dump();
  }
  // An active plan whose head is revision 1 with the spec.
  void hostedPlan(const std::string& plan_id, const std::string& spec) {
    plan(plan_id, plan_id, 1);
    revision(plan_id, 1, spec);
  }

  // An instance row as the saga writes it; its xid.
  std::string instance(const std::string& inst_id, const std::string& sub, const std::string& status,
                       const std::string& node_id = "", const std::string& zone = "", const std::string& hostname = "",
                       const std::string& message = "") {
    exec(
        Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, zone_id, hostname, ip_mode, ip, ports, limits, "
               "status, message, created, updated) VALUES (%s,%s,%s,%s,%s,'shared','','{}','{}',%s,%s,%d,%d)",
               Lit(inst_id), Lit(sub), Lit(node_id), Lit(zone), Lit(hostname), Lit(status), Lit(message),
               clock_.NowMillis(), clock_.NowMillis()));
    std::vector<std::string> xid = Column("SELECT xid FROM cloud_instances WHERE inst_id = " + Lit(inst_id));
    return xid.empty() ? std::string() : xid.front();
  }
};

}  // namespace quarnel::hosting::testing
