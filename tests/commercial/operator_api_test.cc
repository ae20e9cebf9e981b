// The operator's money routes on an engine built from the console's
// start-up phases, as an operator drives them with curl: a sale sold twice
// under one request id, billed, paid twice under one request id, paid off
// and refunded; another billed and voided. The organisation and the plan
// are made through their stores; the ledger audit closes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "accounts/store.h"
#include "billing/credit_store.h"
#include "engine.h"
#include "ledger_audit.h"
#include "plans/store.h"

namespace quarnel::commercial::testing {
namespace {

using nlohmann::json;

// One chain of ids carries the test: the organisation and plan ids go into each sale, each sale
// answers an invoice id, and those two ids drive the payment, refund and void calls. Setup talks
// to the stores directly, while the money steps go through Call, so their status codes and JSON
// bodies are checked as a client gets them. Order matters, because the totals near the end count
// the rows left by everything before them.
constexpr const char* kStaff = "operator";
constexpr int64_t kT0 = 1'736'467'200'000;  // 10 January 2025

TEST(OperatorAPIE2E, SellBillPayVoidAndRefundOnceEach) {
  Result<std::unique_ptr<InProcessEngine>> started = InProcessEngine::Start(kT0);
  ASSERT_TRUE(started.ok()) << started.error().message();
  InProcessEngine& e = **started;
  const Context ctx = Context::Background();
  Result<std::string> org = accounts::OrgStore(e.store()).CreateOrganization(ctx, "Acme", "customer", kStaff);
  ASSERT_TRUE(org.ok()) << org.error().message();
  // A returned Error reads as true when it holds a failure, so success is ASSERT_FALSE here but
  // ASSERT_TRUE on a Result's ok().
  ASSERT_FALSE(billing::CreditStore(e.store()).SetOrgCreditPolicy(ctx, *org, "unlimited", 0, kStaff));
  Result<std::string> group = plans::PlanGroupStore(e.store()).CreatePlanGroup(ctx, "Web", kStaff);
  ASSERT_TRUE(group.ok()) << group.error().message();
  const plans::PlanStore& catalogue = *e.built().commercial.plans;
  Result<std::string> plan = catalogue.CreatePlan(ctx, "", *group, "Monthly", false, kStaff);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  plans::PlanSettings monthly;
  monthly.BillingType = "paid";
  monthly.RecurrentFeeMinor = 1000;
  monthly.PeriodUnit = "month";
  monthly.PeriodSize = 1;
  ASSERT_TRUE(catalogue.PublishRevisionChecked(ctx, *plan, monthly, {}, {}, {}, kStaff).ok());

  // A lambda that returns a value cannot use ASSERT_*, so a bad status is recorded and the test
  // goes on with whatever body came back.
  auto ok = [](const panel::testing::Reply& r) {
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  };
  auto sell = [&](const std::string& request) {
    const json sale = {{"owner_org", *org}, {"plan_id", *plan}, {"request_id", request}};
    const std::string first = ok(e.Call("POST", "/api/subscriptions", sale.dump())).value("sub_id", "");
    EXPECT_EQ(ok(e.Call("POST", "/api/subscriptions", sale.dump())).value("sub_id", ""), first) << "sold once";
    ok(e.Call("POST", "/api/subscriptions/" + first + "/activate"));
    const json billed = ok(e.Call("POST", "/api/subscriptions/" + first + "/invoice"));
    EXPECT_EQ(billed.value("total_minor", 0), 1000);
    // This request carries no id of its own; comparing the whole reply shows that the repeat
    // answers the same invoice instead of billing another period.
    EXPECT_EQ(ok(e.Call("POST", "/api/subscriptions/" + first + "/invoice")), billed) << "billed once";
    return billed.value("invoice_id", "");
  };
  const std::string paid = sell("sale-1");
  const std::string voided = sell("sale-2");
  // Four sale requests were posted under two ids, so two subscriptions are right and four would
  // mean that a repeat sold again.
  EXPECT_EQ(ok(e.Call("GET", "/api/subscriptions")).value("total", 0), 2);

  const std::string part = json{{"request_id", "pay-1"}, {"amount_minor", 400}}.dump();
  const std::string payment = ok(e.Call("POST", "/api/invoices/" + paid + "/pay", part)).value("payment_id", "");
  EXPECT_EQ(ok(e.Call("POST", "/api/invoices/" + paid + "/pay", part)).value("payment_id", ""), payment);
  // The same body was posted twice; 400 rather than 800 shows that the repeat took no money.
  EXPECT_EQ(ok(e.Call("GET", "/api/invoices/" + paid)).value("paid_minor", 0), 400);
  // The rest, 1000 - 400 = 600, needs a new request id, since "pay-1" already stands for the first
  // payment.
  ok(e.Call("POST", "/api/invoices/" + paid + "/pay", json{{"request_id", "pay-2"}, {"amount_minor", 600}}.dump()));
  EXPECT_EQ(ok(e.Call("GET", "/api/invoices/" + paid))["invoice"].value("status", ""), "paid");
  ok(e.Call("POST", "/api/invoices/" + paid + "/refund", R"({"reason":"goodwill"})"));
  ok(e.Call("POST", "/api/invoices/" + voided + "/void", R"({"reason":"sold by mistake"})"));

  const json payments = ok(e.Call("GET", "/api/payments"));
  // The rows are 400, 600 and one refund for the whole invoice. Neither the repeated "pay-1" nor
  // the void of the unpaid invoice adds one.
  EXPECT_EQ(payments.value("total", 0), 3) << "two payments and a refund: " << payments;
  const json refunded = ok(e.Call("GET", "/api/invoices?status=refunded"));
  EXPECT_EQ(refunded.value("total", 0), 1);
  EXPECT_EQ(ok(e.Call("GET", "/api/invoices?status=voided")).value("total", 0), 1);

  Result<std::vector<std::string>> faults = AuditLedger(ctx, e.store());
  // An error here means the audit could not run; the faults it found are the list compared next,
  // which a failure prints in full.
  ASSERT_TRUE(faults.ok()) << faults.error().message();
  EXPECT_EQ(*faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace quarnel::commercial::testing
