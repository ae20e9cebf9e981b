/*
 * Runs the billing cycle against a test database with a settable clock and checks the rows it
 * leaves: invoices, clock columns, holds, reservations and events. The fixture seeds one
 * organisation and one plan; tests add revisions and subscriptions by plain SQL, then settle or
 * dun at a chosen moment. Expected invoices are compared as text, one string per period start. The
 * dunning fixture builds on this with an already issued first invoice. The last tests run two sets
 * of objects on two stores in two threads, so that writers race on the same subscriptions.
 */
#include "invoicing/cycle_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "billing/testing_credit.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/draft_store.h"
#include "invoicing/payments_store.h"
#include "invoicing/testing_objects.h"
#include "jobs/builtin.h"
#include "plans/spec.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::invoicing {
namespace {

using dovrindb::Lit;

constexpr int64_t kSecond = 1000;
constexpr int64_t kDay = 86'400'000;

// Midnight UTC of a calendar day, in Unix ms.
int64_t At(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count();
}

const int64_t kT = At(2025, 1, 10);

// A fee of 1000 minor units a month; the dunning limits and the setup fee keep their defaults
// unless a test sets them.
plans::PlanSettings Monthly(int64_t fee = 1000) {
  plans::PlanSettings s;
  s.BillingType = "paid";
  s.RecurrentFeeMinor = fee;
  s.PeriodUnit = "month";
  s.PeriodSize = 1;
  return s;
}

// How a subscription row starts; every field a test does not set is that
// of a subscription activated at kT, never billed.
// A drafter without extension rating and the cycle over it, on one store.
using Biller = invoicing::testing::InvoicingObjects;

struct SubSpec {
  int64_t revision = 1;
  std::string status = "active";
  int64_t period_start = kT;
  int64_t created = kT;
  int64_t trial_ends_at = 0;
  // Zero makes the first settle take the never-billed path, where a trial is invoiced and the
  // clock gets its start.
  int64_t billed_through = 0;
  std::string interval_json{};
  std::string owner = "org_1";
};

class CycleStoreTest : public billing::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A fatal assertion in the base only returns from the base's own SetUp, so it has to be
    // checked before st_ is used.
    if (HasFatalFailure()) return;
    Org("org_1", "unlimited", 0, true);
    Exec("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, "
         "updated, group_id) VALUES ('plan_1','','','Plan 1',0,'active',1,1,1,'pg_1')");
    // Revision 1 is taken by this monthly plan for every test; tests with other settings number
    // theirs from 2.
    Revision(1, Monthly());
    clock_.Set(kT);
    drafts_ = &objects_.on(*st_).drafts;
  }

  // Returned by value: a CycleStore holds only references, to the store and to the objects kept in
  // objects_.
  CycleStore cycle() { return objects_.on(*st_).cycle; }

  void Revision(int64_t rev, const plans::PlanSettings& s) {
    Exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                "VALUES (%s,'plan_1',%d,1,%s,1)",
                Lit(Format("plan_1:%d", rev)), rev, Lit(json::Encode(plans::PlanSpec{s, {}, {}, {}}))));
  }
  // The owner is also the payer. The anchor column is left out, so the first settle has to choose
  // the anchor itself.
  void Sub(const std::string& id, const SubSpec& s = {}) {
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms, interval_json) "
                "VALUES (%s,%s,%s,'plan_1',%d,'USD',%s,1,%d,%d,0,%d,%d,%d,%s)",
                Lit(id), Lit(s.owner), Lit(s.owner), s.revision, Lit(s.status), s.trial_ends_at, s.period_start,
                s.created, s.created, s.billed_through, Lit(s.interval_json)));
  }
  // A settle at `now`, the store's clock moved there first.
  CycleOutcome Settle(const std::string& sub, int64_t now) {
    // Both times have to agree: the argument decides which periods are due, while the store's
    // clock is used for events and the credit fence.
    clock_.Set(now);
    return cycle().settleSubscription(ctx_, sub, now, "job:billing-cycle");
  }
  Error Dune(const std::string& sub, int64_t now) {
    clock_.Set(now);
    return cycle().duneSubscription(ctx_, sub, now, "job:billing-cycle");
  }
  int64_t SubNumber(const std::string& sub, const std::string& column) {
    return Count(Format("SELECT %s FROM subscriptions WHERE sub_id=%s", column, Lit(sub)));
  }
  std::string SubText(const std::string& sub, const std::string& column) {
    auto v = Column(Format("SELECT %s FROM subscriptions WHERE sub_id=%s", column, Lit(sub)));
    return v.empty() ? "<none>" : v[0];
  }
  // "start end status total: line keys" of every invoice, oldest period first.
  std::vector<std::string> Invoices(const std::string& sub) {
    auto rs = conn().Query(ctx_, "SELECT invoice_id, period_start, period_end, status, total_minor FROM invoices "
                                 "WHERE sub_id=" + Lit(sub));
    EXPECT_TRUE(rs.ok());
    std::map<int64_t, std::string> by_start;
    if (!rs.ok()) return {};
    for (const dovrindb::Row& r : rs->Rows) {
      std::string lines;
      for (const std::string& k :
           Column("SELECT resource_key FROM invoice_lines WHERE invoice_id=" + Lit(store::cellText(r[0])))) {
        lines += " " + k;
      }
      const int64_t start = dovrindb::AsInt64(r[1]);
      // Appending matters: two invoices with one start end up in a single string, which matches no
      // expected text, so a double billing shows. The map also sorts the periods, as the query
      // gives no order.
      by_start[start] += Format("%d %d %s %d:%s", start, dovrindb::AsInt64(r[2]), store::cellText(r[3]),
                                dovrindb::AsInt64(r[4]), lines);
    }
    std::vector<std::string> out;
    for (auto& [start, text] : by_start) out.push_back(text);
    return out;
  }
  std::string InvoiceAt(const std::string& sub, int64_t start) {
    auto v = Column(Format("SELECT invoice_id FROM invoices WHERE sub_id=%s AND period_start=%d", Lit(sub), start));
    return v.empty() ? "<none>" : v[0];
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  std::string Span(int64_t a, int64_t b) { return Format("%d %d", a, b); }

  invoicing::testing::ObjectsByStore objects_;
  const DraftStore* drafts_ = nullptr;  // on st_, without extension rating
};

