/*
 * Tests the price and the credit hold of a hosted plan change, from the built statements to the
 * rows they leave in the database. Sub and MonthlySub write a subscription straight into its
 * table, hostedCreditWrites builds the reservation, and SagaBatch runs it together with the change
 * row in one atomic batch. Later tests take the reservation on from there, until it is released,
 * reconciled or captured by the delivered change. The clock stands at kNow, with 10 days of the
 * billed period left, unless a test moves it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "billing/credit_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/instances.h"
#include "invoicing/draft_store.h"
#include "invoicing/testing_billed.h"
#include "planchange/attempt.h"
#include "planchange/hosted_credit.h"
#include "plans/spec.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::planchange {
namespace {

namespace testing = invoicing::testing;

using dovrindb::Lit;

using testing::kDay;
using testing::PaidSpec;
// The end of the billed period; the tests ask 10 days before it.
const int64_t kT = testing::kMay;
const int64_t kNow = testing::kTenDaysLeft;

// The fee stays in the spec, so an amount of 0 for this side can only come from the billing type.
plans::PlanSpec Unbilled(int64_t fee) {
  plans::PlanSpec spec = PaidSpec(fee);
  spec.Settings.BillingType = std::string(plans::kBillingWithout);
  return spec;
}

// A subscription on `plan` revision 1, billed through kT since 30 days
// before, unless a field says otherwise.
struct SubRow {
  std::string plan;
  std::string payer = "org_1";
  int64_t billed = 1;
  int64_t trial_ends_at = 0;
  int64_t billed_through = kT;
  int64_t billed_from = kT - 30 * kDay;
  // Zero stands for no window: an end of 0 does not equal billed_through, so the price comes from
  // the plan's own fee and period.
  int64_t window_end = 0;
  int64_t window_days = 0;
  int64_t window_fee = 0;
  std::string interval_json{};
};

struct ReservationRow {
  // A price of 0 is a valid reservation, so the defaults of -1 make a missing row stand out from
  // one that holds nothing.
  int64_t Amount = -1;
  int64_t Quote = -1;
  std::string State;
  std::string Org;
};

// What the hosted-instance saga needs of its instances while a delivered
// change commits: an instance there, its release applied.
class AppliedInstances : public hosting::HostedInstances {
 public:
  Result<bool> cloudShapeOf(const Context&, std::string_view, int64_t) override { return true; }
  Error putCloudAdmin(const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                      const std::vector<std::string>&) override {
    return Error::New("test: no administrator is set here");
  }
  Result<std::vector<std::string>> cloudDeliveryFences(const Context&,
                                                       const hosting::CloudPlanChange& change) override {
    // The statement is returned and not run here. It takes effect in the batch of the change that
    // asked for it, so the row turns committed only if that batch goes through.
    return std::vector<std::string>{"UPDATE cloud_plan_changes SET state='committed' WHERE operation_key=" +
                                    Lit(change.OperationKey)};
  }
  Result<hosting::HostedInstanceRef> CloudInstanceBySub(const Context&, std::string_view sub_id) override {
    return hosting::HostedInstanceRef{"inst_" + std::string(sub_id), "node_1", "running", true};
  }
};

class HostedCreditTest : public testing::BilledDbTest {
 protected:
  void SetUp() override {
    BilledDbTest::SetUp();
    if (HasFatalFailure()) return;
    clock_.Set(kNow);
  }

  HostedCredit hosted() { return HostedCredit(*st_, objects_.on(*st_).subs.credit); }
  billing::CreditStore credit() const { return billing::CreditStore(*st_); }

  void Sub(const std::string& id, const SubRow& r) {
    // Written directly, so a test can store a subscription on a plan that was never published or
    // with a window of another period. The billing anchor follows billed_from, which keeps it in
    // line with the billed period.
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms, "
                "billed_from_ms, billing_anchor_ms, plan_window_end_ms, plan_window_days, plan_window_fee_minor, "
                "interval_json) VALUES (%s,'org_1',%s,%s,1,'USD','active',%d,%d,%d,0,%d,%d,%d,%d,%d,%d,%d,%d,%s)",
                Lit(id), Lit(r.payer), Lit(r.plan), r.billed, r.trial_ends_at, r.billed_from, r.billed_from,
                r.billed_from, r.billed_through, r.billed_from, r.billed_from, r.window_end, r.window_days,
                r.window_fee, Lit(r.interval_json)));
  }
  // A subscription on a plan of its own at `fee` a month.
  void MonthlySub(const std::string& id, int64_t fee = 3000, const std::string& payer = "org_1") {
    // The plan is named plan_ plus the subscription's id. ChangeRow relies on this when it fills
    // in source_plan.
    Plan("plan_" + id, PaidSpec(fee));
    SubRow r;
    r.plan = "plan_" + id;
    r.payer = payer;
    Sub(id, r);
  }
  // The "applying" row the saga writes with the reservation.
  std::string ChangeRow(const std::string& key, const std::string& sub, const std::string& target, int64_t rev) {
    // The request id is cut from the key after its last colon, so plan:sub_a:r1 gives r1 and the
    // two cannot disagree.
    return Format("INSERT INTO cloud_plan_changes (operation_key, sub_id, source_plan, source_revision, "
                  "target_plan, target_revision, actor, request_id, state) "
                  "VALUES (%s,%s,%s,1,%s,%d,'user:ops',%s,'applying')",
                  Lit(key), Lit(sub), Lit("plan_" + sub), Lit(target), rev, Lit(key.substr(key.rfind(':') + 1)));
  }
  // The saga's batch: its change row and the credit's statements.
  Error SagaBatch(store::Store& st, const std::string& change_row, std::vector<std::string> stmts) {
    // Both parts run in one atomic batch: if the credit's fence or insert fails, the change row is
    // not left behind either.
    stmts.insert(stmts.begin(), change_row);
    return st.WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, stmts); });
  }
  // The builder's statements run in the saga's batch, on `plan_b` revision 1
  // unless said otherwise.
  void Reserve(const std::string& sub, const std::string& key, const std::string& target = "plan_b") {
    auto stmts = hosted().hostedCreditWrites(ctx_, sub, target, 1, key);
    ASSERT_TRUE(stmts.ok()) << stmts.error().message();
    Error err = SagaBatch(*st_, ChangeRow(key, sub, target, 1), *stmts);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  ReservationRow Reservation(const std::string& key) {
    auto rs = conn().Query(ctx_, "SELECT amount_minor, quote_minor, state, org_id FROM credit_reservations WHERE "
                                 "reservation_key=" + Lit(key));
    EXPECT_TRUE(rs.ok());
    if (!rs.ok() || rs->Rows.empty()) return {};
    const dovrindb::Row& r = rs->Rows[0];
    return {dovrindb::AsInt64(r[0]), dovrindb::AsInt64(r[1]), store::cellText(r[2]), store::cellText(r[3])};
  }
  int64_t Reservations() { return Count("SELECT count(*) FROM credit_reservations"); }
};

// What the rest of the billed period costs on the target, 10 of 30 days
// before its end unless said otherwise.
TEST_F(HostedCreditTest, QuoteTable) {
  SubRow in_trial;
  in_trial.trial_ends_at = kNow + kDay;
  SubRow not_billed;
  not_billed.billed = 0;
  // 20 days sold by an earlier change at 2400, half of them left.
  SubRow window;
  // With 10 of 20 days left, the credit is 1200 from the window and the charge is half of 6000 ×
  // 20 / 30 = 4000, so 2000 - 1200 = 800. billed_from has to move as well, because the fraction
  // left is taken from the billed period and not from window_days.
  window.billed_from = kT - 20 * kDay;
  window.window_end = kT;
  window.window_days = 20;
  window.window_fee = 2400;
  // A window of an older period does not count.
  SubRow old_window;
  old_window.window_end = kT - 30 * kDay;
  old_window.window_days = 20;
  old_window.window_fee = 100'000;
  // Sold for a year at 10 % off: 3000 × 12 × 0.9 = 32400 over 360 days.
  SubRow yearly;
  // With 10 of 360 days left the fraction is a 36th. The target is scaled to the same 360 days,
  // 6000 × 12 = 72000, so both sides cover an equal stretch.
  yearly.billed_from = kT - 360 * kDay;
  yearly.interval_json = R"({"unit":"year","size":1,"recurrent_discount_percent":10})";
  const plans::PlanSpec monthly = PaidSpec(3000);
  // amount is what is held against the payer's credit, quote is what the change will bill. They
  // differ where the change saves money, as in 499 - 999 = -500. The unknown unit counts as 30
  // days: 9000 gives 2999, and less 999 that is 2000.
  const struct {
    const char* name;
    plans::PlanSpec current;
    plans::PlanSpec target;  // ignored when `same`
    bool same;
    SubRow row;
    int64_t amount;
    int64_t quote;
  } cases[] = {
      {"in the trial", monthly, PaidSpec(6000), false, in_trial, 0, 0},
      {"the current plan and revision", monthly, monthly, true, {}, 0, 0},
      // credit trunc(3000 / 3) = 999, charge trunc(6000 / 3) = 1999
      {"to a dearer monthly plan", monthly, PaidSpec(6000), false, {}, 1000, 1000},
      // 60000 over 360 days is 5000 for 30, a third 1666
      {"to a yearly plan", monthly, PaidSpec(60'000, "year"), false, {}, 667, 667},
      {"to a cheaper plan", monthly, PaidSpec(1500), false, {}, 0, -500},
      {"to a plan without billing", monthly, Unbilled(6000), false, {}, 0, -999},
      {"from a plan without billing", Unbilled(3000), PaidSpec(6000), false, {}, 1999, 1999},
      // credit 2400 / 2, charge 6000 × 20 / 30 / 2
      {"within a recorded window", monthly, PaidSpec(6000), false, window, 800, 800},
      {"past an older window", monthly, PaidSpec(6000), false, old_window, 1000, 1000},
      {"to an unknown period unit", monthly, PaidSpec(9000, "fortnight"), false, {}, 2000, 2000},
      // credit trunc(32400 / 36) = 899, charge 6000 × 12 / 36 → 1999
      {"on a yearly payment interval", monthly, PaidSpec(6000), false, yearly, 1100, 1100},
      {"not billed", monthly, PaidSpec(6000), false, not_billed, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = Format("sub_%d", n++);
    const std::string key = planOperationKey(sub, "r1");
    Plan("plan_" + sub, c.current);
    std::string target = "plan_" + sub;
    if (!c.same) {
      target = "plan_t_" + sub;
      Plan(target, c.target);
    }
    SubRow row = c.row;
    row.plan = "plan_" + sub;
    Sub(sub, row);
    auto stmts = hosted().hostedCreditWrites(ctx_, sub, target, 1, key);
    ASSERT_TRUE(stmts.ok()) << c.name << ": " << stmts.error().message();
    // n was already raised for this case, so n - 1 is the number of reservations the earlier cases
    // left behind.
    EXPECT_EQ(Reservations(), n - 1) << c.name << ": the builder writes nothing";
    ASSERT_TRUE(SagaBatch(*st_, ChangeRow(key, sub, target, 1), *stmts).ok()) << c.name;
    const ReservationRow res = Reservation(key);
    EXPECT_EQ(res.Amount, c.amount) << c.name;
    EXPECT_EQ(res.Quote, c.quote) << c.name;
    // Even a change that costs nothing leaves a held row, so the delivered change can find its
    // quote under the key.
    EXPECT_EQ(res.State, "held") << c.name;
  }
}

TEST_F(HostedCreditTest, Refusals) {
  MonthlySub("sub_a");
  Plan("plan_b", PaidSpec(6000));
  Plan("plan_neg", PaidSpec(-1));
  SubRow neg;
  neg.plan = "plan_neg";
  Sub("sub_neg", neg);
  SubRow lost;
  lost.plan = "plan_lost";  // its revision was never published
  Sub("sub_lost", lost);
  // The order of the lookups decides which error shows: first the target revision, then the
  // subscription, then its current revision. A clock at exactly kT already counts as over, since
  // the billed period does not include its end.
  const struct {
    const char* name;
    const char* sub;
    const char* target;
    int64_t now;
    Error want;
  } cases[] = {
      {"an unknown target revision", "sub_a", "plan_none", kNow, store::ErrNoSuchPlanRevision},
      {"an unknown subscription", "sub_none", "plan_b", kNow, store::ErrNoSuchSubscription},
      {"a lost current revision", "sub_lost", "plan_b", kNow, store::ErrNoSuchPlanRevision},
      {"a negative current fee", "sub_neg", "plan_b", kNow, store::ErrInvalidPlanSpec},
      {"the billed period just ended", "sub_a", "plan_b", kT, dovrindb::ErrCASPrecondition},
      {"the billed period is over", "sub_a", "plan_b", kT + kDay, dovrindb::ErrCASPrecondition},
  };
  for (const auto& c : cases) {
    clock_.Set(c.now);
    auto stmts = hosted().hostedCreditWrites(ctx_, c.sub, c.target, 1, planOperationKey(c.sub, "r1"));
    ASSERT_FALSE(stmts.ok()) << c.name;
    EXPECT_TRUE(Is(stmts.error(), c.want)) << c.name << ": " << stmts.error().message();
  }
  clock_.Set(kT);
  // A period that has ended is reported as a lost race and not as a final refusal, because the
  // billing cycle is about to move the subscription on.
  EXPECT_TRUE(store::lostRace(hosted().hostedCreditWrites(ctx_, "sub_a", "plan_b", 1, "plan:sub_a:r1").error()));
  EXPECT_EQ(Reservations(), 0);
}

TEST_F(HostedCreditTest, PayerCredit) {
  Org("org_prepaid", "prepaid", 0, true);
  Org("org_closed", "unlimited", 0, true, "closed");
  Org("org_limited", "limited", 2000, true);
  Plan("plan_b", PaidSpec(6000));
  Plan("plan_cheap", PaidSpec(1500));
  MonthlySub("sub_prepaid", 3000, "org_prepaid");
  MonthlySub("sub_closed", 3000, "org_closed");
  MonthlySub("sub_limited", 3000, "org_limited");

  // The change costs 1000 more, which a prepaid payer without a balance does not have. org_closed
  // has unlimited credit and is still refused, so being closed outweighs the credit terms.
  EXPECT_EQ(hosted().hostedCreditWrites(ctx_, "sub_prepaid", "plan_b", 1, "plan:sub_prepaid:r1").error(),
            store::ErrInsufficientCredit);
  EXPECT_EQ(hosted().hostedCreditWrites(ctx_, "sub_closed", "plan_b", 1, "plan:sub_closed:r1").error(),
            store::ErrOrganizationClosed);
  EXPECT_EQ(Reservations(), 0);

  // A cheaper target asks nothing of the credit.
  Reserve("sub_prepaid", "plan:sub_prepaid:r2", "plan_cheap");
  EXPECT_EQ(Reservation("plan:sub_prepaid:r2").Org, "org_prepaid");

  // The payer's held quote counts against what it may still buy.
  Reserve("sub_limited", "plan:sub_limited:r1");
  auto snap = credit().creditSnapshot(ctx_, "org_limited");
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->Reserved, 1000);
  // 1000 held and 1001 charged make 2001, already past the limit of 2000 before the second quote
  // of 1000 is added.
  Ledger("org_limited", "sub_limited", "charge", 1001);
  EXPECT_EQ(hosted().hostedCreditWrites(ctx_, "sub_limited", "plan_b", 1, "plan:sub_limited:r2").error(),
            store::ErrInsufficientCredit);
}

TEST_F(HostedCreditTest, TheSagaBatchLosesItsRaces) {
  Plan("plan_b", PaidSpec(6000));
  MonthlySub("sub_a");
  const std::string key = planOperationKey("sub_a", "r1");

  // The payer's money moved between the build and the batch.
  auto stale = hosted().hostedCreditWrites(ctx_, "sub_a", "plan_b", 1, key);
  ASSERT_TRUE(stale.ok()) << stale.error().message();
  // The second store plays another writer. Its moneyAtomic moves money of org_1 after stale was
  // built, so the fence in stale no longer matches.
  std::unique_ptr<store::Store> other = OpenStore();
  ASSERT_TRUE(billing::CreditStore(*other)
                  .moneyAtomic(ctx_, "org_1",
                               {billing::ledgerInsert(
                                   billing::LedgerEntry{"sub_a", "credit", "ref", -500, "USD", "org_1", std::nullopt},
                                   clock_)})
                  .ok());
  Error err = SagaBatch(*st_, ChangeRow(key, "sub_a", "plan_b", 1), *stale);
  EXPECT_TRUE(Is(err, dovrindb::ErrCASPrecondition)) << err.message();
  EXPECT_EQ(Reservations(), 0);

  // Built again it goes through, once: the key never reserves twice.
  auto fresh = hosted().hostedCreditWrites(ctx_, "sub_a", "plan_b", 1, key);
  ASSERT_TRUE(fresh.ok());
  // The lost batch took its change row back with it, which is why the same key can be inserted
  // again here.
  ASSERT_TRUE(SagaBatch(*other, ChangeRow(key, "sub_a", "plan_b", 1), *fresh).ok());
  auto again = hosted().hostedCreditWrites(ctx_, "sub_a", "plan_b", 1, key);
  ASSERT_TRUE(again.ok());
  // Run without a change row, so the unique violation can only come from the reservation's own
  // key. This list was built after the first reservation landed, so its fence is current and does
  // not fail first.
  err = st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, *again); });
  EXPECT_TRUE(Is(err, dovrindb::ErrUniqueViolation)) << err.message();
  EXPECT_TRUE(store::lostRace(err));
  EXPECT_EQ(Reservations(), 1);
  EXPECT_EQ(Reservation(key).Amount, 1000);
}

// The reservation as the plan change's pricing, the billing cycle and a
// rolled-back migration find it.
TEST_F(HostedCreditTest, TheReservationWhileTheChangeRuns) {
  Plan("plan_b", PaidSpec(1500));
  MonthlySub("sub_a");
  const std::string key = planOperationKey("sub_a", "r1");
  Reserve("sub_a", key);

  // The target is cheaper here, 499 - 999 = -500, which shows that the stored quote keeps its sign
  // although nothing is held for it.
  auto frozen = credit().frozenPlanCharge(ctx_, key);
  ASSERT_TRUE(frozen.ok());
  EXPECT_EQ(frozen->QuoteMinor, -500);
  EXPECT_TRUE(frozen->Held);

  ASSERT_TRUE(credit().reconcileStaleReservations(ctx_, "sub_a").ok());
  EXPECT_EQ(Reservation(key).State, "held") << "the change is still applying";

  // A rolled-back migration's batch, built twice: only one releases.
  auto release = hosted().hostedCreditRelease(ctx_, key);
  auto twin = hosted().hostedCreditRelease(ctx_, key);
  // Both lists were built before either one ran, so they carry the same revision of the
  // reservation. The first batch changes the row, and the second finds nothing that matches.
  ASSERT_TRUE(release.ok() && twin.ok());
  ASSERT_TRUE(Run(*release).ok());
  EXPECT_EQ(Reservation(key).State, "released");
  EXPECT_TRUE(store::lostRace(Run(*twin)));
  // The released row is still there: the lookup succeeds, and Held is what tells that the price no
  // longer binds.
  frozen = credit().frozenPlanCharge(ctx_, key);
  ASSERT_TRUE(frozen.ok());
  EXPECT_FALSE(frozen->Held);
  // Nothing is left to release, and nothing is sent for it.
  auto after = hosted().hostedCreditRelease(ctx_, key);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  auto unknown = hosted().hostedCreditRelease(ctx_, "plan:sub_a:none");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

TEST_F(HostedCreditTest, ReconcileReleasesWhatNoChangeNeeds) {
  Plan("plan_b", PaidSpec(6000));
  MonthlySub("sub_a");
  const std::string key = planOperationKey("sub_a", "r1");
  Reserve("sub_a", key);

  ASSERT_TRUE(credit().reconcileStaleReservations(ctx_, "sub_a").ok());
  EXPECT_EQ(Reservation(key).State, "held");
  // The change row is set to committed by hand, without the plan change that would have captured
  // the reservation. Reconciling goes by that state: while the change is applying the hold stays,
  // afterwards one that is still held is let go.
  Exec("UPDATE cloud_plan_changes SET state='committed' WHERE sub_id='sub_a'");
  ASSERT_TRUE(credit().reconcileStaleReservations(ctx_, "sub_a").ok());
  EXPECT_EQ(Reservation(key).State, "released");
}

// The delivered change bills the agreed quote as its one line and captures
// the reservation in the same draft.
TEST_F(HostedCreditTest, TheDeliveredChangeBillsTheQuote) {
  Plan("plan_b", PaidSpec(6000));
  MonthlySub("sub_a");
  const std::string key = planOperationKey("sub_a", "r1");
  Reserve("sub_a", key);

  AppliedInstances instances;
  const invoicing::testing::InvoicingObjects& o = objects_.on(*st_);
  Attempts changes(*st_, o.drafts, o.cycle, o.periods, o.subs.credit, &instances);
  // The record repeats what Reserve stored through ChangeRow, from the source plan plan_sub_a at
  // revision 1 to the actor and the request id, and its key is the one the reservation is held
  // under.
  const hosting::CloudPlanChange change{key, "sub_a", "plan_sub_a", 1, "plan_b", 1, "user:ops", "r1", "applying"};
  auto invoice = changes.changePlanAttempt(ctx_, "sub_a", "plan_b", "user:ops", "r1", false, &change);
  ASSERT_TRUE(invoice.ok()) << invoice.error().message();
  ASSERT_FALSE(invoice->empty());
  // This is 1999 for the new plan less 999 for the old one, as agreed when the reservation was
  // made. It appears as a single line and not as a credit and a charge.
  EXPECT_EQ(Lines(*invoice), std::vector<std::string>{"plan-change-agreed 1000"});
  EXPECT_EQ(Reservation(key).State, "captured");
  EXPECT_EQ(Column("SELECT state FROM cloud_plan_changes WHERE sub_id='sub_a'"),
            std::vector<std::string>{"committed"});
}

}  // namespace
}  // namespace quarnel::planchange
