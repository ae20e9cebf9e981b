// The plans store on a real, migrated database with the fixture's fake
// clock and the real placement rules: groups made through the groups
// store, registry rows inserted as rows. For the plans tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"
#include "plans/store.h"
#include "testing/engine_db.h"

namespace quarnel::plans::testing {

using dovrindb::Lit;

class PlansDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    fleet_ = std::make_unique<placement::FleetReads>(*st_);
    auto group = PlanGroupStore(*st_).CreatePlanGroup(ctx_, "Web", "staff");
    ASSERT_TRUE(group.ok()) << group.error().message();
    group_ = *group;
    registerResource("core.disk", "", "core");
  }
  void TearDown() override {
    objects_.clear();
    fleet_.reset();
    StoreDbTest::TearDown();
  }

  // The plan objects over one store, built as start-up builds them.
  struct Objects {
    Objects(store::Store& st, placement::FleetView& fleet)
        : groups(st), catalogue(st, groups), extensions(st), placement(st, fleet), plans(st, placement, extensions) {}
    PlanGroupStore groups;
    PlanCatalogue catalogue;
    marketplace::ExtensionStore extensions;
    placement::PlacementStore placement;
    PlanStore plans;
  };
  Objects& objectsOn(store::Store& st) {
    for (auto& [on, objects] : objects_) {
      if (on == &st) return *objects;
    }
    objects_.emplace_back(&st, std::make_unique<Objects>(st, *fleet_));
    return *objects_.back().second;
  }
  PlanStore plans() { return objectsOn(*st_).plans; }
  PlanStore plansOn(store::Store& st) { return objectsOn(st).plans; }
  PlanCatalogue catalogueOn(store::Store& st) { return objectsOn(st).catalogue; }

  void exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  // The first cell of the first row; "<none>" when there is no row.
  std::string cell(const std::string& stmt) {
    auto col = Column(stmt);
    return col.empty() ? "<none>" : col.front();
  }
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type));
  }
  int64_t tariffs() { return Count("SELECT count(*) FROM tariffs"); }

  // An extension resource is "licensed" without a provisioner, so that the
  // placement rules ask nothing of it unless a test says otherwise.
  void registerResource(const std::string& key, const std::string& ext_id, const std::string& source = "extension",
                        const std::string& scope = "subscription", const std::string& status = "active",
                        const std::string& fulfillment = "licensed") {
    exec(Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, label, unit, scope, "
                "enforcement_default, status, created, updated, fulfillment) VALUES "
                "(%s,%s,%s,%s,%s,'count',%s,'hard',%s,1,1,%s)",
                Lit("sku_" + key), Lit(key), Lit(ext_id), Lit(source), Lit(key), Lit(scope), Lit(status),
                Lit(fulfillment)));
  }
  void registerFeature(const std::string& key, const std::string& ext_id, const std::string& status = "active") {
    exec(Format("INSERT INTO feature_registry (feat_key, ext_id, label, help, status, created, updated) VALUES "
                "(%s,%s,%s,'',%s,1,1)",
                Lit(key), Lit(ext_id), Lit(key), Lit(status)));
  }

  // A draft plan in the fixture's group.
  std::string draft(const std::string& name = "Basic", bool is_base = false) {
    auto id = plans().CreatePlan(ctx_, "", group_, name, is_base, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : std::string();
  }

  // A grant every check passes: the core disk at the platform's cost.
  static GrantInput grant(const std::string& key = "core.disk") {
    GrantInput g;
    g.Grant.ResourceKey = key;
    g.Grant.MaxQty = 10;
    g.Grant.Enforcement = "hard";
    g.Grant.CostOwner = "platform";
    g.Grant.InvoiceParty = "platform";
    g.Grant.BillingModel = "included";
    return g;
  }

  std::unique_ptr<placement::FleetReads> fleet_;
  std::vector<std::pair<store::Store*, std::unique_ptr<Objects>>> objects_;
  std::string group_;
};

}  // namespace quarnel::plans::testing