// ---------------------------------------------------------------------------
// Settling.

TEST_F(CycleStoreTest, FirstSettleOfAMonthlySubscription) {
  Sub("sub_m");
  // One second into the first month: the clock goes from 0 to kT without an invoice, then the
  // period to 10 February is billed, and that end lies after now, so the loop stops.
  CycleOutcome got = Settle("sub_m", kT + kSecond);
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(got.Issued, 1);
  EXPECT_EQ(SubNumber("sub_m", "billing_anchor_ms"), kT);
  EXPECT_EQ(SubNumber("sub_m", "billed_from_ms"), kT);
  EXPECT_EQ(SubNumber("sub_m", "billed_through_ms"), At(2025, 2, 10));
  EXPECT_EQ(Invoices("sub_m"), (std::vector<std::string>{Span(kT, At(2025, 2, 10)) + " issued 1000: plan.recurrent"}));
  // The same settle again finds nothing due.
  got = Settle("sub_m", kT + kSecond);
  EXPECT_TRUE(got.Err.ok());
  EXPECT_EQ(got.Issued, 0);
  EXPECT_EQ(Invoices("sub_m").size(), 1u);
}

TEST_F(CycleStoreTest, ATrialIsBilledAtZeroAndThenThePeriods) {
  plans::PlanSettings weekly = Monthly();
  weekly.PeriodUnit = "week";
  Revision(2, weekly);
  const int64_t trial_end = kT + 14 * kDay;
  Sub("sub_in", {.trial_ends_at = trial_end});
  Sub("sub_over", {.revision = 2, .trial_ends_at = trial_end});

  // Day 1 of a 14-day trial: one zero invoice covers the whole trial, and the clock jumps to its
  // end. It shows as paid since there is nothing to collect.
  CycleOutcome in = Settle("sub_in", kT + kDay);
  ASSERT_TRUE(in.Err.ok()) << in.Err.message();
  EXPECT_EQ(in.Issued, 1);
  EXPECT_EQ(Invoices("sub_in"), (std::vector<std::string>{Span(kT, trial_end) + " paid 0: plan.trial"}));
  EXPECT_EQ(SubNumber("sub_in", "billed_through_ms"), trial_end);
  // One millisecond before the trial ends no period has started; the first one with a fee is due
  // at trial_end itself.
  EXPECT_EQ(Settle("sub_in", trial_end - 1).Issued, 0);

  // Over before the first settle: no trial invoice; the weeks that end by
  // its end carry only the trial line.
  CycleOutcome over = Settle("sub_over", kT + 20 * kDay);
  ASSERT_TRUE(over.Err.ok()) << over.Err.message();
  EXPECT_EQ(over.Issued, 3);
  // The trial operation is drafted only while now lies before the trial's end, so its key must be
  // absent here.
  EXPECT_EQ(Count("SELECT count(*) FROM invoice_operations WHERE operation_key='trial:sub_over'"), 0);
  EXPECT_EQ(Invoices("sub_over"), (std::vector<std::string>{
                                      Span(kT, kT + 7 * kDay) + " paid 0: plan.trial",
                                      Span(kT + 7 * kDay, trial_end) + " paid 0: plan.trial",
                                      Span(trial_end, trial_end + 7 * kDay) + " issued 1000: plan.recurrent",
                                  }));
}

