// The life of a sale on an engine built from the console's start-up phases:
// plans, a signup, months of the billing-cycle job run through the jobs API,
// payments and credit by request id, dunning and its lifting, a reseller's
// order with frozen parties, plan changes finished by the "addon-recovery"
// job, cancellations in and outside the money-back window, the customer's
// close and its anonymising by the "org-purge" job; the exact amounts at
// each step and the ledger audit after every one. Then the races from a
// second Store on the same database, 50 rounds each, audited after every
// round.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "accounts/store.h"
#include "auth/password.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "engine.h"
#include "invoicing/adjustments_store.h"
#include "invoicing/cancellation.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/payments_store.h"
#include "invoicing/testing_objects.h"
#include "invoicing/usage_store.h"
#include "invoicing/views_store.h"
#include "ledger_audit.h"
#include "orgs/close.h"
#include "orgs/store.h"
#include "placement/fleet_reads.h"
#include "planchange/attempt.h"
#include "planchange/operations.h"
#include "plans/store.h"
#include "signup/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/settings.h"
#include "subscriptions/store.h"
#include "users/store.h"

namespace quarnel::commercial::testing {
namespace {

using dovrindb::Lit;

constexpr int64_t kSecond = 1000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 86'400'000;
constexpr const char* kStaff = "operator";
constexpr const char* kNodesKey = "core.nodes";

// Midnight UTC of a calendar day, in Unix ms.
int64_t At(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count();
}

// The engine starts at T0; the customer signs up at T, and every period of
// its monthly plan ends on the 10th at 01:00 UTC.
const int64_t kT0 = At(2025, 1, 10);
const int64_t kT = kT0 + kHour;
const int64_t kM1 = At(2025, 2, 10) + kHour;
const int64_t kM2 = At(2025, 3, 10) + kHour;
const int64_t kM3 = At(2025, 4, 10) + kHour;
const int64_t kM4 = At(2025, 5, 10) + kHour;
const int64_t kM5 = At(2025, 6, 10) + kHour;
// The reseller's order, a day after the fourth period began.
const int64_t kS5 = kM3 + kDay;
const int64_t kS5Next = At(2025, 5, 11) + kHour;
// The customer's sixth month, 10 June to 10 July, is thirty days long, as
// is the reseller's third from the 11th.
const int64_t kM6 = At(2025, 7, 10) + kHour;
const int64_t kR3 = At(2025, 6, 11) + kHour;
const int64_t kR4 = At(2025, 7, 11) + kHour;
// A second subscription of the customer's own, thirty days to 25 July, its
// money back until 9 July; a third from 2 July, thirty-one days.
const int64_t kSecondSub = At(2025, 6, 25) + kHour;
const int64_t kSecondEnd = At(2025, 7, 25) + kHour;
const int64_t kThirdSub = At(2025, 7, 2) + kHour;
const int64_t kThirdEnd = At(2025, 8, 2) + kHour;
// A -> B with 10 of the sixth month's 30 days left; the second's change
// with 24 of its 30, the third's with 30 of its 31.
const int64_t kChange = At(2025, 6, 30) + kHour;
const int64_t kRecovered = At(2025, 7, 1) + kHour;
const int64_t kVoided = At(2025, 7, 3) + kHour;
// The cancellations, with 6 of the sixth month's 30 days left and 7 of the
// reseller's; the close an hour later.
const int64_t kCancel = At(2025, 7, 4) + kHour;
const int64_t kClose = kCancel + kHour;

// Plan A's metered nodes: 100 flat and 250 a node.
constexpr int64_t kNodeFlat = 100, kNodeUnit = 250;
constexpr int64_t kOneNode = kNodeFlat + kNodeUnit;

// What the scenario made so far, for the steps that follow.
struct Sale {
  std::string plan_a, plan_b;
  std::string reseller, customer;
  std::string sub;                             // the customer's own subscription of plan A
  std::string reseller_sub;                    // plan A for the customer, paid by the reseller
  std::vector<std::string> invoices;           // the customer's, in period order
  std::vector<std::string> reseller_invoices;  // the reseller-paid ones
  std::string unbilled_sub;                    // plan A from the console, not invoiced
  std::string second_sub;                      // plan A from the portal, cancelled inside its money-back window
  std::string third_sub;                       // likewise, its first invoice part-paid
  std::string change_invoice;                  // A -> B of the first subscription
  std::string recovered_invoice;               // the second subscription's change, issued by the recovery job
};

// One invoice line as the amounts read: key, quantity, flat, amount.
using Line = std::tuple<std::string, int64_t, int64_t, int64_t>;
// The names an invoice is billed to and for ("<none>" when absent).
using Names = std::pair<std::string, std::string>;

class LifeOfASale : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<InProcessEngine>> e = InProcessEngine::Start(kT0);
    ASSERT_TRUE(e.ok()) << e.error().message();
    engine_ = std::move(*e);
    Result<std::string> hash = auth::HashPassword("customer-password-1");
    ASSERT_TRUE(hash.ok());
    hash_ = *hash;
  }
  void TearDown() override { engine_.reset(); }

  store::Store& st() { return engine_->store(); }
  void MoveTo(int64_t ms) { engine_->AdvanceTo(ms); }

  // The ledger audit after a step; every fault is a failure of that step.
  void Audited(const std::string& step) {
    Result<std::vector<std::string>> faults = AuditLedger(ctx_, st());
    ASSERT_TRUE(faults.ok()) << step << ": " << faults.error().message();
    EXPECT_EQ(*faults, std::vector<std::string>{}) << "after " << step;
  }
  // One run of a job through the jobs API, succeeding with that summary.
  void RunJobTo(const std::string& key, const std::string& summary) {
    Result<jobs::JobOperation> op = engine_->RunJob(key);
    ASSERT_TRUE(op.ok()) << key << ": " << op.error().message();
    EXPECT_EQ(op->Status, "succeeded") << key << ": " << op->Summary;
    EXPECT_EQ(op->Summary, summary) << key;
  }
  void RunBilling(const std::string& summary) { RunJobTo("billing-cycle", summary); }
  // The engine's next batch that issues an invoice fails, as a connection
  // lost on the way would fail it; every other text goes through.
  void FailNextIssue() {
    auto refused = std::make_shared<std::atomic<bool>>(false);
    engine_->SetBatchHook([refused](std::string_view text) {
      if (!text.starts_with("ATOMIC") || text.find("'invoice.issued'") == std::string_view::npos) return Error();
      return refused->exchange(true) ? Error() : Error::New("refused by the test");
    });
  }
  void PassAllBatches() { engine_->SetBatchHook(nullptr); }
  // The engine's plan changes and cancellations, as the console calls them.
  const planchange::OperationStore& changes() { return *engine_->built().commercial.plan_changes; }
  const invoicing::Cancellations& cancellations() { return *engine_->built().commercial.cancellations; }

  int64_t Count(const std::string& stmt) {
    Result<int64_t> n = st().WithConn(ctx_, [&](dovrindb::Conn& c) -> Result<int64_t> {
      auto rs = c.Query(ctx_, stmt);
      if (!rs.ok()) return rs.error();
      return rs->Rows.empty() ? 0 : dovrindb::AsInt64(rs->Rows[0][0]);
    });
    EXPECT_TRUE(n.ok()) << stmt;
    return n.ok() ? *n : -1;
  }
  std::string Text(const std::string& stmt) {
    Result<std::string> v = st().WithConn(ctx_, [&](dovrindb::Conn& c) -> Result<std::string> {
      auto rs = c.Query(ctx_, stmt);
      if (!rs.ok()) return rs.error();
      return rs->Rows.empty() ? std::string("<none>") : store::cellText(rs->Rows[0][0]);
    });
    EXPECT_TRUE(v.ok()) << stmt;
    return v.ok() ? *v : "<error>";
  }
  // The subscription's invoices in period order.
  std::vector<billing::Invoice> Invoices(const std::string& sub) {
    Result<std::vector<billing::Invoice>> got = billing::InvoiceStore(st()).SubscriptionInvoices(ctx_, sub);
    EXPECT_TRUE(got.ok());
    std::vector<billing::Invoice> out = got.ok() ? *got : std::vector<billing::Invoice>{};
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.PeriodStart < b.PeriodStart; });
    return out;
  }
  std::vector<Line> Lines(const std::string& invoice) {
    Result<std::vector<billing::InvoiceLine>> got =
        st().WithConn(ctx_, [&](dovrindb::Conn& c) { return billing::invoiceLines(ctx_, c, invoice); });
    EXPECT_TRUE(got.ok());
    std::vector<Line> out;
    for (const billing::InvoiceLine& l : got.ok() ? *got : std::vector<billing::InvoiceLine>{}) {
      out.emplace_back(l.ResourceKey, l.Qty, l.FlatMinor, l.AmountMinor);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t PaidSoFar(const std::string& invoice) {
    Result<int64_t> v = billing::LedgerStore(st()).invoicePaidSoFar(ctx_, invoice);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -1;
  }
  int64_t OrgBalance(const std::string& org) {
    Result<int64_t> v = billing::LedgerStore(st()).OrgBalance(ctx_, org);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -1;
  }
  int64_t Pool(const std::string& org) {
    Result<int64_t> v = billing::LedgerStore(st()).creditPool(ctx_, org);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -1;
  }
  std::string SubStatus(const std::string& sub) {
    return Text("SELECT status FROM subscriptions WHERE sub_id = " + Lit(sub));
  }
  // One invoice as its detail page reads it.
  billing::Invoice InvoiceByID(const std::string& id) {
    Result<std::optional<invoicing::InvoiceDetail>> got =
        (*engine_->built().commercial.billing_views).InvoiceByID(ctx_, id);
    EXPECT_TRUE(got.ok() && got->has_value()) << id;
    return got.ok() && got->has_value() ? (*got)->Invoice : billing::Invoice{};
  }
  static Names Parties(const billing::Invoice& i) {
    return Names(i.BilledTo ? i.BilledTo->Name : "<none>", i.ServiceFor ? i.ServiceFor->Name : "<none>");
  }
  // The data of the one event of that type on the aggregate; an empty
  // object when there is none to read.
  nlohmann::json EventData(const std::string& type, const std::string& aggregate_id) {
    const std::string where =
        Format(" FROM events WHERE event_type = %s AND aggregate_id = %s", Lit(type), Lit(aggregate_id));
    EXPECT_EQ(Count("SELECT count(*)" + where), 1) << type;
    nlohmann::json data = nlohmann::json::parse(Text("SELECT data" + where), nullptr, false);
    return data.is_object() ? data : nlohmann::json::object();
  }
  int64_t OperationDone(const std::string& sub, const std::string& request_id) {
    return Count("SELECT done FROM plan_change_operations WHERE operation_key = " +
                 Lit(planchange::planOperationKey(sub, request_id)));
  }
  std::string ReservationState(const std::string& key) {
    return Text("SELECT state FROM credit_reservations WHERE reservation_key = " + Lit(key));
  }

  // A published plan of its own group's catalogue; its id.
  std::string Publish(const std::string& name, const plans::PlanSettings& settings,
                      const std::vector<plans::GrantInput>& grants = {}) {
    if (group_.empty()) {
      Result<std::string> g = plans::PlanGroupStore(st()).CreatePlanGroup(ctx_, "Web", kStaff);
      EXPECT_TRUE(g.ok()) << g.error().message();
      group_ = g.ok() ? *g : "";
    }
    const plans::PlanStore& catalogue = *engine_->built().commercial.plans;
    Result<std::string> id = catalogue.CreatePlan(ctx_, "", group_, name, false, kStaff);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id.ok()) return "";
    Result<int64_t> rev = catalogue.PublishRevisionChecked(ctx_, *id, settings, grants, {}, {}, kStaff);
    EXPECT_TRUE(rev.ok()) << name << ": " << rev.error().message();
    return *id;
  }
  static plans::PlanSettings Monthly(int64_t fee) {
    plans::PlanSettings s;
    s.BillingType = "paid";
    s.RecurrentFeeMinor = fee;
    s.PeriodUnit = "month";
    s.PeriodSize = 1;
    s.SelfSignup = true;
    return s;
  }
  // Plan A: monthly 3000 with a setup fee of 500, a 50,000 credit limit,
  // 14 money-back days, a yearly interval at 10 % and metered nodes.
  static plans::PlanSettings PlanA() {
    plans::PlanSettings s = Monthly(3000);
    s.SetupFeeMinor = 500;
    s.CreditLimitMinor = 50'000;
    s.MoneyBackDays = 14;
    s.Intervals = {{"year", 1, 10, 0}};
    s.SuspendAfterDays = 7;
    return s;
  }
  // Plan B: monthly 6000 with 14 money-back days. The window is the current
  // plan's, counted from the subscription's creation: a subscription moved
  // from A to B keeps its 14 days.
  static plans::PlanSettings PlanB() {
    plans::PlanSettings s = Monthly(6000);
    s.MoneyBackDays = 14;
    return s;
  }
  static plans::GrantInput MeteredNodes() {
    plans::GrantInput g;
    g.Grant.ResourceKey = kNodesKey;
    g.Grant.MaxQty = 5;
    g.Grant.Enforcement = "hard";
    g.Grant.CostOwner = "platform";
    g.Grant.InvoiceParty = "platform";
    g.Grant.BillingModel = "metered";
    g.Grant.MeterUnit = "node";
    g.Pricing = plans::TariffPricing{kNodeFlat, kNodeUnit};
    return g;
  }
  // A self-signup to plan A: the new organisation and subscription.
  signup::SignupResult SignUp(const std::string& plan, const std::string& org, const std::string& email) {
    signup::SignupRequest req;
    req.PasswordHash = hash_;
    req.Actor = "signup:" + email;
    req.Interval = {{"", 0, 0, 0}};  // the plan's own period, as the public form sends it
    Result<signup::SignupResult> got =
        (*engine_->built().commercial.signup).SelfSignup(ctx_, plan, " " + org + " ", " " + email + " ", req);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : signup::SignupResult{};
  }

  void Step1Plans();
  void Step2Signup();
  void Step3FirstPeriod();
  void Step4MonthsPaymentsAndDunning();
  void Step5ResellerPaid();
  void Step6SixthMonth();
  void Step6ChangeAToB();
  void Step6RecoveredChange();
  void Step6VoidedChange();
  void Step8CloseRefusedWithBlockers();
  void Step7Cancellations();
  void Step8CloseAndPurge();
  // The customer subscribes itself to plan A from the portal at `at`, its
  // first charge held; the billing-cycle job a second later bills its first
  // period to `period_end`, setup fee included, and `paid` of it is paid as
  // `request`. The subscription.
  std::string SellFromPortal(int64_t at, int64_t period_end, int64_t paid, const std::string& request);

  Context ctx_ = Context::Background();
  std::unique_ptr<InProcessEngine> engine_;
  std::string hash_;
  std::string group_;
  Sale sale_;
};

