/*
 * Runs DraftStore against a database and checks the rows it leaves behind, with the clock and the
 * extension host under the tests' control. A typical case inserts a subscription, its terms and
 * usage intervals, drafts a period at a chosen moment, then reads back lines, ledger, events and
 * operation rows. The moment matters: usage opened after a period's draft counts as late and is
 * looked for on the next invoice. Refusals are checked by counting rows before and after. The last
 * cases put two stores on one database and make them race, by threads or by a hook on the
 * statements.
 */
#include "invoicing/draft_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/testing_credit.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/invoker.h"
#include "invoicing/draft_pricing.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/testing_objects.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::invoicing {
namespace {

using dovrindb::Lit;

// An extension host whose rating answers what the test scripts, recording
// every call.
class RecordingRater : public exthost::Invoker {
 public:
  using RateFn = std::function<Result<std::string>(const std::string& ext_id, const std::string& request)>;

  // Replaces the answer for later calls; the recorded calls stay. The script outlives the
  // statement that sets it, so whatever it captures by reference must live until the last draft
  // that may rate.
  void Script(RateFn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn_ = std::move(fn);
  }
  // Returns a copy taken under the lock, so the result does not grow with later calls.
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The call is recorded before the script answers, so calls that fail are counted too. The mutex
  // is held while the script runs and is not recursive: a script that called Script or Calls on
  // the same rater would deadlock.
  Result<std::string> Rate(const Context&, const std::string& ext_id, const std::string& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.emplace_back(ext_id, request);
    if (fn_) return fn_(ext_id, request);
    // Without a script a pair rates at zero, so a case that does not care about amounts needs no
    // setup.
    return std::string(R"({"amount_minor":0})");
  }
  // Answers with an error, so a draft that reached the extension by anything but Rate would fail
  // instead of passing unnoticed.
  Result<std::string> Invoke(const Context&, const exthost::ExtensionCall&) override {
    return Error::New("only rating is scripted");
  }

 private:
  // Guards fn_ and calls_; the racing cases draft from two threads through the one rater.
  std::mutex mu_;
  RateFn fn_;
  // Extension id and raw request text, in the order the calls arrived.
  std::vector<std::pair<std::string, std::string>> calls_;
};

// The billed periods of the tests: [1000, 2000), [2000, 3000), ...
constexpr int64_t kP1 = 1000, kP2 = 2000, kP3 = 3000, kP4 = 4000;

// Sets up what the cases share: the payer org_1, plan_1 with two extension-rated resources owned
// by ext_rater, the tariff tariff_node, and the clock at the start of the first period.
// Subscriptions, terms and usage are left to each case, because their times decide what a draft
// sees.
class DraftStoreTest : public billing::testing::LedgerDbTest {
 protected:
  invoicing::testing::ObjectsByStore objects_;

  void SetUp() override {
    LedgerDbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // inserts below would run against a database that was not set up.
    if (HasFatalFailure()) return;
    Org("org_1", "unlimited", 0, true);
    // The two resources differ on purpose: ext.db has a config and a feature, ext.cache has
    // neither, so the rating request can be checked both with and without them. The space inside
    // {"size": "xl"} is deliberate, as the request is expected to carry the config text byte for
    // byte.
    Exec(
        "INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) VALUES "
        "('plan_1:1','plan_1',1,0," +
        Lit(R"({"settings":{"billing_type":"paid"},"resources":[{"resource_key":"ext.db","grain":"subscription",)"
            R"("rating":"extension","config":{"size": "xl"},"features":[{"key":"backup","price_minor":300}]},)"
            R"({"resource_key":"ext.cache","grain":"subscription","rating":"extension"}]})") +
        ",0)");
    // These rows tie a resource key to the extension that rates it. Deleting one makes its
    // resource unavailable for rating even though a host is present.
    Exec(
        "INSERT INTO resource_registry (resource_key, ext_id, source, status) VALUES "
        "('ext.db','ext_rater','extension','active')");
    Exec(
        "INSERT INTO resource_registry (resource_key, ext_id, source, status) VALUES "
        "('ext.cache','ext_rater','extension','active')");
    // Used by most usage cases: 100 flat plus 10 a unit with nothing included, so a quantity of 1
    // costs 110 and a quantity of 2 costs 120.
    Tariff("tariff_node", R"({"flat":100,"unit_price":10,"included_qty":0})");
    clock_.Set(kP1);
  }

  // The returned DraftStore is a copy that still borrows its store, rater and credit store, so it
  // must not outlive the fixture.
  DraftStore drafts(store::Store& st) { return objects_.on(st, &rater_).drafts; }
  DraftStore drafts() { return drafts(*st_); }