TEST_F(CycleStoreTest, AFarBehindSubscriptionCatchesUpTwelvePeriodsACall) {
  Sub("sub_late");
  // The fifteenth period runs from 10 March to 10 April 2026, and now is its last millisecond.
  // Twelve are billed by the first call and three by the second.
  const int64_t now = At(2026, 4, 10) - 1;  // fifteen periods have started
  CycleOutcome first = Settle("sub_late", now);
  ASSERT_TRUE(first.Err.ok()) << first.Err.message();
  EXPECT_EQ(first.Issued, 12);
  EXPECT_EQ(SubNumber("sub_late", "billed_through_ms"), At(2026, 1, 10));
  CycleOutcome second = Settle("sub_late", now);
  EXPECT_TRUE(second.Err.ok());
  EXPECT_EQ(second.Issued, 3);
  EXPECT_EQ(SubNumber("sub_late", "billed_through_ms"), At(2026, 4, 10));
  EXPECT_EQ(Settle("sub_late", now).Issued, 0);
  EXPECT_EQ(Invoices("sub_late").size(), 15u);
}

TEST_F(CycleStoreTest, AnInterruptedIssueIsFinishedFromTheDraftUnderItsKey) {
  Sub("sub_i");
  std::vector<std::string> sent;
  // Fails at the statement that contains issued_ms=, so the draft is already stored when the
  // settle stops.
  auto refusing = RecordingStore(&sent, "issued_ms=");
  clock_.Set(kT + kSecond);
  CycleOutcome failed = Biller(*refusing).cycle.settleSubscription(ctx_, "sub_i", kT + kSecond, "job:billing-cycle");
  ASSERT_FALSE(failed.Err.ok());
  EXPECT_EQ(failed.Issued, 0);
  ASSERT_EQ(Invoices("sub_i"), (std::vector<std::string>{Span(kT, At(2025, 2, 10)) + " draft 1000: plan.recurrent"}));
  // Set to the start, not 0: the clock was opened before the loop drafted anything. The second
  // settle therefore skips the trial branch and finds the draft by its cycle key.
  EXPECT_EQ(SubNumber("sub_i", "billed_through_ms"), kT);

  CycleOutcome again = Settle("sub_i", kT + kSecond);
  ASSERT_TRUE(again.Err.ok()) << again.Err.message();
  EXPECT_EQ(again.Issued, 1);
  EXPECT_EQ(Invoices("sub_i"), (std::vector<std::string>{Span(kT, At(2025, 2, 10)) + " issued 1000: plan.recurrent"}));
  EXPECT_EQ(SubNumber("sub_i", "billed_through_ms"), At(2025, 2, 10));
}

TEST_F(CycleStoreTest, SeveralPeriods) {
  // Anchored on the 31st: every month ends on its last day at most.
  const int64_t jan31 = At(2024, 1, 31);
  Sub("sub_31", {.period_start = jan31, .created = jan31});
  // Each end is counted from the anchor and not from the previous end: 29 February is followed by
  // 31 March, where chaining would give 29 March. The period starting 30 April is after now, so
  // three are billed.
  CycleOutcome got = Settle("sub_31", At(2024, 4, 15));
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(Invoices("sub_31"), (std::vector<std::string>{
                                    Span(jan31, At(2024, 2, 29)) + " issued 1000: plan.recurrent",
                                    Span(At(2024, 2, 29), At(2024, 3, 31)) + " issued 1000: plan.recurrent",
                                    Span(At(2024, 3, 31), At(2024, 4, 30)) + " issued 1000: plan.recurrent",
                                }));

  // A yearly snapshot at 10 %: twelve months' fee, less the discount.
  Sub("sub_y", {.interval_json = R"({"unit":"year","size":1,"recurrent_discount_percent":10})"});
  got = Settle("sub_y", kT + kSecond);
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(Invoices("sub_y"), (std::vector<std::string>{Span(kT, At(2026, 1, 10)) + " issued 10800: plan.recurrent"}));

  // The setup fee is billed once.
  plans::PlanSettings setup = Monthly();
  setup.SetupFeeMinor = 500;
  Revision(2, setup);
  Sub("sub_s", {.revision = 2});
  // Two periods are due: 500 + 1000 on the first, 1000 alone on the second.
  got = Settle("sub_s", At(2025, 2, 10) + kSecond);
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(Invoices("sub_s"), (std::vector<std::string>{
                                   Span(kT, At(2025, 2, 10)) + " issued 1500: plan.setup plan.recurrent",
                                   Span(At(2025, 2, 10), At(2025, 3, 10)) + " issued 1000: plan.recurrent",
                               }));
}