// 1. A reseller with its login, plan A and plan B.
void LifeOfASale::Step1Plans() {
  sale_.plan_a = Publish("Plan A", PlanA(), {MeteredNodes()});
  sale_.plan_b = Publish("Plan B", PlanB());
  Result<std::string> reseller = accounts::OrgStore(st()).CreateOrganization(ctx_, "Resell Ltd", "reseller", kStaff);
  ASSERT_TRUE(reseller.ok()) << reseller.error().message();
  sale_.reseller = *reseller;
  ASSERT_FALSE((*engine_->built().commercial.logins)
                   .AddOrgLogin(ctx_, sale_.reseller, "Rita@Resell.example", "Rita", "owner", hash_, kStaff));

  Result<std::vector<signup::OpenSignupPlan>> open = (*engine_->built().commercial.signup).OpenSignupPlans(ctx_);
  ASSERT_TRUE(open.ok()) << open.error().message();
  ASSERT_EQ(open->size(), 2u);
  const signup::OpenSignupPlan& a = open->front().PlanID == sale_.plan_a ? open->front() : open->back();
  EXPECT_EQ(a.SetupFeeMinor, 500);
  EXPECT_EQ(a.RecurrentFeeMinor, 3000);
  ASSERT_EQ(a.Intervals.size(), 1u);
  // Twelve months at 10 % off: 12000 ‰ × 3000 × 90 / 100000.
  EXPECT_EQ(a.Intervals[0].RecurrentFeeMinor, 32'400);
  EXPECT_EQ(a.Intervals[0].SavePercent, 10);
  Audited("plans");
}

// 2. The customer buys A: "limited" 50,000 adopted, the sale's 3,500 held,
// entitlements and terms made at activation.
void LifeOfASale::Step2Signup() {
  MoveTo(kT);
  signup::SignupResult got = SignUp(sale_.plan_a, "Acme", "Owner@Acme.example");
  ASSERT_EQ(got.Status, "active");
  sale_.customer = got.OrgID;
  sale_.sub = got.SubID;
  EXPECT_EQ(Text("SELECT username FROM users WHERE username = 'owner@acme.example'"), "owner@acme.example");
  EXPECT_EQ(Text("SELECT payer_org FROM subscriptions WHERE sub_id = " + Lit(sale_.sub)), sale_.customer);
  EXPECT_EQ(Count("SELECT period_start FROM subscriptions WHERE sub_id = " + Lit(sale_.sub)), kT);

  Result<billing::CreditPolicy> policy = billing::CreditStore(st()).OrgCreditPolicy(ctx_, sale_.customer);
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  EXPECT_EQ(policy->Mode, "limited");
  EXPECT_EQ(policy->Limit, 50'000);
  EXPECT_TRUE(policy->PolicySet);
  EXPECT_EQ(policy->Reserved, 3'500);
  EXPECT_EQ(policy->Available, std::optional<int64_t>(46'500));
  const std::string key = billing::signupReservationKey(sale_.sub);
  EXPECT_EQ(ReservationState(key), "held");
  EXPECT_EQ(Count("SELECT amount_minor FROM credit_reservations WHERE reservation_key = " + Lit(key)), 3'500);

  Result<std::optional<subscriptions::SubscriptionDetail>> detail =
      (*engine_->built().commercial.subscription_views).SubscriptionByID(ctx_, sale_.sub);
  ASSERT_TRUE(detail.ok() && detail->has_value());
  ASSERT_EQ((*detail)->Entitlements.size(), 1u);
  const subscriptions::Entitlement& ent = (*detail)->Entitlements[0];
  EXPECT_EQ(ent.ResourceKey, kNodesKey);
  Result<std::optional<subscriptions::EntitlementTerms>> terms =
      st().WithConn(ctx_, [&](dovrindb::Conn& c) { return subscriptions::termsFull(ctx_, c, ent.EntID, sale_.sub); });
  ASSERT_TRUE(terms.ok() && terms->has_value());
  EXPECT_EQ((*terms)->BillingModel, "metered");
  EXPECT_FALSE((*terms)->TariffID.empty());

  // A sale left in "signup" (the console's, with no payer given): stored
  // with the owner as payer, without entitlements until activated, and
  // refused a hold.
  const subscriptions::LifecycleStore& lifecycle = *engine_->built().commercial.lifecycle;
  Result<std::string> pending =
      lifecycle.CreateSubscription(ctx_, sale_.customer, "", sale_.plan_a, 0, "", true, kStaff);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(Text("SELECT payer_org FROM subscriptions WHERE sub_id = " + Lit(*pending)), sale_.customer);
  EXPECT_EQ(SubStatus(*pending), "signup");
  Error held = lifecycle.placeHold(ctx_, *pending, "billing", "billing", "test", kStaff);
  EXPECT_TRUE(Is(held, store::ErrIllegalTransition)) << held.message();
  EXPECT_EQ(Count("SELECT count(*) FROM entitlements WHERE subject_id = " + Lit(*pending)), 0);
  ASSERT_FALSE(lifecycle.terminate(ctx_, *pending, kStaff));
  EXPECT_EQ(ReservationState(billing::signupReservationKey(*pending)), "released");
  Audited("signup");
}

// 3. The billing-cycle job at T + 1 s: 3,500 capturing the sale's
// reservation, due 14 days after; then a node starts.
void LifeOfASale::Step3FirstPeriod() {
  MoveTo(kT + kSecond);
  RunBilling("issued 1 invoice(s)");
  std::vector<billing::Invoice> inv = Invoices(sale_.sub);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].TotalMinor, 3'500);
  EXPECT_EQ(inv[0].Status, "issued");
  EXPECT_EQ(inv[0].PeriodStart, kT);
  EXPECT_EQ(inv[0].PeriodEnd, kM1);
  EXPECT_EQ(inv[0].DueMs, kT + kSecond + 14 * kDay);
  ASSERT_TRUE(inv[0].BilledTo.has_value());
  EXPECT_EQ(inv[0].BilledTo->Name, "Acme");
  EXPECT_FALSE(inv[0].ServiceFor.has_value());
  EXPECT_EQ(Lines(inv[0].InvoiceID), (std::vector<Line>{{"plan.recurrent", 1, 0, 3000}, {"plan.setup", 1, 0, 500}}));
  EXPECT_EQ(ReservationState(billing::signupReservationKey(sale_.sub)), "captured");
  sale_.invoices.push_back(inv[0].InvoiceID);
  Audited("first period");

  // A node starts after the first invoice was drafted.
  MoveTo(kT + kDay);
  invoicing::UsageStore usage(st());
  ASSERT_FALSE(usage.EnsureUsageOpen(ctx_, sale_.sub, "node_1", 1, "saga"));
}

// 3 and 4. 1,000 paid as "r1", "r1" again, then the rest; three more
// months, the setup fee never again, the node opened after month 1's
// invoice on month 2's, a pause and resume at month 3's start billed once;
// month 3 left unpaid until dunning holds the subscription; a credit of
// 10,000 ("c1", sent twice) pays it from the wallet and lifts the hold.
void LifeOfASale::Step4MonthsPaymentsAndDunning() {
  const invoicing::PaymentStore& pay = *engine_->built().commercial.payments;
  invoicing::UsageStore usage(st());
  const std::string p1 = sale_.invoices[0];
  MoveTo(kT + 2 * kDay);
  Result<std::string> r1 = pay.RecordPayment(ctx_, sale_.sub, p1, 1'000, "manual", kStaff, "r1");
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  Result<std::string> again = pay.RecordPayment(ctx_, sale_.sub, p1, 1'000, "manual", kStaff, "r1");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *r1);
  EXPECT_EQ(Count("SELECT count(*) FROM payments WHERE invoice_id = " + Lit(p1)), 1);
  EXPECT_EQ(PaidSoFar(p1), 1'000);
  Result<std::string> other = pay.RecordPayment(ctx_, sale_.sub, p1, 900, "manual", kStaff, "r1");
  EXPECT_TRUE(Is(other.error(), store::ErrRequestIDReused)) << other.error().message();
  Audited("r1 twice");
  ASSERT_TRUE(pay.RecordPayment(ctx_, sale_.sub, p1, 2'500, "manual", kStaff, "r2").ok());
  EXPECT_EQ(Invoices(sale_.sub)[0].Status, "paid");
  Audited("P1 paid");

  // Month 2: the node of month 1, opened after its invoice, comes with it.
  MoveTo(kM1 + kSecond);
  RunBilling("issued 1 invoice(s)");
  std::vector<billing::Invoice> inv = Invoices(sale_.sub);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[1].TotalMinor, 3'000 + kOneNode + kOneNode);
  EXPECT_EQ(Lines(inv[1].InvoiceID),
            (std::vector<Line>{
                {kNodesKey, 1, 0, kOneNode}, {kNodesKey, 1, kNodeFlat, kOneNode}, {"plan.recurrent", 1, 0, 3000}}));
  sale_.invoices.push_back(inv[1].InvoiceID);
  MoveTo(kM1 + 2 * kDay);
  ASSERT_TRUE(pay.RecordPayment(ctx_, sale_.sub, inv[1].InvoiceID, 3'700, "manual", kStaff, "r3").ok());
  Audited("month 2");

  // Paused and resumed exactly at month 3's start: one node, billed once.
  MoveTo(kM2);
  ASSERT_FALSE(usage.CloseUsageForSub(ctx_, sale_.sub, "", "saga"));
  ASSERT_FALSE(usage.EnsureUsageOpen(ctx_, sale_.sub, "node_1", 1, "saga"));
  MoveTo(kM2 + kSecond);
  RunBilling("issued 1 invoice(s)");
  inv = Invoices(sale_.sub);
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv[2].TotalMinor, 3'000 + kOneNode);
  EXPECT_EQ(Lines(inv[2].InvoiceID),
            (std::vector<Line>{{kNodesKey, 1, kNodeFlat, kOneNode}, {"plan.recurrent", 1, 0, 3000}}));
  sale_.invoices.push_back(inv[2].InvoiceID);
  Audited("month 3");

  // Month 3 is left unpaid: at month 4 it is 17 days overdue, past the
  // plan's 7, and the pass that bills month 4 holds the subscription.
  MoveTo(kM3 + kSecond);
  RunBilling("issued 1 invoice(s)");
  inv = Invoices(sale_.sub);
  ASSERT_EQ(inv.size(), 4u);
  EXPECT_EQ(inv[3].TotalMinor, 3'000 + kOneNode);
  EXPECT_EQ(inv[3].PeriodEnd, kM4);
  sale_.invoices.push_back(inv[3].InvoiceID);
  EXPECT_EQ(Count("SELECT count(*) FROM invoice_lines WHERE resource_key = 'plan.setup'"), 1);
  EXPECT_EQ(SubStatus(sale_.sub), "suspended");
  EXPECT_EQ(Text("SELECT reason FROM subscription_holds WHERE sub_id = " + Lit(sale_.sub)),
            "invoice overdue: " + inv[2].InvoiceID);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'invoice.overdue'"), 1);
  EXPECT_EQ(OrgBalance(sale_.customer), 2 * (3'000 + kOneNode));
  Audited("dunning");

  MoveTo(kM3 + 2 * kSecond);
  Result<std::string> c1 = pay.ApplyCredit(ctx_, sale_.customer, 10'000, "goodwill", kStaff, "c1");
  ASSERT_TRUE(c1.ok()) << c1.error().message();
  Result<std::string> c1_again = pay.ApplyCredit(ctx_, sale_.customer, 10'000, "goodwill", kStaff, "c1");
  ASSERT_TRUE(c1_again.ok()) << c1_again.error().message();
  EXPECT_EQ(*c1_again, *c1);
  EXPECT_EQ(Count("SELECT count(*) FROM credits"), 1);
  Result<std::string> c1_other = pay.ApplyCredit(ctx_, sale_.customer, 5'000, "goodwill", kStaff, "c1");
  EXPECT_TRUE(Is(c1_other.error(), store::ErrRequestIDReused)) << c1_other.error().message();
  inv = Invoices(sale_.sub);
  EXPECT_EQ(inv[2].Status, "paid");
  EXPECT_EQ(inv[3].Status, "paid");
  EXPECT_EQ(
      Count(Format("SELECT count(*) FROM payments WHERE sub_id = %s AND method = 'wallet credit'", Lit(sale_.sub))), 2);
  EXPECT_EQ(SubStatus(sale_.sub), "active");
  EXPECT_EQ(Count("SELECT active FROM subscription_holds WHERE sub_id = " + Lit(sale_.sub)), 0);
  EXPECT_EQ(OrgBalance(sale_.customer), -3'300);
  EXPECT_EQ(Pool(sale_.customer), 3'300);
  Audited("credit c1");
}

// 5. The reseller subscribes its customer to A and pays: its invoices are
// billed to the reseller for the customer, frozen through renames.
void LifeOfASale::Step5ResellerPaid() {
  MoveTo(kS5);
  ASSERT_TRUE(accounts::OrgStore(st()).AttachCustomer(ctx_, sale_.reseller, sale_.customer, kStaff).ok());
  Result<signup::SignupResult> got =
      (*engine_->built().commercial.signup)
          .ResellerSubscribeCustomer(ctx_, sale_.reseller, sale_.customer, sale_.plan_a, "portal:" + sale_.reseller);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->OrgID, sale_.customer);
  sale_.reseller_sub = got->SubID;
  EXPECT_EQ(Text("SELECT payer_org FROM subscriptions WHERE sub_id = " + Lit(sale_.reseller_sub)), sale_.reseller);
  EXPECT_EQ(ReservationState(billing::signupReservationKey(sale_.reseller_sub)), "held");
  Audited("reseller order");

  MoveTo(kS5 + kSecond);
  RunBilling("issued 1 invoice(s)");
  std::vector<billing::Invoice> r = Invoices(sale_.reseller_sub);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].TotalMinor, 3'500);
  sale_.reseller_invoices.push_back(r[0].InvoiceID);
  EXPECT_EQ(OrgBalance(sale_.reseller), 3'500);
  EXPECT_EQ(OrgBalance(sale_.customer), -3'300);

  accounts::OrgStore names(st());
  ASSERT_FALSE(names.UpdateOrgName(ctx_, sale_.customer, "Acme Renamed", kStaff));
  ASSERT_FALSE(names.UpdateOrgName(ctx_, sale_.reseller, "Resell Group", kStaff));
  MoveTo(kS5Next + kSecond);
  RunBilling("issued 2 invoice(s)");
  r = Invoices(sale_.reseller_sub);
  ASSERT_EQ(r.size(), 2u);
  sale_.reseller_invoices.push_back(r[1].InvoiceID);
  EXPECT_EQ(r[1].TotalMinor, 3'000);
  EXPECT_EQ(Parties(r[0]), (Names{"Resell Ltd", "Acme"}));
  EXPECT_EQ(Parties(r[1]), (Names{"Resell Group", "Acme Renamed"}));
  EXPECT_EQ(r[0].BilledTo->OrgID, sale_.reseller);
  EXPECT_EQ(r[0].ServiceFor->OrgID, sale_.customer);

  // The customer's fifth month, billed in the same pass, is paid from what
  // was left in the wallet and still owes the rest.
  std::vector<billing::Invoice> own = Invoices(sale_.sub);
  ASSERT_EQ(own.size(), 5u);
  sale_.invoices.push_back(own[4].InvoiceID);
  EXPECT_EQ(own[4].PeriodStart, kM4);
  EXPECT_EQ(own[4].PeriodEnd, kM5);
  EXPECT_EQ(own[4].TotalMinor, 3'000 + kOneNode);
  EXPECT_EQ(own[4].Status, "issued");
  EXPECT_EQ(PaidSoFar(own[4].InvoiceID), 3'300);
  EXPECT_EQ(Parties(own[0]), (Names{"Acme", "<none>"}));
  EXPECT_EQ(Parties(own[4]), (Names{"Acme Renamed", "<none>"}));
  EXPECT_EQ(Pool(sale_.customer), 0);
  EXPECT_EQ(OrgBalance(sale_.customer), 50);
  EXPECT_EQ(OrgBalance(sale_.reseller), 6'500);
  Audited("frozen parties");
}

std::string LifeOfASale::SellFromPortal(int64_t at, int64_t period_end, int64_t paid, const std::string& request) {
  MoveTo(at);
  const std::string portal = "portal:" + sale_.customer;
  Result<signup::SignupResult> got =
      (*engine_->built().commercial.signup).PortalSubscribe(ctx_, sale_.customer, sale_.plan_a, {"", "", portal, {}});
  EXPECT_TRUE(got.ok()) << got.error().message();
  if (!got.ok()) return "";
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(ReservationState(billing::signupReservationKey(got->SubID)), "held");
  MoveTo(at + kSecond);
  RunBilling("issued 1 invoice(s)");
  std::vector<billing::Invoice> first = Invoices(got->SubID);
  EXPECT_EQ(first.size(), 1u);
  if (first.empty()) return "";
  EXPECT_EQ(first[0].TotalMinor, 3'500);
  EXPECT_EQ(first[0].PeriodEnd, period_end);
  EXPECT_TRUE((*engine_->built().commercial.payments)
                  .RecordPayment(ctx_, got->SubID, first[0].InvoiceID, paid, "manual", kStaff, request)
                  .ok());
  return got->SubID;
}

// 6, before the change. What is owed is paid, so that no hold stands in a
// change's way; the console gives the customer plan A unbilled, whose
// periods bill no fee; the sixth month is billed and paid; a second
// subscription of the customer's own is bought from the portal and paid.
void LifeOfASale::Step6SixthMonth() {
  const invoicing::PaymentStore& pay = *engine_->built().commercial.payments;
  MoveTo(kS5Next + 2 * kSecond);
  ASSERT_TRUE(pay.RecordPayment(ctx_, sale_.sub, sale_.invoices[4], 50, "manual", kStaff, "r4").ok());
  ASSERT_TRUE(
      pay.RecordPayment(ctx_, sale_.reseller_sub, sale_.reseller_invoices[0], 3'500, "manual", kStaff, "rr1").ok());
  ASSERT_TRUE(
      pay.RecordPayment(ctx_, sale_.reseller_sub, sale_.reseller_invoices[1], 3'000, "manual", kStaff, "rr2").ok());
  EXPECT_EQ(OrgBalance(sale_.customer), 0);
  EXPECT_EQ(OrgBalance(sale_.reseller), 0);
  EXPECT_EQ(SubStatus(sale_.sub), "active");
  EXPECT_EQ(SubStatus(sale_.reseller_sub), "active");
  Audited("debts paid");

  // Sold with the reseller's third period, so that every pass after bills
  // none of its own.
  MoveTo(kR3);
  const subscriptions::LifecycleStore& lifecycle = *engine_->built().commercial.lifecycle;
  Result<std::string> unbilled =
      lifecycle.CreateSubscription(ctx_, sale_.customer, "", sale_.plan_a, 0, "", false, kStaff);
  ASSERT_TRUE(unbilled.ok()) << unbilled.error().message();
  sale_.unbilled_sub = *unbilled;
  EXPECT_EQ(
      Count("SELECT count(*) FROM credit_reservations WHERE amount_minor > 0 AND sub_id = " + Lit(sale_.unbilled_sub)),
      0);
  ASSERT_FALSE(lifecycle.Activate(ctx_, sale_.unbilled_sub, kStaff));
  Audited("unbilled sale");

  MoveTo(kR3 + kSecond);
  RunBilling("issued 3 invoice(s)");
  std::vector<billing::Invoice> free = Invoices(sale_.unbilled_sub);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].TotalMinor, 0);
  EXPECT_EQ(free[0].PeriodEnd, kR4);
  EXPECT_EQ(free[0].Status, "paid");
  EXPECT_EQ(Lines(free[0].InvoiceID), (std::vector<Line>{{"plan.included", 1, 0, 0}}));
  std::vector<billing::Invoice> own = Invoices(sale_.sub);
  ASSERT_EQ(own.size(), 6u);
  EXPECT_EQ(own[5].PeriodStart, kM5);
  EXPECT_EQ(own[5].PeriodEnd, kM6);
  EXPECT_EQ(own[5].TotalMinor, 3'000 + kOneNode);
  sale_.invoices.push_back(own[5].InvoiceID);
  std::vector<billing::Invoice> r = Invoices(sale_.reseller_sub);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].PeriodStart, kR3);
  EXPECT_EQ(r[2].PeriodEnd, kR4);
  EXPECT_EQ(r[2].TotalMinor, 3'000);
  sale_.reseller_invoices.push_back(r[2].InvoiceID);
  ASSERT_TRUE(pay.RecordPayment(ctx_, sale_.sub, own[5].InvoiceID, 3'000 + kOneNode, "manual", kStaff, "r5").ok());
  ASSERT_TRUE(pay.RecordPayment(ctx_, sale_.reseller_sub, r[2].InvoiceID, 3'000, "manual", kStaff, "rr3").ok());
  Audited("month 6");

  sale_.second_sub = SellFromPortal(kSecondSub, kSecondEnd, 3'500, "r6");
  ASSERT_FALSE(HasFailure());
  Audited("second subscription");
}

// 6. A -> B with 10 of the sixth month's 30 days left: the old plan's rest
// credited 999 (a third taken at the double just below it), the new one's
// charged 1,999, issued on completion and paid from the wallet; the same
// request again answers the same invoice.
void LifeOfASale::Step6ChangeAToB() {
  const invoicing::PaymentStore& pay = *engine_->built().commercial.payments;
  MoveTo(kChange);
  ASSERT_TRUE(pay.ApplyCredit(ctx_, sale_.customer, 1'000, "goodwill", kStaff, "c2").ok());
  EXPECT_EQ(Pool(sale_.customer), 1'000);
  const int64_t invoices_before = Count("SELECT count(*) FROM invoices");
  planchange::ChangeOutcome changed =
      changes().ChangeSubscriptionPlan(ctx_, sale_.sub, sale_.plan_b, kStaff, "pc1", false);
  ASSERT_FALSE(changed.Err) << changed.Err.message();
  ASSERT_FALSE(changed.InvoiceID.empty());
  sale_.change_invoice = changed.InvoiceID;
  const billing::Invoice inv = InvoiceByID(changed.InvoiceID);
  EXPECT_EQ(inv.SubID, sale_.sub);
  EXPECT_EQ(inv.TotalMinor, 1'000);
  EXPECT_EQ(inv.Status, "paid");
  EXPECT_EQ(inv.PeriodStart, kChange);
  EXPECT_EQ(inv.PeriodEnd, kM6);
  EXPECT_EQ(Lines(inv.InvoiceID),
            (std::vector<Line>{{"plan-change", 1, 0, 1'999}, {"plan-change-credit", 1, 0, -999}}));
  EXPECT_EQ(Count(Format("SELECT count(*) FROM payments WHERE invoice_id = %s AND method = 'wallet credit'",
                         Lit(inv.InvoiceID))),
            1);
  EXPECT_EQ(Pool(sale_.customer), 0);
  EXPECT_EQ(Text("SELECT plan_id FROM subscriptions WHERE sub_id = " + Lit(sale_.sub)), sale_.plan_b);
  // What B was sold for until the period's end.
  const std::string sub = " FROM subscriptions WHERE sub_id = " + Lit(sale_.sub);
  EXPECT_EQ(Count("SELECT plan_window_end_ms" + sub), kM6);
  EXPECT_EQ(Count("SELECT plan_window_days" + sub), 30);
  EXPECT_EQ(Count("SELECT plan_window_fee_minor" + sub), 6'000);
  EXPECT_EQ(OperationDone(sale_.sub, "pc1"), 1);
  Audited("A -> B");

  planchange::ChangeOutcome again =
      changes().ChangeSubscriptionPlan(ctx_, sale_.sub, sale_.plan_b, kStaff, "pc1", false);
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.InvoiceID, changed.InvoiceID);
  EXPECT_EQ(Count("SELECT count(*) FROM invoices"), invoices_before + 1);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'subscription.plan_changed'"), 1);
  planchange::ChangeOutcome other =
      changes().ChangeSubscriptionPlan(ctx_, sale_.sub, sale_.plan_a, kStaff, "pc1", false);
  EXPECT_TRUE(Is(other.Err, store::ErrRequestIDReused)) << other.Err.message();
  EXPECT_EQ(InvoiceByID(changed.InvoiceID).Status, "paid");
  Audited("A -> B again");
}

// 6. The second subscription's change, 24 of its 30 days left: credit
// 2,400 and charge 4,800. Its issue fails after phase one: the change is
// saved with its draft, and the "addon-recovery" job issues it.
void LifeOfASale::Step6RecoveredChange() {
  MoveTo(kRecovered);
  FailNextIssue();
  planchange::ChangeOutcome saved =
      changes().ChangeSubscriptionPlan(ctx_, sale_.second_sub, sale_.plan_b, kStaff, "pc2", false);
  PassAllBatches();
  EXPECT_TRUE(Is(saved.Err, store::ErrPlanChangePending)) << saved.Err.message();
  ASSERT_FALSE(saved.InvoiceID.empty());
  sale_.recovered_invoice = saved.InvoiceID;
  EXPECT_EQ(InvoiceByID(saved.InvoiceID).Status, "draft");
  EXPECT_EQ(Text("SELECT plan_id FROM subscriptions WHERE sub_id = " + Lit(sale_.second_sub)), sale_.plan_b);
  EXPECT_EQ(OperationDone(sale_.second_sub, "pc2"), 0);
  Audited("change saved, issue failed");

  RunJobTo("addon-recovery", "completed 1 plan change(s) and their invoices");
  const billing::Invoice inv = InvoiceByID(saved.InvoiceID);
  EXPECT_EQ(inv.Status, "issued");
  EXPECT_EQ(inv.TotalMinor, 2'400);
  EXPECT_EQ(inv.PeriodStart, kRecovered);
  EXPECT_EQ(inv.PeriodEnd, kSecondEnd);
  EXPECT_EQ(inv.DueMs, kRecovered + 14 * kDay);
  EXPECT_EQ(Lines(inv.InvoiceID),
            (std::vector<Line>{{"plan-change", 1, 0, 4'800}, {"plan-change-credit", 1, 0, -2'400}}));
  EXPECT_EQ(OperationDone(sale_.second_sub, "pc2"), 1);
  EXPECT_EQ(PaidSoFar(inv.InvoiceID), 0);  // the wallet is empty
  planchange::ChangeOutcome again =
      changes().ChangeSubscriptionPlan(ctx_, sale_.second_sub, sale_.plan_b, kStaff, "pc2", false);
  EXPECT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.InvoiceID, saved.InvoiceID);
  Audited("change recovered");
}

// 6. A third subscription, its first invoice part-paid; its change with 30
// of 31 days left (credit 2,903, charge 5,806) fails to issue, and the
// operator voids the draft: the void releases the operation, which the job
// then finds done.
void LifeOfASale::Step6VoidedChange() {
  sale_.third_sub = SellFromPortal(kThirdSub, kThirdEnd, 1'000, "r7");
  ASSERT_FALSE(HasFailure());
  Audited("third subscription");

  MoveTo(kVoided);
  FailNextIssue();
  planchange::ChangeOutcome saved =
      changes().ChangeSubscriptionPlan(ctx_, sale_.third_sub, sale_.plan_b, kStaff, "pc3", false);
  PassAllBatches();
  EXPECT_TRUE(Is(saved.Err, store::ErrPlanChangePending)) << saved.Err.message();
  ASSERT_FALSE(saved.InvoiceID.empty());
  EXPECT_EQ(InvoiceByID(saved.InvoiceID).TotalMinor, 2'903);
  EXPECT_EQ(Lines(saved.InvoiceID),
            (std::vector<Line>{{"plan-change", 1, 0, 5'806}, {"plan-change-credit", 1, 0, -2'903}}));
  const int64_t balance = OrgBalance(sale_.customer);
  ASSERT_FALSE(
      (*engine_->built().commercial.adjustments).VoidInvoice(ctx_, saved.InvoiceID, "changed by mistake", kStaff));
  EXPECT_EQ(InvoiceByID(saved.InvoiceID).Status, "voided");
  EXPECT_EQ(OrgBalance(sale_.customer), balance - 2'903);
  EXPECT_EQ(OperationDone(sale_.third_sub, "pc3"), 1);
  Audited("change voided");

  RunJobTo("addon-recovery", "completed 0 plan change(s) and their invoices");
  planchange::ChangeOutcome again =
      changes().ChangeSubscriptionPlan(ctx_, sale_.third_sub, sale_.plan_b, kStaff, "pc3", false);
  EXPECT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.InvoiceID, saved.InvoiceID);
  EXPECT_EQ(InvoiceByID(saved.InvoiceID).Status, "voided");
  Audited("voided change done");
}

// 8, before the cancellations: the close is refused with its blockers, in
// their fixed order, and the billing summary shows the same open money.
void LifeOfASale::Step8CloseRefusedWithBlockers() {
  MoveTo(kVoided + kSecond);
  const orgs::ClosureStore& closure = *engine_->built().commercial.closure;
  Result<orgs::OrgCloseVerdict> verdict = closure.OrgClosePreflight(ctx_, sale_.customer);
  ASSERT_TRUE(verdict.ok()) << verdict.error().message();
  EXPECT_FALSE(verdict->Closable);
  std::vector<std::string> open_subs = verdict->OpenSubscriptions;
  std::sort(open_subs.begin(), open_subs.end());
  std::vector<std::string> want_subs = {sale_.sub, sale_.reseller_sub, sale_.unbilled_sub, sale_.second_sub,
                                        sale_.third_sub};
  std::sort(want_subs.begin(), want_subs.end());
  EXPECT_EQ(open_subs, want_subs);
  std::vector<std::string> open_invoices = verdict->OpenInvoices;
  std::sort(open_invoices.begin(), open_invoices.end());
  std::vector<std::string> want_invoices = {sale_.recovered_invoice, Invoices(sale_.third_sub)[0].InvoiceID};
  std::sort(want_invoices.begin(), want_invoices.end());
  EXPECT_EQ(open_invoices, want_invoices);
  EXPECT_EQ(verdict->BalanceMinor, 2'400 + 2'500);
  EXPECT_EQ(verdict->UnsettledMinor, 0);  // shown by the open invoices
  for (bool forfeit : {false, true}) {
    Error refused = closure.CloseOrganization(ctx_, sale_.customer, "leaving", forfeit, kStaff);
    EXPECT_TRUE(Is(refused, orgs::ErrOrganizationCannotClose)) << refused.message();
    EXPECT_EQ(refused.message(),
              "store: organization cannot close yet: 5 subscription(s) not terminated; 2 invoice(s) with money due "
              "or still a draft");
  }
  EXPECT_EQ(Text("SELECT status FROM organizations WHERE org_id = " + Lit(sale_.customer)), "active");

  Result<invoicing::BillingSummary> summary = (*engine_->built().commercial.billing_views).BillingSummary(ctx_, 0, 0);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->OutstandingMinor, 2'400 + 2'500);
  EXPECT_EQ(summary->OutstandingCount, 2);
  EXPECT_EQ(summary->OverdueCount, 0);
  EXPECT_EQ(summary->DraftCount, 0);
  EXPECT_EQ(summary->CreditCount, 0);
  Audited("close refused with blockers");
}

// 7. Inside its money-back window the second subscription's paid invoice is
// refunded and its issued one voided; the third's part-paid invoice stops
// its cancellation, named, until it is paid. Outside its window the first
// is credited the rest of its period on one credit note, also when the
// first attempt fails after drafting it; the unbilled one nothing; the
// reseller's the rest of its period.
void LifeOfASale::Step7Cancellations() {
  MoveTo(kCancel);
  const invoicing::PaymentStore& pay = *engine_->built().commercial.payments;
  const std::string first_of_second = Invoices(sale_.second_sub)[0].InvoiceID;
  ASSERT_FALSE(cancellations().CancelSubscriptionNow(ctx_, sale_.second_sub, "not needed", kStaff));
  EXPECT_EQ(InvoiceByID(first_of_second).Status, "refunded");
  EXPECT_EQ(InvoiceByID(sale_.recovered_invoice).Status, "voided");
  EXPECT_EQ(SubStatus(sale_.second_sub), "terminated");
  EXPECT_EQ(Text("SELECT note FROM financial_ledger WHERE kind = 'refund' AND ref_id = " + Lit(first_of_second)),
            "money-back guarantee: not needed");
  nlohmann::json data = EventData("subscription.cancelled_now", sale_.second_sub);
  EXPECT_EQ(data.value("money_back", false), true);
  EXPECT_EQ(data.value("refunded_minor", int64_t{-1}), 3'500);
  EXPECT_EQ(data.value("credited_minor", int64_t{-1}), 0);
  Audited("money back");

  const std::string part_paid = Invoices(sale_.third_sub)[0].InvoiceID;
  Error stopped = cancellations().CancelSubscriptionNow(ctx_, sale_.third_sub, "not needed", kStaff);
  EXPECT_TRUE(Is(stopped, store::ErrInvoiceStatus)) << stopped.message();
  EXPECT_EQ(stopped.message(),
            Format("store: the invoice's status does not allow this: invoice %s has 1000 of 3500 paid", part_paid));
  EXPECT_EQ(SubStatus(sale_.third_sub), "active");
  EXPECT_EQ(InvoiceByID(part_paid).Status, "issued");
  Audited("part-paid stops money back");
  ASSERT_TRUE(pay.RecordPayment(ctx_, sale_.third_sub, part_paid, 2'500, "manual", kStaff, "r8").ok());
  ASSERT_FALSE(cancellations().CancelSubscriptionNow(ctx_, sale_.third_sub, "not needed", kStaff));
  EXPECT_EQ(InvoiceByID(part_paid).Status, "refunded");
  EXPECT_EQ(SubStatus(sale_.third_sub), "terminated");
  Audited("money back once paid");

  // 6 of 30 days at B's 6000, as a floating product: 1,200.
  FailNextIssue();
  Error failed = cancellations().CancelSubscriptionNow(ctx_, sale_.sub, "moving on", kStaff);
  PassAllBatches();
  EXPECT_EQ(failed.message(), "refused by the test");
  EXPECT_EQ(SubStatus(sale_.sub), "active");
  const std::string note_key = invoicing::cancelOperationKey(sale_.sub);
  const std::string note = Text("SELECT invoice_id FROM invoice_operations WHERE operation_key = " + Lit(note_key));
  EXPECT_EQ(InvoiceByID(note).Status, "draft");
  Audited("cancellation failed after drafting");
  ASSERT_FALSE(cancellations().CancelSubscriptionNow(ctx_, sale_.sub, "moving on", kStaff));
  const billing::Invoice credit_note = InvoiceByID(note);
  EXPECT_EQ(credit_note.Status, "issued");
  EXPECT_EQ(credit_note.TotalMinor, -1'200);
  EXPECT_EQ(credit_note.PeriodStart, kCancel);
  EXPECT_EQ(credit_note.PeriodEnd, kM6);
  EXPECT_EQ(Lines(note), (std::vector<Line>{{"plan-cancel-credit", 1, 0, -1'200}}));
  EXPECT_EQ(Count("SELECT count(*) FROM invoices WHERE total_minor < 0 AND sub_id = " + Lit(sale_.sub)), 1);
  EXPECT_EQ(SubStatus(sale_.sub), "terminated");
  data = EventData("subscription.cancelled_now", sale_.sub);
  EXPECT_EQ(data.value("money_back", true), false);
  EXPECT_EQ(data.value("credited_minor", int64_t{-1}), 1'200);
  EXPECT_EQ(Pool(sale_.customer), 1'200);
  EXPECT_EQ(OrgBalance(sale_.customer), -1'200);
  Audited("credit note");

  // The unbilled one never paid a fee and is credited none.
  ASSERT_FALSE(cancellations().CancelSubscriptionNow(ctx_, sale_.unbilled_sub, "moving on", kStaff));
  EXPECT_EQ(SubStatus(sale_.unbilled_sub), "terminated");
  EXPECT_EQ(Invoices(sale_.unbilled_sub).size(), 1u);
  EXPECT_EQ(EventData("subscription.cancelled_now", sale_.unbilled_sub).value("credited_minor", int64_t{-1}), 0);
  EXPECT_EQ(Pool(sale_.customer), 1'200);
  Audited("unbilled cancelled");

  // The reseller's, 7 of 30 days at A's 3000: 700 to the reseller's wallet.
  ASSERT_FALSE(cancellations().CancelSubscriptionNow(ctx_, sale_.reseller_sub, "moving on", kStaff));
  EXPECT_EQ(SubStatus(sale_.reseller_sub), "terminated");
  EXPECT_EQ(Pool(sale_.reseller), 700);
  EXPECT_EQ(OrgBalance(sale_.reseller), -700);
  Audited("reseller's credit note");
}

// 8. Nothing left but unspent credit: refused without the forfeit flag,
// closed with it. Thirty days of retention later the "org-purge" job
// anonymises the customer and spares the staff user a stray membership
// names; the invoices keep their parties, and the billing views agree
// with the ledger.
void LifeOfASale::Step8CloseAndPurge() {
  MoveTo(kClose);
  const orgs::ClosureStore& closure = *engine_->built().commercial.closure;
  Result<orgs::OrgCloseVerdict> verdict = closure.OrgClosePreflight(ctx_, sale_.customer);
  ASSERT_TRUE(verdict.ok()) << verdict.error().message();
  EXPECT_TRUE(verdict->Closable) << ::testing::PrintToString(verdict->Blockers());
  EXPECT_TRUE(verdict->NeedsForfeit);
  EXPECT_EQ(verdict->UnspentCreditMinor, 1'200);
  Error refused = closure.CloseOrganization(ctx_, sale_.customer, " leaving ", false, kStaff);
  EXPECT_TRUE(Is(refused, orgs::ErrOrganizationCannotClose)) << refused.message();
  EXPECT_EQ(refused.message(),
            "store: organization cannot close yet: unspent credit of 12.00 \u2014 forfeit it or refund it first");
  Audited("close needs the forfeit");
  ASSERT_FALSE(closure.CloseOrganization(ctx_, sale_.customer, " leaving ", true, kStaff));
  EXPECT_EQ(Text("SELECT status FROM organizations WHERE org_id = " + Lit(sale_.customer)), "closed");
  EXPECT_EQ(Count(Format("SELECT amount_minor FROM financial_ledger WHERE org_id = %s AND kind = 'credit' AND "
                         "amount_minor > 0",
                         Lit(sale_.customer))),
            1'200);
  EXPECT_EQ(Text(Format("SELECT note FROM financial_ledger WHERE org_id = %s AND kind = 'credit' AND amount_minor > 0",
                        Lit(sale_.customer))),
            "credit forfeited at closure: leaving");
  EXPECT_EQ(EventData("org.closed", sale_.customer).value("forfeited_minor", int64_t{-1}), 1'200);
  EXPECT_EQ(Pool(sale_.customer), 0);
  EXPECT_EQ(OrgBalance(sale_.customer), 0);
  Audited("closed");

  // A staff user joined to the customer by a stray membership.
  ASSERT_FALSE(
      (*engine_->built().commercial.logins).linkOrgLogin(ctx_, sale_.customer, InProcessEngine::kOperator, "member"));
  // The retention: a day count past every cut-off purges nothing, however
  // long ago the close.
  ASSERT_FALSE(store::SetSetting(st(), ctx_, orgs::kOrgPurgeDaysSetting, "9223372036854775807"));
  MoveTo(kClose + 30 * kDay - 1);
  RunJobTo("org-purge", "anonymized 0 closed organization(s) past 9223372036854775807 days (0 failed)");
  ASSERT_FALSE(closure.SetOrgPurgeDays(ctx_, 30));
  RunJobTo("org-purge", "anonymized 0 closed organization(s) past 30 days (0 failed)");
  EXPECT_EQ(Count("SELECT purged_ms FROM organizations WHERE org_id = " + Lit(sale_.customer)), 0);
  MoveTo(kClose + 30 * kDay);
  RunJobTo("org-purge", "anonymized 1 closed organization(s) past 30 days (0 failed)");

  EXPECT_EQ(Text("SELECT name FROM organizations WHERE org_id = " + Lit(sale_.customer)),
            "Closed organization " + sale_.customer.substr(sale_.customer.size() - 8));
  EXPECT_EQ(Text("SELECT tax_identity FROM organizations WHERE org_id = " + Lit(sale_.customer)), "");
  EXPECT_EQ(Count("SELECT purged_ms FROM organizations WHERE org_id = " + Lit(sale_.customer)), kClose + 30 * kDay);
  nlohmann::json purged = EventData("org.purged", sale_.customer);
  EXPECT_EQ(purged.value("logins", int64_t{-1}), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM org_membership WHERE org_id = " + Lit(sale_.customer)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'owner@acme.example'"), 0);
  Result<users::User> staff = users::UserStore(st()).UserByUsername(ctx_, InProcessEngine::kOperator);
  ASSERT_TRUE(staff.ok()) << staff.error().message();
  EXPECT_EQ(staff->Role, "admin");
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'user.deleted'"), 1);
  EXPECT_TRUE(Is(closure.ReopenOrganization(ctx_, sale_.customer, kStaff), store::ErrIllegalTransition));
  Audited("purged");

  // The invoices keep the parties frozen at their issue.
  std::vector<billing::Invoice> own = Invoices(sale_.sub);
  EXPECT_EQ(Parties(own.front()), (Names{"Acme", "<none>"}));
  EXPECT_EQ(Parties(InvoiceByID(sale_.change_invoice)), (Names{"Acme Renamed", "<none>"}));
  EXPECT_EQ(Parties(InvoiceByID(sale_.reseller_invoices[0])), (Names{"Resell Ltd", "Acme"}));
  EXPECT_EQ(Parties(InvoiceByID(sale_.reseller_invoices[2])), (Names{"Resell Group", "Acme Renamed"}));

  // The views over the same rows as the audit: every invoice listed, with
  // its frozen names; what the summary owes, holds and drafts summed again
  // from the ledger's own reads.
  const invoicing::BillingViews& views = *engine_->built().commercial.billing_views;
  Result<invoicing::InvoicePage> all = views.ListInvoices(ctx_, {});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->Total, Count("SELECT count(*) FROM invoices"));
  ASSERT_EQ(static_cast<int64_t>(all->Items.size()), all->Total);
  int64_t outstanding = 0, drafts = 0;
  std::map<std::string, int64_t> statuses;
  for (const billing::Invoice& inv : all->Items) {
    ++statuses[inv.Status];
    if (inv.Status == "draft") ++drafts;
    if (inv.Status == "issued" && inv.TotalMinor > 0) outstanding += inv.TotalMinor - PaidSoFar(inv.InvoiceID);
    if (inv.SubID == sale_.sub) {
      EXPECT_TRUE(inv.PayerOrgName == "Acme" || inv.PayerOrgName == "Acme Renamed") << inv.PayerOrgName;
    }
  }
  EXPECT_EQ(statuses, (std::map<std::string, int64_t>{{"issued", 2}, {"paid", 11}, {"refunded", 2}, {"voided", 2}}));
  Result<invoicing::BillingSummary> summary = views.BillingSummary(ctx_, 0, 0);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_EQ(summary->OutstandingMinor, outstanding);
  EXPECT_EQ(summary->OutstandingMinor, 0);
  EXPECT_EQ(summary->DraftCount, drafts);
  EXPECT_EQ(summary->CreditMinor, Pool(sale_.customer) + Pool(sale_.reseller));
  EXPECT_EQ(summary->CreditMinor, 700);
  EXPECT_EQ(summary->CreditCount, 1);
  EXPECT_EQ(summary->Currency, "USD");
}

TEST_F(LifeOfASale, PlanToPurge) {
  // Only the test moves the clock: no service of start-up sleeps on it.
  EXPECT_EQ(engine_->clock().NowMillis(), kT0);
  Step1Plans();
  ASSERT_FALSE(HasFatalFailure());
  Step2Signup();
  ASSERT_FALSE(HasFatalFailure());
  Step3FirstPeriod();
  ASSERT_FALSE(HasFatalFailure());
  Step4MonthsPaymentsAndDunning();
  ASSERT_FALSE(HasFatalFailure());
  Step5ResellerPaid();
  ASSERT_FALSE(HasFatalFailure());
  Step6SixthMonth();
  ASSERT_FALSE(HasFatalFailure());
  Step6ChangeAToB();
  ASSERT_FALSE(HasFatalFailure());
  Step6RecoveredChange();
  ASSERT_FALSE(HasFatalFailure());
  Step6VoidedChange();
  ASSERT_FALSE(HasFatalFailure());
  Step8CloseRefusedWithBlockers();
  ASSERT_FALSE(HasFatalFailure());
  Step7Cancellations();
  ASSERT_FALSE(HasFatalFailure());
  Step8CloseAndPurge();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(engine_->clock().Sleeps(), std::vector<std::chrono::milliseconds>{});
}

// Three paths of money taken back, each on a customer of its own signed up
// at T and billed for January (31 days, to kM1) at T + 1 s.
class MoneyPaths : public LifeOfASale {
 protected:
  // A monthly plan of `fee` with a 50,000 credit limit.
  std::string Sold(const std::string& name, int64_t fee, int64_t money_back_days = 0, int64_t suspend_after = 1'000) {
    plans::PlanSettings s = Monthly(fee);
    s.CreditLimitMinor = 50'000;
    s.MoneyBackDays = money_back_days;
    s.SuspendAfterDays = suspend_after;
    return Publish(name, s);
  }
  int64_t SubNumber(const std::string& column, const std::string& sub) {
    return Count(Format("SELECT %s FROM subscriptions WHERE sub_id = %s", column, Lit(sub)));
  }
};

// Monthly 3,000 changed with 10 of January's 31 days left to yearly 60,000,
// sold for its 30-day window at 60,000 × 30 / 360 = 5,000: credit 967 and
// charge 1,612. Cancelled a day later, the credit note is trunc(5,000 ×
// 9 / 31) = 1,451, where the yearly fee would credit 17,419.
TEST_F(MoneyPaths, UpgradeMonthlyToYearlyThenCancelNow) {
  const std::string monthly = Sold("Monthly", 3'000);
  plans::PlanSettings y = Monthly(60'000);
  y.PeriodUnit = "year";
  y.CreditLimitMinor = 50'000;
  const std::string yearly = Publish("Yearly", y);
  ASSERT_FALSE(HasFailure());
  MoveTo(kT);
  const signup::SignupResult sold = SignUp(monthly, "Upgrader", "up@upgrade.example");
  MoveTo(kT + kSecond);
  RunBilling("issued 1 invoice(s)");

  MoveTo(kT + 21 * kDay);
  planchange::ChangeOutcome changed = changes().ChangeSubscriptionPlan(ctx_, sold.SubID, yearly, kStaff, "up", false);
  ASSERT_FALSE(changed.Err) << changed.Err.message();
  EXPECT_EQ(Lines(changed.InvoiceID),
            (std::vector<Line>{{"plan-change", 1, 0, 1'612}, {"plan-change-credit", 1, 0, -967}}));
  EXPECT_EQ(SubNumber("plan_window_end_ms", sold.SubID), kM1);
  EXPECT_EQ(SubNumber("plan_window_fee_minor", sold.SubID), 5'000);
  Audited("upgraded to yearly");

  MoveTo(kT + 22 * kDay);
  ASSERT_FALSE(cancellations().CancelSubscriptionNow(ctx_, sold.SubID, "moving on", kStaff));
  std::vector<billing::Invoice> notes;
  for (const billing::Invoice& inv : Invoices(sold.SubID)) {
    if (inv.TotalMinor < 0) notes.push_back(inv);
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].TotalMinor, -1'451);
  EXPECT_EQ(Lines(notes[0].InvoiceID), (std::vector<Line>{{"plan-cancel-credit", 1, 0, -1'451}}));
  EXPECT_EQ(EventData("subscription.cancelled_now", sold.SubID).value("credited_minor", int64_t{-1}), 1'451);
  EXPECT_EQ(SubStatus(sold.SubID), "terminated");
  Audited("cancelled after the upgrade");
}

// January paid in cash; a downgrade on the 12th credits 2,806 and charges
// 935, a credit note of 1,871 that the wallet spends on the customer's other
// subscription. Cancelled inside the money-back window the next day: January
// refunded, the note voided, and its spent 1,871 kept back from the cash
// refund, so that no credit is left and 1,129 go back in cash.
TEST_F(MoneyPaths, DowngradeInsideTheMoneyBackWindowThenCancel) {
  const std::string guaranteed = Sold("Guaranteed", 3'000, 14);
  const std::string small = Sold("Small", 1'000, 14);
  const std::string other = Sold("Other", 2'000);
  ASSERT_FALSE(HasFailure());
  MoveTo(kT);
  const signup::SignupResult sold = SignUp(guaranteed, "Downgrader", "down@downgrade.example");
  Result<signup::SignupResult> second = (*engine_->built().commercial.signup)
                                            .PortalSubscribe(ctx_, sold.OrgID, other, {"", "", "portal:" + sold.OrgID, {}});
  ASSERT_TRUE(second.ok()) << second.error().message();
  MoveTo(kT + kSecond);
  RunBilling("issued 2 invoice(s)");
  const std::string january = Invoices(sold.SubID).at(0).InvoiceID;
  const std::string other_january = Invoices(second->SubID).at(0).InvoiceID;
  const invoicing::PaymentStore& pay = *engine_->built().commercial.payments;
  ASSERT_TRUE(pay.RecordPayment(ctx_, sold.SubID, january, 3'000, "manual", kStaff, "jan").ok());

  MoveTo(kT + 2 * kDay);
  planchange::ChangeOutcome changed = changes().ChangeSubscriptionPlan(ctx_, sold.SubID, small, kStaff, "down", false);
  ASSERT_FALSE(changed.Err) << changed.Err.message();
  EXPECT_EQ(InvoiceByID(changed.InvoiceID).TotalMinor, -1'871);
  EXPECT_EQ(PaidSoFar(other_january), 1'871);
  EXPECT_EQ(Pool(sold.OrgID), 0);
  Audited("downgraded");

  MoveTo(kT + 3 * kDay);
  ASSERT_FALSE(cancellations().CancelSubscriptionNow(ctx_, sold.SubID, "not for us", kStaff));
  EXPECT_EQ(InvoiceByID(january).Status, "refunded");
  EXPECT_EQ(InvoiceByID(changed.InvoiceID).Status, "voided");
  EXPECT_EQ(SubStatus(sold.SubID), "terminated");
  EXPECT_EQ(Pool(sold.OrgID), 0);
  EXPECT_EQ(PaidSoFar(other_january), 1'871);
  EXPECT_EQ(OrgBalance(sold.OrgID), 2'000 - 1'871);
  const nlohmann::json data = EventData("subscription.cancelled_now", sold.SubID);
  EXPECT_EQ(data.value("money_back", false), true);
  EXPECT_EQ(data.value("refunded_minor", int64_t{-1}), 3'000);
  EXPECT_EQ(data.value("credit_notes_voided_minor", int64_t{-1}), 1'871);
  EXPECT_EQ(data.value("netted_minor", int64_t{-1}), 1'871);
  EXPECT_EQ(data.value("refunded_to_wallet_minor", int64_t{-1}), 0);
  Audited("money back after a downgrade");
}

// February's draft fails to issue and is voided; the next pass closes
// February without billing it again and the one after bills March, when
// January, unpaid since, is 45 days overdue and holds the subscription.
TEST_F(MoneyPaths, AVoidedCycleDraftThenTwoPassesAndDunning) {
  const std::string plan = Sold("Patient", 1'000, 0, 30);
  ASSERT_FALSE(HasFailure());
  MoveTo(kT);
  const signup::SignupResult sold = SignUp(plan, "Patient", "wait@patient.example");
  MoveTo(kT + kSecond);
  RunBilling("issued 1 invoice(s)");
  const std::string january = Invoices(sold.SubID).at(0).InvoiceID;

  MoveTo(kM1 + kSecond);
  FailNextIssue();
  Result<jobs::JobOperation> failed = engine_->RunJob("billing-cycle");
  PassAllBatches();
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_EQ(failed->Status, "failed") << failed->Summary;
  std::vector<billing::Invoice> inv = Invoices(sold.SubID);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[1].Status, "draft");
  EXPECT_EQ(SubNumber("billed_through_ms", sold.SubID), kM1);
  ASSERT_FALSE(
      (*engine_->built().commercial.adjustments).VoidInvoice(ctx_, inv[1].InvoiceID, "billed by mistake", kStaff));
  Audited("cycle draft voided");

  MoveTo(kM1 + 2 * kSecond);
  RunBilling("no periods due");
  EXPECT_EQ(SubNumber("billed_through_ms", sold.SubID), kM2);
  EXPECT_EQ(EventData("billing.period_taken_back", sold.SubID).value("invoice_id", std::string()), inv[1].InvoiceID);
  EXPECT_EQ(SubStatus(sold.SubID), "active");
  Audited("voided period passed");

  MoveTo(kM2 + kSecond);
  RunBilling("issued 1 invoice(s)");
  inv = Invoices(sold.SubID);
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv[2].PeriodStart, kM2);
  EXPECT_EQ(inv[2].PeriodEnd, kM3);
  EXPECT_EQ(inv[2].Status, "issued");
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'billing.period_taken_back'"), 1);
  EXPECT_EQ(SubStatus(sold.SubID), "suspended");
  EXPECT_EQ(Text("SELECT reason FROM subscription_holds WHERE sub_id = " + Lit(sold.SubID)),
            "invoice overdue: " + january);
  Audited("billing goes on, January dunned");
}

// ---------------------------------------------------------------------------
// Races from a second Store on the same database and clock.

constexpr int kRounds = 50;

// Runs a and b at once, each from its own thread.
template <typename A, typename B>
void AtOnce(A&& a, B&& b) {
  std::barrier start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    b();
  });
  start.arrive_and_wait();
  a();
  other.join();
}

TEST_F(LifeOfASale, TwoBillingPassesAtOnce) {
  plans::PlanSettings patient = Monthly(1'000);
  patient.CreditLimitMinor = 50'000;
  patient.SuspendAfterDays = 1'000;  // never held, so that every round settles
  const std::string plan = Publish("Patient", patient);
  MoveTo(kT);
  std::vector<std::string> subs;
  for (const char* org : {"One", "Two", "Three"}) {
    subs.push_back(SignUp(plan, org, std::string(org) + "@race.example").SubID);
  }
  Result<std::unique_ptr<store::Store>> second = engine_->SecondStore();
  ASSERT_TRUE(second.ok()) << second.error().message();
  const invoicing::testing::InvoicingObjects other_objects(**second);
  const invoicing::CycleStore& other = other_objects.cycle;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("round %d", round));
    // A week on each round: about one period in four starts.
    MoveTo(kT + kSecond + round * 7 * kDay);
    invoicing::CycleOutcome a, b;
    AtOnce([&] { a = engine_->built().commercial.cycle->RunBillingCycle(ctx_, "job:billing-cycle"); },
           [&] { b = other.RunBillingCycle(ctx_, "job:billing-cycle"); });
    ASSERT_TRUE(a.Err.ok()) << a.Err.message();
    ASSERT_TRUE(b.Err.ok()) << b.Err.message();
    Audited(Format("billing round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  // 49 weeks from the 10th of January: through the 10th of January 2026.
  for (const std::string& sub : subs) {
    EXPECT_EQ(Count("SELECT count(*) FROM invoices WHERE sub_id = " + Lit(sub)), 12) << sub;
    EXPECT_EQ(Count("SELECT billed_through_ms FROM subscriptions WHERE sub_id = " + Lit(sub)), At(2026, 1, 10) + kHour);
  }
  (*second)->Close();
}

TEST_F(LifeOfASale, DuplicatePaymentAndCreditRequestsFromBothStores) {
  Step1Plans();
  ASSERT_FALSE(HasFatalFailure());
  MoveTo(kT);
  signup::SignupResult sold = SignUp(sale_.plan_a, "Acme", "owner@acme.example");
  MoveTo(kT + kSecond);
  RunBilling("issued 1 invoice(s)");
  const std::string invoice = Invoices(sold.SubID).at(0).InvoiceID;
  Result<std::unique_ptr<store::Store>> second = engine_->SecondStore();
  ASSERT_TRUE(second.ok()) << second.error().message();
  const invoicing::testing::InvoicingObjects there_objects(**second);
  const invoicing::PaymentStore& here = *engine_->built().commercial.payments;
  const invoicing::PaymentStore& there = there_objects.payments;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("payment round %d", round));
    const std::string request = Format("rp-%d", round);
    Result<std::string> a = Error::New("not run"), b = Error::New("not run");
    AtOnce([&] { a = here.RecordPayment(ctx_, sold.SubID, invoice, 1, "manual", kStaff, request); },
           [&] { b = there.RecordPayment(ctx_, sold.SubID, invoice, 1, "manual", kStaff, request); });
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*a, *b);
    Audited(Format("payment round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_EQ(Count("SELECT count(*) FROM payments WHERE method = 'manual'"), kRounds);
  EXPECT_EQ(PaidSoFar(invoice), kRounds);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("credit round %d", round));
    const std::string request = Format("rc-%d", round);
    Result<std::string> a = Error::New("not run"), b = Error::New("not run");
    AtOnce([&] { a = here.ApplyCredit(ctx_, sold.OrgID, 10, "goodwill", kStaff, request); },
           [&] { b = there.ApplyCredit(ctx_, sold.OrgID, 10, "goodwill", kStaff, request); });
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*a, *b);
    Audited(Format("credit round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  // Every grant went straight on to the open invoice.
  EXPECT_EQ(Count("SELECT count(*) FROM credits"), kRounds);
  EXPECT_EQ(PaidSoFar(invoice), kRounds + 10 * kRounds);
  EXPECT_EQ(Pool(sold.OrgID), 0);
  EXPECT_EQ(OrgBalance(sold.OrgID), 3'500 - kRounds - 10 * kRounds);
  (*second)->Close();
}

// The races of taking money back and of plan changes: every round races on
// a customer of its own, signed up at T in its own organisation and billed
// for its first month by one run of the billing-cycle job at T + 1 s.
class SaleRaces : public LifeOfASale {
 protected:
  struct Customer {
    std::string org, sub;
  };

  void SetUp() override {
    LifeOfASale::SetUp();
    if (HasFatalFailure()) return;
    Result<std::unique_ptr<store::Store>> second = engine_->SecondStore();
    ASSERT_TRUE(second.ok()) << second.error().message();
    second_ = std::move(*second);
  }
  void TearDown() override {
    if (second_) second_->Close();
    second_.reset();
    LifeOfASale::TearDown();
  }
  store::Store& Second() { return *second_; }

  // A monthly plan of `fee` that is never held: its customers owe what
  // they owe for the whole run.
  plans::PlanSettings Racing(int64_t fee) {
    plans::PlanSettings s = Monthly(fee);
    s.CreditLimitMinor = 50'000;
    s.SuspendAfterDays = 1'000;
    return s;
  }
  // kRounds customers of a new plan of `fee`, named `plan`.
  std::vector<Customer> Customers(const std::string& plan_name, int64_t fee) {
    const std::string plan = Publish(plan_name, Racing(fee));
    MoveTo(kT);
    std::vector<Customer> out;
    for (int round = 0; round < kRounds; ++round) {
      signup::SignupResult got =
          SignUp(plan, Format("%s %d", plan_name, round), Format("%s-%d@race.example", plan_name, round));
      EXPECT_EQ(got.Status, "active");
      out.push_back({got.OrgID, got.SubID});
    }
    MoveTo(kT + kSecond);
    RunBilling(Format("issued %d invoice(s)", kRounds));
    return out;
  }
  // Phase one of a plan change alone, as a change whose issue failed leaves
  // it: the switch, the draft and the open operation. The draft's id.
  std::string DraftedChange(const Customer& c, const std::string& target, const std::string& request) {
    Result<std::string> draft = engine_->built().commercial.plan_change_attempts->changePlanAttempt(
        ctx_, c.sub, target, kStaff, request, false);
    EXPECT_TRUE(draft.ok()) << draft.error().message();
    EXPECT_EQ(Done(c, request), 0);
    return draft.ok() ? *draft : "";
  }
  int64_t Done(const Customer& c, const std::string& request) {
    return Count("SELECT done FROM plan_change_operations WHERE operation_key = " +
                 Lit(planchange::planOperationKey(c.sub, request)));
  }
  int64_t Total(const std::string& invoice) {
    return Count("SELECT total_minor FROM invoices WHERE invoice_id = " + Lit(invoice));
  }
  std::string Status(const std::string& invoice) {
    return Text("SELECT status FROM invoices WHERE invoice_id = " + Lit(invoice));
  }

  std::unique_ptr<store::Store> second_;
};

// A credit grant's sweep against the void of a credit note whose credit it
// may spend: the two are fenced on the organisation, so exactly one wins.
// Either the void took the note's 1,355 out of the wallet first and the
// sweep paid the grant's 100 alone, or the sweep paid 1,455 and the void is
// refused because the note's credit was applied.
TEST_F(SaleRaces, WalletSweepAgainstACreditNoteVoid) {
  const std::vector<Customer> customers = Customers("Dear", 3'000);
  const std::string cheap = Publish("Cheap", Racing(1'000));
  ASSERT_FALSE(HasFatalFailure());
  MoveTo(kT + 10 * kDay);
  const invoicing::testing::InvoicingObjects there_objects(Second());
  const invoicing::PaymentStore& here = *engine_->built().commercial.payments;
  const invoicing::AdjustmentStore& there = there_objects.adjustments;
  int void_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("sweep round %d", round));
    const Customer& c = customers[round];
    const std::string month = Invoices(c.sub).at(0).InvoiceID;
    // 21 of 31 days left: 2,032 credited on Dear, 677 charged on Cheap.
    const std::string note = DraftedChange(c, cheap, "down");
    ASSERT_EQ(Total(note), 677 - 2'032);
    ASSERT_EQ(Pool(c.org), 1'355);
    Result<std::string> grant = Error::New("not run");
    Error voided = Error::New("not run");
    AtOnce([&] { grant = here.ApplyCredit(ctx_, c.org, 100, "goodwill", kStaff, Format("sweep-%d", round)); },
           [&] { voided = there.VoidInvoice(ctx_, note, "taken back", kStaff); });
    ASSERT_TRUE(grant.ok()) << grant.error().message();
    if (!voided) {
      ++void_won;
      EXPECT_EQ(Status(note), "voided");
      EXPECT_EQ(PaidSoFar(month), 100);
      EXPECT_EQ(OrgBalance(c.org), 3'000 - 100);
      EXPECT_EQ(Done(c, "down"), 1);  // the void released the change
    } else {
      EXPECT_TRUE(Is(voided, invoicing::ErrCreditNoteApplied)) << voided.message();
      EXPECT_EQ(Status(note), "draft");
      EXPECT_EQ(PaidSoFar(month), 1'455);
      EXPECT_EQ(OrgBalance(c.org), 3'000 - 1'355 - 100);
      EXPECT_EQ(Done(c, "down"), 0);
    }
    EXPECT_EQ(Status(month), "issued");
    EXPECT_EQ(Pool(c.org), 0);
    Audited(Format("sweep round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  RecordProperty("void_won", void_won);
}

// A plan change against "Run billing" and the payment of the period it
// issues, at a period's start that no pass billed yet. Both settle first,
// so in either order month 2 is billed once, on the old plan, before the
// change prices its rest: 18 of 28 days, 1,928 credited on Small and
// 3,857 charged on Large.
TEST_F(SaleRaces, PlanChangeAgainstASettleOfItsPeriod) {
  const std::vector<Customer> customers = Customers("Small", 3'000);
  const std::string large = Publish("Large", Racing(6'000));
  ASSERT_FALSE(HasFatalFailure());
  const int64_t now = kM1 + 10 * kDay;
  MoveTo(now);
  const planchange::OperationStore& changes = *engine_->built().commercial.plan_changes;
  const invoicing::testing::InvoicingObjects other_objects(Second());
  const invoicing::CycleStore& other = other_objects.cycle;
  const invoicing::PaymentStore& other_pay = other_objects.payments;
  // Who issued month 2 tells which side settled first.
  constexpr const char* kSettler = "settler";
  int settle_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("change round %d", round));
    const Customer& c = customers[round];
    planchange::ChangeOutcome changed;
    Result<invoicing::BilledInvoice> billed = Error::New("not run");
    Result<std::string> paid = Error::New("not run");
    AtOnce([&] { changed = changes.ChangeSubscriptionPlan(ctx_, c.sub, large, kStaff, "up", false); },
           [&] {
             billed = other.BillSubscription(ctx_, c.sub, kSettler);
             if (!billed.ok()) return;
             paid = other_pay.RecordPayment(ctx_, c.sub, billed->InvoiceID, billed->TotalMinor, "manual", kSettler,
                                            Format("settle-%d", round));
           });
    ASSERT_FALSE(changed.Err) << changed.Err.message();
    ASSERT_TRUE(billed.ok()) << billed.error().message();
    ASSERT_TRUE(paid.ok()) << paid.error().message();
    std::vector<billing::Invoice> inv = Invoices(c.sub);
    ASSERT_EQ(inv.size(), 3u);
    EXPECT_EQ(inv[1].InvoiceID, billed->InvoiceID);
    EXPECT_EQ(inv[1].PeriodStart, kM1);
    EXPECT_EQ(inv[1].PeriodEnd, kM2);
    EXPECT_EQ(inv[1].TotalMinor, 3'000);
    EXPECT_EQ(inv[1].Status, "paid");
    EXPECT_EQ(Lines(inv[1].InvoiceID), (std::vector<Line>{{"plan.recurrent", 1, 0, 3'000}}));
    const std::string issuer = Text(
        "SELECT actor FROM events WHERE event_type = 'invoice.issued' AND aggregate_id = " + Lit(inv[1].InvoiceID));
    EXPECT_TRUE(issuer == kSettler || issuer == kStaff) << issuer;
    settle_first += issuer == kSettler;
    EXPECT_EQ(inv[2].InvoiceID, changed.InvoiceID);
    EXPECT_EQ(inv[2].PeriodStart, now);
    EXPECT_EQ(inv[2].PeriodEnd, kM2);
    EXPECT_EQ(inv[2].Status, "issued");
    EXPECT_EQ(Lines(changed.InvoiceID),
              (std::vector<Line>{{"plan-change", 1, 0, 3'857}, {"plan-change-credit", 1, 0, -1'928}}));
    EXPECT_EQ(Text("SELECT plan_id FROM subscriptions WHERE sub_id = " + Lit(c.sub)), large);
    EXPECT_EQ(Count("SELECT billed_through_ms FROM subscriptions WHERE sub_id = " + Lit(c.sub)), kM2);
    EXPECT_EQ(Done(c, "up"), 1);
    // Month 1 still owed, month 2 paid, the change's 1,929 owed.
    EXPECT_EQ(OrgBalance(c.org), 3'000 + 1'929);
    Audited(Format("change round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  RecordProperty("settle_first", settle_first);
}

// The void of a plan change's drafted invoice against the recovery that
// issues it, on odd rounds as the "addon-recovery" job run through the jobs
// API. The wallet holds enough to pay the invoice once it is issued, so
// exactly one wins: the void, or the issue and the wallet's payment, after
// which the void is refused. Either way the change ends done and the
// recovery reports no failure.
TEST_F(SaleRaces, VoidOfAPlanChangeInvoiceAgainstItsRecovery) {
  const std::vector<Customer> customers = Customers("Start", 1'000);
  const std::string grow = Publish("Grow", Racing(4'000));
  ASSERT_FALSE(HasFatalFailure());
  MoveTo(kT + 2 * kSecond);
  const invoicing::PaymentStore& pay = *engine_->built().commercial.payments;
  for (int round = 0; round < kRounds; ++round) {
    // Its sweep pays month 1: 9,000 stay in the wallet.
    ASSERT_TRUE(
        pay.ApplyCredit(ctx_, customers[round].org, 10'000, "prepaid", kStaff, Format("wallet-%d", round)).ok());
  }
  MoveTo(kT + 10 * kDay);
  const planchange::OperationStore& changes = *engine_->built().commercial.plan_changes;
  const invoicing::testing::InvoicingObjects there_objects(Second());
  const invoicing::AdjustmentStore& there = there_objects.adjustments;
  int void_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("recovery round %d", round));
    const Customer& c = customers[round];
    ASSERT_EQ(Pool(c.org), 9'000);
    // 21 of 31 days left: 677 credited on Start, 2,709 charged on Grow.
    const std::string draft = DraftedChange(c, grow, "up");
    ASSERT_EQ(Total(draft), 2'709 - 677);
    const bool through_job = round % 2 == 1;
    Result<jobs::JobOperation> job = Error::New("not run");
    planchange::RecoveryOutcome recovered;
    Error voided = Error::New("not run");
    AtOnce(
        [&] {
          if (through_job) {
            job = engine_->RunJob("addon-recovery");
          } else {
            recovered = changes.RecoverPlanChanges(ctx_);
          }
        },
        [&] { voided = there.VoidInvoice(ctx_, draft, "taken back", kStaff); });
    if (through_job) {
      ASSERT_TRUE(job.ok()) << job.error().message();
      EXPECT_EQ(job->Status, "succeeded") << job->Summary;
      recovered.Completed = job->Summary == "completed 1 plan change(s) and their invoices" ? 1 : 0;
      if (recovered.Completed == 0) {
        EXPECT_EQ(job->Summary, "completed 0 plan change(s) and their invoices");
      }
    } else {
      EXPECT_FALSE(recovered.Err) << recovered.Err.message();
      EXPECT_LE(recovered.Completed, 1);
    }
    EXPECT_EQ(Done(c, "up"), 1);
    if (!voided) {
      ++void_won;
      EXPECT_EQ(Status(draft), "voided");
      EXPECT_EQ(PaidSoFar(draft), 0);
      EXPECT_EQ(Pool(c.org), 9'000);
      EXPECT_EQ(OrgBalance(c.org), -9'000);
    } else {
      EXPECT_TRUE(Is(voided, store::ErrInvoiceStatus)) << voided.message();
      EXPECT_EQ(recovered.Completed, 1);
      EXPECT_EQ(Status(draft), "paid");
      EXPECT_EQ(PaidSoFar(draft), 2'032);
      EXPECT_EQ(Pool(c.org), 9'000 - 2'032);
      EXPECT_EQ(OrgBalance(c.org), -9'000 + 2'032);
    }
    // The void releases the operation, not the switch.
    EXPECT_EQ(Text("SELECT plan_id FROM subscriptions WHERE sub_id = " + Lit(c.sub)), grow);
    Audited(Format("recovery round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  RecordProperty("void_won", void_won);
}

// A money-back cancellation against a wallet sweep that may spend the
// credit of the subscription's downgrade note (drafted, 1,871) on the
// customer's other subscription. Both are fenced on the organisation: the
// sweep first pays 1,871 of the other's January and the cancellation keeps
// it back from the cash refund, or the cancellation voids the note first
// and the sweep finds nothing. Either way no credit is left.
TEST_F(SaleRaces, CancelNowAgainstTheWalletSweep) {
  plans::PlanSettings guarded = Racing(3'000), small = Racing(1'000);
  guarded.MoneyBackDays = small.MoneyBackDays = 14;
  const std::string guaranteed = Publish("Guaranteed", guarded);
  const std::string downgrade = Publish("Small", small);
  const std::string other = Publish("Other", Racing(2'000));
  ASSERT_FALSE(HasFatalFailure());
  MoveTo(kT);
  std::vector<Customer> customers;
  std::vector<std::string> others;
  for (int round = 0; round < kRounds; ++round) {
    signup::SignupResult got =
        SignUp(guaranteed, Format("Guarded %d", round), Format("guarded-%d@race.example", round));
    customers.push_back({got.OrgID, got.SubID});
    Result<signup::SignupResult> second = (*engine_->built().commercial.signup)
                                              .PortalSubscribe(ctx_, got.OrgID, other, {"", "", "portal:" + got.OrgID, {}});
    ASSERT_TRUE(second.ok()) << second.error().message();
    others.push_back(second->SubID);
  }
  MoveTo(kT + kSecond);
  RunBilling(Format("issued %d invoice(s)", 2 * kRounds));
  const invoicing::PaymentStore& pay = *engine_->built().commercial.payments;
  for (int round = 0; round < kRounds; ++round) {
    const Customer& c = customers[round];
    ASSERT_TRUE(pay.RecordPayment(ctx_, c.sub, Invoices(c.sub).at(0).InvoiceID, 3'000, "manual", kStaff,
                                  Format("jan-%d", round))
                    .ok());
  }
  MoveTo(kT + 2 * kDay);
  const invoicing::testing::InvoicingObjects there_objects(Second());
  const invoicing::PaymentStore& there = there_objects.payments;
  int sweep_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("money-back round %d", round));
    const Customer& c = customers[round];
    const std::string january = Invoices(c.sub).at(0).InvoiceID;
    const std::string other_january = Invoices(others[round]).at(0).InvoiceID;
    const std::string note = DraftedChange(c, downgrade, "down");
    ASSERT_EQ(Total(note), -1'871);
    ASSERT_EQ(Pool(c.org), 1'871);
    Error cancelled = Error::New("not run");
    AtOnce([&] { cancelled = cancellations().CancelSubscriptionNow(ctx_, c.sub, "not for us", kStaff); },
           [&] { there.ApplyWalletSweep(ctx_, c.org, kStaff); });
    ASSERT_FALSE(cancelled) << cancelled.message();
    EXPECT_EQ(Status(january), "refunded");
    EXPECT_EQ(Status(note), "voided");
    EXPECT_EQ(Pool(c.org), 0);
    const int64_t spent = PaidSoFar(other_january);
    EXPECT_TRUE(spent == 0 || spent == 1'871) << spent;
    sweep_first += spent > 0;
    const nlohmann::json data = EventData("subscription.cancelled_now", c.sub);
    EXPECT_EQ(data.value("netted_minor", int64_t{-1}), spent);
    EXPECT_EQ(data.value("credit_notes_voided_minor", int64_t{-1}), 1'871);
    EXPECT_EQ(OrgBalance(c.org), 2'000 - spent);
    Audited(Format("money-back round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  RecordProperty("sweep_first", sweep_first);
}

// A cancellation against the settle of February, ten days into it, with
// January billed. Settled first, February is billed in full and its 18 of
// 28 days left are credited, trunc(3,000 × 18 / 28) = 1,928; cancelled
// first, February is never billed and nothing is credited. A settle that
// bills February while the cancellation runs is credited as if first.
TEST_F(SaleRaces, CancelNowAgainstASettle) {
  const std::vector<Customer> customers = Customers("Leaving", 3'000);
  ASSERT_FALSE(HasFatalFailure());
  const int64_t now = kM1 + 10 * kDay;
  MoveTo(now);
  const invoicing::testing::InvoicingObjects other_objects(Second());
  const invoicing::CycleStore& other = other_objects.cycle;
  int settle_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(Format("settle round %d", round));
    const Customer& c = customers[round];
    Error cancelled = Error::New("not run");
    invoicing::CycleOutcome settled;
    AtOnce([&] { cancelled = cancellations().CancelSubscriptionNow(ctx_, c.sub, "moving on", kStaff); },
           [&] { settled = other.settleSubscription(ctx_, c.sub, now, "job:billing-cycle"); });
    ASSERT_FALSE(cancelled) << cancelled.message();
    EXPECT_TRUE(!settled.Err || Is(settled.Err, store::ErrInvoiceStatus)) << settled.Err.message();
    EXPECT_EQ(SubStatus(c.sub), "terminated");
    std::vector<billing::Invoice> inv = Invoices(c.sub);
    int64_t february = 0, credit = 0;
    for (const billing::Invoice& i : inv) {
      if (i.PeriodStart == kM1) february += i.TotalMinor;
      if (i.TotalMinor < 0) credit -= i.TotalMinor;
    }
    EXPECT_TRUE(february == 0 || february == 3'000) << february;
    EXPECT_EQ(credit, february == 0 ? 0 : 1'928);
    EXPECT_EQ(EventData("subscription.cancelled_now", c.sub).value("credited_minor", int64_t{-1}), credit);
    settle_first += february > 0;
    Audited(Format("settle round %d", round));
    ASSERT_FALSE(HasFatalFailure());
  }
  RecordProperty("settle_first", settle_first);
}

}  // namespace
}  // namespace quarnel::commercial::testing
