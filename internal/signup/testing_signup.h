// A migrated database with zones and published plans written straight into
// it, and a hosted-instances stand-in that records what the flows ask of it.
// For the signup tests only.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/instances.h"
#include "plans/spec.h"
#include "plans/store.h"
#include "signup/store.h"
#include "signup/testing_objects.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::signup::testing {

using dovrindb::Lit;

// Hosted are the plans named in `hosted`; putCloudAdmin writes the row and
// its event as the real one does, keeping only the password's length.
class RecordingHosted : public hosting::HostedInstances {
 public:
  explicit RecordingHosted(store::Store& st) : st_(st) {}

  // The revision is ignored: a plan named in the set is hosted at every revision.
  Result<bool> cloudShapeOf(const Context&, std::string_view plan_id, int64_t) override {
    return hosted.count(std::string(plan_id)) > 0;
  }
  Error putCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user, std::string_view password,
                      std::string_view actor, const std::vector<std::string>& extra) override {
    // Recorded before the write, so a test sees the call even when the batch fails. The user is
    // kept as passed, empty included.
    admins.push_back({std::string(sub_id), std::string(user), password.size()});
    store::EventSpec ev;
    ev.Type = "instance.admin_set";
    ev.Aggregate = "subscription";
    ev.AggregateID = std::string(sub_id);
    ev.Actor = std::string(actor);
    // The signup flow passes an empty user, so the event says "admin", as the row below does.
    ev.Data = {{"user", user.empty() ? "admin" : std::string(user)}};
    // The caller's extra statements run first, then the row, then the event, all handed over as
    // one batch.
    std::vector<std::string> batch = extra;
    batch.push_back(
        Format("INSERT INTO cloud_admins (sub_id, admin_user, scram, updated, delivered) VALUES "
               "(%s,'admin','verifier',%d,0)",
               Lit(sub_id), st_.NowMillis()));
    batch.push_back(store::evInsert(ev, st_.Time()));
    return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  }
  // No subscription of these tests has an instance.
  Result<std::vector<std::string>> cloudDeliveryFences(const Context&, const hosting::CloudPlanChange&) override {
    return store::ErrNoHostedInstance;
  }
  // Answers an empty reference rather than an error, unlike cloudDeliveryFences.
  Result<hosting::HostedInstanceRef> CloudInstanceBySub(const Context&, std::string_view) override {
    return hosting::HostedInstanceRef{};
  }

  struct Admin {
    std::string sub_id, user;
    size_t password_bytes;
  };
  // Filled by the test before it runs a flow; a plan not listed here has its admin password
  // refused.
  std::set<std::string> hosted;
  std::vector<Admin> admins;

 private:
  store::Store& st_;
};

class SignupDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function; without this test the store
    // would be used although its set-up failed.
    if (HasFatalFailure()) return;
    hosted_ = std::make_unique<RecordingHosted>(*st_);
    // The group that Plan puts every plan in.
    Exec("INSERT INTO plan_groups (group_id, name, sort, created, updated) VALUES ('pg_web','Web',1,1,1)");
  }
  void TearDown() override {
    objects_.reset();
    hosted_.reset();
    StoreDbTest::TearDown();
  }

  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    // A failed assertion leaves only this helper; the test is marked failed but its next statement
    // still runs.
    ASSERT_FALSE(err) << err.message() << "\n" << stmt;
  }
  SignupObjects& objects() {
    // Needs hosted_, so it is called only after SetUp. The objects keep that raw pointer, so
    // replacing hosted_ later would leave it dangling.
    if (!objects_) objects_ = std::make_unique<SignupObjects>(*st_, hosted_.get());
    return *objects_;
  }
  // Returns a copy, which is cheap because the store holds only references and a pointer; it stays
  // usable until TearDown resets the objects.
  SignupStore signup() { return objects().signup; }

  void Zone(const std::string& id, const std::string& zone, int offer = 1) {
    // With offer 0 the zone exists but is filtered out of the offering ones.
    Exec(
        Format("INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
               "offer_subdomains, product, created, updated) VALUES (%s,%s,'ext.dns','','','active',%d,'',1,1)",
               Lit(id), Lit(zone), offer));
  }
  void Record(const std::string& zone_id, const std::string& name, const std::string& type) {
    // The id is built from the arguments, so Record("z1", "www", "A") writes "rec_z1wwwA" and
    // repeating the call yields the same id. The empty sub_id ties the record to no subscription,
    // yet its name still blocks a signup label in an offering zone.
    Exec(
        Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, "
               "created) VALUES (%s,%s,%s,%s,'x',300,'','',1)",
               Lit("rec_" + zone_id + name + type), Lit(zone_id), Lit(name), Lit(type)));
  }

  // The resource FreeSpec grants.
  void RegisterCoreDisk() {
    Exec(
        "INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, scope, status) VALUES "
        "('sku_core.disk','core.disk','','core','subscription','active')");
  }

  // A free self-signup plan granting the core disk (RegisterCoreDisk) on
  // each zone.
  static plans::PlanSpec FreeSpec(const std::vector<std::string>& zones) {
    plans::PlanSpec spec;
    spec.Settings.BillingType = "paid";
    spec.Settings.SelfSignup = true;
    // The grants differ only in their zone. With no zones the spec has no grants at all.
    for (const std::string& z : zones) {
      plans::ResourceGrant g;
      g.ResourceKey = "core.disk";
      g.Grain = "subscription";
      g.MaxQty = 1;
      g.Enforcement = "hard";
      g.CostOwner = "platform";
      g.CredentialOwner = "platform";
      g.InvoiceParty = "platform";
      g.BillingModel = "included";
      // Placement has to be given a value before its zone can be set through the arrow.
      g.Placement = plans::GrantPlacement{};
      g.Placement->DNSZoneID = z;
      spec.Resources.push_back(g);
    }
    if (zones.empty()) spec.Settings.DNSZoneID = "";
    return spec;
  }
  // A self-signup plan billed monthly at 1000, published at revision 1.
  static plans::PlanSpec OpenSpec() {
    // Has no grants and names no zone, so it suits tests of price and moderation rather than of
    // subdomains. Only the spec is built here; Plan writes it.
    plans::PlanSpec spec;
    spec.Settings.BillingType = "paid";
    spec.Settings.RecurrentFeeMinor = 1000;
    spec.Settings.SelfSignup = true;
    return spec;
  }
  // A plan whose head is `revision` with that spec.
  void Plan(const std::string& id, const plans::PlanSpec& spec, const std::string& status = "active",
            int64_t revision = 1, const std::string& name = "") {
    // An empty name falls back to the id.
    Exec(
        Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, "
               "updated, group_id) VALUES (%s,'','',%s,0,%s,%d,1,1,'pg_web')",
               Lit(id), Lit(name.empty() ? id : name), Lit(status), revision));
    // Revision 0 writes the plan alone, which the flows answer as no such plan. Otherwise only the
    // head is written: with revision 3, revisions 1 and 2 do not exist.
    if (revision > 0) {
      Exec(
          Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) VALUES "
                 "(%s,%s,%d,1,%s,1)",
                 Lit(plans::revisionKey(id, revision)), Lit(id), revision, Lit(json::Encode(spec))));
    }
  }
  // The query sets no order, so tests should not rely on the sequence of the types.
  std::vector<std::string> EventTypes() { return Column("SELECT event_type FROM events"); }

  // Declared before objects_, which points to it, so that default destruction also removes the
  // objects first.
  std::unique_ptr<RecordingHosted> hosted_;
  std::unique_ptr<SignupObjects> objects_;
};

}  // namespace quarnel::signup::testing