TEST_F(CycleStoreTest, MeteredUsageOpenedAfterAPeriodsInvoiceGoesOnTheNextOnce) {
  Exec("INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES ('tariff_node','flat_linear_overage',"
       "'{\"flat\":100,\"unit_price\":10,\"included_qty\":0}',0)");
  Sub("sub_u");
  Exec("INSERT INTO entitlement_terms (term_id, ent_id, sub_id, resource_key, cost_owner, billing_model, "
       "included_qty, tariff_id) VALUES ('term_n','ent_n','sub_u','core.nodes','platform','metered',0,"
       "'tariff_node')");
  ASSERT_TRUE(Settle("sub_u", kT + kSecond).Err.ok());
  // A node runs for a day inside the first period, after its invoice.
  Exec(Format("INSERT INTO usage_intervals (interval_id, entitlement_id, sub_id, resource_key, cost_owner, "
              "provider_ref, qty, opened_ms, closed_ms, state, kind, created, updated) VALUES ('uiv_1','ent_n',"
              "'sub_u','core.nodes','platform','node_1',1,%d,%d,'closed','usage',%d,%d)",
              kT + 2 * kDay, kT + 3 * kDay, kT + 2 * kDay, kT + 3 * kDay));

  // Both later periods in one settle: the usage goes on the first of them
  // only.
  CycleOutcome got = Settle("sub_u", At(2025, 3, 10) + kSecond);
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(got.Issued, 2);
  // The node's line is 110, the flat 100 plus one unit at 10, on top of the fee of 1000. The first
  // invoice stays at 1000 because it was issued before the node ran.
  EXPECT_EQ(Invoices("sub_u"),
            (std::vector<std::string>{
                Span(kT, At(2025, 2, 10)) + " issued 1000: plan.recurrent",
                Span(At(2025, 2, 10), At(2025, 3, 10)) + " issued 1110: core.nodes plan.recurrent",
                Span(At(2025, 3, 10), At(2025, 4, 10)) + " issued 1000: plan.recurrent",
            }));
}

TEST_F(CycleStoreTest, RevisionAndSnapshotFaults) {
  // A revision missing at the first check settles nothing, without an error.
  Sub("sub_gone", {.revision = 9});
  CycleOutcome got = Settle("sub_gone", kT + kSecond);
  EXPECT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(got.Issued, 0);
  EXPECT_EQ(SubNumber("sub_gone", "billed_through_ms"), 0);

  // An interval snapshot outside the unit table.
  Sub("sub_q", {.interval_json = R"({"unit":"quarter","size":1})"});
  got = Settle("sub_q", kT + kSecond);
  EXPECT_TRUE(Is(got.Err, store::ErrInvalidPlanSpec)) << got.Err.message();

  // Not active.
  Sub("sub_susp", {.status = "suspended"});
  EXPECT_TRUE(Is(Settle("sub_susp", kT + kSecond).Err, store::ErrInvoiceStatus));
  EXPECT_TRUE(Is(Settle("sub_none", kT + kSecond).Err, store::ErrNoSuchSubscription));
}

// ---------------------------------------------------------------------------
// Dunning.

class DunningTest : public CycleStoreTest {
 protected:
  // A subscription on a plan with these dunning settings whose first period
  // was issued at kT + 1 s; its due time.
  int64_t Overdue(const std::string& sub, int64_t rev, int64_t suspend, int64_t terminate, int64_t fee = 1000) {
    plans::PlanSettings s = Monthly(fee);
    s.SuspendAfterDays = suspend;
    s.TerminateAfterDays = terminate;
    Revision(rev, s);
    Sub(sub, {.revision = rev});
    CycleOutcome got = Settle(sub, kT + kSecond);
    EXPECT_TRUE(got.Err.ok()) << got.Err.message();
    return kT + kSecond + kInvoiceTermMs;
  }
  std::string Hold(const std::string& sub) {
    // Only an active billing hold counts; its reason is returned so that tests can check which
    // invoice it names. Empty means not held.
    auto v = Column(Format("SELECT reason FROM subscription_holds WHERE sub_id=%s AND hold_class='billing' AND "
                           "active=1",
                           Lit(sub)));
    return v.empty() ? "" : v[0];
  }
};