  // An active subscription of plan_1 paid by org_1, its clock at `billed`.
  void Subscription(const std::string& id, int64_t billed = kP1, const std::string& status = "active") {
    Exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
               "billed, billed_through_ms, updated) VALUES (%s,'org_1','org_1','plan_1',1,'USD',%s,1,%d,0)",
               Lit(id), Lit(status), billed));
  }
  void Tariff(const std::string& id, const std::string& spec) {
    Exec(Format("INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES (%s,'flat_linear_overage',%s,0)",
                Lit(id), Lit(spec)));
  }
  // The term id is made of the entitlement and the subscription, so ent_n can be reused across
  // subscriptions, while a second call for the same pair would produce the same id again.
  void Terms(const std::string& sub, const std::string& ent, const std::string& key, int64_t included,
             const std::string& tariff) {
    Exec(
        Format("INSERT INTO entitlement_terms (term_id, ent_id, sub_id, resource_key, cost_owner, billing_model, "
               "included_qty, tariff_id) VALUES (%s,%s,%s,%s,'platform','metered',%d,%s)",
               Lit("term_" + ent + "_" + sub), Lit(ent), Lit(sub), Lit(key), included, Lit(tariff)));
  }
  // An interval of the pair; closed 0: still open.
  void Interval(const std::string& sub, const std::string& ent, const std::string& key, int64_t qty, int64_t opened,
                int64_t closed = 0) {
    // Static, so the ids keep rising over all the cases of one process and no two intervals share
    // one.
    static int n = 0;
    // The state follows from closed: 0 gives an open interval, anything else a closed one. created
    // and updated take the opening time, so the row looks as if it had been recorded when the
    // usage began, whatever the clock says now.
    Exec(
        Format("INSERT INTO usage_intervals (interval_id, entitlement_id, sub_id, resource_key, cost_owner, "
               "provider_ref, qty, opened_ms, closed_ms, state, kind, created, updated) "
               "VALUES (%s,%s,%s,%s,'platform','node_1',%d,%d,%d,%s,'usage',%d,%d)",
               Lit(Format("uiv_%d", ++n)), Lit(ent), Lit(sub), Lit(key), qty, opened, closed,
               Lit(closed == 0 ? "open" : "closed"), opened, opened));
  }
  // Closes whatever is open for the subscription, across its entitlements; intervals already
  // closed keep their end.
  void Close(const std::string& sub, int64_t at) {
    Exec(Format("UPDATE usage_intervals SET state='closed', closed_ms=%d WHERE sub_id=%s AND state='open'", at,
                Lit(sub)));
  }
  // Starts in state 'held' with the quote equal to the amount; a draft that uses the reservation
  // moves it to 'captured'.
  void Reservation(const std::string& org, const std::string& sub, const std::string& key, int64_t amount) {
    Exec(
        Format("INSERT INTO credit_reservations (reservation_key, org_id, sub_id, amount_minor, quote_minor, state, "
               "created) VALUES (%s,%s,%s,%d,%d,'held',0)",
               Lit(key), Lit(org), Lit(sub), amount, amount));
  }
  void BilledThrough(const std::string& sub, int64_t at) {
    Exec(Format("UPDATE subscriptions SET billed_through_ms=%d WHERE sub_id=%s", at, Lit(sub)));
  }

  // The period's "cycle:" draft at `now`, with usage; the clock then moves.
  Result<DraftedInvoice> Cycle(const std::string& sub, int64_t start, int64_t end, int64_t now,
                               const std::vector<billing::ExtraLine>& extra = {}) {
    // The clock must be set before drafting: the draft takes its present moment from it, and that
    // moment separates usage it counts from usage that is late. With now at 1100, an interval
    // opened at 1200 is not on the invoice for [1000, 2000).
    clock_.Set(now);
    auto got = drafts().draftInvoiceOperation(ctx_, sub, start, end, "job:billing-cycle", extra,
                                              cycleOperationKey(sub, start), true);
    // The billing clock moves only after success, so a failed period can be drafted again under
    // the same key. Calling Cycle for the next period relies on this step, since a "cycle:" key is
    // refused when the clock is elsewhere.
    if (got.ok()) BilledThrough(sub, end);
    return got;
  }

  // "resource_key ent_id tariff_id qty flat unit included amount" per line
  // of the invoice, in the database's order.
  std::vector<std::string> Lines(const std::string& invoice_id) {
    auto rs = conn().Query(ctx_,
                           "SELECT resource_key, ent_id, tariff_id, qty, flat_minor, unit_price_minor, "
                           "included_qty, amount_minor FROM invoice_lines WHERE invoice_id=" +
                               Lit(invoice_id));
    // An EXPECT with an early return, because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(rs.ok());
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const auto& r : rs->Rows) {
      // A caller's line has no entitlement, which leaves two spaces in a row: "plan.recurrent
      // plan 1 0 900 0 900" is an empty ent_id, then "plan" in the tariff column.
      out.push_back(Format("%s %s %s %d %d %d %d %d", store::cellText(r[0]), store::cellText(r[1]),
                           store::cellText(r[2]), dovrindb::AsInt64(r[3]), dovrindb::AsInt64(r[4]),
                           dovrindb::AsInt64(r[5]), dovrindb::AsInt64(r[6]), dovrindb::AsInt64(r[7])));
    }
    return out;
  }
  // What a draft writes, counted: invoices, lines, ledger rows, events,
  // operation rows.
  std::string Written() {
    // Counts whole tables, not one subscription's rows, so equal strings before and after mean
    // that no row was added anywhere in these five. A row that was merely updated does not show.
    return Format("invoices=%d lines=%d ledger=%d events=%d operations=%d", Count("SELECT count(*) FROM invoices"),
                  Count("SELECT count(*) FROM invoice_lines"), Count("SELECT count(*) FROM financial_ledger"),
                  Count("SELECT count(*) FROM events"), Count("SELECT count(*) FROM invoice_operations"));
  }
  std::string Cell(const std::string& stmt) {
    auto v = Column(stmt);
    return v.empty() ? "<none>" : v[0];
  }

  // Shared by all the drafts of one case, whichever store they use, so its calls add up. gtest
  // builds a new fixture for each case, so the record starts empty.
  RecordingRater rater_;
};

// ---------------------------------------------------------------------------
// Pricing by terms and tariff.

