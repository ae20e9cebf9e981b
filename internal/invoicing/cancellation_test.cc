/*
 * Cancels billed subscriptions at chosen moments and checks the invoices, credit notes, ledger and
 * event that result. The clock picks the route: inside the money-back window everything is taken
 * back, after it the rest of the period is credited, and in a trial neither happens. The refused
 * take-backs check that nothing was written and that the subscription stays active. The last test
 * makes one step fail, then repeats the cancellation a day later on a working store to show that
 * the credit is given once.
 */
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

// The shared fixture. Tests move the clock themselves before cancelling, and the expected amounts
// follow from that instant.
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
    // Otherwise the same as "plan_a", so any difference in outcome comes from the money-back
    // window.
    guaranteed.Settings.MoneyBackDays = 14;
    Plan("plan_mb", guaranteed);
  }
  // Over `st` (default the fixture's), drafting on the fixture's store.
  Cancellations cancellations(store::Store* st = nullptr) {
    InvoicingObjects& o = objects_.on(st != nullptr ? *st : *st_);
    // Only the drafter stays on the fixture's store. With a refusing store passed in, drafting
    // still succeeds and the refusal hits a later step, such as issuing or terminating.
    return Cancellations(st != nullptr ? *st : *st_, *drafts_, o.adjustments, o.ops, o.payments, o.subs.lifecycle);
  }
  Error Cancel(const std::string& sub, store::Store* st = nullptr) {
    return cancellations(st).CancelSubscriptionNow(ctx_, sub, "moving away", "operator");
  }
  // The event is looked up by its dedupe key, which contains the clock reading of the
  // cancellation, so `now` has to be that exact millisecond.
  std::string CancelEvent(const std::string& sub, int64_t now) {
    return EventData(Format("sub:%s:cancelled_now:%d", sub, now));
  }
  // The subscription's cancellation credit notes: "status total".
  std::vector<std::string> CreditNotes(const std::string& sub) {
    std::vector<std::string> out;
    for (const std::string& inv : Column("SELECT invoice_id FROM invoices WHERE sub_id=" + Lit(sub))) {
      const std::vector<std::string> lines = Lines(inv);
      // Cancellation notes are told apart by their single line of this kind. The prefix with its
      // space is 19 characters long, so "plan-cancel-credit -1000" on an issued note comes out as
      // "issued -1000".
      if (lines.size() == 1 && lines[0].starts_with("plan-cancel-credit ")) {
        out.push_back(Status(inv) + " " + lines[0].substr(19));
      }
    }
    return out;
  }
};

TEST_F(CancelTest, TheLastMillisecondOfTheMoneyBackWindowRefunds) {
  // Fourteen days from 1 April, the plan's MoneyBackDays: the last instant that still refunds.
  const int64_t until = kApril + 14 * kDay;
  for (const char* sub : {"sub_in", "sub_out"}) {
    BilledSub(sub, {.plan = "plan_mb"});
    // Paid in full, because a part payment would make the take-back refuse.
    Pay(sub, InvoiceAt(sub, kApril), 3000, std::string("pay-") + sub);
  }
  clock_.Set(until);
  ASSERT_TRUE(Cancel("sub_in").ok());
  EXPECT_EQ(Status(InvoiceAt("sub_in", kApril)), "refunded");
  EXPECT_EQ(CreditNotes("sub_in"), std::vector<std::string>{});
  EXPECT_EQ(CancelEvent("sub_in", until),
            R"({"credit_notes_voided_minor":0,"credited_minor":0,"money_back":true,"netted_minor":0,)"
            R"("reason":"moving away","refunded_minor":3000,"refunded_to_wallet_minor":0})");

  // One millisecond later: 16 days less a millisecond of 30 are credited.
  clock_.Set(until + 1);
  ASSERT_TRUE(Cancel("sub_out").ok());
  EXPECT_EQ(Status(InvoiceAt("sub_out", kApril)), "paid");
  // Sixteen full days of thirty would be worth 1600. The missing millisecond takes off about a
  // millionth of a minor unit, and truncation turns that into 1599.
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
  // A draft with a positive total has charged nobody through an issued invoice, and the take-back
  // leaves it alone; among drafts it voids the credit notes only.
  const std::string draft = Draft("sub_1", kApril, kMay, {{"adjustment", 1, 700, 700}});
  const int64_t now = kApril + kDay;
  clock_.Set(now);
  ASSERT_TRUE(Cancel("sub_1").ok());
  EXPECT_EQ(Status(paid), "refunded");
  EXPECT_EQ(Status(issued), "voided");
  EXPECT_EQ(Status(draft), "draft");
  EXPECT_EQ(SubText("sub_1", "status"), "terminated");
  // Two rows for the paid invoice, refund 3000 and void -3000, and one for the issued invoice,
  // void -500. The draft gets none.
  EXPECT_EQ(Count("SELECT count(*) FROM financial_ledger WHERE note='money-back guarantee: moving away'"), 3);
  EXPECT_EQ(CancelEvent("sub_1", now),
            R"({"credit_notes_voided_minor":0,"credited_minor":0,"money_back":true,"netted_minor":0,)"
            R"("reason":"moving away","refunded_minor":3000,"refunded_to_wallet_minor":0})");
}