TEST_F(DunningTest, HoldAndTerminationByDaysOverdue) {
  // The rows sit on both sides of each limit. Dunning counts whole days, so 5 days less 1 ms is 4
  // and leaves the subscription active, and 30 days less 1 ms is 29. In the last two rows the hold
  // limit of 40 lies past termination at 30, so no hold comes first.
  const struct {
    const char* name;
    int64_t suspend, terminate;
    int64_t after_due;  // the dunning's now, from the due time
    std::string status;
    bool held;
  } cases[] = {
      {"due exactly now is not overdue", 0, 0, 0, "active", false},
      {"1 ms later it is, and suspend 0 holds", 0, 0, 1, "suspended", true},
      {"suspend 0 and terminate 0 never terminate", 0, 0, 400 * kDay, "suspended", true},
      {"below suspend_after_days", 5, 0, 5 * kDay - 1, "active", false},
      {"at suspend_after_days", 5, 0, 5 * kDay, "suspended", true},
      {"1 ms before terminate_after_days", 40, 30, 30 * kDay - 1, "active", false},
      {"at terminate_after_days", 40, 30, 30 * kDay, "terminated", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string sub = Format("sub_%d", n);
    // All cases share one database, so each has its own subscription and revision; n + 1 keeps
    // clear of the fixture's revision 1.
    const int64_t due = Overdue(sub, n + 1, c.suspend, c.terminate);
    Error err = Dune(sub, due + c.after_due);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(SubText(sub, "status"), c.status);
    const std::string inv = InvoiceAt(sub, kT);
    EXPECT_EQ(Hold(sub), c.held ? "invoice overdue: " + inv : "");
    // The overdue event belongs to the invoice and the termination event to the subscription, and
    // earlier cases left theirs in the table, so each count is tied to its own id.
    EXPECT_EQ(Count(Format("SELECT count(*) FROM events WHERE event_type='invoice.overdue' AND aggregate_id=%s",
                           Lit(inv))),
              c.held ? 1 : 0);
    EXPECT_EQ(Count(Format("SELECT count(*) FROM events WHERE event_type='dunning.terminated' AND aggregate_id=%s",
                           Lit(sub))),
              c.status == "terminated" ? 1 : 0);
  }
}

TEST_F(DunningTest, AHeldSubscriptionIsHeldOnceAndTerminatedLater) {
  const int64_t due = Overdue("sub_h", 2, 0, 30);
  ASSERT_TRUE(Dune("sub_h", due + 1).ok());
  // A day later the subscription is suspended and 1 day is below 30, so dunning returns before it
  // reaches the hold or its event.
  ASSERT_TRUE(Dune("sub_h", due + kDay).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM subscription_holds WHERE sub_id='sub_h'"), 1);
  EXPECT_EQ(Events("invoice.overdue"), 1);
  EXPECT_EQ(SubText("sub_h", "status"), "suspended");

  // 31 days and 5 ms count as 31, past the limit of 30. Being suspended does not spare it:
  // termination is tested before the check for an active status.
  ASSERT_TRUE(Dune("sub_h", due + 31 * kDay + 5).ok());
  EXPECT_EQ(SubText("sub_h", "status"), "terminated");
  auto data = nlohmann::json::parse(
      Column("SELECT data FROM events WHERE event_type='dunning.terminated'").at(0), nullptr, false);
  EXPECT_EQ(data["invoice_id"], InvoiceAt("sub_h", kT));
  EXPECT_EQ(data["overdue_days"], 31);
  auto key = Column("SELECT dedupe_key FROM events WHERE event_type='dunning.terminated'");
  EXPECT_EQ(key.at(0), "dun:sub_h:term:" + InvoiceAt("sub_h", kT));
  // Terminated: nothing more to dun.
  EXPECT_TRUE(Dune("sub_h", due + 60 * kDay).ok());
  EXPECT_EQ(Events("dunning.terminated"), 1);
}

TEST_F(DunningTest, ZeroAndPaidInvoicesAreNotOverdue) {
  // With a hold at 0 days and termination at 1, 100 days would end the subscription if its zero
  // invoice counted as overdue.
  const int64_t zero_due = Overdue("sub_zero", 2, 0, 1, 0);
  ASSERT_TRUE(Dune("sub_zero", zero_due + 100 * kDay).ok());
  EXPECT_EQ(SubText("sub_zero", "status"), "active");

  const int64_t due = Overdue("sub_paid", 3, 0, 1);
  const std::string inv = InvoiceAt("sub_paid", kT);
  const PaymentStore& pay = objects_.on(*st_).payments;
  ASSERT_TRUE(pay.RecordPayment(ctx_, "sub_paid", inv, 400, "bank", "staff", "p1").ok());
  ASSERT_TRUE(pay.RecordPayment(ctx_, "sub_paid", inv, 600, "bank", "staff", "p2").ok());
  ASSERT_TRUE(Dune("sub_paid", due + 100 * kDay).ok());
  EXPECT_EQ(SubText("sub_paid", "status"), "active");
  EXPECT_EQ(Hold("sub_paid"), "");
}

// A period invoice taken back before the clock passed its period (the
// settle that drafted it was interrupted) closes that period: the next
// settles go past it without drafting it again, and the older overdue
// invoice is dunned.
TEST_F(DunningTest, ATakenBackPeriodIsPassedAndBillingGoesOn) {
  const int64_t feb = At(2025, 2, 10), mar = At(2025, 3, 10), apr = At(2025, 4, 10);
  const struct {
    const char* name;
    bool refund;  // else the draft is voided
  } cases[] = {{"voided draft", false}, {"refunded after its issue", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string sub = Format("sub_%d", n);
    // The hold limit is 7 days and termination is off. The invoice stays unpaid so that dunning
    // has something to find once billing has moved on.
    Overdue(sub, n + 1, 7, 0);  // January, left unpaid
    clock_.Set(feb + kSecond);
    // Drafted straight under the cycle key for 10 February without touching the clock: this is the
    // state a settle leaves when it stops between draft and clock.
    auto drafted = drafts_->draftInvoiceOperation(ctx_, sub, feb, mar, "job:billing-cycle",
                                                  {{std::string(billing::kLinePlanRecurrent), 1, 1000, 1000}},
                                                  cycleOperationKey(sub, feb), true);
    ASSERT_TRUE(drafted.ok()) << drafted.error().message();
    Biller& o = objects_.on(*st_);
    if (c.refund) {
      ASSERT_FALSE(o.payments.IssueInvoice(ctx_, drafted->InvoiceID, "staff"));
      ASSERT_TRUE(o.payments.RecordPayment(ctx_, sub, drafted->InvoiceID, 1000, "bank", "staff", "p-" + sub).ok());
      ASSERT_FALSE(o.adjustments.RefundInvoice(ctx_, drafted->InvoiceID, "by mistake", "staff"));
    } else {
      ASSERT_FALSE(o.adjustments.VoidInvoice(ctx_, drafted->InvoiceID, "by mistake", "staff"));
    }
    ASSERT_EQ(SubNumber(sub, "billed_through_ms"), feb);

    // Closes 10 February to 10 March from the old invoice, then bills 10 March to 10 April. Only
    // the second counts as issued.
    CycleOutcome got = Settle(sub, mar + kSecond);
    ASSERT_TRUE(got.Err.ok()) << got.Err.message();
    EXPECT_EQ(got.Issued, 1);
    EXPECT_EQ(SubNumber(sub, "billed_through_ms"), apr);
    const std::string closed = c.refund ? "refunded" : "voided";
    EXPECT_EQ(Invoices(sub), (std::vector<std::string>{Span(kT, feb) + " issued 1000: plan.recurrent",
                                                         Span(feb, mar) + " " + closed + " 1000: plan.recurrent",
                                                         Span(mar, apr) + " issued 1000: plan.recurrent"}));
    const std::string key = Format("sub:%s:period_taken_back:%d", sub, feb);
    EXPECT_EQ(Column("SELECT data FROM events WHERE dedupe_key=" + Lit(key)),
              std::vector<std::string>{Format(R"({"invoice_id":"%s","period_end":%d,"period_start":%d,"status":"%s"})",
                                              drafted->InvoiceID, mar, feb, closed)});
    // Again at the same time: nothing more, no second event.
    got = Settle(sub, mar + kSecond);
    EXPECT_TRUE(got.Err.ok()) << got.Err.message();
    EXPECT_EQ(got.Issued, 0);
    EXPECT_EQ(Count("SELECT count(*) FROM events WHERE dedupe_key=" + Lit(key)), 1);

    // A pass: the subscription settles, so January, 45 days overdue, holds it.
    clock_.Set(mar + 2 * kSecond);
    CycleOutcome pass = cycle().RunBillingCycle(ctx_, "job:billing-cycle");
    EXPECT_TRUE(pass.Err.ok()) << pass.Err.message();
    EXPECT_EQ(SubText(sub, "status"), "suspended");
    EXPECT_EQ(Hold(sub), "invoice overdue: " + InvoiceAt(sub, kT));
  }
}

TEST_F(DunningTest, AMissingRevisionNamesPlanAndRevision) {
  const int64_t due = Overdue("sub_r", 2, 0, 0);
  // Changed after the issue: the invoice is overdue, so dunning goes on to the settings, and
  // unlike a first settle it reports the missing revision.
  Exec("UPDATE subscriptions SET plan_revision=77 WHERE sub_id='sub_r'");
  Error err = Dune("sub_r", due + 1);
  EXPECT_TRUE(Is(err, store::ErrNoSuchPlanRevision));
  EXPECT_EQ(err.message(), "store: no such plan revision: plan plan_1 revision 77");
}

// ---------------------------------------------------------------------------
// The pass and "Run billing".

TEST_F(CycleStoreTest, APassGoesOnPastAFailingSubscription) {
  plans::PlanSettings strict = Monthly();
  strict.SuspendAfterDays = 0;
  Revision(2, strict);
  // The quarter interval makes the settle fail; revision 2 holds from the first overdue moment, so
  // the invoice below would cause a hold if dunning ran.
  Sub("sub_bad", {.revision = 2, .interval_json = R"({"unit":"quarter","size":1})"});
  // An overdue invoice that dunning would hold on, had the settle not failed.
  auto bad = billing::invoiceInsert("sub_bad", "USD", kT - 40 * kDay, kT - 10 * kDay, 500, 1);
  Exec(bad.Statement);
  Exec(Format("UPDATE invoices SET status='issued', due_ms=%d WHERE invoice_id=%s", kT - 5 * kDay, Lit(bad.ID)));
  Sub("sub_ok");
  Sub("sub_end", {.status = "terminated"});
  // A held reservation on a terminated subscription: the pass has to free it though it neither
  // settles nor duns there.
  Exec("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, created) "
       "VALUES ('plan:sub_end:r1','org_1','sub_end',300,300,'held',0)");
  Sub("sub_signup", {.status = "signup"});

  clock_.Set(kT + kSecond);
  CycleOutcome got = cycle().RunBillingCycle(ctx_, "job:billing-cycle");
  EXPECT_TRUE(Is(got.Err, store::ErrInvalidPlanSpec));
  EXPECT_TRUE(got.Err.message().starts_with("settle (sub_bad): store: invalid plan spec")) << got.Err.message();
  EXPECT_EQ(got.Issued, 1);
  EXPECT_EQ(Invoices("sub_ok").size(), 1u);
  EXPECT_EQ(SubText("sub_bad", "status"), "active");
  EXPECT_EQ(Count("SELECT count(*) FROM subscription_holds WHERE sub_id='sub_bad'"), 0);
  EXPECT_EQ(Column("SELECT state FROM credit_reservations WHERE sub_id='sub_end'"),
            (std::vector<std::string>{"released"}));
  EXPECT_TRUE(Invoices("sub_signup").empty());
}

TEST_F(CycleStoreTest, RunBilling) {
  Sub("sub_b");
  clock_.Set(kT + kSecond);
  auto billed = cycle().BillSubscription(ctx_, "sub_b", "staff");
  ASSERT_TRUE(billed.ok()) << billed.error().message();
  EXPECT_EQ(billed->InvoiceID, InvoiceAt("sub_b", kT));
  EXPECT_EQ(billed->TotalMinor, 1000);

  // Already issued: the same answer, nothing written.
  auto before = Column("SELECT x_rev FROM invoices");
  auto sub_rev = SubNumber("sub_b", "x_rev");
  const int64_t events = Count("SELECT count(*) FROM events");
  // 12 January is still inside the first period, so the same invoice is chosen.
  clock_.Set(kT + 2 * kDay);
  auto again = cycle().BillSubscription(ctx_, "sub_b", "staff");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->InvoiceID, billed->InvoiceID);
  EXPECT_EQ(again->TotalMinor, 1000);
  EXPECT_EQ(Column("SELECT x_rev FROM invoices"), before);
  EXPECT_EQ(SubNumber("sub_b", "x_rev"), sub_rev);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), events);

  // Not active; nothing that contains now (a revision gone settles nothing).
  Sub("sub_s", {.status = "suspended"});
  // Here the settle itself refuses the status; for sub_g the settle succeeds without doing
  // anything and the search then finds no invoice. Both end in the same error.
  EXPECT_TRUE(Is(cycle().BillSubscription(ctx_, "sub_s", "staff").error(), store::ErrInvoiceStatus));
  Sub("sub_g", {.revision = 9});
  EXPECT_TRUE(Is(cycle().BillSubscription(ctx_, "sub_g", "staff").error(), store::ErrInvoiceStatus));
}

