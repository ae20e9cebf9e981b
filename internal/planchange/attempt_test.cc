/*
 * Tests plan changes against an engine database: what the rest of a billed period credits and
 * charges, which changes are refused, and what happens when another writer gets in first. The
 * fixture seeds four plans and an in-memory HostedInstances. A test typically creates a
 * subscription, moves clock_, calls Change and reads the subscription, operation, event and
 * invoice rows back. The clock must be set before the change, because the days left are counted
 * from it. The usual billed period runs the 30 days from kApril to kMay.
 */
#include "planchange/attempt.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/instances.h"
#include "invoicing/testing_billed.h"
#include "invoicing/testing_objects.h"
#include "plans/store.h"
#include "store/errors.h"
#include "store/events.h"
#include "testing/engine_db.h"

namespace quarnel::planchange {
namespace {

namespace testing = invoicing::testing;
using dovrindb::Lit;
using testing::At;
using testing::kApril;
using testing::kDay;
using testing::kMay;
using testing::kTenDaysLeft;

// Hosted instances as a test sets them: the subscriptions in `instances`
// have one; delivery answers `delivery_error` or else `fences`.
class TestHosted : public hosting::HostedInstances {
 public:
  Result<bool> cloudShapeOf(const Context&, std::string_view, int64_t) override { return false; }
  Error putCloudAdmin(const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                      const std::vector<std::string>&) override {
    return store::ErrInvalidPlanSpec;
  }
  Result<std::vector<std::string>> cloudDeliveryFences(const Context&, const hosting::CloudPlanChange& change) override {
    delivered.push_back(change.OperationKey);
    if (delivery_error) return delivery_error;
    return fences;
  }
  Result<hosting::HostedInstanceRef> CloudInstanceBySub(const Context&, std::string_view sub_id) override {
    // A subscription without an instance gets an empty reference and no error, so an absent
    // instance is told apart from a lookup that failed.
    if (instances.count(std::string(sub_id)) == 0) return hosting::HostedInstanceRef{};
    return hosting::HostedInstanceRef{"inst_" + std::string(sub_id), "node_1", "running", true};
  }

  std::set<std::string> instances;
  std::vector<std::string> fences;
  Error delivery_error;
  std::vector<std::string> delivered;
};

class PlanChangeTest : public testing::BilledDbTest {
 protected:
  // A failing ASSERT in the base SetUp returns only from that function. HasFatalFailure has to be
  // asked here, or the plans would be written through a database that may never have been opened.
  void SetUp() override {
    BilledDbTest::SetUp();
    if (HasFatalFailure()) return;
    Plan("plan_a", testing::PaidSpec(3000));
    Plan("plan_b", testing::PaidSpec(6000));
    Plan("plan_y", testing::PaidSpec(60000, "year"));
    Plan("plan_free", testing::FreeSpec());
  }

  // Over `st` (default the fixture's), drafting on the fixture's store.
  Attempts changes(store::Store* st = nullptr) {
    store::Store& on = st != nullptr ? *st : *st_;
    invoicing::testing::InvoicingObjects& o = objects_.on(on);
    // The fixture owns each CycleStore until the test ends, so the Attempts returned by value need
    // not own it. The vector holds pointers, so a later push_back may move the pointers but not
    // the stores that earlier Attempts were given.
    cycles_.push_back(
        std::make_unique<invoicing::CycleStore>(on, *drafts_, o.subs.credit, o.ops, o.payments, o.subs.lifecycle));
    return Attempts(on, *drafts_, *cycles_.back(), o.periods, o.subs.credit, &hosted_);
  }
  // The request id becomes the last part of the operation key, as in plan:sub_1:r1, so a second
  // change of one subscription needs another id. A non-null record makes the call the commit of a
  // delivered hosted change.
  Result<std::string> Change(const std::string& sub, const std::string& target, const std::string& request = "r1",
                             const hosting::CloudPlanChange* record = nullptr, bool self_serve = false) {
    return changes().changePlanAttempt(ctx_, sub, target, "operator", request, self_serve, record);
  }
  // The recorded window: "end days fee".
  std::string Window(const std::string& sub) {
    return Format("%d %d %d", SubNumber(sub, "plan_window_end_ms"), SubNumber(sub, "plan_window_days"),
                  SubNumber(sub, "plan_window_fee_minor"));
  }
  // "invoice_id done resource_keys" of the operation row.
  std::string Operation(const std::string& key) {
    auto rs = conn().Query(
        ctx_, "SELECT invoice_id, done, resource_keys FROM plan_change_operations WHERE operation_key=" + Lit(key));
    EXPECT_TRUE(rs.ok());
    if (!rs.ok() || rs->Rows.empty()) return "<none>";
    const dovrindb::Row& r = rs->Rows[0];
    return Format("%s %d %s", store::cellText(r[0]), dovrindb::AsInt64(r[1]), store::cellText(r[2]));
  }
  int64_t Rows(const std::string& table) { return Count("SELECT count(*) FROM " + table); }