// The money-back takes the whole subscription back: its credit notes are
// voided with the refunds, what the wallet paid goes back to the wallet, and
// a note's credit spent elsewhere is kept back from the cash refund.
TEST_F(CancelTest, AMoneyBackTakesBackCreditNotesAndWalletPayments) {
  // The four cases cross two questions: whether April was paid in cash or from the wallet, and
  // whether the wallet has already spent the credit note on another subscription.
  struct Case {
    std::string name;
    bool wallet_pays_april;  // else paid in cash
    bool note_spent_elsewhere;
    int64_t pool_after;
    std::vector<std::string> note_ledger;   // the credit note's own rows
    std::vector<std::string> april_credit;  // "credit" rows naming April's payment
    std::string event;                      // the money keys of "subscription.cancelled_now"
  };
  const std::vector<Case> cases = {
      {"cash, note unspent", false, false, 0, {"charge -1867", "void 1867"}, {},
       R"("credit_notes_voided_minor":1867,"credited_minor":0,"money_back":true,"netted_minor":0)"},
      // 3000 paid in cash, 1867 of it back as the note that paid another
      // invoice: 1133 in cash, 1867 kept as credit, the wallet at 0.
      {"cash, note spent", false, true, 0, {"charge -1867", "void 1867"}, {"credit -1867"},
       R"("credit_notes_voided_minor":1867,"credited_minor":0,"money_back":true,"netted_minor":1867)"},
      // April paid from a grant of 3000: the 3000 back in the wallet, less
      // the unspent note voided.
      {"wallet, note unspent", true, false, 3000, {"charge -1867", "void 1867"}, {"credit -3000"},
       R"("credit_notes_voided_minor":1867,"credited_minor":0,"money_back":true,"netted_minor":0)"},
      {"wallet, note spent", true, true, 3000 - 1867, {"charge -1867", "void 1867"}, {"credit -3000"},
       R"("credit_notes_voided_minor":1867,"credited_minor":0,"money_back":true,"netted_minor":0)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case has an organisation of its own, so credit left in one wallet cannot pay an invoice
    // in the next.
    Org(Format("org_%d", 10 + n), "unlimited", 0, true);
    clock_.Set(kApril);
    const std::string org = Format("org_%d", 10 + n), sub = Format("sub_%d", n), other = Format("sub_other_%d", n);
    BilledSub(sub, {.plan = "plan_mb", .payer = org});
    const std::string april = InvoiceAt(sub, kApril);
    if (c.wallet_pays_april) {
      // The April invoice is already open, so the wallet spends the grant on it at once: the
      // invoice is paid and the pool is back at 0.
      ASSERT_TRUE(payments().ApplyCredit(ctx_, org, 3000, "prepaid", "operator", "grant-" + sub).ok());
    } else {
      Pay(sub, april, 3000, "pay-" + sub);
    }
    ASSERT_EQ(Status(april), "paid");
    // Billed after April was settled and before the note exists, so its open invoice is what the
    // note's credit goes to.
    if (c.note_spent_elsewhere) BilledSub(other, {.payer = org});
    // A downgrade on 3 April: its credit note, which the wallet spends on
    // the other subscription's April when there is one.
    clock_.Set(At(2025, 4, 3));
    // Issuing the note puts 1867 into the wallet. With the other invoice open it is spent straight
    // away, and otherwise it stays in the pool until the void takes it out.
    const std::string note = Issued(sub, At(2025, 4, 3), kMay, -1867);
    const int64_t now = At(2025, 4, 4);
    clock_.Set(now);
    Error err = Cancel(sub);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Status(april), "refunded");
    EXPECT_EQ(Status(note), "voided");
    EXPECT_EQ(LedgerOf(note), c.note_ledger);
    std::vector<std::string> credits;
    // Credit given back hangs on the payment and not on the invoice, so the ledger is read for
    // each payment of April. A negative "credit" row is money going into the wallet.
    for (const std::string& pay : Column("SELECT payment_id FROM payments WHERE invoice_id=" + Lit(april))) {
      for (const std::string& row : LedgerOf(pay)) {
        if (row.starts_with("credit ")) credits.push_back(row);
      }
    }
    EXPECT_EQ(credits, c.april_credit);
    // In the last case the 3000 returned to the wallet covers the spent note: 3000 - 1867 leaves
    // 1133 and nothing is kept back from cash. In the second case the 1867 kept back as credit is
    // used up by voiding the note, which leaves 0.
    EXPECT_EQ(*billing::LedgerStore(*st_).creditPool(ctx_, org), c.pool_after);
    const std::string event = CancelEvent(sub, now);
    // Only part of the event is compared, as the reason and the refunded amounts follow the keys
    // listed in the case.
    EXPECT_NE(event.find(c.event), std::string::npos) << event;
    EXPECT_EQ(SubText(sub, "status"), "terminated");
  }
}