TEST_F(CycleStoreTest, TheBillingCycleJob) {
  auto job = jobs::NewBilling([this](const Context& ctx, std::string_view actor) {
    CycleOutcome out = cycle().RunBillingCycle(ctx, actor);
    return jobs::BillingPass{out.Issued, out.Err};
  });
  EXPECT_EQ(job->Key(), "billing-cycle");
  EXPECT_EQ(job->Name(), "Billing cycle");
  EXPECT_EQ(job->DefaultInterval(), std::chrono::hours(6));

  jobs::Outcome none = job->Run(ctx_);
  EXPECT_EQ(none.summary, "no periods due");
  EXPECT_TRUE(none.err.ok());

  Sub("sub_1");
  Sub("sub_2");
  clock_.Set(kT + kSecond);
  jobs::Outcome two = job->Run(ctx_);
  EXPECT_EQ(two.summary, "issued 2 invoice(s)");
  EXPECT_TRUE(two.err.ok()) << two.err.message();
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type='invoice.drafted'"),
            (std::vector<std::string>{"job:billing-cycle", "job:billing-cycle"}));

  Sub("sub_3");
  Sub("sub_bad", {.interval_json = R"({"unit":"quarter","size":1})"});
  // sub_1 and sub_2 are billed through 10 February and add nothing, so the one invoice is sub_3's.
  // The failure is reported beside the count, not in place of it.
  jobs::Outcome failed = job->Run(ctx_);
  EXPECT_EQ(failed.summary, "issued 1 invoice(s)");
  EXPECT_TRUE(Is(failed.err, store::ErrInvalidPlanSpec)) << failed.err.message();
}

