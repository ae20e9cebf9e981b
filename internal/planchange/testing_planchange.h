// A migrated database with one organisation of unlimited credit, priced
// monthly plans in one group and active subscriptions settled through the
// billing cycle, so that a plan change drafts real lines; and the plan
// change services over any store. For the plan change tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "billing/invoices_store.h"
#include "billing/lines.h"
#include "billing/plan_operations_store.h"
#include "billing/testing_credit.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/instances.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/testing_objects.h"
#include "planchange/attempt.h"
#include "planchange/operations.h"
#include "plans/spec.h"
#include "plans/store.h"
#include "signup/testing_objects.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::planchange::testing {

using dovrindb::Lit;

constexpr int64_t kDay = 86'400'000;

// Midnight UTC of 10 January 2025, in Unix ms.
inline int64_t kStart() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(sys_days{year{2025} / January / day{10}}.time_since_epoch()).count();
}

inline plans::PlanSpec Monthly(int64_t fee) {
  plans::PlanSpec spec;
  spec.Settings.BillingType = "paid";
  spec.Settings.RecurrentFeeMinor = fee;
  spec.Settings.PeriodUnit = "month";
  spec.Settings.PeriodSize = 1;
  return spec;
}

// The attempts and the operations over one store, with what they stand on
// as start-up builds it.
struct Changes {
  Changes(store::Store& st, hosting::HostedInstances* hosted)
      : invoicing(st),
        signup(st, hosted),
        pricing(st, invoicing.drafts, invoicing.cycle, invoicing.periods, invoicing.subs.credit, hosted),
        ops(st, pricing, invoicing.payments, invoicing.subs.plans.catalogue, signup.signup, hosted),
        cycle(invoicing.cycle) {}
  invoicing::testing::InvoicingObjects invoicing;
  signup::testing::SignupObjects signup;
  Attempts pricing;
  OperationStore ops;
  const invoicing::CycleStore& cycle;
};

class PlanChangeDbTest : public billing::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    clock_.Set(kStart());
    Org("org_1", "unlimited", 0, true);
    Exec("INSERT INTO plan_groups (group_id, name, sort, created, updated) VALUES ('pg_1','Web',7,1,2)");
    Plan("plan_1", Monthly(1000));
    Plan("plan_2", Monthly(2000));
    Plan("plan_3", Monthly(3000));
    changes_ = std::make_unique<Changes>(*st_, nullptr);
  }
  void TearDown() override {
    changes_.reset();
    LedgerDbTest::TearDown();
  }

  const OperationStore& ops() const { return changes_->ops; }

  // A plan of `group` whose head is `revision` with that spec; none is
  // written for revision 0 or when `spec_row` is false.
  void Plan(const std::string& id, const plans::PlanSpec& spec, const std::string& group = "pg_1", int64_t revision = 1,
            const std::string& status = "active", bool spec_row = true) {
    Exec(
        Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, "
               "updated, group_id) VALUES (%s,'','',%s,0,%s,%d,1,1,%s)",
               Lit(id), Lit("Plan " + id), Lit(status), revision, Lit(group)));
    if (revision > 0 && spec_row) {
      Exec(
          Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) VALUES "
                 "(%s,%s,%d,1,%s,1)",
                 Lit(plans::revisionKey(id, revision)), Lit(id), revision, Lit(json::Encode(spec))));
    }
  }
  // An active subscription of org_1 on `plan` from now, never billed.
  void NewSub(const std::string& id, const std::string& plan = "plan_1", int64_t trial_ends_at = 0) {
    const int64_t now = clock_.NowMillis();
    Exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
               "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms, interval_json) "
               "VALUES (%s,'org_1','org_1',%s,1,'USD','active',1,%d,%d,0,%d,%d,0,'')",
               Lit(id), Lit(plan), trial_ends_at, now, now, now));
  }
  // NewSub with its first period billed in advance by the cycle, then the
  // clock ten days on: a change now credits and charges two thirds.
  void SettledSub(const std::string& id, const std::string& plan = "plan_1") {
    NewSub(id, plan);
    invoicing::CycleOutcome out = changes_->cycle.settleSubscription(ctx_, id, clock_.NowMillis(), "job:billing-cycle");
    ASSERT_FALSE(out.Err) << out.Err.message();
    ASSERT_EQ(out.Issued, 1);
    clock_.Set(clock_.NowMillis() + 10 * kDay);
  }
  // A draft invoice of `sub` with one line of `amount`; its id.
  std::string DraftInvoice(const std::string& sub, int64_t amount = 500) {
    const int64_t now = clock_.NowMillis();
    billing::RowInsert inv = billing::invoiceInsert(sub, billing::kCurrency, now, now + 20 * kDay, amount, now);
    billing::RowInsert line =
        billing::invoiceLineInsert(inv.ID, billing::extraInvoiceLine({"plan.change", 1, amount, amount}), now);
    EXPECT_FALSE(Run({inv.Statement, line.Statement}));
    return inv.ID;
  }
  // An open operation row as phase one writes it.
  void OpenOperation(const std::string& key, const std::string& sub, const std::string& invoice_id,
                     const std::string& actor = "staff") {
    Exec(billing::planChangeOperationInsert({.Xid = {},
                                             .Key = key,
                                             .SubID = sub,
                                             .TargetPlan = "plan_2",
                                             .InvoiceID = invoice_id,
                                             .Actor = actor,
                                             .ResourceKeys = {},
                                             .Created = clock_.NowMillis()}));
  }

  // A store on the fixture's clock whose first batch that issues an invoice
  // fails with `refusal`; every later text goes through.
  std::unique_ptr<store::Store> IssueFailingOnce(const Error& refusal) {
    auto refused = std::make_shared<std::atomic<bool>>(false);
    store::Store::Options opts{clock_};
    opts.before_send = [refused, refusal](std::string_view text) {
      if (!text.starts_with("ATOMIC") || text.find("'invoice.issued'") == std::string_view::npos) return Error();
      return refused->exchange(true) ? Error() : refusal;
    };
    return OpenStore(2, opts);
  }

  std::string Text(const std::string& stmt) {
    auto v = Column(stmt);
    return v.empty() ? "<none>" : v[0];
  }
  std::string InvoiceStatus(const std::string& id) {
    return Text("SELECT status FROM invoices WHERE invoice_id=" + Lit(id));
  }
  int64_t Done(const std::string& key) {
    return Count("SELECT done FROM plan_change_operations WHERE operation_key=" + Lit(key));
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  int64_t Invoices(const std::string& sub) { return Count("SELECT count(*) FROM invoices WHERE sub_id=" + Lit(sub)); }

  std::unique_ptr<Changes> changes_;
};

}  // namespace quarnel::planchange::testing
