// A migrated database with priced plans and subscriptions billed through the
// billing cycle, for the tests of taking invoices back, plan changes and
// immediate cancellation. Every invoice voided or refunded in a test is
// checked to net to 0 in the ledger when the test ends. Used from the
// test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/testing_billing.h"
#include "billing/testing_credit.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/payments_store.h"
#include "invoicing/testing_objects.h"
#include "plans/spec.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::invoicing::testing {

using dovrindb::Lit;

inline constexpr int64_t kDay = 86'400'000;

// Midnight UTC of a calendar day, in Unix ms.
inline int64_t At(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count();
}

// April has 30 days: a month billed from its first has ten days left on
// the 21st.
inline const int64_t kApril = At(2025, 4, 1);
inline const int64_t kMay = At(2025, 5, 1);
inline const int64_t kTenDaysLeft = At(2025, 4, 21);

inline plans::PlanSpec PaidSpec(int64_t fee, std::string_view unit = "month") {
  plans::PlanSpec spec;
  spec.Settings = billing::testing::monthly(fee);
  spec.Settings.PeriodUnit = std::string(unit);
  return spec;
}

inline plans::PlanSpec FreeSpec() {
  plans::PlanSpec spec = PaidSpec(0);
  spec.Settings.BillingType = std::string(plans::kBillingWithout);
  return spec;
}

// How a subscription row starts; what a test does not set is that of a
// billed subscription in service since kApril, never settled.
struct SubSpec {
  std::string plan = "plan_a";
  int64_t revision = 1;
  std::string status = "active";
  int64_t created = kApril;
  int64_t trial_ends_at = 0;
  int64_t billed = 1;
  std::string payer = "org_1";
};

