#include "invoicing/cancellation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/testing_billed.h"
#include "plans/store.h"
#include "store/errors.h"
#include "store/events.h"
#include "testing/engine_db.h"

namespace quarnel::invoicing {
namespace {

using dovrindb::Lit;
using testing::At;
using testing::InvoicingObjects;
using testing::kApril;
using testing::kDay;
using testing::kMay;
using testing::kTenDaysLeft;

class CancelTest : public testing::BilledDbTest {
 protected:
  void SetUp() override {
    BilledDbTest::SetUp();
    if (HasFatalFailure()) return;
    Plan("plan_a", testing::PaidSpec(3000));
    Plan("plan_b", testing::PaidSpec(6000));
    Plan("plan_y", testing::PaidSpec(60000, "year"));
    Plan("plan_free", testing::FreeSpec());
    plans::PlanSpec guaranteed = testing::PaidSpec(3000);
    guaranteed.Settings.MoneyBackDays = 14;
    Plan("plan_mb", guaranteed);
  }
  // Over `st` (default the fixture's), drafting on the fixture's store.
  Cancellations cancellations(store::Store* st = nullptr) {
    InvoicingObjects& o = objects_.on(st != nullptr ? *st : *st_);
    return Cancellations(st != nullptr ? *st : *st_, *drafts_, o.invoices, o.ledger, o.adjustments, o.ops, o.payments,
                         o.subs.lifecycle);
  }
  Error Cancel(const std::string& sub, store::Store* st = nullptr) {
    return cancellations(st).CancelSubscriptionNow(ctx_, sub, "moving away", "operator");
  }
  std::string CancelEvent(const std::string& sub, int64_t now) {
    return EventData(Format("sub:%s:cancelled_now:%d", sub, now));
  }
  // The subscription's cancellation credit notes: "status total".
  std::vector<std::string> CreditNotes(const std::string& sub) {
    std::vector<std::string> out;
    for (const std::string& inv : Column("SELECT invoice_id FROM invoices WHERE sub_id=" + Lit(sub))) {
      const std::vector<std::string> lines = Lines(inv);
      if (lines.size() == 1 && lines[0].starts_with("plan-cancel-credit ")) {
        out.push_back(Status(inv) + " " + lines[0].substr(19));
      }
    }
    return out;
  }
};

TEST_F(CancelTest, TheLastMillisecondOfTheMoneyBackWindowRefunds) {
  const int64_t until = kApril + 14 * kDay;
  for (const char* sub : {"sub_in", "sub_out"}) {
    BilledSub(sub, {.plan = "plan_mb"});
    Pay(sub, InvoiceAt(sub, kApril), 3000, std::string("pay-") + sub);
  }
  clock_.Set(until);
  ASSERT_TRUE(Cancel("sub_in").ok());
  EXPECT_EQ(Status(InvoiceAt("sub_in", kApril)), "refunded");
  EXPECT_EQ(CreditNotes("sub_in"), std::vector<std::string>{});
  EXPECT_EQ(CancelEvent("sub_in", until),
            R"({"credited_minor":0,"money_back":true,"reason":"moving away","refunded_minor":3000})");

  // One millisecond later: 16 days less a millisecond of 30 are credited.
  clock_.Set(until + 1);
  ASSERT_TRUE(Cancel("sub_out").ok());
  EXPECT_EQ(Status(InvoiceAt("sub_out", kApril)), "paid");
  EXPECT_EQ(CreditNotes("sub_out"), std::vector<std::string>{"issued -1599"});
  EXPECT_EQ(CancelEvent("sub_out", until + 1),
            R"({"credited_minor":1599,"money_back":false,"reason":"moving away","refunded_minor":0})");
  for (const char* sub : {"sub_in", "sub_out"}) EXPECT_EQ(SubText(sub, "status"), "terminated") << sub;
}

TEST_F(CancelTest, InsideTheWindowPaidIsRefundedAndIssuedVoided) {
  BilledSub("sub_1", {.plan = "plan_mb"});
  const std::string paid = InvoiceAt("sub_1", kApril);
  Pay("sub_1", paid, 3000, "pay-1");
  const std::string issued = Issued("sub_1", kApril, kMay, 500);
  const std::string draft = Draft("sub_1", kApril, kMay, {{"adjustment", 1, 700, 700}});
  const int64_t now = kApril + kDay;
  clock_.Set(now);
  ASSERT_TRUE(Cancel("sub_1").ok());
  EXPECT_EQ(Status(paid), "refunded");
  EXPECT_EQ(Status(issued), "voided");
  EXPECT_EQ(Status(draft), "draft");
  EXPECT_EQ(SubText("sub_1", "status"), "terminated");
  EXPECT_EQ(Count("SELECT count(*) FROM financial_ledger WHERE note='money-back guarantee: moving away'"), 3);
  EXPECT_EQ(CancelEvent("sub_1", now),
            R"({"credited_minor":0,"money_back":true,"reason":"moving away","refunded_minor":3000})");
}

TEST_F(CancelTest, APartPaidInvoiceStopsAMoneyBackCancellation) {
  BilledSub("sub_1", {.plan = "plan_mb"});
  const std::string inv = InvoiceAt("sub_1", kApril);
  Pay("sub_1", inv, 500, "pay-part");
  clock_.Set(kApril + kDay);
  Error err = Cancel("sub_1");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, store::ErrInvoiceStatus));
  EXPECT_EQ(err.message(), "store: the invoice's status does not allow this: invoice " + inv + " has 500 of 3000 paid");
  EXPECT_EQ(SubText("sub_1", "status"), "active");
  EXPECT_EQ(Events("subscription.cancelled_now"), 0);
}