// ---------------------------------------------------------------------------
// Races between writers on two stores, on one fake time.

TEST_F(CycleStoreTest, TwoPassesBillEachPeriodOnce) {
  std::function<void(std::string_view)> no_hook;
  auto other_store = HookedStore(&no_hook);
  Biller other(*other_store);
  // Never held for the unpaid invoices, so that every round settles.
  plans::PlanSettings patient = Monthly();
  // The last round is 343 days after the first. A short limit would suspend the subscriptions on
  // the way, and a suspended one is no longer settled.
  patient.SuspendAfterDays = 1000;
  Revision(2, patient);
  constexpr int kSubs = 20, kRounds = 50;
  for (int i = 0; i < kSubs; ++i) Sub("sub_" + std::to_string(i), {.revision = 2});
  for (int round = 0; round < kRounds; ++round) {
    // Every round a week on: about one period in four starts.
    const int64_t now = kT + kSecond + round * 7 * kDay;
    clock_.Set(now);
    // Lets both threads go at the same moment; without it one pass could be done before the other
    // begins and nothing would race.
    std::barrier start(2);
    CycleOutcome a, b;
    std::thread t([&] {
      start.arrive_and_wait();
      b = other.cycle.RunBillingCycle(ctx_, "job:billing-cycle");
    });
    start.arrive_and_wait();
    a = cycle().RunBillingCycle(ctx_, "job:billing-cycle");
    t.join();
    // Checked after the join, since b is written by the thread. Lost races have to be absorbed by
    // the retries, so neither pass may report an error.
    ASSERT_TRUE(a.Err.ok()) << round << ": " << a.Err.message();
    ASSERT_TRUE(b.Err.ok()) << round << ": " << b.Err.message();
  }
  const int64_t last = kT + kSecond + (kRounds - 1) * 7 * kDay;
  // The first monthly period end after the last pass's now.
  int64_t through = kT;
  // Steps month by month from February 2025. The last now is 19 December 2025, so m = 11 gives 10
  // December, still before it, and m = 12 gives year 2026 and month 1, which is 10 January 2026.
  for (int m = 1; through <= last; ++m) through = At(2025 + m / 12, 1 + m % 12, 10);
  for (int i = 0; i < kSubs; ++i) {
    const std::string sub = "sub_" + std::to_string(i);
    SCOPED_TRACE(sub);
    auto rs = conn().Query(ctx_, Format("SELECT period_start FROM invoices WHERE sub_id=%s AND status<>'void'", Lit(sub)));
    ASSERT_TRUE(rs.ok());
    std::map<int64_t, int> per_start;
    for (const dovrindb::Row& r : rs->Rows) ++per_start[dovrindb::AsInt64(r[0])];
    // Starts from 10 January to 10 December 2025: twelve periods, each with one invoice whichever
    // pass drafted it.
    EXPECT_EQ(per_start.size(), 12u);
    for (const auto& [start, n] : per_start) EXPECT_EQ(n, 1) << start;
    // As many charges as invoices: a period charged by both passes would show as an extra one.
    EXPECT_EQ(Count(Format("SELECT count(*) FROM financial_ledger WHERE sub_id=%s AND kind='charge'", Lit(sub))),
              Count(Format("SELECT count(*) FROM invoices WHERE sub_id=%s", Lit(sub))));
    EXPECT_EQ(Count(Format("SELECT count(*) FROM invoices WHERE sub_id=%s AND status='draft'", Lit(sub))), 0);
    EXPECT_EQ(SubNumber(sub, "billed_through_ms"), through);
  }
}

