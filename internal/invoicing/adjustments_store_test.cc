/*
 * Runs voids and refunds against a test database and checks what each leaves behind: the invoice's
 * status, its ledger rows, its event, the wallet pool and any plan change operation waiting on it.
 * The fixture sets up one plan and one subscription, and its helpers then draft, issue and pay
 * invoices before the adjustment under test runs. Most tests go through the fixture's own store;
 * the batch and race tests swap in a recording or hooked one, to see what is sent or to slip
 * another writer in. The last test runs a void and a wallet sweep on two threads.
 */
#include "invoicing/adjustments_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "billing/plan_operations_store.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/testing_billed.h"
#include "store/errors.h"
#include "store/events.h"
#include "testing/engine_db.h"

namespace quarnel::invoicing {
namespace {

using dovrindb::Lit;
using testing::kApril;
using testing::kMay;

// The shared fixture. An invoice's total decides what it is here: above 0 a charge, below 0 a
// credit note, and 0 one that has nothing to cancel in the ledger.
class AdjustmentStoreTest : public testing::BilledDbTest {
 protected:
  void SetUp() override {
    BilledDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the plan and subscription would be created on a half-built fixture.
    if (HasFatalFailure()) return;
    Plan("plan_a", testing::PaidSpec(3000));
    Sub("sub_1");
  }
  AdjustmentStore adjustments() const { return objects_.on(*st_).adjustments; }
  Error Void(const std::string& inv) { return adjustments().VoidInvoice(ctx_, inv, "operator's reason", "operator"); }
  Error Refund(const std::string& inv) { return adjustments().RefundInvoice(ctx_, inv, "refund reason", "operator"); }
  // An open plan change operation naming the invoice, as a change writes it.
  void OpenOperation(const std::string& key, const std::string& invoice, bool done = false) {
    // The row is inserted directly, with no plan change run behind it, so a test can choose freely
    // which invoice it names and whether it is already done.
    Exec(billing::planChangeOperationInsert({.Xid = {},
                                             .Key = key,
                                             .SubID = "sub_1",
                                             .TargetPlan = "plan_b",
                                             .InvoiceID = invoice,
                                             .Actor = "operator",
                                             .ResourceKeys = {},
                                             .Done = done,
                                             .Created = kApril}));
  }
  // The revision stands in for the whole row: an update moves it even when it writes the value
  // already there, so an unchanged revision shows that nobody touched the operation.
  std::string OperationRow(const std::string& key) {
    auto v = Column("SELECT x_rev FROM plan_change_operations WHERE operation_key=" + Lit(key));
    return v.empty() ? "<none>" : v[0];
  }
  int64_t OperationDone(const std::string& key) {
    return Count("SELECT done FROM plan_change_operations WHERE operation_key=" + Lit(key));
  }
};

TEST_F(AdjustmentStoreTest, VoidingADraftCancelsItsCharge) {
  struct Case {
    int64_t total;
    std::vector<std::string> ledger;
  };
  // The void row is minus the total: 3000 and -3000 cancel out. For a total of 0 there is nothing
  // to cancel, so the charge of 0 stays the only row.
  for (const Case& c : {Case{3000, {"charge 3000", "void -3000"}}, Case{0, {"charge 0"}}}) {
    SCOPED_TRACE(c.total);
    const std::string inv = Draft("sub_1", kApril, kMay, {{"adjustment", 1, c.total, c.total}});
    ASSERT_TRUE(Void(inv).ok());
    EXPECT_EQ(Status(inv), "voided");
    EXPECT_EQ(LedgerOf(inv), c.ledger);
    EXPECT_EQ(EventData("inv:" + inv + ":voided"),
              Format(R"({"reason":"operator's reason","sub_id":"sub_1","total_minor":%d})", c.total));
    // Final: a second void is refused.
    EXPECT_TRUE(Is(Void(inv), store::ErrInvoiceStatus));
  }
  // The balance covers both invoices of the loop: 3000 - 3000 + 0.
  EXPECT_EQ(*billing::LedgerStore(*st_).Balance(ctx_, "sub_1"), 0);
}

TEST_F(AdjustmentStoreTest, AnIssuedInvoiceIsVoidedOnlyWhileNothingIsPaid) {
  const std::string whole = Issued("sub_1", kApril, kMay, 3000);
  const std::string part = Issued("sub_1", kApril, kMay, 2000);
  // A part payment leaves the status at "issued", so the status alone cannot tell this invoice
  // from the untouched one; the void must look at the payments too.
  Pay("sub_1", part, 500, "pay-part");

  EXPECT_TRUE(Is(Void(part), store::ErrInvoiceStatus));
  EXPECT_EQ(Status(part), "issued");
  // Only the charge is listed: the 500 paid does not appear among the invoice's own rows. No void
  // row means the refusal wrote nothing.
  EXPECT_EQ(LedgerOf(part), (std::vector<std::string>{"charge 2000"}));
  EXPECT_EQ(Events("invoice.voided"), 0);
  // Nor refunded: it is not paid.
  EXPECT_TRUE(Is(Refund(part), store::ErrInvoiceStatus));

  ASSERT_TRUE(Void(whole).ok());
  EXPECT_EQ(Status(whole), "voided");
  EXPECT_TRUE(Is(Void("inv_missing"), store::ErrNoSuchInvoice));
  EXPECT_TRUE(Is(Refund("inv_missing"), store::ErrNoSuchInvoice));
}

TEST_F(AdjustmentStoreTest, ACreditNoteIsVoidedOnlyWhileItsCreditIsUnspent) {
  // A negative total makes a credit note. Its 5000 goes into the wallet pool, and voiding it adds
  // a row of +5000, which takes the credit out again.
  const std::string whole = Issued("sub_1", kApril, kMay, -5000);
  ASSERT_EQ(Pool(), 5000);
  ASSERT_TRUE(Void(whole).ok());
  EXPECT_EQ(LedgerOf(whole), (std::vector<std::string>{"charge -5000", "void 5000"}));
  EXPECT_EQ(Pool(), 0);

  // The wallet pays 1 of another invoice from the next one: 4,999 are left.
  const std::string spent_from = Issued("sub_1", kApril, kMay, -5000);
  const std::string spent = Issued("sub_1", kApril, kMay, 1);
  ASSERT_EQ(Status(spent), "paid");
  ASSERT_EQ(Pool(), 4999);
  // The pool is one short of the 5000 that the void would take out, and that is enough to refuse
  // it: a void takes back the whole note or nothing.
  EXPECT_TRUE(Is(Void(spent_from), invoicing::ErrCreditNoteApplied));
  EXPECT_EQ(Status(spent_from), "issued");
  EXPECT_EQ(Pool(), 4999);
}

TEST_F(AdjustmentStoreTest, ARefundRestoresWhatWasPaidAndCancelsTheCharge) {
  const std::string inv = Issued("sub_1", kApril, kMay, 12000);
  Pay("sub_1", inv, 12000, "pay-all");
  ASSERT_EQ(Status(inv), "paid");
  // Both figures are read after the payment, so the comparison below isolates the refund. Its two
  // rows, +12000 and -12000, cancel each other, which is why neither figure may move.
  const int64_t balance = OrgBalance();
  const int64_t pool = Pool();

  ASSERT_TRUE(Refund(inv).ok());
  EXPECT_EQ(Status(inv), "refunded");
  EXPECT_EQ(LedgerOf(inv), (std::vector<std::string>{"charge 12000", "refund 12000", "void -12000"}));
  EXPECT_EQ(OrgBalance(), balance);
  EXPECT_EQ(Pool(), pool);
  // The payment stays on record after the refund; the money going back is told by the ledger rows
  // and not by deleting it.
  EXPECT_EQ(Count("SELECT count(*) FROM payments WHERE invoice_id=" + Lit(inv)), 1);
  EXPECT_EQ(EventData("inv:" + inv + ":refunded"),
            R"({"amount_minor":12000,"reason":"refund reason","sub_id":"sub_1"})");
  EXPECT_TRUE(Is(Refund(inv), store::ErrInvoiceStatus));
  EXPECT_TRUE(Is(Void(inv), store::ErrInvoiceStatus));

  // A paid invoice of 0 only changes its status and writes the event.
  const std::string zero = Issued("sub_1", kApril, kMay, 0);
  // With nothing to pay, issuing alone takes it to "paid", and that makes it refundable without a
  // payment.
  ASSERT_EQ(Status(zero), "paid");
  ASSERT_TRUE(adjustments().RefundInvoice(ctx_, zero, "", "operator").ok());
  EXPECT_EQ(Status(zero), "refunded");
  EXPECT_EQ(LedgerOf(zero), (std::vector<std::string>{"charge 0"}));
  EXPECT_EQ(Events("invoice.refunded"), 2);
}

TEST_F(AdjustmentStoreTest, TakingBackAPlanChangeInvoiceReleasesItsOpenOperation) {
  const std::string open = Draft("sub_1", kApril, kMay, {{"plan-change", 1, 700, 700}});
  OpenOperation("plan:sub_1:r1", open);
  const std::string done = Draft("sub_1", kApril, kMay, {{"plan-change", 1, 800, 800}});
  OpenOperation("plan:sub_1:r2", done, true);
  // Read before any void runs, to be compared once the invoice of this finished operation has been
  // voided.
  const std::string done_rev = OperationRow("plan:sub_1:r2");

  std::vector<std::string> sent;
  auto recording = RecordingStore(&sent);
  ASSERT_TRUE(objects_.on(*recording).adjustments.VoidInvoice(ctx_, open, "cancelled", "operator").ok());
  EXPECT_EQ(OperationDone("plan:sub_1:r1"), 1);
  int batches = 0;
  // Of everything sent, only the texts starting with "ATOMIC" are batches. One batch holding both
  // updates means they commit together; with two, a failure in between could leave a voided
  // invoice whose plan change still waits on it.
  for (const std::string& text : sent) {
    if (!text.starts_with("ATOMIC")) continue;
    ++batches;
    EXPECT_NE(text.find("UPDATE invoices"), std::string::npos);
    EXPECT_NE(text.find("UPDATE plan_change_operations SET done=1"), std::string::npos);
  }
  EXPECT_EQ(batches, 1);

  // An operation already done is left as it is.
  ASSERT_TRUE(Void(done).ok());
  EXPECT_EQ(OperationRow("plan:sub_1:r2"), done_rev);

  // A refund releases the same way.
  const std::string paid = Issued("sub_1", kApril, kMay, 900);
  OpenOperation("plan:sub_1:r3", paid);
  Pay("sub_1", paid, 900, "pay-r3");
  ASSERT_TRUE(Refund(paid).ok());
  EXPECT_EQ(OperationDone("plan:sub_1:r3"), 1);
}

// What completing a plan change operation writes: its draft issued, then
// `done` set under the revision read before.
class ReleaseRaceTest : public AdjustmentStoreTest {
 protected:
  struct OperationRead {
    std::string Xid;
    int64_t Rev = 0;
  };
  OperationRead ReadOperation(const std::string& key) {
    auto rs = conn().Query(ctx_, "SELECT xid, x_rev FROM plan_change_operations WHERE operation_key=" + Lit(key));
    // A function that returns a value cannot use the ASSERT macros, so a missing row is recorded
    // as a failure and an empty read is returned.
    EXPECT_TRUE(rs.ok() && !rs->Rows.empty());
    if (!rs.ok() || rs->Rows.empty()) return {};
    return {store::cellText(rs->Rows[0][0]), dovrindb::AsInt64(rs->Rows[0][1])};
  }
  Error Complete(const OperationRead& op) {
    // The revision in the WHERE clause makes this conditional: if anyone updated the row since the
    // read, it matches nothing and the batch reports a lost race. The test issues the invoice
    // itself, as a separate call.
    return conn().Atomic(ctx_, {Format("UPDATE plan_change_operations SET done=1 WHERE xid=%s AND x_rev=%d",
                                       Lit(op.Xid), op.Rev)});
  }
};

TEST_F(ReleaseRaceTest, AVoidBetweenACompletionsReadAndItsWrite) {
  const std::string inv = Draft("sub_1", kApril, kMay, {{"plan-change", 1, 700, 700}});
  OpenOperation("plan:sub_1:r1", inv);
  // Read before the void, so the revision kept here is stale by the time Complete uses it.
  const OperationRead read = ReadOperation("plan:sub_1:r1");
  ASSERT_TRUE(payments().IssueInvoice(ctx_, inv, "operator").ok());

  ASSERT_TRUE(Void(inv).ok());
  // The completion loses on the revision and, re-reading, finds it done.
  EXPECT_TRUE(store::lostRace(Complete(read)));
  EXPECT_EQ(OperationDone("plan:sub_1:r1"), 1);
  EXPECT_EQ(Status(inv), "voided");
  EXPECT_EQ(Count("SELECT count(*) FROM plan_change_operations WHERE done=0"), 0);
}

TEST_F(ReleaseRaceTest, ACompletionBetweenAVoidsReadAndItsBatch) {
  const std::string inv = Draft("sub_1", kApril, kMay, {{"plan-change", 1, 700, 700}});
  OpenOperation("plan:sub_1:r1", inv);
  std::function<void(std::string_view)> hook;
  auto hooked = HookedStore(&hook);
  // The hooked store holds a pointer to the hook, so setting it after the store was made still
  // takes effect. It runs once the void has read its state but before its batch applies: by then
  // the draft is issued and the operation done.
  hook = quarnel::testing::AtFirstBatch([&] {
    ASSERT_TRUE(payments().IssueInvoice(ctx_, inv, "operator").ok());
    ASSERT_TRUE(Complete(ReadOperation("plan:sub_1:r1")).ok());
  });
  ASSERT_TRUE(objects_.on(*hooked).adjustments.VoidInvoice(ctx_, inv, "cancelled", "operator").ok());
  EXPECT_EQ(Status(inv), "voided");
  EXPECT_EQ(OperationDone("plan:sub_1:r1"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM plan_change_operations WHERE done=0"), 0);
  // One void row, although the state the void first read had changed under it: the work was not
  // written twice.
  EXPECT_EQ(LedgerOf(inv), (std::vector<std::string>{"charge 700", "void -700"}));
}

TEST_F(AdjustmentStoreTest, ACreditNoteVoidAndASweepSpendingItNeverBothCommit) {
  std::function<void(std::string_view)> no_hook;
  auto voiding = HookedStore(&no_hook);
  auto sweeping = HookedStore(&no_hook);
  // The scheduler decides who wins a round, so the race is repeated to give both orders a chance.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // The open invoice first, so that issuing it finds no credit to apply;
    // the credit note then only drafted: its credit counts from the draft.
    const std::string open = Issued("sub_1", kApril, kMay, 5000);
    const std::string note = Draft("sub_1", kApril, kMay, {{"adjustment", 1, -5000, -5000}});
    ASSERT_EQ(Pool(), 5000);

    Error voided;
    // Both threads wait here until the other arrives, so that neither has finished before the
    // other starts.
    std::barrier start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      voided = objects_.on(*voiding).adjustments.VoidInvoice(ctx_, note, "race", "operator");
    });
    std::thread b([&] {
      start.arrive_and_wait();
      // The sweep's own result is not looked at; whether it spent the credit is read from the open
      // invoice's status below.
      objects_.on(*sweeping).payments.ApplyWalletSweep(ctx_, "org_1", "operator");
    });
    a.join();
    b.join();

    const bool swept = Status(open) == "paid";
    // Exactly one may win. The note's 5000 just covers the open 5000, so a sweep that spends it
    // leaves the invoice paid and the void refused, while a void that commits leaves the invoice
    // unpaid.
    EXPECT_NE(voided.ok(), swept) << voided.message();
    if (!voided.ok()) {
      EXPECT_TRUE(Is(voided, invoicing::ErrCreditNoteApplied)) << voided.message();
    }
    // Empty either way: the void took the 5000 out or the sweep spent it.
    EXPECT_EQ(Pool(), 0);
    // The next round starts without an open invoice or credit.
    if (!swept) {
      ASSERT_TRUE(Void(open).ok());
    }
  }
}

}  // namespace
}  // namespace quarnel::invoicing
