// Placement's stores on a real, migrated database with the fixture's fake
// clock: nodes made through the node operations, installed extensions,
// registry rows and plan revisions inserted as rows. For placement's tests
// and benchmarks only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"
#include "testing/engine_db.h"

namespace quarnel::placement::testing {

using dovrindb::Lit;

// Fixture whose helpers write rows straight into the database over conn_, while fleet_ reads
// through the store st_. plan() and revision() each insert a single row and neither calls the
// other, so a test that needs a plan with a readable head calls both with the same revision
// number.
class PlacementDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base setup returns just from that function, so control still arrives
    // here; going on would dereference st_ after a failed setup.
    if (HasFatalFailure()) return;
    fleet_ = std::make_unique<FleetReads>(*st_);
  }
  void TearDown() override {
    // fleet_ was built on *st_, so it goes before the base tears the store down.
    fleet_.reset();
    StoreDbTest::TearDown();
  }
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    // A failure leaves exec() but not the test that called it.
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }
  // A node made as the console makes one; its id.
  std::string node(const std::string& name) {
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 1, "", "", "test");
    EXPECT_TRUE(n.ok()) << n.error().message();
    // A failed creation is recorded without stopping the test, which then goes on with an empty
    // id.
    return n.ok() ? n->ID : std::string();
  }
  void installExtension(const std::string& ext_id, const std::string& name, const std::string& manifest = "{}",
                        const std::string& status = "installed") {
    exec(Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, installed_at, "
                "updated_at) VALUES (%s,%s,'1.0.0',%s,%s,'{}',1,1)",
                Lit(ext_id), Lit(name), Lit(manifest), Lit(status)));
  }
  void registerResource(const std::string& key, const std::string& ext_id, const std::string& source = "extension",
                        const std::string& fulfillment = "", const std::string& status = "active") {
    // The sku id derives from the key, so "cpu" is stored as "sku_cpu", and the key doubles as the
    // label. An empty fulfillment becomes SQL NULL, not an empty string.
    exec(Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, label, unit, scope, "
                "enforcement_default, status, created, updated, fulfillment) VALUES "
                "(%s,%s,%s,%s,%s,'count','subscription','hard',%s,1,1,%s)",
                Lit("sku_" + key), Lit(key), Lit(ext_id), Lit(source), Lit(key), Lit(status),
                fulfillment.empty() ? std::string("NULL") : Lit(fulfillment)));
  }
  void plan(const std::string& plan_id, const std::string& name, int64_t head, const std::string& status = "active") {
    exec(Format("INSERT INTO plans (plan_id, name, status, head_revision, created, updated) VALUES (%s,%s,%s,%d,1,1)",
                Lit(plan_id), Lit(name), Lit(status), head));
  }
  void revision(const std::string& plan_id, int64_t rev, const std::string& spec) {
    // The row key joins plan and revision: "p1" at revision 2 gives "p1:2". The plan's
    // head_revision stays as it was.
    exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec, created) VALUES (%s,%s,%d,%s,1)",
                Lit(Format("%s:%d", plan_id, rev)), Lit(plan_id), rev, Lit(spec)));
  }

  std::unique_ptr<FleetReads> fleet_;
};

}  // namespace quarnel::placement::testing