TEST_F(DraftStoreTest, UsagePricedByTermsAndTariff) {
  // The quantity is 7 throughout. With 5 included by the tariff the price is 100 + (7 - 5) * 25 =
  // 150; terms that include 10 override the tariff's 5 and leave only the flat 100. A unit price
  // of 2.9 is cut to 2 before multiplying, so 7 units cost 14 and not 20. Prices given as strings
  // count as 0. Without terms the usage gets no line at all, even with a tariff present.
  const struct {
    const char* name;
    int64_t terms_included;  // -1: no terms
    std::string tariff;
    std::vector<std::string> want;  // the lines
    int64_t total;
  } cases[] = {
      {"the tariff's included",
       0,
       R"({"flat":100,"unit_price":25,"included_qty":5})",
       {"core.nodes ent_n tariff_c 7 100 25 5 150"},
       150},
      {"the terms' included",
       10,
       R"({"flat":100,"unit_price":25,"included_qty":5})",
       {"core.nodes ent_n tariff_c 7 100 25 10 100"},
       100},
      {"a fractional unit price", 0, R"({"unit_price":2.9})", {"core.nodes ent_n tariff_c 7 0 2 0 14"}, 14},
      {"a price that is no number",
       0,
       R"({"flat":"100","unit_price":"3"})",
       {"core.nodes ent_n tariff_c 7 0 0 0 0"},
       0},
      {"no terms, no line", -1, R"({"flat":100})", {}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A subscription per case gives each its own operation key; under a shared one the second case
    // would get the first one's invoice back.
    const std::string sub = Format("sub_p%d", ++n);
    Subscription(sub);
    Tariff("tariff_c", c.tariff);
    if (c.terms_included >= 0) Terms(sub, "ent_n", "core.nodes", c.terms_included, "tariff_c");
    // Opened at 500, before the period, and still open, so the 7 units run through all of it.
    Interval(sub, "ent_n", "core.nodes", 7, 500);
    auto got = Cycle(sub, kP1, kP2, kP1 + 10);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->TotalMinor, c.total) << c.name;
    EXPECT_EQ(Lines(got->InvoiceID), c.want) << c.name;
    // The next case inserts the same tariff id with another spec.
    Exec("DELETE FROM tariffs WHERE tariff_id='tariff_c'");
  }
}

// A number too large for int64 is an error, unlike a price that is no number, which counts as 0.
// The limit is checked both for a single amount and for the invoice's total.
TEST_F(DraftStoreTest, AmountsOutsideInt64AreRefusedAndWriteNothing) {
  Subscription("sub_1");
  Tariff("tariff_huge", R"({"flat":1e30})");
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_huge");
  Interval("sub_1", "ent_n", "core.nodes", 1, 500);
  const std::string before = Written();
  auto got = Cycle("sub_1", kP1, kP2, kP1 + 10);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), store::ErrInvalidPlanSpec)) << got.error().message();
  EXPECT_EQ(Written(), before);

  // Two lines that each fit but whose sum does not.
  Subscription("sub_2");
  // This is 2^62, so one line fits, while two add up to 2^63, one more than int64 can hold.
  const int64_t half = std::numeric_limits<int64_t>::max() / 2 + 1;
  // The empty period 0 to 0 is accepted because draftInvoice bills no usage.
  auto sum = drafts().draftInvoice(ctx_, "sub_2", 0, 0, "alice", {{"a", 1, half, half}, {"b", 1, half, half}});
  ASSERT_FALSE(sum.ok());
  EXPECT_TRUE(Is(sum.error(), store::ErrInvalidPlanSpec)) << sum.error().message();
  EXPECT_EQ(Written(), before);
}

// The peak is what runs at the same time, not the sum of the intervals. The first two meet at 1200
// without overlapping, so the peak stays 1. The third, of 3 units, ends at 1000, and since an end
// is exclusive it adds nothing to a period that starts there. The price is 100 + 1 * 10 = 110.
TEST_F(DraftStoreTest, QuantityIsThePeakInsideThePeriod) {
  Subscription("sub_1");
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_node");
  Interval("sub_1", "ent_n", "core.nodes", 1, 500, 1200);  // paused inside
  Interval("sub_1", "ent_n", "core.nodes", 1, 1200);       // resumed
  Interval("sub_1", "ent_n", "core.nodes", 3, 100, kP1);   // ended exactly at the start
  auto got = Cycle("sub_1", kP1, kP2, kP1 + 500);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Lines(got->InvoiceID), std::vector<std::string>{"core.nodes ent_n tariff_node 1 100 10 0 110"});
}

TEST_F(DraftStoreTest, InvalidPeriodWithUsage) {
  Subscription("sub_1");
  // A negative start, an empty period and a reversed one, all refused once usage is to be billed.
  for (auto [start, end] : {std::pair<int64_t, int64_t>{-1, 5}, {5, 5}, {6, 5}}) {
    auto got = drafts().draftInvoiceOperation(ctx_, "sub_1", start, end, "alice", {}, "", true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), store::ErrInvalidPlanSpec);
  }
  // Without usage the period is taken as given.
  EXPECT_TRUE(drafts().draftInvoice(ctx_, "sub_1", 6, 5, "alice", {}).ok());
}

// ---------------------------------------------------------------------------
// Usage that opened after its period was drafted.

TEST_F(DraftStoreTest, LateUsageClosedInsideGoesOnTheNextInvoiceOnce) {
  // The first draft is made at 1100 and finds no usage. The interval then runs from 1200 to 1400,
  // so it lies wholly inside the drafted period and does not touch the next one.
  Subscription("sub_1");
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_node");
  auto p1 = Cycle("sub_1", kP1, kP2, kP1 + 100);
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  EXPECT_TRUE(Lines(p1->InvoiceID).empty());
  Interval("sub_1", "ent_n", "core.nodes", 1, kP1 + 200, kP1 + 400);

  auto p2 = Cycle("sub_1", kP2, kP3, kP2 + 100);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  // On a late line the flat column is 0 while the amount still holds the tariff's flat part: 110
  // is 100 + 10. The amount of such a line therefore cannot be recomputed from its own columns.
  EXPECT_EQ(Lines(p2->InvoiceID), std::vector<std::string>{"core.nodes ent_n tariff_node 1 0 10 0 110"});
  EXPECT_EQ(p2->TotalMinor, 110);

  // Drafting that period again finds its invoice and adds nothing.
  const std::string before = Written();
  clock_.Set(kP2 + 200);
  // Cycle has already moved the billing clock to 3000. Putting it back to 2000 makes the clock
  // agree with the key again, so it is the existing invoice and not the fence that decides what
  // the repeat returns.
  BilledThrough("sub_1", kP2);
  auto again = drafts().draftInvoiceOperation(ctx_, "sub_1", kP2, kP3, "job:billing-cycle", {},
                                              cycleOperationKey("sub_1", kP2), true);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *p2);
  EXPECT_EQ(Written(), before);
  // Forward again, or the third period's key would meet a clock still at 2000 and be refused.
  BilledThrough("sub_1", kP3);

  auto p3 = Cycle("sub_1", kP3, kP4, kP3 + 100);
  ASSERT_TRUE(p3.ok()) << p3.error().message();
  // Nothing is left over: the late usage was settled by the second invoice and does not come back
  // on the third.
  EXPECT_TRUE(Lines(p3->InvoiceID).empty());
}