TEST_F(CancelTest, OutsideTheWindowTheRestOfThePeriodIsCredited) {
  BilledSub("sub_1");
  clock_.Set(kTenDaysLeft);
  ASSERT_TRUE(Cancel("sub_1").ok());
  // The floating product of 3000 and a third, where a change credits 999.
  EXPECT_EQ(CreditNotes("sub_1"), std::vector<std::string>{"issued -1000"});
  EXPECT_EQ(SubText("sub_1", "status"), "terminated");
  // The credit pays the open period invoice in part.
  EXPECT_EQ(Count(Format("SELECT count(*) FROM payments WHERE invoice_id=%s AND amount_minor=1000",
                         Lit(InvoiceAt("sub_1", kApril)))),
            1);

  // In the trial nothing is credited.
  BilledSub("sub_trial", {.trial_ends_at = kApril + 14 * kDay});
  clock_.Set(kApril + kDay);
  ASSERT_TRUE(Cancel("sub_trial").ok());
  EXPECT_EQ(CreditNotes("sub_trial"), std::vector<std::string>{});
  EXPECT_EQ(SubText("sub_trial", "status"), "terminated");
  EXPECT_EQ(CancelEvent("sub_trial", kApril + kDay),
            R"({"credited_minor":0,"money_back":false,"reason":"moving away","refunded_minor":0})");

  // Terminated: refused.
  Error again = Cancel("sub_trial");
  EXPECT_TRUE(Is(again, store::ErrInvalidPlanSpec));
  EXPECT_EQ(again.message(), "store: invalid plan spec: the subscription is already terminated");
  EXPECT_TRUE(Is(Cancel("sub_none"), store::ErrNoSuchSubscription));
}

TEST_F(CancelTest, ARepeatAfterAFailureCreditsOnce) {
  struct Case {
    std::string sub;
    std::string refuse;  // the failing step's statement
  };
  for (const Case& c : {Case{"sub_term", "status='terminated'"}, Case{"sub_issue", "issued_ms="}}) {
    SCOPED_TRACE(c.refuse);
    BilledSub(c.sub);
    clock_.Set(kTenDaysLeft);
    std::vector<std::string> sent;
    auto refusing = RecordingStore(&sent, c.refuse);
    ASSERT_FALSE(Cancel(c.sub, refusing.get()).ok());
    EXPECT_EQ(SubText(c.sub, "status"), "active");
    ASSERT_EQ(CreditNotes(c.sub).size(), 1u);

    clock_.Set(kTenDaysLeft + kDay);
    ASSERT_TRUE(Cancel(c.sub).ok());
    EXPECT_EQ(CreditNotes(c.sub), std::vector<std::string>{"issued -1000"});
    EXPECT_EQ(SubText(c.sub, "status"), "terminated");
    EXPECT_EQ(CancelEvent(c.sub, kTenDaysLeft + kDay),
              R"({"credited_minor":1000,"money_back":false,"reason":"moving away","refunded_minor":0})");
  }
}

}  // namespace
}  // namespace quarnel::invoicing