  TestHosted hosted_;
  std::vector<std::unique_ptr<invoicing::CycleStore>> cycles_;
};

// ---------------------------------------------------------------------------
// Plan changes.

TEST_F(PlanChangeTest, TheRestOfThePeriodIsCreditedAndCharged) {
  struct Case {
    std::string from, to;
    int64_t billed;
    std::vector<std::string> lines;
    int64_t window_fee;
  };
  // Ten of thirty days are left, and the fraction used lies just under a third, so truncation
  // gives 999 for 3000, 1999 for 6000 and 1666 for 5000. A side that costs nothing gets no line:
  // going to plan_free leaves just the credit, coming from it just the charge.
  const Case cases[] = {
      {"plan_a", "plan_b", 1, {"plan-change-credit -999", "plan-change 1999"}, 6000},
      // The yearly fee for a 30-day window: 60000 × 30 / 360.
      {"plan_a", "plan_y", 1, {"plan-change-credit -999", "plan-change 1666"}, 5000},
      {"plan_a", "plan_free", 1, {"plan-change-credit -999"}, 0},
      {"plan_free", "plan_b", 1, {"plan-change 1999"}, 6000},
      // Billed 0: no fee was ever charged on either side.
      {"plan_a", "plan_b", 0, {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " to " + c.to + Format(" billed %d", c.billed));
    const std::string sub = Format("sub_%d", ++n);
    BilledSub(sub, {.plan = c.from, .billed = c.billed});
    clock_.Set(kTenDaysLeft);
    auto got = Change(sub, c.to);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(SubText(sub, "plan_id"), c.to);
    EXPECT_EQ(SubText(sub, "interval_json"), "");
    // The window ends with the billed period and keeps all of its 30 days, not the 10 left. A
    // later change needs the whole fee and the whole length to take its own fraction of them.
    EXPECT_EQ(Window(sub), Format("%d 30 %d", kMay, c.window_fee));
    const std::string key = "plan:" + sub + ":r1";
    EXPECT_EQ(Operation(key), *got + " 0 []");
    EXPECT_EQ(EventData(key),
              Format(R"({"from_plan":"%s","from_revision":1,"invoice_id":"%s","to_plan":"%s","to_revision":1})",
                     c.from, *got, c.to));
    if (c.lines.empty()) {
      EXPECT_EQ(*got, "");
      continue;
    }
    EXPECT_EQ(Lines(*got), c.lines);
    EXPECT_EQ(Status(*got), "draft");
    EXPECT_EQ(Count(Format("SELECT period_start FROM invoices WHERE invoice_id=%s", Lit(*got))), kTenDaysLeft);
    EXPECT_EQ(Count(Format("SELECT period_end FROM invoices WHERE invoice_id=%s", Lit(*got))), kMay);
  }
}

TEST_F(PlanChangeTest, ASecondChangeInTheWindowCreditsTheRecordedFee) {
  BilledSub("sub_1");
  clock_.Set(kTenDaysLeft);
  ASSERT_TRUE(Change("sub_1", "plan_y", "r1").ok());
  ASSERT_EQ(Window("sub_1"), Format("%d 30 5000", kMay));

  // Five of thirty days left: a sixth of the window's 5000, not of 60000.
  clock_.Set(At(2025, 4, 26));
  // The request id differs so that this change gets an operation key of its own; a repeated r1
  // would lose on the key instead of changing the plan.
  auto got = Change("sub_1", "plan_a", "r2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // 5000 / 6 is 833.3, cut to 833. 3000 / 6 would be exactly 500, but the fraction lies just under
  // a sixth, so truncation makes it 499.
  EXPECT_EQ(Lines(*got), (std::vector<std::string>{"plan-change-credit -833", "plan-change 499"}));
  EXPECT_EQ(Window("sub_1"), Format("%d 30 3000", kMay));

  // A window that cannot be is refused.
  Exec("UPDATE subscriptions SET plan_window_days=0 WHERE sub_id='sub_1'");
  EXPECT_TRUE(Is(Change("sub_1", "plan_b", "r3").error(), store::ErrInvalidPlanSpec));
}

// Cancelling now after a change credits the window the change sold, at the
// cancellation's own floating product: trunc(window fee × days left / 30).
TEST_F(PlanChangeTest, ACancellationAfterAChangeCreditsTheSoldWindow) {
  Plan("plan_w", testing::PaidSpec(700, "week"));
  struct Case {
    std::string to;  // empty: no change
    // The row without a change leaves this at 0, and it is not read there: the loop sets the clock
    // from it only when a target plan is given.
    int64_t change, cancel;
    int64_t credit;
  };
  // Each credit is the window fee times the days left over 30, for example 5000 × 9 / 30 = 1500. A
  // sixth of 6000 comes out as a full 1000 here, while a plan change makes 499 of a sixth of 3000.
  const Case cases[] = {
      // 60000 × 30 / 360 = 5000 sold; 9 of 30 days left. The year's fee
      // would credit 18000.
      {"plan_y", kTenDaysLeft, At(2025, 4, 22), 1500},
      // 700 × 30 / 7 = 3000 sold; the week's fee would credit 210.
      {"plan_w", kTenDaysLeft, At(2025, 4, 22), 900},
      // 6000 sold; 5 of 30 days left.
      {"plan_b", kTenDaysLeft, At(2025, 4, 26), 1000},
      // No change: the plan's own 3000.
      {"", 0, At(2025, 4, 22), 900},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("to " + c.to);
    const std::string sub = Format("sub_%d", ++n);
    BilledSub(sub);
    if (!c.to.empty()) {
      clock_.Set(c.change);
      ASSERT_TRUE(Change(sub, c.to).ok());
    }
    clock_.Set(c.cancel);
    ASSERT_FALSE(objects_.on(*st_).cancellations.CancelSubscriptionNow(ctx_, sub, "leaving", "operator"));
    EXPECT_EQ(EventData(Format("sub:%s:cancelled_now:%d", sub, c.cancel)),
              Format(R"({"credited_minor":%d,"money_back":false,"reason":"leaving","refunded_minor":0})", c.credit));
    EXPECT_EQ(SubText(sub, "status"), "terminated");
  }

  // A window of another period is not this one's: the plan's fee counts.
  BilledSub("sub_old");
  Exec(Format("UPDATE subscriptions SET plan_window_end_ms=%d, plan_window_days=30, plan_window_fee_minor=1 "
              "WHERE sub_id='sub_old'",
              kApril));
  // Had the stale window counted, its fee of 1 would credit trunc(1 × 9 / 30) = 0. The 900 below
  // shows that the plan's 3000 was used.
  clock_.Set(At(2025, 4, 22));
  ASSERT_FALSE(objects_.on(*st_).cancellations.CancelSubscriptionNow(ctx_, "sub_old", "leaving", "operator"));
  EXPECT_EQ(EventData(Format("sub:sub_old:cancelled_now:%d", At(2025, 4, 22))),
            R"({"credited_minor":900,"money_back":false,"reason":"leaving","refunded_minor":0})");
  // One that cannot be is refused, as a plan change refuses it.
  BilledSub("sub_bad");
  Exec(Format("UPDATE subscriptions SET plan_window_end_ms=%d, plan_window_days=0 WHERE sub_id='sub_bad'", kMay));
  EXPECT_TRUE(Is(objects_.on(*st_).cancellations.CancelSubscriptionNow(ctx_, "sub_bad", "leaving", "operator"),
                 store::ErrInvalidPlanSpec));
  EXPECT_EQ(SubText("sub_bad", "status"), "active");
}

TEST_F(PlanChangeTest, ChangesThatPriceNothing) {
  // In the trial: switched, nothing billed, the window at now.
  const int64_t trial_end = kApril + 14 * kDay;
  BilledSub("sub_trial", {.trial_ends_at = trial_end});
  // In the trial the subscription counts as billed through to the trial's end, although no fee was
  // charged. A change that looked at the period alone would find 11 days to price, so the trial
  // has to be recognised first.
  ASSERT_EQ(SubNumber("sub_trial", "billed_through_ms"), trial_end);
  const int64_t now = kApril + 3 * kDay;
  clock_.Set(now);
  auto got = Change("sub_trial", "plan_b");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(SubText("sub_trial", "plan_id"), "plan_b");
  // A window of zero days ending now cannot match the end of the billed period, which still lies
  // ahead, so it is not taken for a window that was sold.
  EXPECT_EQ(Window("sub_trial"), Format("%d 0 0", now));
  EXPECT_EQ(Operation("plan:sub_trial:r1"), " 0 []");
  EXPECT_EQ(Events("subscription.plan_changed"), 1);

  // The plan it has: a touch and an operation born done, nothing else.
  BilledSub("sub_same");
  clock_.Set(kTenDaysLeft);
  // Taken before the change to show that the row is touched: a new x_rev makes a writer guarded by
  // the old one lose, although the plan stays the same.
  const int64_t rev = SubNumber("sub_same", "x_rev");
  const int64_t invoices = Rows("invoices");
  got = Change("sub_same", "plan_a");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_NE(SubNumber("sub_same", "x_rev"), rev);
  EXPECT_EQ(SubText("sub_same", "plan_id"), "plan_a");
  EXPECT_EQ(Window("sub_same"), "0 0 0");
  EXPECT_EQ(Operation("plan:sub_same:r1"), " 1 []");
  EXPECT_EQ(Events("subscription.plan_changed"), 1);
  EXPECT_EQ(Rows("invoices"), invoices);
  // The same request again loses on its key.
  EXPECT_TRUE(store::lostRace(Change("sub_same", "plan_a").error()));
}

// A refusal has to leave the database as it was, which the counts after the loop check for all
// cases at once. That is also why cases can share sub_1 and request r1: no row ever takes the key
// plan:sub_1:r1.
TEST_F(PlanChangeTest, Refusals) {
  plans::PlanSpec hosted_spec = testing::PaidSpec(3000);
  hosted_spec.Limits = {{"disk_gb", 10}};
  Plan("plan_hosted", hosted_spec);
  plans::PlanSpec capped = testing::PaidSpec(3000);
  capped.Settings.TrialCostCapMinor = 100;
  Plan("plan_capped", capped);
  Plan("plan_retired", testing::PaidSpec(3000), 1, "retired");
  Exec("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, updated, "
       "group_id) VALUES ('plan_unpublished','','','u',0,'active',0,1,1,'pg_1')");
  BilledSub("sub_1");
  BilledSub("sub_held");
  Exec("UPDATE subscriptions SET status='suspended' WHERE sub_id='sub_held'");
  BilledSub("sub_instance");
  hosted_.instances.insert("sub_instance");
  clock_.Set(kTenDaysLeft);

  struct Case {
    std::string sub, target;
    bool self_serve;
    Error want;
  };
  // The third row fails for self_serve alone, since sub_1 may otherwise go to plan_b. plan_none
  // and plan_unpublished give the same error: an unknown plan is not told apart from one whose
  // revision was never published.
  const Case cases[] = {
      {"sub_held", "plan_b", false, store::ErrInvoiceStatus},
      {"sub_1", "plan_retired", false, store::ErrPlanRetired},
      {"sub_1", "plan_b", true, store::ErrPlanRetired},  // not open to self-signup
      {"sub_1", "plan_hosted", false, ErrHostedPlanChange},
      {"sub_instance", "plan_b", false, ErrHostedPlanChange},
      {"sub_1", "plan_capped", false, plans::ErrTrialCapUnsupported},
      {"sub_1", "plan_none", false, store::ErrInvalidPlanSpec},
      {"sub_1", "plan_unpublished", false, store::ErrInvalidPlanSpec},
      {"sub_none", "plan_b", false, store::ErrNoSuchSubscription},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub + " to " + c.target);
    auto got = Change(c.sub, c.target, "r1", nullptr, c.self_serve);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().message();
  }
  EXPECT_EQ(Rows("plan_change_operations"), 0);
  EXPECT_EQ(Events("subscription.plan_changed"), 0);

  // An empty message stands for no error. The refusal's text is compared whole, including its
  // statement that nothing has been committed.
  EXPECT_EQ(changes().checkCloudPlanChange(ctx_, "sub_1", "plan_b").message(), "");
  EXPECT_EQ(changes().checkCloudPlanChange(ctx_, "sub_1", "plan_hosted").message(),
            "store: hosted plan changes require resource delivery or verified data migration; no plan change has "
            "been committed");
}

TEST_F(PlanChangeTest, WhatCountsAsHosted) {
  auto with = [](std::function<void(plans::PlanSpec&)> edit) {
    plans::PlanSpec spec = testing::PaidSpec(3000);
    edit(spec);
    return spec;
  };
  // A revision whose one grant has its own placement.
  auto placed = [](std::function<void(plans::GrantPlacement&)> edit) {
    plans::PlanSpec spec = testing::PaidSpec(3000);
    plans::GrantPlacement p;
    edit(p);
    plans::ResourceGrant g;
    g.ResourceKey = "core.sites";
    g.Placement = std::move(p);
    spec.Resources = {std::move(g)};
    return spec;
  };
  struct Case {
    std::string name;
    plans::PlanSpec spec;
    bool hosted;
  };
  const Case cases[] = {
      {"plain", testing::PaidSpec(3000), false},
      {"limits", with([](plans::PlanSpec& s) { s.Limits = {{"disk_gb", 1}}; }), true},
      {"logical server", with([](plans::PlanSpec& s) { s.Settings.LogicalServer = "ls_1"; }), true},
      {"provider", with([](plans::PlanSpec& s) { s.Settings.PlacementProviderExt = "ext.cloud"; }), true},
      {"offer", with([](plans::PlanSpec& s) { s.Settings.PlacementOffer = "small"; }), true},
      {"zone only", with([](plans::PlanSpec& s) { s.Settings.DNSZoneID = "zone_1"; }), false},
      {"grant server", placed([](plans::GrantPlacement& p) { p.LogicalServer = "ls_1"; }), true},
      {"grant provider", placed([](plans::GrantPlacement& p) { p.ProviderExt = "ext.cloud"; }), true},
      {"grant offer", placed([](plans::GrantPlacement& p) { p.Offer = "small"; }), true},
      {"grant zone", placed([](plans::GrantPlacement& p) { p.DNSZoneID = "zone_1"; }), false},
  };
  const plans::PlanSpec plain = testing::PaidSpec(3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One hosted side is enough: each spec is tried as the plan being left and as the plan being
    // entered, with a plain one opposite.
    for (bool current : {true, false}) {
      Error err = current ? changes().rejectHostedSwap(ctx_, "sub_1", c.spec, plain)
                          : changes().rejectHostedSwap(ctx_, "sub_1", plain, c.spec);
      if (c.hosted) {
        EXPECT_TRUE(Is(err, ErrHostedPlanChange)) << err.message();
      } else {
        EXPECT_TRUE(err.ok()) << err.message();
      }
    }
  }
  // Two plain plans, but an instance already runs.
  hosted_.instances.insert("sub_1");
  EXPECT_TRUE(Is(changes().rejectHostedSwap(ctx_, "sub_1", plain, plain), ErrHostedPlanChange));
  // Without the hosted-instances interface nothing is hosted but the plans.
  const invoicing::testing::InvoicingObjects& o = objects_.on(*st_);
  EXPECT_TRUE(Attempts(*st_, *drafts_, o.cycle, o.periods, o.subs.credit, nullptr)
                  .rejectHostedSwap(ctx_, "sub_1", plain, plain)
                  .ok());
}

// Interleaves a billing run with a plan change. The change reads the old period, then the settle
// moves the subscription on before the change's batch runs. The batch must fail as a whole and be
// recognised as a lost race.
TEST_F(PlanChangeTest, ASettleBeforeTheBatchLosesTheRace) {
  BilledSub("sub_1");
  clock_.Set(kMay - 1);
  // The store gets a pointer to hook while it is still empty, and the function is filled in
  // afterwards. hook has to be declared first so that it outlives the store.
  std::function<void(std::string_view)> hook;
  auto hooked = HookedStore(&hook);
  hook = quarnel::testing::AtFirstBatch([&] {
    // The period ends and the next one is billed meanwhile.
    clock_.Set(kMay);
    invoicing::CycleOutcome got = cycle().settleSubscription(ctx_, "sub_1", kMay, "job:billing-cycle");
    ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  });
  const int64_t invoices = Rows("invoices");
  auto got = changes(hooked.get()).changePlanAttempt(ctx_, "sub_1", "plan_b", "operator", "r1", false, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(store::lostRace(got.error())) << got.error().message();
  EXPECT_EQ(SubText("sub_1", "plan_id"), "plan_a");
  EXPECT_EQ(Rows("plan_change_operations"), 0);
  EXPECT_EQ(Rows("invoices"), invoices + 1);  // the settle's alone
  EXPECT_EQ(Events("subscription.plan_changed"), 0);
}

// The target is revision 2 of the plan already held, at twice the fee. Priced from the fees, the
// rest would cost 1999 - 999 = 1000 more, but the reservation's quote is 0 and the invoice has to
// follow the quote.
TEST_F(PlanChangeTest, AHostedChangeBillsTheHeldQuote) {
  Plan("plan_a", testing::PaidSpec(6000), 2);
  BilledSub("sub_1");
  hosted_.instances.insert("sub_1");
  // The change row, the reservation and the record below share the key plan:sub_1:r1, which is
  // also the key that belongs to sub_1 and request r1. All of them must agree for the change to
  // find its agreed price.
  Exec("INSERT INTO cloud_plan_changes (operation_key, sub_id, source_plan, source_revision, target_plan, "
       "target_revision, actor, request_id, state) VALUES ('plan:sub_1:r1','sub_1','plan_a',1,'plan_a',2,'operator',"
       "'r1','applying')");
  Exec("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, created) "
       "VALUES ('plan:sub_1:r1','org_1','sub_1',0,0,'held',1)");
  auto row = conn().Query(ctx_, "SELECT xid, x_rev FROM cloud_plan_changes WHERE operation_key='plan:sub_1:r1'");
  ASSERT_TRUE(row.ok() && !row->Rows.empty());
  // The fence names the row's xid and x_rev as they are now, so it matches only while nobody has
  // touched the row. The failing attempts below write nothing, which keeps it usable for the last
  // one.
  hosted_.fences = {Format("UPDATE cloud_plan_changes SET state='committed' WHERE xid=%s AND x_rev=%d",
                           Lit(store::cellText(row->Rows[0][0])), dovrindb::AsInt64(row->Rows[0][1]))};
  const hosting::CloudPlanChange record{"plan:sub_1:r1", "sub_1", "plan_a", 1, "plan_a", 2, "operator", "r1",
                                        "applying"};
  clock_.Set(kTenDaysLeft);

  // Delivery still under way: its answer, nothing written.
  hosted_.delivery_error = store::ErrDeliveryInProgress;
  EXPECT_TRUE(Is(Change("sub_1", "plan_a", "r1", &record).error(), store::ErrDeliveryInProgress));
  EXPECT_EQ(Rows("plan_change_operations"), 0);
  hosted_.delivery_error = Error();
  // A record of another source is not this subscription's change.
  hosting::CloudPlanChange other = record;
  // The subscription is on revision 1, so a record with source revision 2 describes a different
  // change under the same request id.
  other.SourceRevision = 2;
  EXPECT_TRUE(Is(Change("sub_1", "plan_a", "r1", &other).error(), store::ErrRequestIDReused));

  // Neither failed attempt stored an operation, so r1 is still free and the same key can go
  // through now.
  auto got = Change("sub_1", "plan_a", "r1", &record);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // One line with the agreed amount takes the place of the credit and charge pair, and it is
  // written even when that amount is 0.
  EXPECT_EQ(Lines(*got), (std::vector<std::string>{"plan-change-agreed 0"}));
  EXPECT_EQ(SubNumber("sub_1", "plan_revision"), 2);
  EXPECT_EQ(Operation("plan:sub_1:r1"), *got + " 0 []");
  EXPECT_EQ(Column("SELECT state FROM cloud_plan_changes")[0], "committed");
  EXPECT_EQ(Column("SELECT state FROM credit_reservations")[0], "captured");
}

}  // namespace
}  // namespace quarnel::planchange