// Opened at 1200 after the draft at 1100 and never closed, the 2 units belong to both periods. The
// second invoice has its own line of 100 + 2 * 10 = 120 and a late line for the same amount, with
// the flat column at 0, together 240.
TEST_F(DraftStoreTest, LateUsageStillOpenBillsBothPeriods) {
  Subscription("sub_1");
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_node");
  ASSERT_TRUE(Cycle("sub_1", kP1, kP2, kP1 + 100).ok());
  Interval("sub_1", "ent_n", "core.nodes", 2, kP1 + 200);
  auto p2 = Cycle("sub_1", kP2, kP3, kP2 + 100);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_EQ(Lines(p2->InvoiceID), (std::vector<std::string>{"core.nodes ent_n tariff_node 2 100 10 0 120",
                                                            "core.nodes ent_n tariff_node 2 0 10 0 120"}));
  EXPECT_EQ(p2->TotalMinor, 240);
}

// Late usage is what exceeds the quantity already drafted, not whatever interval opened later. The
// first draft billed a peak of 1. The pause at 1300 and the new interval at 1400 leave that peak
// at 1, so the second invoice holds just its own line.
TEST_F(DraftStoreTest, UsageTheDraftSawIsNotBilledAgain) {
  // Opened before the draft; then paused and resumed after it.
  Subscription("sub_1");
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_node");
  Interval("sub_1", "ent_n", "core.nodes", 1, kP1 + 50);
  auto p1 = Cycle("sub_1", kP1, kP2, kP1 + 100);
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  EXPECT_EQ(Lines(p1->InvoiceID), std::vector<std::string>{"core.nodes ent_n tariff_node 1 100 10 0 110"});
  Close("sub_1", kP1 + 300);
  Interval("sub_1", "ent_n", "core.nodes", 1, kP1 + 400);
  auto p2 = Cycle("sub_1", kP2, kP3, kP2 + 100);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_EQ(Lines(p2->InvoiceID), std::vector<std::string>{"core.nodes ent_n tariff_node 1 100 10 0 110"});

  // Opened at the very moment of the draft: the draft counted it.
  Subscription("sub_2");
  Terms("sub_2", "ent_n", "core.nodes", 0, "tariff_node");
  // The opening time equals the draft's moment, 1100. The limit is inclusive: were this interval
  // taken as late, the second invoice would have two lines.
  Interval("sub_2", "ent_n", "core.nodes", 1, kP1 + 100);
  ASSERT_TRUE(Cycle("sub_2", kP1, kP2, kP1 + 100).ok());
  auto q2 = Cycle("sub_2", kP2, kP3, kP2 + 100);
  ASSERT_TRUE(q2.ok());
  EXPECT_EQ(Lines(q2->InvoiceID).size(), 1u);
}

// The period before the first cycle was drafted under the "trial:" key, and its late usage has to
// be found all the same. The subscription starts with its billing clock at 0, where the trial key
// is accepted. Usage from 1500 to 1600 costs 110, which with the recurrent 900 makes 1010.
TEST_F(DraftStoreTest, LateUsageAfterTheTrialGoesOnTheFirstCycleInvoice) {
  Subscription("sub_1", 0);
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_node");
  clock_.Set(kP1 + 100);
  auto trial = drafts().draftInvoiceOperation(ctx_, "sub_1", kP1, kP2, "job:billing-cycle", {{"plan.trial", 1, 0, 0}},
                                              trialOperationKey("sub_1"), true);
  ASSERT_TRUE(trial.ok()) << trial.error().message();
  BilledThrough("sub_1", kP2);
  Interval("sub_1", "ent_n", "core.nodes", 1, kP1 + 500, kP1 + 600);
  auto first = Cycle("sub_1", kP2, kP3, kP2 + 100, {{"plan.recurrent", 1, 900, 900}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(Lines(first->InvoiceID), (std::vector<std::string>{"core.nodes ent_n tariff_node 1 0 10 0 110",
                                                               "plan.recurrent  plan 1 0 900 0 900"}));
  EXPECT_EQ(first->TotalMinor, 1010);
}

// The same kind of interval that would give a late line of 110 gives none here, because the
// invoice of its period was voided before the next draft.
TEST_F(DraftStoreTest, AVoidedPeriodIsNotBilledLate) {
  Subscription("sub_1");
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_node");
  auto p1 = Cycle("sub_1", kP1, kP2, kP1 + 100);
  ASSERT_TRUE(p1.ok());
  Exec("UPDATE invoices SET status='voided' WHERE invoice_id=" + Lit(p1->InvoiceID));
  Interval("sub_1", "ent_n", "core.nodes", 1, kP1 + 200, kP1 + 300);
  auto p2 = Cycle("sub_1", kP2, kP3, kP2 + 100);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_TRUE(Lines(p2->InvoiceID).empty());
}

// ---------------------------------------------------------------------------
// Extension rating.

TEST_F(DraftStoreTest, RatingRequestAndAmount) {
  Subscription("sub_1");
  Interval("sub_1", "ent_db", "ext.db", 3, 500);
  Interval("sub_1", "ent_cache", "ext.cache", 1, 500);
  // The script tells the two resources apart by the key inside the request. The reply "null" for
  // ext.cache is accepted and makes a line of amount 0, not an error.
  rater_.Script([](const std::string&, const std::string& req) -> Result<std::string> {
    return std::string(req.find("ext.db") != std::string::npos ? R"({"amount_minor":1250})" : "null");
  });
  auto got = Cycle("sub_1", kP1, kP2, kP1 + 10);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->TotalMinor, 1250);
  EXPECT_EQ(Lines(got->InvoiceID), (std::vector<std::string>{"ext.db ent_db ext:ext_rater 3 0 0 0 1250",
                                                             "ext.cache ent_cache ext:ext_rater 1 0 0 0 0"}));
  const auto calls = rater_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "ext_rater");
  // The request is compared as exact text: keys in alphabetical order, the config as written in
  // the plan, and for ext.cache a null config and an empty feature list instead of omitted keys. A
  // change in its form changes what extensions receive.
  EXPECT_EQ(calls[0].second,
            R"({"config":{"size": "xl"},"currency":"USD","features":[{"key":"backup","price_minor":300}],)"
            R"("period_end":2000,"period_start":1000,"qty":3,"resource_key":"ext.db"})");
  EXPECT_EQ(calls[1].second,
            R"({"config":null,"currency":"USD","features":[],"period_end":2000,"period_start":1000,"qty":1,)"
            R"("resource_key":"ext.cache"})");
}