class BilledDbTest : public billing::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    Org("org_1", "unlimited", 0, true);
    clock_.Set(kApril);
    drafts_ = &objects_.on(*st_).drafts;
  }
  void TearDown() override {
    if (st_ != nullptr) ExpectTakenBackNetZero();
    drafts_ = nullptr;
    objects_.clear();
    LedgerDbTest::TearDown();
  }

  CycleStore cycle() { return objects_.on(*st_).cycle; }
  PaymentStore payments() { return objects_.on(*st_).payments; }

  // A plan whose revision `revision` is `spec` (head: the highest written).
  void Plan(const std::string& id, const plans::PlanSpec& spec, int64_t revision = 1,
            const std::string& status = "active") {
    if (Count("SELECT count(*) FROM plans WHERE plan_id=" + Lit(id)) == 0) {
      Exec(Format("INSERT INTO plans (plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, "
                  "created, updated, group_id) VALUES (%s,'','',%s,0,%s,%d,1,1,'pg_1')",
                  Lit(id), Lit(id), Lit(status), revision));
    } else {
      Exec(Format("UPDATE plans SET head_revision=%d WHERE plan_id=%s", revision, Lit(id)));
    }
    Exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                "VALUES (%s,%s,%d,1,%s,1)",
                Lit(Format("%s:%d", id, revision)), Lit(id), revision, Lit(json::Encode(spec))));
  }
  void Sub(const std::string& id, const SubSpec& s = {}) {
    Exec(Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, status, "
                "billed, trial_ends_at, period_start, period_end, created, updated, billed_through_ms, interval_json) "
                "VALUES (%s,'org_1',%s,%s,%d,'USD',%s,%d,%d,%d,0,%d,%d,0,'')",
                Lit(id), Lit(s.payer), Lit(s.plan), s.revision, Lit(s.status), s.billed, s.trial_ends_at, s.created,
                s.created, s.created));
  }
  // Settles the subscription at `now`, the clock moved there first.
  void Settle(const std::string& sub, int64_t now) {
    clock_.Set(now);
    CycleOutcome got = cycle().settleSubscription(ctx_, sub, now, "job:billing-cycle");
    ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  }
  // A subscription on `plan` billed for April, at kApril.
  void BilledSub(const std::string& id, SubSpec s = {}) {
    Sub(id, s);
    Settle(id, kApril);
  }
  // The invoice of the subscription whose period starts at `start`.
  std::string InvoiceAt(const std::string& sub, int64_t start) {
    auto v = Column(Format("SELECT invoice_id FROM invoices WHERE sub_id=%s AND period_start=%d", Lit(sub), start));
    return v.empty() ? "<none>" : v[0];
  }
  // A draft of the lines' total, not issued.
  std::string Draft(const std::string& sub, int64_t start, int64_t end, const std::vector<billing::ExtraLine>& lines) {
    auto got = drafts_->draftInvoice(ctx_, sub, start, end, "operator", lines);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? got->InvoiceID : "<none>";
  }
  std::string Issued(const std::string& sub, int64_t start, int64_t end, int64_t amount) {
    const std::string id = Draft(sub, start, end, {{"adjustment", 1, amount, amount}});
    Error err = payments().IssueInvoice(ctx_, id, "operator");
    EXPECT_TRUE(err.ok()) << err.message();
    return id;
  }
  void Pay(const std::string& sub, const std::string& invoice, int64_t amount, const std::string& request) {
    auto got = payments().RecordPayment(ctx_, sub, invoice, amount, "bank", "operator", request);
    ASSERT_TRUE(got.ok()) << got.error().message();
  }

  std::string Status(const std::string& invoice) {
    auto v = Column("SELECT status FROM invoices WHERE invoice_id=" + Lit(invoice));
    return v.empty() ? "<none>" : v[0];
  }
  std::string SubText(const std::string& sub, const std::string& column) {
    auto v = Column(Format("SELECT %s FROM subscriptions WHERE sub_id=%s", column, Lit(sub)));
    return v.empty() ? "<none>" : v[0];
  }
  int64_t SubNumber(const std::string& sub, const std::string& column) {
    return Count(Format("SELECT %s FROM subscriptions WHERE sub_id=%s", column, Lit(sub)));
  }
  // "kind amount" of the invoice's own ledger rows, in the order written.
  std::vector<std::string> LedgerOf(const std::string& invoice) {
    auto rs = conn().Query(ctx_, "SELECT kind, amount_minor FROM financial_ledger WHERE ref_id=" + Lit(invoice));
    EXPECT_TRUE(rs.ok());
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const dovrindb::Row& r : rs->Rows) out.push_back(store::cellText(r[0]) + " " + Format("%d", dovrindb::AsInt64(r[1])));
    return out;
  }
  // "key amount" of the invoice's lines.
  std::vector<std::string> Lines(const std::string& invoice) {
    auto rs =
        conn().Query(ctx_, "SELECT resource_key, amount_minor FROM invoice_lines WHERE invoice_id=" + Lit(invoice));
    EXPECT_TRUE(rs.ok());
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const dovrindb::Row& r : rs->Rows) out.push_back(store::cellText(r[0]) + " " + Format("%d", dovrindb::AsInt64(r[1])));
    return out;
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  // The data of the event with that dedupe key; "<none>" without one.
  std::string EventData(const std::string& key) {
    auto v = Column("SELECT data FROM events WHERE dedupe_key=" + Lit(key));
    return v.empty() ? "<none>" : v[0];
  }
  int64_t OrgBalance() { return *billing::LedgerStore(*st_).OrgBalance(ctx_, "org_1"); }
  int64_t Pool() { return *billing::LedgerStore(*st_).creditPool(ctx_, "org_1"); }

  // Every voided or refunded invoice nets to 0 over its charge, its
  // payments and what took it back.
  void ExpectTakenBackNetZero() {
    for (const std::string& inv :
         Column("SELECT invoice_id FROM invoices WHERE status='voided'")) {
      EXPECT_EQ(Net(inv), 0) << inv;
    }
    for (const std::string& inv : Column("SELECT invoice_id FROM invoices WHERE status='refunded'")) {
      EXPECT_EQ(Net(inv), 0) << inv;
    }
  }
  int64_t Net(const std::string& invoice) {
    int64_t net = Sum("SELECT amount_minor FROM financial_ledger WHERE ref_id=" + Lit(invoice));
    for (const std::string& pay : Column("SELECT payment_id FROM payments WHERE invoice_id=" + Lit(invoice))) {
      net += Sum("SELECT amount_minor FROM financial_ledger WHERE kind='payment' AND ref_id=" + Lit(pay));
    }
    return net;
  }
  int64_t Sum(const std::string& stmt) {
    auto rs = conn().Query(ctx_, stmt);
    EXPECT_TRUE(rs.ok());
    int64_t sum = 0;
    if (rs.ok()) {
      for (const dovrindb::Row& r : rs->Rows) sum += dovrindb::AsInt64(r[0]);
    }
    return sum;
  }

  ObjectsByStore objects_;
  const DraftStore* drafts_ = nullptr;  // on st_, without extension rating
};

}  // namespace quarnel::invoicing::testing