TEST_F(CancelTest, AMoneyBackThatCannotCoverASpentNoteWritesNothing) {
  BilledSub("sub_1", {.plan = "plan_mb"});
  const std::string april = InvoiceAt("sub_1", kApril);
  Pay("sub_1", april, 3000, "pay-1");
  BilledSub("sub_2");
  BilledSub("sub_3");
  // A note larger than the cash paid, all of it spent on the others.
  clock_.Set(At(2025, 4, 3));
  const std::string note = Issued("sub_1", At(2025, 4, 3), kMay, -5000);
  // The two other subscriptions owe 3000 each, so the note's 5000 is spent completely.
  ASSERT_EQ(Pool(), 0);
  // Counted before the attempt: the same count afterwards shows that no row of a refund or void
  // was left behind.
  const int64_t rows = Count("SELECT count(*) FROM financial_ledger");
  clock_.Set(At(2025, 4, 4));
  Error err = Cancel("sub_1");
  // Voiding the note needs 5000 back, but only 3000 in cash is being refunded, so the whole
  // take-back is refused.
  EXPECT_TRUE(Is(err, ErrCreditNoteApplied)) << err.message();
  EXPECT_EQ(Status(april), "paid");
  EXPECT_EQ(Status(note), "issued");
  EXPECT_EQ(Count("SELECT count(*) FROM financial_ledger"), rows);
  // The take-back runs before the termination, so a refusal leaves the subscription running.
  EXPECT_EQ(SubText("sub_1", "status"), "active");
}

TEST_F(CancelTest, APartPaidInvoiceStopsAMoneyBackCancellation) {
  BilledSub("sub_1", {.plan = "plan_mb"});
  const std::string inv = InvoiceAt("sub_1", kApril);
  Pay("sub_1", inv, 500, "pay-part");
  clock_.Set(kApril + kDay);
  Error err = Cancel("sub_1");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, store::ErrInvoiceStatus));
  // The message names the invoice and the amounts, which tells an operator what has to be settled
  // before trying again.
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
  // The refusal can be matched as ErrInvalidPlanSpec, while its message adds the actual cause.
  EXPECT_TRUE(Is(again, store::ErrInvalidPlanSpec));
  EXPECT_EQ(again.message(), "store: invalid plan spec: the subscription is already terminated");
  EXPECT_TRUE(Is(Cancel("sub_none"), store::ErrNoSuchSubscription));
}

TEST_F(CancelTest, ARepeatAfterAFailureCreditsOnce) {
  struct Case {
    std::string sub;
    std::string refuse;  // the failing step's statement
  };
  // The first case refuses the termination, after the note was issued; the second refuses the
  // issuing, which leaves the note a draft. The repeat has to carry on from either state.
  for (const Case& c : {Case{"sub_term", "status='terminated'"}, Case{"sub_issue", "issued_ms="}}) {
    SCOPED_TRACE(c.refuse);
    BilledSub(c.sub);
    clock_.Set(kTenDaysLeft);
    std::vector<std::string> sent;
    auto refusing = RecordingStore(&sent, c.refuse);
    ASSERT_FALSE(Cancel(c.sub, refusing.get()).ok());
    EXPECT_EQ(SubText(c.sub, "status"), "active");
    // One note exists although the cancellation failed, and the subscription is still active,
    // which is what allows the repeat.
    ASSERT_EQ(CreditNotes(c.sub).size(), 1u);

    clock_.Set(kTenDaysLeft + kDay);
    ASSERT_TRUE(Cancel(c.sub).ok());
    // A fresh computation a day later would give 900, for nine days of thirty. The 1000 shows that
    // the first note was used again and no second one drafted.
    EXPECT_EQ(CreditNotes(c.sub), std::vector<std::string>{"issued -1000"});
    EXPECT_EQ(SubText(c.sub, "status"), "terminated");
    // Keyed by the time of the repeat, and it reports the full 1000 although that note was drafted
    // by the failed try.
    EXPECT_EQ(CancelEvent(c.sub, kTenDaysLeft + kDay),
              R"({"credited_minor":1000,"money_back":false,"reason":"moving away","refunded_minor":0})");
  }
}

}  // namespace
}  // namespace quarnel::invoicing