TEST_F(CycleStoreTest, RunBillingAgainstAPassAndASettleAgainstAPayment) {
  std::function<void(std::string_view)> no_hook;
  auto other_store = HookedStore(&no_hook);
  Biller other(*other_store);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string billed_sub = Format("sub_b%d", round), paid_sub = Format("sub_p%d", round);
    Sub(billed_sub);
    Sub(paid_sub);
    clock_.Set(kT + kSecond);
    // Only the paid subscription is billed beforehand; the other enters the race with no invoice
    // and two periods due, January's and February's.
    ASSERT_TRUE(cycle().settleSubscription(ctx_, paid_sub, kT + kSecond, "staff").Err.ok());
    const std::string first = InvoiceAt(paid_sub, kT);
    const int64_t next = At(2025, 2, 10) + kSecond;
    clock_.Set(next);

    std::barrier start(2);
    // Both start as failures, so that a call that did not run cannot pass the checks.
    Result<BilledInvoice> billed = Error::New("not run");
    Result<std::string> payment = Error::New("not run");
    CycleOutcome settled, pass;
    std::thread t([&] {
      start.arrive_and_wait();
      // The thread settles both subscriptions while the main thread runs billing on one and
      // records a payment on the other, so each is touched by two writers.
      pass = other.cycle.settleSubscription(ctx_, billed_sub, next, "job:billing-cycle");
      settled = other.cycle.settleSubscription(ctx_, paid_sub, next, "job:billing-cycle");
    });
    start.arrive_and_wait();
    billed = cycle().BillSubscription(ctx_, billed_sub, "staff");
    payment =
        objects_.on(*st_).payments.RecordPayment(ctx_, paid_sub, first, 1000, "bank", "staff", Format("p%d", round));
    t.join();

    ASSERT_TRUE(billed.ok()) << billed.error().message();
    ASSERT_TRUE(pass.Err.ok()) << pass.Err.message();
    // The invoice containing now is February's, even if the other thread drafted it; the two
    // periods must give exactly two invoices.
    EXPECT_EQ(billed->InvoiceID, InvoiceAt(billed_sub, At(2025, 2, 10)));
    EXPECT_EQ(Count(Format("SELECT count(*) FROM invoices WHERE sub_id=%s", Lit(billed_sub))), 2);
    ASSERT_TRUE(payment.ok()) << payment.error().message();
    ASSERT_TRUE(settled.Err.ok()) << settled.Err.message();
    // The payment goes to January's invoice and the settle adds February's; neither may undo or
    // repeat the other.
    EXPECT_EQ(Invoices(paid_sub), (std::vector<std::string>{
                                      Span(kT, At(2025, 2, 10)) + " paid 1000: plan.recurrent",
                                      Span(At(2025, 2, 10), At(2025, 3, 10)) + " issued 1000: plan.recurrent",
                                  }));
  }
}

}  // namespace
}  // namespace quarnel::invoicing
