/*
 * Runs the subscription lifecycle against a test database, from sale through entitlements,
 * activation, holds and billing clock to termination, and checks what each step leaves in the
 * tables. Tests seed rows with raw SQL, call a LifecycleStore built on the fixture's store, then
 * read back cells, event rows and row revisions. The fixture's clock stands still until a test or
 * a retry wait moves it, so timestamps can be compared exactly. Races and failures are produced by
 * a second store on the same database, whose outgoing statements pass through a hook before they
 * are sent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "billing/credit_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "plans/spec.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "subscriptions/testing_objects.h"
#include "testing/engine_db.h"

namespace quarnel::subscriptions {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;
using namespace std::chrono_literals;

// The fixture's clock starts at this value. CurrencyIsUSD relies on that when it expects a fresh
// sale's created and period_start to equal it with no clock call before.
constexpr int64_t kT0 = 1700000000000;

class LifecycleTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the inserts below would run against a database that failed to open.
    if (HasFatalFailure()) return;
    // One key of each scope, and plan_1 grants both. Materialising a plan_1 sale therefore gives
    // one entitlement for the subscription itself and one for the owning organization, the mix
    // that the counts of 2 and 4 in later tests depend on.
    Register("core.disk", "subscription");
    Register("ext.seats", "org");
    Org("org_a");
    Plan("plan_1", {Spec({Grant("core.disk"), Grant("ext.seats", "org")})});
  }

  // Built on first use, because st_ exists only after the base SetUp has run. The method is const,
  // so the cached objects have to be mutable. The reference points into objects_ and must not
  // outlive the fixture.
  const LifecycleStore& life() const {
    if (!objects_) objects_ = std::make_unique<subscriptions::testing::SubscriptionObjects>(*st_);
    return objects_->lifecycle;
  }
  mutable std::unique_ptr<subscriptions::testing::SubscriptionObjects> objects_;

  // ASSERT_TRUE leaves only this helper, not the calling test. A failed insert is recorded as a
  // failure, but the test body still runs on without the row.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  void Register(const std::string& key, const std::string& scope) {
    Exec(Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, scope, status) "
                "VALUES (%s,%s,'','core',%s,'active')",
                Lit("sku_" + key), Lit(key), Lit(scope)));
  }
  // The default mode is unlimited, so a sale to such a payer is not stopped by money. A test that
  // wants a refusal passes another mode, and the limit of 0 stays as it is.
  void Org(const std::string& id, const std::string& status = "active", const std::string& mode = "unlimited") {
    Exec(Format("INSERT INTO organizations (org_id, name, kind, status, created, updated, credit_mode, "
                "credit_limit_minor, credit_policy_set) VALUES (%s,%s,'customer',%s,1,1,%s,0,1)",
                Lit(id), Lit(id), Lit(status), Lit(mode)));
  }
  // The plan with its revisions 1..n; head -1 is the last of them.
  void Plan(const std::string& id, const std::vector<plans::PlanSpec>& revisions, const std::string& status = "active",
            int64_t head = -1) {
    // A head given explicitly may disagree with the stored revisions, which RefusedSales uses:
    // head 3 with one revision makes a gap, and head 0 with none is a plan that was never
    // published.
    if (head < 0) head = static_cast<int64_t>(revisions.size());
    Exec(Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, "
                "updated, group_id) VALUES (%s,'','',%s,0,%s,%d,1,1,'pg_1')",
                Lit(id), Lit(id), Lit(status), head));
    for (size_t i = 0; i < revisions.size(); ++i) {
      // Revisions count from 1 while the vector counts from 0, so the first spec of plan_1 is
      // stored under the key plan_1:1.
      const int64_t rev = static_cast<int64_t>(i) + 1;
      Exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                  "VALUES (%s,%s,%d,1,%s,1)",
                  Lit(Format("%s:%d", id, rev)), Lit(id), rev, Lit(json::Encode(revisions[i]))));
    }
  }
  // The grain picks whose entitlement the grant becomes: "subscription" gives each sale its own,
  // "org" gives one that the owner's sales share. It should agree with the scope the key was
  // registered with.
  static plans::ResourceGrant Grant(const std::string& key, const std::string& grain = "subscription") {
    plans::ResourceGrant g;
    g.ResourceKey = key;
    g.Grain = grain;
    g.MaxQty = 5;
    g.Enforcement = "hard";
    g.CostOwner = "platform";
    g.CredentialOwner = "platform";
    g.InvoiceParty = "platform";
    g.BillingModel = "included";
    return g;
  }
  static plans::PlanSpec Spec(std::vector<plans::ResourceGrant> grants, plans::PlanSettings s = {}) {
    // An empty billing type becomes "paid", so a plan is billable unless a test says otherwise.
    // TrialAndBilling sets "without_billing" to get the other case.
    if (s.BillingType.empty()) s.BillingType = "paid";
    return plans::PlanSpec{std::move(s), std::move(grants), {}, {}};
  }
  // A row in `status` as other writers leave it, without entitlements.
  void Sub(const std::string& id, const std::string& status, int64_t billed_through = 0,
           const std::string& owner = "org_a") {
    // The period starts one second before kT0, a value no operation would write by itself.
    // StateTable uses it to tell an untouched period from one that was restarted at the current
    // time.
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms) "
                "VALUES (%s,%s,%s,'plan_1',1,'USD',%s,1,0,%d,0,%d,%d,%d)",
                Lit(id), Lit(owner), Lit(owner), Lit(status), kT0 - 1000, kT0 - 1000, kT0 - 1000, billed_through));
  }
  // Writes the hold row alone and leaves the subscription's status as it was. That lets a test set
  // up a status that disagrees with its holds, which is what reconcileStatus has to repair. The
  // hold_key has the same form that placeHold writes, such as sub_1:billing.
  void Hold(const std::string& sub, const std::string& cls, int active = 1) {
    Exec(Format("INSERT INTO subscription_holds (hold_id, sub_id, hold_class, hold_key, actor, reason, active, "
                "created, updated) VALUES (%s,%s,%s,%s,'a','r',%d,1,1)",
                Lit("hold_" + sub + cls), Lit(sub), Lit(cls), Lit(sub + ":" + cls), active));
  }
  // Revision 0 asks for the plan's head, and the empty currency is stored as USD. On failure the
  // expectation is recorded and an empty id comes back, so the test carries on and later lookups
  // by that id find nothing.
  std::string Create(const std::string& owner = "org_a", const std::string& payer = "",
                     const std::string& plan = "plan_1", int64_t revision = 0, bool billed = true) {
    auto id = life().CreateSubscription(ctx_, owner, payer, plan, revision, "", billed, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or("");
  }
  std::string Cell(const std::string& stmt) {
    auto col = Column(stmt);
    // The marker keeps a missing row apart from a row whose cell is an empty string. With several
    // rows only the first is returned, so the query should be narrow enough to give one.
    return col.empty() ? "<none>" : col.front();
  }
  std::string SubCell(const std::string& sub, const std::string& column) {
    return Cell(Format("SELECT %s FROM subscriptions WHERE sub_id=%s", column, Lit(sub)));
  }
  int64_t SubNumber(const std::string& sub, const std::string& column) {
    // Count returns the number the query yields, so it serves to read a numeric column as well as
    // a count(*).
    return Count(Format("SELECT %s FROM subscriptions WHERE sub_id=%s", column, Lit(sub)));
  }
  // Counts over the whole database, not for one subscription. A test that acts on several
  // subscriptions has to compare with an earlier count, as StateTable does.
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  std::string EventData(const std::string& type) {
    return Cell("SELECT data FROM events WHERE event_type=" + Lit(type));
  }
  int64_t Rows(const std::string& table) { return Count("SELECT count(*) FROM " + table); }
  // Every row revision and event key, as one text: a refusal leaves it as it was.
  std::string Written() {
    std::string out;
    // Only changes to a table in this list can show in the result. A new table that lifecycle
    // calls write must be added here, or the tests that compare two snapshots will not notice
    // writes to it.
    for (const char* t : {"subscriptions", "subscription_holds", "entitlements", "entitlement_terms",
                          "credit_reservations", "organizations", "dns_records"}) {
      out += Revisions(t) + "|";
    }
    for (const std::string& v : Column("SELECT dedupe_key FROM events")) out += v + ",";
    return out;
  }
  std::string Revisions(const std::string& table) {
    // Row revisions reveal an update in place, which row counts would miss. The result is a list
    // such as "4,9,", with -1 for a row that came back without a cell.
    auto rs = conn().Query(ctx_, "SELECT x_rev FROM " + table);
    EXPECT_TRUE(rs.ok()) << table;
    std::string out;
    if (!rs.ok()) return out;
    for (const dovrindb::Row& r : rs->Rows) out += std::to_string(r.empty() ? -1 : dovrindb::AsInt64(r[0])) + ",";
    return out;
  }
  std::string EventDataOf(const std::string& type, const std::string& sub) {
    // Narrowing by aggregate_id is needed once a test has made more than one sale, since EventData
    // would then return whichever event of that type comes first.
    return Cell(Format("SELECT data FROM events WHERE event_type=%s AND aggregate_id=%s", Lit(type), Lit(sub)));
  }
  void Record(const std::string& id, const std::string& sub, const std::string& provider_ref) {
    // provider_ref separates a name that is merely claimed (empty) from one that has been placed
    // with the provider. Terminating a signup deletes just the claimed ones.
    Exec(Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, "
                "created) VALUES (%s,'zone_1',%s,'CNAME','',300,%s,%s,1)",
                Lit(id), Lit("name-" + id), Lit(provider_ref), Lit(sub)));
  }
  void Reservation(const std::string& sub, const std::string& key) {
    // Inserted directly as 'held', so a termination test can watch the move to 'released' without
    // making a sale first.
    Exec(Format("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, "
                "created) VALUES (%s,'org_a',%s,100,100,'held',1)",
                Lit(key), Lit(sub)));
  }
  std::string ReservationState(const std::string& key) {
    return Cell("SELECT state FROM credit_reservations WHERE reservation_key=" + Lit(key));
  }
};

// ---------------------------------------------------------------------------
// The status machine.

TEST_F(LifecycleTest, StateTable) {
  // One table drives four operations, so the rules that tie them together can be read side by
  // side. The loop turns each row into a fresh subscription and a single call.
  enum Op { kActivate, kPlaceHold, kReconcile, kTerminate };
  struct Case {
    std::string from;
    bool held;  // an active "abuse" hold stands before the operation
    Op op;
    std::string to;
    // True when the operation restarts the billing period at the current time. Of the rows below,
    // only activating a signup does so; a trialing subscription keeps the period it already has.
    bool period_moves;
    std::string event;  // "" for none
    std::string refusal;
  };
  const std::string illegal = "store: illegal lifecycle transition";
  // Two patterns are worth knowing before adding a row. A repeat that changes nothing, such as
  // activating an active subscription or terminating a terminated one, succeeds without an event.
  // In these rows reconcileStatus moves only between active and suspended: a signup, a scheduled
  // cancellation and a terminated subscription keep their status even with an active hold.
  const std::vector<Case> cases = {
      {"signup", false, kActivate, "active", true, "subscription.activated", ""},
      {"trialing", false, kActivate, "active", false, "subscription.activated", ""},
      {"active", false, kActivate, "active", false, "", ""},
      {"suspended", false, kActivate, "suspended", false, "", illegal},
      {"terminated", false, kActivate, "terminated", false, "", illegal},
      {"past_due", false, kActivate, "past_due", false, "", illegal},
      {"cancellation_scheduled", false, kActivate, "cancellation_scheduled", false, "", illegal},
      {"active", false, kPlaceHold, "suspended", false, "subscription.hold.placed", ""},
      {"trialing", false, kPlaceHold, "suspended", false, "subscription.hold.placed", ""},
      {"past_due", false, kPlaceHold, "suspended", false, "subscription.hold.placed", ""},
      {"suspended", true, kPlaceHold, "suspended", false, "subscription.hold.placed", ""},
      {"cancellation_scheduled", false, kPlaceHold, "suspended", false, "subscription.hold.placed", ""},
      {"signup", false, kPlaceHold, "signup", false, "",
       "store: illegal lifecycle transition: a signup awaiting approval cannot be put on hold \u2014 activate or "
       "decline it"},
      {"terminated", false, kPlaceHold, "terminated", false, "", "store: subscription is terminated"},
      {"suspended", false, kReconcile, "active", false, "subscription.status.reconciled", ""},
      {"suspended", true, kReconcile, "suspended", false, "", ""},
      {"active", true, kReconcile, "suspended", false, "subscription.status.reconciled", ""},
      {"signup", true, kReconcile, "signup", false, "", ""},
      {"active", false, kReconcile, "active", false, "", ""},
      {"cancellation_scheduled", true, kReconcile, "cancellation_scheduled", false, "", ""},
      {"terminated", true, kReconcile, "terminated", false, "", ""},
      {"signup", false, kTerminate, "terminated", false, "subscription.terminated", ""},
      {"active", false, kTerminate, "terminated", false, "subscription.terminated", ""},
      {"suspended", true, kTerminate, "terminated", false, "subscription.terminated", ""},
      {"past_due", false, kTerminate, "terminated", false, "subscription.terminated", ""},
      {"cancellation_scheduled", false, kTerminate, "terminated", false, "subscription.terminated", ""},
      {"terminated", false, kTerminate, "terminated", false, "", ""},
  };
  const std::vector<std::string> types = {"subscription.activated", "subscription.hold.placed",
                                          "subscription.status.reconciled", "subscription.terminated"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string sub = Format("sub_%d", i);
    // The status is planted directly, so a row can start from a state without walking through the
    // calls that lead there. A separate id per case keeps holds and events of earlier cases out of
    // the way.
    Sub(sub, c.from);
    if (c.held) Hold(sub, "abuse");
    // Events from earlier cases stay in the table, so the check below has to be on the difference
    // and not on the total.
    std::map<std::string, int64_t> before;
    for (const std::string& t : types) before[t] = Events(t);
    // Time has to move so that a restarted period differs from the seeded one. In case 0 the clock
    // reads kT0 + 1000 while the row starts with kT0 - 1000.
    clock_.Advance(1s);
    const int64_t now = clock_.NowMillis();
    Error err;
    switch (c.op) {
      case kActivate: err = life().Activate(ctx_, sub, "staff"); break;
      // The hold placed here is "billing" while the one seeded by `held` is "abuse". The suspended
      // and held row therefore adds a second class: the status stays suspended, yet the placement
      // still gets its own event.
      case kPlaceHold: err = life().placeHold(ctx_, sub, "billing", "billing", "why", "staff"); break;
      case kReconcile: err = life().reconcileStatus(ctx_, sub, "staff"); break;
      case kTerminate: err = life().terminate(ctx_, sub, "staff"); break;
    }
    const std::string what = c.from + " case " + std::to_string(i);
    if (c.refusal.empty()) {
      EXPECT_TRUE(err.ok()) << what << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.refusal) << what;
    }
    EXPECT_EQ(SubCell(sub, "status"), c.to) << what;
    EXPECT_EQ(SubNumber(sub, "period_start"), c.period_moves ? now : kT0 - 1000) << what;
    // Checks the absence of the other three types too. A hold that suspends an active subscription
    // must report hold.placed alone, without an extra status.reconciled.
    for (const std::string& t : types) {
      EXPECT_EQ(Events(t) - before[t], t == c.event ? 1 : 0) << what << " " << t;
    }
  }
}

// ---------------------------------------------------------------------------
// Creation.

TEST_F(LifecycleTest, CurrencyIsUSD) {
  // The comparison is case-sensitive: "usd" is refused and not converted. The refusal must also
  // come before the insert, which the row count of 0 below confirms.
  auto lower = life().CreateSubscription(ctx_, "org_a", "", "plan_1", 0, "usd", true, "staff");
  ASSERT_FALSE(lower.ok());
  EXPECT_TRUE(Is(lower.error(), store::ErrInvalidPlanSpec));
  EXPECT_EQ(lower.error().message(), "store: invalid plan spec: currency \"usd\" \u2014 the platform bills in USD");
  EXPECT_EQ(Rows("subscriptions"), 0);

  // Create passes an empty currency, so the USD read back here is the default that the store
  // filled in.
  const std::string sub = Create();
  EXPECT_EQ(SubCell(sub, "currency"), "USD");
  EXPECT_EQ(SubCell(sub, "status"), "signup");
  EXPECT_EQ(SubNumber(sub, "period_start"), kT0);
  EXPECT_EQ(SubNumber(sub, "created"), kT0);
  EXPECT_EQ(SubNumber(sub, "plan_revision"), 1);
  EXPECT_EQ(Count(Format("SELECT count(*) FROM events WHERE dedupe_key=%s", Lit("sub:" + sub + ":created"))), 1);
  // A sale also reserves credit, under a key made of "signup:" and the subscription id.
  // Termination later finds and releases this reservation.
  EXPECT_EQ(ReservationState("signup:" + sub), "held");
}

// Nine sales that must fail, with the exact message for each, and none may leave a trace. The
// owner and the payer are both checked for existing and being open, even when the other one is
// fine.
TEST_F(LifecycleTest, RefusedSales) {
  Org("org_closed", "closed");
  Plan("plan_retired", {Spec({})}, "retired");
  Plan("plan_draft", {}, "draft", 0);
  // Head 3 with only revision 1 stored. A sale at revision 0 resolves to the head first and then
  // fails on the lookup, hence the message names revision 3 and not 0.
  Plan("plan_gap", {Spec({})}, "active", 3);
  struct Case {
    std::string owner, payer, plan;
    int64_t revision;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"org_closed", "", "plan_1", 0, "store: organization is closed: org_closed"},
      {"org_a", "org_closed", "plan_1", 0, "store: organization is closed: org_closed"},
      {"org_nobody", "org_a", "plan_1", 0, "store: no such organization"},
      {"org_a", "org_nobody", "plan_1", 0, "store: no such organization"},
      {"org_a", "", "plan_retired", 0, "store: this plan is retired from sale"},
      {"org_a", "", "plan_draft", 0, "store: invalid plan spec: plan has no published revision"},
      {"org_a", "", "plan_gap", 0, "store: invalid plan spec: plan revision 3 is missing"},
      {"org_a", "", "plan_1", 7, "store: invalid plan spec: plan revision 7 is missing"},
      {"org_a", "", "plan_none", 0, "store: no such plan: no such plan"},
  };
  // One snapshot before the loop and one after it are enough, because a write by any of the
  // refused sales would still be visible at the end.
  const std::string before = Written();
  for (const Case& c : cases) {
    auto id = life().CreateSubscription(ctx_, c.owner, c.payer, c.plan, c.revision, "", true, "staff");
    ASSERT_FALSE(id.ok()) << c.refusal;
    EXPECT_EQ(id.error().message(), c.refusal);
  }
  EXPECT_EQ(Written(), before);
}

TEST_F(LifecycleTest, TrialAndBilling) {
  plans::PlanSettings trial;
  trial.TrialDays = 14;
  trial.RecurrentFeeMinor = 1000;
  Plan("plan_trial", {Spec({}, trial)});
  plans::PlanSettings free = trial;
  free.BillingType = "without_billing";
  Plan("plan_free", {Spec({}, free)});
  plans::PlanSettings huge = trial;
  // The smallest number of days whose length in milliseconds no longer fits int64: 106,751,991,167
  // days still fit and one more overflows. The sale must be refused before that product is used as
  // a timestamp.
  huge.TrialDays = std::numeric_limits<int64_t>::max() / 86'400'000 + 1;
  Plan("plan_huge", {Spec({}, huge)});

  const std::string t = Create("org_a", "", "plan_trial");
  // 14 days times 86,400,000 ms is 1,209,600,000, counted from the moment of the sale.
  EXPECT_EQ(SubNumber(t, "trial_ends_at"), kT0 + 1'209'600'000);
  EXPECT_EQ(SubNumber(t, "billed"), 1);
  const std::string f = Create("org_a", "", "plan_free");
  EXPECT_EQ(SubNumber(f, "trial_ends_at"), 0);
  // Create asked for a billed sale, but a plan without billing overrides that. It also drops the
  // trial: the plan still says 14 days, yet trial_ends_at is 0, and the created event has to agree
  // with the row on both.
  EXPECT_EQ(SubNumber(f, "billed"), 0);
  EXPECT_NE(EventDataOf("subscription.created", f).find("\"billed\":false"), std::string::npos);
  EXPECT_NE(EventDataOf("subscription.created", f).find("\"trial_ends_at\":0"), std::string::npos);
  // The override works the other way as well: a paid plan can be sold unbilled when the caller
  // passes false.
  const std::string unbilled = Create("org_a", "", "plan_trial", 0, false);
  EXPECT_EQ(SubNumber(unbilled, "billed"), 0);

  auto out = life().CreateSubscription(ctx_, "org_a", "", "plan_huge", 0, "", true, "staff");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "store: invalid plan spec: trial_days out of range");
}

// The owner is resolved once, at the sale, and the result has to be the same in the row, the
// credit reservation and the event. Readers of any of them then need no rule for an empty payer.
TEST_F(LifecycleTest, EmptyPayerIsStoredAsTheOwner) {
  const std::string sub = Create("org_a", "");
  EXPECT_EQ(SubCell(sub, "payer_org"), "org_a");
  EXPECT_EQ(Cell("SELECT org_id FROM credit_reservations WHERE reservation_key=" + Lit("signup:" + sub)), "org_a");
  EXPECT_NE(EventData("subscription.created").find("\"payer_org\":\"org_a\""), std::string::npos);
}

// The owner org_a has unlimited credit, so the refusal can only come from checking the payer. The
// reservation and the subscription must fail together, hence the comparison of snapshots.
TEST_F(LifecycleTest, PrepaidPayerWithoutCredit) {
  Org("org_prepaid", "active", "prepaid");
  plans::PlanSettings paid;
  paid.RecurrentFeeMinor = 2'500;
  Plan("plan_paid", {Spec({}, paid)});
  const std::string before = Written();
  auto id = life().CreateSubscription(ctx_, "org_a", "org_prepaid", "plan_paid", 0, "", true, "staff");
  EXPECT_EQ(id.error(), store::ErrInsufficientCredit);
  EXPECT_EQ(Written(), before);
}

// Another writer changes the payer's credit policy after the sale has read it and before the
// sale's batch arrives. The batch must then fail and be tried again with a fresh admission, so
// that the sale is never decided on outdated money.
TEST_F(LifecycleTest, MoneyWrittenBeforeTheSaleBatch) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  int batches = 0;
  // The policy is written through st_, whose statements do not pass this hook. The counter
  // therefore sees only the sale's own batches: one that lost and one that won.
  hook = [&, first = AtFirstBatch([&] {
                 ASSERT_TRUE(billing::CreditStore(*st_).SetOrgCreditPolicy(ctx_, "org_a", "limited", 50'000, "a").ok());
               })](std::string_view text) {
    if (text.starts_with("ATOMIC")) ++batches;
    first(text);
  };
  const size_t waits_before = clock_.Sleeps().size();
  const int64_t t0 = clock_.NowMillis();
  auto id = subscriptions::testing::SubscriptionObjects(*other).lifecycle.CreateSubscription(
      ctx_, "org_a", "", "plan_1", 0, "", true, "staff");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(Rows("subscriptions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM credit_reservations WHERE reservation_key=" + Lit("signup:" + *id)), 1);
  EXPECT_EQ(Events("subscription.created"), 1);
  // The lost try was followed by a short wait on the store's clock, and
  // the admission that won was read after it.
  const std::vector<std::chrono::milliseconds> waits = clock_.Sleeps();
  ASSERT_EQ(waits.size(), waits_before + 1);
  EXPECT_GE(waits.back(), 1ms);
  EXPECT_LE(waits.back(), 2ms);
  // Waiting moves the test clock, so a wait of 2 ms gives a created time of t0 + 2. A retry that
  // reused the first admission would still show t0.
  EXPECT_EQ(Count("SELECT created FROM credit_reservations WHERE reservation_key=" + Lit("signup:" + *id)),
            t0 + waits.back().count());
}

// A request id makes a sale repeatable: the same id with the same payer, plan and actor returns
// the first subscription and writes nothing more. With a different payer, plan or actor the id is
// refused, so a caller cannot mistake one sale for another.
TEST_F(LifecycleTest, ARequestIDSellsOnce) {
  Org("org_b");
  Plan("plan_2", {Spec({})});
  auto sell = [&](const std::string& payer, const std::string& plan, const std::string& actor,
                  const std::string& request) {
    return life().CreateSubscription(ctx_, "org_a", payer, plan, 0, "", true, actor, {}, request);
  };
  auto first = sell("", "plan_1", "staff", "sale-1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string written = Written();
  // The empty payer is the owner, as the first sale stored it.
  for (const char* payer : {"", "org_a"}) {
    auto again = sell(payer, "plan_1", "staff", "sale-1");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(Written(), written);
  struct Case {
    std::string payer, plan, actor, request;
    Error want;
  };
  // The first three rows change one argument at a time against the stored sale. The last two fail
  // on the id itself: a dot is not accepted where a dash was, and 129 characters are too many.
  const Case refused[] = {
      {"", "plan_2", "staff", "sale-1", store::ErrRequestIDReused},
      {"org_b", "plan_1", "staff", "sale-1", store::ErrRequestIDReused},
      {"", "plan_1", "other", "sale-1", store::ErrRequestIDReused},
      {"", "plan_1", "staff", "sale.1", store::ErrInvalidPlanSpec},
      {"", "plan_1", "staff", std::string(129, 'a'), store::ErrInvalidPlanSpec},
  };
  for (const Case& c : refused) {
    auto got = sell(c.payer, c.plan, c.actor, c.request);
    EXPECT_EQ(got.error(), c.want) << c.payer << " " << c.plan << " " << c.actor << " " << c.request;
  }
  EXPECT_EQ(Written(), written);
}

// Both callers pass the check for an earlier sale before either has written. The one whose batch
// comes second must find the other's sale on its retry and return that id, leaving one
// subscription, one request row and one reservation.
TEST_F(LifecycleTest, ARepeatThatSoldFirstIsTheAnswer) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  std::string sold_between;
  // Runs the competing sale to its end just as the first batch of the outer call is about to go
  // out, which fixes the order of the race without threads.
  hook = AtFirstBatch([&] {
    auto id = life().CreateSubscription(ctx_, "org_a", "", "plan_1", 0, "", true, "staff", {}, "sale-1");
    ASSERT_TRUE(id.ok()) << id.error().message();
    sold_between = *id;
  });
  auto id = subscriptions::testing::SubscriptionObjects(*other).lifecycle.CreateSubscription(
      ctx_, "org_a", "", "plan_1", 0, "", true, "staff", {}, "sale-1");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, sold_between);
  EXPECT_EQ(Rows("subscriptions"), 1);
  EXPECT_EQ(Rows("sale_requests"), 1);
  EXPECT_EQ(Rows("credit_reservations"), 1);
}

// ---------------------------------------------------------------------------
// Materialisation and activation.

TEST_F(LifecycleTest, OrgGrantIsSharedByTheOwnersSubscriptions) {
  // Each sale of plan_1 has two grants. The two subscription grants stay separate, while both org
  // grants land on one entitlement that carries a terms row per sale: three entitlements and 2 x 2
  // = 4 terms.
  const std::string a = Create(), b = Create();
  ASSERT_TRUE(life().MaterializeSubscription(ctx_, a, "staff").ok());
  ASSERT_TRUE(life().MaterializeSubscription(ctx_, b, "staff").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM entitlements WHERE subject_type='org' AND subject_id='org_a'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM entitlements WHERE subject_type='subscription'"), 2);
  const std::string org_ent = Cell("SELECT ent_id FROM entitlements WHERE subject_type='org'");
  EXPECT_EQ(Count("SELECT count(*) FROM entitlement_terms WHERE ent_id=" + Lit(org_ent)), 2);
  EXPECT_EQ(Rows("entitlement_terms"), 4);
}

// Materialising is repeatable. The second run finds both entitlements and replaces the terms in
// place, so the row counts stay at 2 and the events are terms_changed where the first run wrote
// granted.
TEST_F(LifecycleTest, MaterializeAgainRewritesEachGrantsTerms) {
  const std::string sub = Create();
  ASSERT_TRUE(life().MaterializeSubscription(ctx_, sub, "staff").ok());
  clock_.Advance(1ms);
  ASSERT_TRUE(life().MaterializeSubscription(ctx_, sub, "staff").ok());
  EXPECT_EQ(Rows("entitlements"), 2);
  EXPECT_EQ(Rows("entitlement_terms"), 2);
  EXPECT_EQ(Events("entitlement.granted"), 2);
  EXPECT_EQ(Events("entitlement.terms_changed"), 2);
}

// Grants are written one after another and not as a unit. The failure at the second leaves the
// first in place, and the message starts with the key that failed so that the caller can see how
// far it got.
TEST_F(LifecycleTest, MaterializeStopsAtTheFailingGrant) {
  Plan("plan_broken", {Spec({Grant("core.disk"), Grant("ext.unknown")})});
  const std::string sub = Create("org_a", "", "plan_broken");
  Error err = life().MaterializeSubscription(ctx_, sub, "staff");
  EXPECT_EQ(err.message(), "materialize ext.unknown: store: resource_key is not in the registry");
  EXPECT_TRUE(Is(err, store::ErrResourceKeyUnknown));
  EXPECT_EQ(Cell("SELECT resource_key FROM entitlements"), "core.disk");
  EXPECT_EQ(Rows("entitlement_terms"), 1);

  EXPECT_EQ(life().MaterializeSubscription(ctx_, "sub_nobody", "staff"), store::ErrNoSuchSubscription);
  Sub("sub_gone", "active");
  // plan_1 has only revision 1, so the subscription exists but its plan revision does not. That
  // case has its own error, distinct from the missing subscription above.
  Exec("UPDATE subscriptions SET plan_revision=9 WHERE sub_id='sub_gone'");
  EXPECT_EQ(life().MaterializeSubscription(ctx_, "sub_gone", "staff"), store::ErrNoSuchPlanRevision);
}

// Activation does not require an earlier MaterializeSubscription call: it writes the entitlements
// and terms of a signup that has none.
TEST_F(LifecycleTest, ActivatingASignupMaterialisesIt) {
  const std::string sub = Create();
  ASSERT_TRUE(life().Activate(ctx_, sub, "signup:a@b.c").ok());
  EXPECT_EQ(SubCell(sub, "status"), "active");
  EXPECT_EQ(Rows("entitlements"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM entitlement_terms WHERE sub_id=" + Lit(sub)), 2);
}

TEST_F(LifecycleTest, ActivatingAMaterialisedSaleWritesNoEntitlements) {
  const std::string sub = Create();
  ASSERT_TRUE(life().MaterializeSubscription(ctx_, sub, "staff").ok());
  // Revisions are compared because terms rewritten in place would leave the row counts unchanged.
  // Activation has to recognise that the terms exist and skip them.
  const std::string ents = Revisions("entitlements"), terms = Revisions("entitlement_terms");
  const int64_t entitlement_events = Count("SELECT count(*) FROM events WHERE aggregate='entitlement'");
  clock_.Advance(1s);
  ASSERT_TRUE(life().Activate(ctx_, sub, "staff").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE aggregate='entitlement'"), entitlement_events);
  EXPECT_EQ(Revisions("entitlements"), ents);
  EXPECT_EQ(Revisions("entitlement_terms"), terms);
  EXPECT_EQ(SubCell(sub, "status"), "active");
  EXPECT_EQ(Events("subscription.activated"), 1);
}

// Entitlements come before the status change, so a failing grant must leave a signup that can be
// activated again. After the key is registered, the second call adds only the grant that was
// missing.
TEST_F(LifecycleTest, ActivationFailingAtAGrantStaysSignup) {
  Plan("plan_late", {Spec({Grant("core.disk"), Grant("ext.late")})});
  const std::string sub = Create("org_a", "", "plan_late");
  Error err = life().Activate(ctx_, sub, "staff");
  EXPECT_EQ(err.message(), "materialize ext.late: store: resource_key is not in the registry");
  EXPECT_EQ(SubCell(sub, "status"), "signup");
  EXPECT_EQ(Events("subscription.activated"), 0);

  Register("ext.late", "subscription");
  ASSERT_TRUE(life().Activate(ctx_, sub, "staff").ok());
  EXPECT_EQ(SubCell(sub, "status"), "active");
  EXPECT_EQ(Count("SELECT count(*) FROM entitlement_terms WHERE sub_id=" + Lit(sub)), 2);
  // Grant 1's terms were found, not written again.
  EXPECT_EQ(Events("entitlement.terms_changed"), 0);
}

// ---------------------------------------------------------------------------
// Holds.

TEST_F(LifecycleTest, HoldAuthority) {
  Sub("sub_1", "active");
  struct Case {
    std::string cls, authority, refusal;
  };
  // "root" is not treated as a high authority: it ranks below the billing hold. An unknown class
  // is reported ahead of the authority, as the last row shows, where both are unsuitable.
  const std::vector<Case> cases = {
      {"billing", "reseller", "store: actor authority is below the hold's precedence"},
      {"billing", "root", "store: actor authority is below the hold's precedence"},
      {"nap", "security", "store: unknown hold class"},
      {"nap", "root", "store: unknown hold class"},
  };
  const std::string before = Written();
  for (const Case& c : cases) {
    EXPECT_EQ(life().placeHold(ctx_, "sub_1", c.cls, c.authority, "r", "staff").message(), c.refusal);
    EXPECT_EQ(life().ClearHold(ctx_, "sub_1", c.cls, c.authority, "staff").message(), c.refusal);
    // Checked before anything is read.
    EXPECT_EQ(life().placeHold(ctx_, "sub_nobody", c.cls, c.authority, "r", "staff").message(), c.refusal);
  }
  EXPECT_EQ(Written(), before);
  // A higher authority may place a lower class of hold. With class and authority accepted, the
  // call gets as far as the subscription, so the unknown id below now gives its own error.
  ASSERT_TRUE(life().placeHold(ctx_, "sub_1", "billing", "security", "r", "staff").ok());
  EXPECT_EQ(SubCell("sub_1", "status"), "suspended");
  EXPECT_EQ(life().placeHold(ctx_, "sub_nobody", "billing", "billing", "r", "staff"), store::ErrNoSuchSubscription);
}

// A subscription has one row per hold class, found by hold_key. Placing a cleared hold again
// reactivates that row and overwrites actor and reason; the earlier placement survives only as an
// event.
TEST_F(LifecycleTest, OneClassTwiceKeepsOneRow) {
  Sub("sub_1", "active");
  ASSERT_TRUE(life().placeHold(ctx_, "sub_1", "billing", "billing", "first", "alice").ok());
  ASSERT_TRUE(life().ClearHold(ctx_, "sub_1", "billing", "billing", "alice").ok());
  ASSERT_TRUE(life().placeHold(ctx_, "sub_1", "billing", "billing", "second", "bob").ok());
  EXPECT_EQ(Rows("subscription_holds"), 1);
  EXPECT_EQ(Cell("SELECT actor FROM subscription_holds"), "bob");
  EXPECT_EQ(Cell("SELECT reason FROM subscription_holds"), "second");
  EXPECT_EQ(Cell("SELECT hold_key FROM subscription_holds"), "sub_1:billing");
  EXPECT_EQ(Count("SELECT active FROM subscription_holds"), 1);
  EXPECT_EQ(Events("subscription.hold.placed"), 2);
  EXPECT_EQ(SubCell("sub_1", "status"), "suspended");
}

// A subscription stays suspended until its last active hold is cleared. Clearing the first of two
// writes hold.cleared but no status event, because the status did not change.
TEST_F(LifecycleTest, TwoClassesClearOneByOne) {
  Sub("sub_1", "active");
  ASSERT_TRUE(life().placeHold(ctx_, "sub_1", "billing", "billing", "r", "staff").ok());
  ASSERT_TRUE(life().placeHold(ctx_, "sub_1", "abuse", "security", "r", "staff").ok());
  ASSERT_TRUE(life().ClearHold(ctx_, "sub_1", "billing", "billing", "staff").ok());
  EXPECT_EQ(SubCell("sub_1", "status"), "suspended");
  EXPECT_EQ(Events("subscription.status.reconciled"), 0);
  // The abuse hold was placed with the "security" authority and is cleared with "abuse". What
  // counts is that the authority is high enough for the class, not that it matches the one that
  // placed the hold.
  ASSERT_TRUE(life().ClearHold(ctx_, "sub_1", "abuse", "abuse", "staff").ok());
  EXPECT_EQ(SubCell("sub_1", "status"), "active");
  EXPECT_EQ(Events("subscription.hold.cleared"), 2);
  EXPECT_EQ(EventData("subscription.status.reconciled"), R"({"status":"active"})");
}

// ClearHold recomputes the status even when there was nothing to clear. This lifts a suspension
// that has no hold behind it, but without reporting a cleared hold.
TEST_F(LifecycleTest, ClearingANeverPlacedHoldOnlyReconciles) {
  Sub("sub_1", "suspended");
  ASSERT_TRUE(life().ClearHold(ctx_, "sub_1", "billing", "billing", "staff").ok());
  EXPECT_EQ(Rows("subscription_holds"), 0);
  EXPECT_EQ(Events("subscription.hold.cleared"), 0);
  EXPECT_EQ(SubCell("sub_1", "status"), "active");
  EXPECT_EQ(life().ClearHold(ctx_, "sub_nobody", "billing", "billing", "staff"), store::ErrNoSuchSubscription);
}

// Callers can pass extra statements that must take effect together with the hold or the
// termination. When the condition in one of them fails, the whole batch must fail, including the
// hold row, the status and the events.
TEST_F(LifecycleTest, StaleExtraStatementWritesNothing) {
  Sub("sub_1", "active");
  const std::string org_xid = Cell("SELECT xid FROM organizations WHERE org_id='org_a'");
  // The condition names a row revision that the organization does not have, so the statement
  // matches nothing and stands for a caller that read the row too early.
  const std::string stale = Format("UPDATE organizations SET updated=2 WHERE xid=%s AND x_rev=1", Lit(org_xid));
  const std::string before = Written();
  Error held = life().placeHold(ctx_, "sub_1", "billing", "billing", "invoice overdue: inv_1", "job", {stale});
  EXPECT_TRUE(Is(held, dovrindb::ErrCASPrecondition)) << held.message();
  Error ended = life().terminate(ctx_, "sub_1", "job", "", {stale});
  EXPECT_TRUE(Is(ended, dovrindb::ErrCASPrecondition)) << ended.message();
  EXPECT_EQ(Written(), before);
}

// ---------------------------------------------------------------------------
// The billing clock.

TEST_F(LifecycleTest, BillingClockAfterASuspension) {
  // A suspended customer is not charged for the time on hold. When the paid time ran out during
  // the hold, the clock restarts at the resumption; when it reaches beyond that moment, or billing
  // never began, it is left alone.
  struct Case {
    std::string sub;
    int64_t billed_through;  // relative to the resumption, 0: never billed
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"sub_ran_out", -5'000, true},
      {"sub_paid_ahead", 86'400'000, false},
      {"sub_never", 0, false},
  };
  // With the resumption at kT0 + 10,000, sub_ran_out was paid up to kT0 + 5,000 and moves to kT0 +
  // 10,000. sub_paid_ahead is paid for another day and keeps its value.
  const int64_t resume_at = kT0 + 10'000;
  for (const Case& c : cases) {
    // An offset of 0 means never billed and is stored as a plain 0, so the table cannot express a
    // subscription paid exactly up to the resumption.
    Sub(c.sub, "active", c.billed_through == 0 ? 0 : resume_at + c.billed_through);
    ASSERT_TRUE(life().placeHold(ctx_, c.sub, "billing", "billing", "r", "staff").ok());
  }
  clock_.Set(resume_at);
  for (const Case& c : cases) {
    ASSERT_TRUE(life().ClearHold(ctx_, c.sub, "billing", "billing", "staff").ok());
    EXPECT_EQ(SubCell(c.sub, "status"), "active");
    const int64_t want = c.resumed ? resume_at : (c.billed_through == 0 ? 0 : resume_at + c.billed_through);
    EXPECT_EQ(SubNumber(c.sub, "billed_through_ms"), want) << c.sub;
    EXPECT_EQ(SubNumber(c.sub, "billed_from_ms"), c.resumed ? resume_at : 0) << c.sub;
    EXPECT_EQ(SubNumber(c.sub, "billing_anchor_ms"), c.resumed ? resume_at : 0) << c.sub;
  }
  EXPECT_EQ(Events("billing.clock_resumed"), 1);
  EXPECT_EQ(EventData("billing.clock_resumed"), Format(R"({"from":%d,"to":%d})", resume_at - 5'000, resume_at));
}

// The row is changed by another writer between the read and the batch of resumeBillingClock. The
// lost batch must be repeated, and the clock must move once, with one event. The call's outcome is
// read from the row.
TEST_F(LifecycleTest, BillingClockResumesThroughAConcurrentWrite) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  // Paid up to kT0 - 500, which is behind the clock after it moves to kT0 + 1000, so there is
  // something to resume.
  Sub("sub_1", "active", kT0 - 500);
  clock_.Advance(1s);
  int batches = 0;
  hook = [&, first = AtFirstBatch(
                 [&] { ASSERT_TRUE(conn().Exec(ctx_, "UPDATE subscriptions SET updated=7 WHERE sub_id='sub_1'").ok()); })](
             std::string_view text) {
    if (text.starts_with("ATOMIC")) ++batches;
    first(text);
  };
  subscriptions::testing::SubscriptionObjects(*other).lifecycle.resumeBillingClock(ctx_, "sub_1", "staff");
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(SubNumber("sub_1", "billed_through_ms"), clock_.NowMillis());
  EXPECT_EQ(Events("billing.clock_resumed"), 1);
}

// ---------------------------------------------------------------------------
// Termination.

TEST_F(LifecycleTest, TerminatingASignupReleasesItsUnplacedNames) {
  // Only names that belong to this signup and were never placed are deleted. rec_placed stays
  // because the provider knows it, and rec_other stays because it is another subscription's,
  // although its provider_ref is empty too.
  const std::string sub = Create();
  Record("rec_claimed", sub, "");
  Record("rec_placed", sub, "prov-1");
  Record("rec_other", "sub_other", "");
  ASSERT_TRUE(life().terminate(ctx_, sub, "staff", "signup").ok());
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), (std::vector<std::string>{"rec_placed", "rec_other"}));
  EXPECT_EQ(Events("dns.record_removed"), 1);
  EXPECT_EQ(ReservationState("signup:" + sub), "released");
  EXPECT_EQ(SubCell(sub, "status"), "terminated");
}

// DNS names are released for a signup but not for an active subscription, and here the table must
// not even be queried. Credit reservations are released in both cases, whatever prefix their key
// has.
TEST_F(LifecycleTest, TerminatingAnActiveOneReadsNoDNS) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  Sub("sub_1", "active");
  Record("rec_1", "sub_1", "");
  Reservation("sub_1", "plan:sub_1:r1");
  std::vector<std::string> sent;
  // Collects the statements of the second store, which alone runs the terminate call. The seeding
  // above and the checks below use the fixture's own connection and do not appear here.
  hook = [&](std::string_view text) { sent.emplace_back(text); };
  ASSERT_TRUE(subscriptions::testing::SubscriptionObjects(*other).lifecycle.terminate(ctx_, "sub_1", "staff").ok());
  for (const std::string& s : sent) EXPECT_EQ(s.find("dns_records"), std::string::npos) << s;
  EXPECT_EQ(Rows("dns_records"), 1);
  EXPECT_EQ(ReservationState("plan:sub_1:r1"), "released");
}

// An already terminated subscription is accepted even though the caller expected "signup". The
// releases run again to finish what an interrupted call may have left, but the subscription row
// and its events are not written a second time.
TEST_F(LifecycleTest, TerminatingATerminatedOneRepeatsBothReleases) {
  Sub("sub_1", "terminated");
  Record("rec_1", "sub_1", "");
  Reservation("sub_1", "signup:sub_1");
  const int64_t terminated = Events("subscription.terminated");
  const int64_t rev = SubNumber("sub_1", "x_rev");
  ASSERT_TRUE(life().terminate(ctx_, "sub_1", "staff", "signup").ok());
  EXPECT_EQ(Rows("dns_records"), 0);
  EXPECT_EQ(ReservationState("signup:sub_1"), "released");
  EXPECT_EQ(Events("subscription.terminated"), terminated);
  EXPECT_EQ(SubNumber("sub_1", "x_rev"), rev);
}

// The fourth argument makes termination conditional on the current status. It protects a caller
// that means to decline a signup from ending a subscription that was activated in the meantime; an
// empty value accepts the status as it is.
TEST_F(LifecycleTest, ExpectedStatusNamesBoth) {
  Sub("sub_1", "active");
  const std::string before = Written();
  Error err = life().terminate(ctx_, "sub_1", "staff", "signup");
  EXPECT_TRUE(Is(err, store::ErrIllegalTransition));
  EXPECT_EQ(err.message(), "store: illegal lifecycle transition: the subscription is active, not signup");
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(life().terminate(ctx_, "sub_nobody", "staff"), store::ErrNoSuchSubscription);
}

TEST_F(LifecycleTest, TerminationEndsOnlySubscriptionEntitlements) {
  const std::string sub = Create();
  ASSERT_TRUE(life().MaterializeSubscription(ctx_, sub, "staff").ok());
  // An entitlement that ended earlier. Termination must leave it alone, which its unchanged row
  // revision proves; the status would read 'ended' either way.
  Exec(Format("INSERT INTO entitlements (ent_id, subject_type, subject_id, resource_key, max_qty, reserved_qty, "
              "enforcement, status, created, updated) VALUES ('ent_old','subscription',%s,'core.old',1,0,'hard',"
              "'ended',1,1)",
              Lit(sub)));
  const int64_t old_rev = Count("SELECT x_rev FROM entitlements WHERE ent_id='ent_old'");
  ASSERT_TRUE(life().terminate(ctx_, sub, "staff").ok());
  EXPECT_EQ(Cell("SELECT status FROM entitlements WHERE resource_key='core.disk'"), "ended");
  // The org entitlement can be shared with the owner's other subscriptions, so the end of one of
  // them must not end it.
  EXPECT_EQ(Cell("SELECT status FROM entitlements WHERE subject_type='org'"), "active");
  EXPECT_EQ(Count("SELECT x_rev FROM entitlements WHERE ent_id='ent_old'"), old_rev);
  EXPECT_EQ(EventData("subscription.terminated"), R"({"entitlements":2})");
}

// Termination commits the status first and releases names and credit in a later batch. If that
// batch fails, the subscription is already terminated and the leftovers remain until terminate is
// called again.
TEST_F(LifecycleTest, AFailingReleaseIsCompletedByTheNextCall) {
  bool refuse = true;
  store::Store::Options opts{clock_};
  opts.before_send = [&](std::string_view text) -> Error {
    if (refuse && text.starts_with("ATOMIC") && text.find("DELETE FROM dns_records") != std::string_view::npos) {
      // Cleared before returning, so exactly one batch is refused and the second terminate call
      // can go through on the same store.
      refuse = false;
      return Error::New("refused for the test");
    }
    return Error();
  };
  auto failing = OpenStore(2, opts);
  ASSERT_NE(failing, nullptr);
  const std::string sub = Create();
  Record("rec_1", sub, "");
  Error err = subscriptions::testing::SubscriptionObjects(*failing).lifecycle.terminate(ctx_, sub, "staff");
  EXPECT_EQ(err.message(), "refused for the test");
  EXPECT_EQ(SubCell(sub, "status"), "terminated");
  EXPECT_EQ(Rows("dns_records"), 1);
  // The name and the reservation are released in the same batch, so the refusal keeps both.
  EXPECT_EQ(ReservationState("signup:" + sub), "held");

  ASSERT_TRUE(subscriptions::testing::SubscriptionObjects(*failing).lifecycle.terminate(ctx_, sub, "staff").ok());
  EXPECT_EQ(Rows("dns_records"), 0);
  EXPECT_EQ(ReservationState("signup:" + sub), "released");
  // The second call only completes the releases. The termination was already reported by the first
  // one and must not appear twice.
  EXPECT_EQ(Events("subscription.terminated"), 1);
}

}  // namespace
}  // namespace quarnel::subscriptions