// An object without the amount, and null, rate at 0. An amount that is fractional, a string or
// negative, a reply that is no object, and an empty reply are invalid. A call that fails is a
// different kind, ErrRatingFailed. No refused draft leaves a row behind.
TEST_F(DraftStoreTest, RatingRepliesAndFailures) {
  const struct {
    const char* reply;  // nullptr: the call fails
    int64_t want;       // -1: the draft fails
    Error kind;
  } cases[] = {
      {R"({"amount_minor":0})", 0, Error()},
      {"{}", 0, Error()},
      {"null", 0, Error()},
      {R"({"amount_minor":1.5})", -1, ErrRatingInvalid},
      {R"({"amount_minor":"5"})", -1, ErrRatingInvalid},
      {R"({"amount_minor":-1})", -1, ErrRatingInvalid},
      {"5", -1, ErrRatingInvalid},
      {"", -1, ErrRatingInvalid},
      {nullptr, -1, ErrRatingFailed},
  };
  const Error trap = Error::New("exthost: handle: trap");
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = Format("sub_r%d", ++n);
    Subscription(sub);
    Interval(sub, "ent_db", "ext.db", 1, 500);
    rater_.Script([&](const std::string&, const std::string&) -> Result<std::string> {
      if (c.reply == nullptr) return trap;
      return std::string(c.reply);
    });
    const std::string before = Written();
    auto got = Cycle(sub, kP1, kP2, kP1 + 10);
    const std::string label = c.reply ? c.reply : "<call error>";
    if (c.want >= 0) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
      EXPECT_EQ(got->TotalMinor, c.want) << label;
      // The checks below are for refusals; after a successful draft the row counts have rightly
      // changed.
      continue;
    }
    ASSERT_FALSE(got.ok()) << label;
    EXPECT_TRUE(Is(got.error(), c.kind)) << label << ": " << got.error().message();
    EXPECT_EQ(Written(), before) << label;
    if (c.reply == nullptr) {
      // The error matches both ErrRatingFailed and the extension's own error, so a caller can test
      // for either, and the message ends with the original text.
      EXPECT_TRUE(Is(got.error(), trap));
      EXPECT_EQ(got.error().message(), "store: extension rating for ext.db failed: exthost: handle: trap");
    }
  }
}

TEST_F(DraftStoreTest, RatingWithoutHostOrRegistryEntryIsUnavailable) {
  Subscription("sub_1");
  Interval("sub_1", "ent_db", "ext.db", 1, 500);
  // Set by hand, since the next draft is not made through Cycle.
  clock_.Set(kP1 + 10);
  // Built directly because drafts() would supply the rater; the null pointer stands for a process
  // without an extension host.
  auto no_host = DraftStore(*st_, nullptr, objects_.on(*st_).subs.credit)
                     .draftInvoiceOperation(ctx_, "sub_1", kP1, kP2, "job", {}, cycleOperationKey("sub_1", kP1), true);
  ASSERT_FALSE(no_host.ok());
  EXPECT_TRUE(Is(no_host.error(), ErrRatingUnavailable));
  EXPECT_EQ(no_host.error().message(),
            "store: ext.db is extension-rated but the extension is unavailable \u2014 draft again when it is back");

  Exec("DELETE FROM resource_registry WHERE resource_key='ext.db'");
  // The failed attempt left neither an invoice nor an operation row, so the same period and key
  // can be tried again. Here the host is present and the registry row is gone, which gives the
  // same error without calling the extension.
  auto no_entry = Cycle("sub_1", kP1, kP2, kP1 + 10);
  ASSERT_FALSE(no_entry.ok());
  EXPECT_TRUE(Is(no_entry.error(), ErrRatingUnavailable));
  EXPECT_TRUE(rater_.Calls().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM invoices"), 0);
}

// A rated price need not be linear, so late usage is priced as a difference of two ratings and not
// by rating the extra units alone. The earlier period's peak is 3 and its draft saw 1, so the late
// line has quantity 2 and amount 300 - 100 = 200.
TEST_F(DraftStoreTest, LateRatedUsageIsRatedTwice) {
  Subscription("sub_1");
  rater_.Script([](const std::string&, const std::string& req) -> Result<std::string> {
    // 100 per unit, from the quantity in the request.
    const size_t at = req.find("\"qty\":") + 6;
    // The offset skips the six characters of "qty": with its quotes and colon, and stoll stops at
    // the comma after the digits.
    return Format(R"({"amount_minor":%d})", 100 * std::stoll(req.substr(at)));
  });
  Interval("sub_1", "ent_db", "ext.db", 1, kP1 + 50);
  ASSERT_TRUE(Cycle("sub_1", kP1, kP2, kP1 + 100).ok());
  Interval("sub_1", "ent_db", "ext.db", 2, kP1 + 200, kP1 + 300);
  auto p2 = Cycle("sub_1", kP2, kP3, kP2 + 100);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_EQ(Lines(p2->InvoiceID), (std::vector<std::string>{"ext.db ent_db ext:ext_rater 1 0 0 0 100",
                                                            "ext.db ent_db ext:ext_rater 2 0 0 0 200"}));
  // The period's own pair, then the earlier period with all (3) and with
  // what its draft saw (1).
  const auto calls = rater_.Calls();
  // One call from the first draft and three from the second.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[2].second.find(R"("period_end":2000,"period_start":1000,"qty":3)"), std::string::npos);
  EXPECT_NE(calls[3].second.find(R"("period_end":2000,"period_start":1000,"qty":1)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Repeats and fences.

TEST_F(DraftStoreTest, ASecondDraftOfTheKeyReturnsTheFirst) {
  Subscription("sub_1");
  Interval("sub_1", "ent_db", "ext.db", 1, 500);
  rater_.Script([](const std::string&, const std::string&) -> Result<std::string> {
    return std::string(R"({"amount_minor":700})");
  });
  auto first = Cycle("sub_1", kP1, kP2, kP1 + 10);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Puts the clock back where the key expects it, so that the stored invoice alone accounts for
  // the result.
  BilledThrough("sub_1", kP1);
  const std::string before = Written();
  auto second = Cycle("sub_1", kP1, kP2, kP1 + 20);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->TotalMinor, 700);
  EXPECT_EQ(Written(), before);
  // Still one call: the key's invoice is found before anything is rated, so a repeat costs the
  // extension nothing.
  EXPECT_EQ(rater_.Calls().size(), 1u);
}

// Each subscription breaks one condition. The first has its clock at 2000 while its key is for
// 1000, and the second has it at 1000 where the trial key does not accept it. A suspended
// subscription and an unknown one give errors of their own instead of the lost-race one.
TEST_F(DraftStoreTest, FenceRefusals) {
  Subscription("sub_cycle", kP2);
  Subscription("sub_trial", kP1);
  Subscription("sub_paused", kP1, "suspended");
  Subscription("sub_rev");
  clock_.Set(kP1 + 10);
  // Returns the error even when the attempt succeeds; it is then an ok error, which the last
  // attempt below relies on.
  auto attempt = [&](const std::string& sub, const std::string& key, const draftOptions* opts = nullptr) {
    return drafts().draftInvoiceAttempt(ctx_, sub, kP1, kP2, "job", {}, key, true, opts).error();
  };
  EXPECT_EQ(attempt("sub_cycle", cycleOperationKey("sub_cycle", kP1)), dovrindb::ErrCASPrecondition);
  EXPECT_EQ(attempt("sub_trial", trialOperationKey("sub_trial")), dovrindb::ErrCASPrecondition);
  EXPECT_EQ(attempt("sub_paused", cycleOperationKey("sub_paused", kP1)), store::ErrInvoiceStatus);
  EXPECT_EQ(attempt("sub_none", ""), store::ErrNoSuchSubscription);
  const int64_t rev = Count("SELECT x_rev FROM subscriptions WHERE sub_id='sub_rev'");
  // The revision is read from the row first, so one more is sure not to match, while the exact
  // value must pass. No extraWrites are set, which shows that subRev is checked without them.
  draftOptions moved{"", rev + 1, nullptr};
  EXPECT_EQ(attempt("sub_rev", cycleOperationKey("sub_rev", kP1), &moved), dovrindb::ErrCASPrecondition);
  // Ties the refusal to the retry: draftInvoiceOperation tries again on errors that lostRace
  // accepts.
  EXPECT_TRUE(store::lostRace(dovrindb::ErrCASPrecondition));
  draftOptions same{"", rev, nullptr};
  EXPECT_TRUE(attempt("sub_rev", cycleOperationKey("sub_rev", kP1), &same).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM invoices"), 1);

  // The retrying operation gives up on a clock that never comes.
  auto op =
      drafts().draftInvoiceOperation(ctx_, "sub_cycle", kP1, kP2, "job", {}, cycleOperationKey("sub_cycle", kP1), true);
  // Each try meets the same clock at 2000, so the tries run out and the caller gets a distinct
  // error instead of an endless loop.
  EXPECT_EQ(op.error(), store::ErrTooManyRaces);
}

TEST_F(DraftStoreTest, ACoveredWindow) {
  // Covered by another invoice: refused.
  Subscription("sub_1");
  clock_.Set(kP1 + 10);
  // Bills the usage of the whole period under an unrelated key, so the cycle draft below finds its
  // window taken by an invoice that is not its own.
  ASSERT_TRUE(drafts().draftInvoiceOperation(ctx_, "sub_1", kP1, kP2, "alice", {}, "adjust:1", true).ok());
  auto got = Cycle("sub_1", kP1, kP2, kP1 + 20);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), invoicing::ErrUsageOverlapsInvoice);

  // Covered by the key's own invoice, committed by another engine after
  // this attempt's recovery looked: that invoice is the result.
  Subscription("sub_2");
  // Declared before the store that uses it, so it is destroyed after it. The function is assigned
  // later, which works because the store is given its address.
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  DraftedInvoice winner;
  bool fired = false;
  // Fires on the statement that reads the subscription's clock and status, and lets the other
  // store draft the whole period at that point. The match is on the statement's text: if that
  // query is reworded the hook no longer fires, which the check on fired reports.
  hook = [&](std::string_view text) {
    if (fired || text.find("billed_through_ms, status FROM subscriptions") == std::string_view::npos) return;
    fired = true;
    auto w = drafts().draftInvoiceAttempt(ctx_, "sub_2", kP1, kP2, "job", {}, cycleOperationKey("sub_2", kP1), true);
    ASSERT_TRUE(w.ok()) << w.error().message();
    winner = *w;
  };
  auto late =
      drafts(*other).draftInvoiceAttempt(ctx_, "sub_2", kP1, kP2, "job", {}, cycleOperationKey("sub_2", kP1), true);
  ASSERT_TRUE(fired);
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(*late, winner);
  EXPECT_EQ(Count("SELECT count(*) FROM invoices WHERE sub_id='sub_2'"), 1);
}

// ---------------------------------------------------------------------------
// The batch.

TEST_F(DraftStoreTest, TheBatchWritesInvoiceLinesChargeEventAndOperation) {
  Subscription("sub_1");
  Terms("sub_1", "ent_n", "core.nodes", 0, "tariff_node");
  Interval("sub_1", "ent_n", "core.nodes", 2, 500);
  auto got = Cycle("sub_1", kP1, kP2, kP1 + 10, {{"plan.recurrent", 1, 900, 900}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::string& id = got->InvoiceID;
  // "inv_" followed by 20 characters.
  EXPECT_TRUE(id.starts_with("inv_") && id.size() == 24) << id;
  // Usage of 100 + 2 * 10 = 120 plus the recurrent 900. The invoice, the ledger charge and the
  // event must all carry this one total.
  EXPECT_EQ(got->TotalMinor, 1020);
  EXPECT_EQ(Cell("SELECT status FROM invoices WHERE invoice_id=" + Lit(id)), "draft");
  EXPECT_EQ(Count("SELECT total_minor FROM invoices WHERE invoice_id=" + Lit(id)), 1020);
  EXPECT_EQ(Count("SELECT created FROM invoices WHERE invoice_id=" + Lit(id)), kP1 + 10);
  EXPECT_EQ(Lines(id), (std::vector<std::string>{"core.nodes ent_n tariff_node 2 100 10 0 120",
                                                 "plan.recurrent  plan 1 0 900 0 900"}));
  EXPECT_EQ(Cell("SELECT kind FROM financial_ledger WHERE ref_id=" + Lit(id)), "charge");
  EXPECT_EQ(Count("SELECT amount_minor FROM financial_ledger WHERE ref_id=" + Lit(id)), 1020);
  EXPECT_EQ(Cell("SELECT org_id FROM financial_ledger WHERE ref_id=" + Lit(id)), "org_1");
  EXPECT_EQ(Cell("SELECT data FROM events WHERE dedupe_key=" + Lit("inv:" + id + ":drafted")),
            R"({"lines":2,"sub_id":"sub_1","total_minor":1020})");
  EXPECT_EQ(Cell("SELECT org_id FROM events WHERE dedupe_key=" + Lit("inv:" + id + ":drafted")), "org_1");
  EXPECT_EQ(
      Cell("SELECT invoice_id FROM invoice_operations WHERE operation_key=" + Lit(cycleOperationKey("sub_1", kP1))),
      id);
  // The subscription was inserted with updated 0; the draft's fence writes its row, which shows as
  // the draft's moment.
  EXPECT_EQ(Count("SELECT updated FROM subscriptions WHERE sub_id='sub_1'"), kP1 + 10);
}

// Both drafts cover the same period and both succeed, since they carry no key and bill no usage. A
// negative total is allowed and reaches the ledger with its sign.
TEST_F(DraftStoreTest, ADraftOfNothingAndACreditNote) {
  Subscription("sub_1");
  auto empty = drafts().draftInvoice(ctx_, "sub_1", kP1, kP2, "alice", {});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->TotalMinor, 0);
  EXPECT_TRUE(Lines(empty->InvoiceID).empty());
  EXPECT_EQ(Count("SELECT amount_minor FROM financial_ledger WHERE ref_id=" + Lit(empty->InvoiceID)), 0);
  // Looked up by type alone, so it has to come before the second draft adds another event of that
  // type.
  EXPECT_EQ(Cell("SELECT data FROM events WHERE event_type='invoice.drafted'"),
            R"({"lines":0,"sub_id":"sub_1","total_minor":0})");

  auto note = drafts().draftInvoice(ctx_, "sub_1", kP1, kP2, "alice", {{"plan-cancel-credit", 1, -300, -300}});
  ASSERT_TRUE(note.ok()) << note.error().message();
  EXPECT_EQ(note->TotalMinor, -300);
  EXPECT_EQ(Count("SELECT amount_minor FROM financial_ledger WHERE ref_id=" + Lit(note->InvoiceID)), -300);
}

TEST_F(DraftStoreTest, ExtraWritesGetTheNewIdAndCreditIsEnforced) {
  Subscription("sub_1");
  std::string given;
  draftOptions opts{
      "plan:sub_1:req_1", 0, [&](const std::string& id) {
        // The id is known before the batch is sent, so the caller's statements can refer to the
        // invoice they are committed with.
        given = id;
        return std::vector<std::string>{Format("UPDATE subscriptions SET plan_revision=2 WHERE sub_id='sub_1'")};
      }};
  Reservation("org_1", "sub_1", "plan:sub_1:req_1", 500);
  auto got =
      drafts().draftInvoiceAttempt(ctx_, "sub_1", kP1, kP2, "alice", {{"plan-change", 1, 500, 500}}, "", false, &opts);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(given, got->InvoiceID);
  EXPECT_EQ(Count("SELECT plan_revision FROM subscriptions WHERE sub_id='sub_1'"), 2);
  EXPECT_EQ(Cell("SELECT state FROM credit_reservations WHERE reservation_key='plan:sub_1:req_1'"), "captured");

  // A prepaid payer without credit: refused, nothing written.
  Org("org_2", "prepaid", 0, true);
  Exec(
      "INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status) VALUES "
      "('sub_2','org_2','org_2','plan_1',1,'USD','active')");
  const std::string before = Written();
  // The function adds no statements. Its being set is enough to have the payer's credit enforced,
  // which is what refuses this draft.
  draftOptions poor{"", 0, [](const std::string&) { return std::vector<std::string>{}; }};
  auto refused =
      drafts().draftInvoiceAttempt(ctx_, "sub_2", kP1, kP2, "alice", {{"plan-change", 1, 500, 500}}, "", false, &poor);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), store::ErrInsufficientCredit)) << refused.error().message();
  EXPECT_EQ(Written(), before);
}

// No options are passed, so the reservation captured is the default one, "signup:" with the
// subscription's id, and it is taken under the first period's "cycle:" key.
TEST_F(DraftStoreTest, TheFirstPeriodCapturesTheSignupReservation) {
  Subscription("sub_1");
  Reservation("org_1", "sub_1", "signup:sub_1", 900);
  auto got = Cycle("sub_1", kP1, kP2, kP1 + 10, {{"plan.recurrent", 1, 900, 900}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Cell("SELECT state FROM credit_reservations WHERE reservation_key='signup:sub_1'"), "captured");
  // A draft under no "cycle:" key leaves another subscription's held.
  Subscription("sub_2");
  Reservation("org_1", "sub_2", "signup:sub_2", 900);
  ASSERT_TRUE(drafts().draftInvoice(ctx_, "sub_2", kP1, kP2, "alice", {{"plan.recurrent", 1, 900, 900}}).ok());
  EXPECT_EQ(Cell("SELECT state FROM credit_reservations WHERE reservation_key='signup:sub_2'"), "held");
}

// ---------------------------------------------------------------------------
// Races between two engines.

constexpr int kRounds = 50;

// Without a coordinator between the stores, the loser has to end up with the winner's invoice and
// not with an error or a second charge. The total is 110 for the node plus 900.
TEST_F(DraftStoreTest, OneCycleKeyFromTwoStoresDraftsOnce) {
  auto other = OpenStore(2, store::Store::Options{clock_});
  clock_.Set(kP1 + 10);
  for (int round = 0; round < kRounds; ++round) {
    const std::string sub = Format("sub_race%d", round);
    Subscription(sub);
    Terms(sub, "ent_n", "core.nodes", 0, "tariff_node");
    Interval(sub, "ent_n", "core.nodes", 1, 500);
    std::barrier start(2);
    // Starting from an error means that a side that never ran cannot pass for a success.
    Result<DraftedInvoice> a = Error::New("not run"), b = Error::New("not run");
    auto run = [&](store::Store& st, Result<DraftedInvoice>& out) {
      // Both threads wait here, so the two drafts start as close together as possible.
      start.arrive_and_wait();
      out = drafts(st).draftInvoiceOperation(ctx_, sub, kP1, kP2, "job", {{"plan.recurrent", 1, 900, 900}},
                                             cycleOperationKey(sub, kP1), true);
    };
    std::thread t([&] { run(*other, b); });
    run(*st_, a);
    // The result b is written by the other thread and may be read only after the join.
    t.join();
    ASSERT_TRUE(a.ok()) << round << ": " << a.error().message();
    ASSERT_TRUE(b.ok()) << round << ": " << b.error().message();
    EXPECT_EQ(*a, *b) << round;
    EXPECT_EQ(a->TotalMinor, 1010) << round;
    EXPECT_EQ(Count("SELECT count(*) FROM invoices WHERE sub_id=" + Lit(sub)), 1) << round;
    EXPECT_EQ(Count("SELECT count(*) FROM financial_ledger WHERE sub_id=" + Lit(sub)), 1) << round;
    EXPECT_EQ(Count("SELECT count(*) FROM invoice_operations WHERE sub_id=" + Lit(sub)), 1) << round;
  }
}

// With no key these are two separate drafts and both succeed. The setup line is kept by one of
// them and dropped from the other, so the totals are 500 and 0 in either order; the sum is checked
// because the winner is not known.
TEST_F(DraftStoreTest, TwoDraftsKeepingTheSetupFeeChargeItOnce) {
  auto other = OpenStore(2, store::Store::Options{clock_});
  for (int round = 0; round < kRounds; ++round) {
    const std::string sub = Format("sub_setup%d", round);
    Subscription(sub);
    std::barrier start(2);
    Result<DraftedInvoice> a = Error::New("not run"), b = Error::New("not run");
    auto run = [&](store::Store& st, Result<DraftedInvoice>& out) {
      start.arrive_and_wait();
      out = drafts(st).draftInvoice(ctx_, sub, kP1, kP2, "alice", {{"plan.setup", 1, 500, 500}});
    };
    std::thread t([&] { run(*other, b); });
    run(*st_, a);
    t.join();
    ASSERT_TRUE(a.ok()) << round << ": " << a.error().message();
    ASSERT_TRUE(b.ok()) << round << ": " << b.error().message();
    EXPECT_NE(a->InvoiceID, b->InvoiceID) << round;
    EXPECT_EQ(a->TotalMinor + b->TotalMinor, 500) << round;
    EXPECT_EQ(Count("SELECT count(*) FROM invoice_lines WHERE resource_key='plan.setup' AND invoice_id=" +
                    Lit(a->InvoiceID)) +
                  Count("SELECT count(*) FROM invoice_lines WHERE resource_key='plan.setup' AND invoice_id=" +
                        Lit(b->InvoiceID)),
              1)
        << round;
  }
}

// The payment for the same payer commits just before the draft's batch, so the first batch is
// refused and the whole attempt is made again. Two batches are sent and one takes effect.
TEST_F(DraftStoreTest, AMoneyWriteBeforeTheBatchIsRetriedAndCommittedOnce) {
  Subscription("sub_1");
  std::function<void(std::string_view)> hook;
  auto hooked = HookedStore(&hook);
  int batches = 0;
  auto first = quarnel::testing::AtFirstBatch([&] {
    // Another writer of the payer's money commits first.
    ASSERT_FALSE(billing::CreditStore(*st_).moneyAtomic(
        ctx_, "org_1",
        {billing::ledgerInsert(billing::LedgerEntry{"sub_1", "payment", "pay_1", -100, "USD", "org_1", std::nullopt},
                               clock_)}));
  });
  hook = [&](std::string_view text) {
    // Counted before the first-batch action runs, so the batch that is about to lose is included.
    if (text.starts_with("ATOMIC")) ++batches;
    first(text);
  };
  clock_.Set(kP1 + 10);
  auto got = drafts(*hooked).draftInvoiceOperation(ctx_, "sub_1", kP1, kP2, "job", {{"plan.recurrent", 1, 900, 900}},
                                                   cycleOperationKey("sub_1", kP1), true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM invoices"), 1);
  // Restricted to charges because the payment above has its own ledger row.
  EXPECT_EQ(Count("SELECT count(*) FROM financial_ledger WHERE kind='charge'"), 1);
  EXPECT_EQ(Cell("SELECT invoice_id FROM invoices"), got->InvoiceID);
}

}  // namespace
}  // namespace quarnel::invoicing
