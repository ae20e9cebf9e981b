/*
 * Checks issuing, payments, credit grants, the wallet sweep and the lifting of billing holds by
 * running them against a database and reading the rows back. The shared fixture writes drafts and
 * ledger rows directly, sends the step under test through a PaymentStore, then compares invoices,
 * ledger sums and events. An issue, payment or grant also sweeps the wallet, so the order of
 * set-up matters: wallet credit goes in after the invoices are issued, or their issue would spend
 * it. The race tests add a second store whose hook lets a rival writer commit between that store's
 * read and its batch.
 */
#include "invoicing/payments_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/checked.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "base/time_source.h"
#include "billing/testing_credit.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/testing_objects.h"
#include "store/errors.h"

namespace quarnel::invoicing {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// Every read a millisecond after the last, so that a batch that reads the
// time twice shows it.
class TickingTime : public TimeSource {
 public:
  // The base clock is borrowed and shared, so each tick also moves the time that the fixture and
  // its other stores see. It has to outlive this object.
  explicit TickingTime(const FakeTimeSource& base) : base_(base) {}
  int64_t NowMillis() const override {
    // The advance comes before the read, so two reads of the wall clock through this object cannot
    // give the same value. Rows that took their time from separate reads would therefore differ by
    // at least 1 ms.
    base_.Advance(std::chrono::milliseconds(1));
    return base_.NowMillis();
  }
  // Only NowMillis ticks. The monotonic clock, timers and sleeps pass straight to the base, so
  // waiting behaves as it does on the plain fake clock.
  MonoTime Monotonic() const override { return base_.Monotonic(); }
  TimerId Schedule(MonoTime when, std::function<void()> fn) const override {
    return base_.Schedule(when, std::move(fn));
  }
  bool Cancel(TimerId id) const override { return base_.Cancel(id); }
  Error Sleep(const Context& ctx, std::chrono::milliseconds d) const override { return base_.Sleep(ctx, d); }

 private:
  const FakeTimeSource& base_;
};

class PaymentsTest : public billing::testing::LedgerDbTest {
 protected:
  // Gives the invoicing objects that belong to a given store. The same helpers can thus work
  // through the fixture's st_ or through a second store opened by a test.
  invoicing::testing::ObjectsByStore objects_;

  // Returns a copy. A PaymentStore holds nothing but references, so the copy acts on the same
  // store, credit and lifecycle objects.
  PaymentStore pay() { return objects_.on(*st_).payments; }

  // A draft as the drafter leaves it: the invoice and its charge.
  std::string Draft(const std::string& sub, const std::string& org, int64_t total, int64_t created = -1,
                    int64_t period_start = 0) {
    // A negative created stands for the clock's now. Tests pass small values such as 1 or 2,000 to
    // fix the age by which a sweep orders invoices, without moving the clock. The period is one
    // millisecond long, from period_start to period_start + 1.
    auto ins = billing::invoiceInsert(sub, "USD", period_start, period_start + 1, total,
                                      created < 0 ? clock_.NowMillis() : created);
    Exec(ins.Statement);
    // The charge goes to the paying organisation with the invoice id as its reference. With a
    // negative total the same row is a credit: a draft of -400 raises the pool by 400 before the
    // note is even issued.
    Ledger(org, sub, billing::kLedgerCharge, total, ins.ID);
    return ins.ID;
  }
  std::string Issued(const std::string& sub, const std::string& org, int64_t total, int64_t created = -1,
                     int64_t period_start = 0) {
    std::string id = Draft(sub, org, total, created, period_start);
    // A real issue, so it also sweeps. Credit already in the organisation's wallet would be spent
    // here, and callers that want an untouched invoice must fill the wallet afterwards.
    Error err = pay().IssueInvoice(ctx_, id, "op");
    EXPECT_TRUE(err.ok()) << err.message();
    return id;
  }
  void Ledger(const std::string& org, const std::string& sub, std::string_view kind, int64_t amount,
              const std::string& ref = "ref") {
    Exec(billing::ledgerInsert(billing::LedgerEntry{sub, std::string(kind), ref, amount, "USD", org, std::nullopt},
                               clock_));
  }
  // Credit in the wallet without the sweep a grant runs.
  void Wallet(const std::string& org, int64_t amount) { Ledger(org, "", billing::kLedgerCredit, -amount); }

  billing::Invoice Inv(const std::string& id) {
    // Reads the row afresh on every call, so a check after a payment sees the committed state. A
    // missing row fails the test but does not stop it: the caller goes on with a default invoice.
    auto r = st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return billing::invoiceRow(ctx_, c, id); });
    EXPECT_TRUE(r.ok() && *r) << id;
    return r.ok() && *r ? **r : billing::Invoice{};
  }
  // A failed read gives -1, which differs from the 0 of an invoice on which nothing has been paid.
  int64_t Paid(const std::string& id) { return billing::LedgerStore(*st_).invoicePaidSoFar(ctx_, id).value_or(-1); }
  // A failed read gives -1 here as well, so the check in ExpectSound that a pool is at least 0
  // catches it.
  int64_t Pool(const std::string& org) { return billing::LedgerStore(*st_).creditPool(ctx_, org).value_or(-1); }
  int64_t Rows(const std::string& table, const std::string& where) {
    return Count(Format("SELECT count(*) FROM %s WHERE %s", table, where));
  }
  // The sum of the first column over every row.
  int64_t Sum(const std::string& stmt) {
    auto rs = conn().Query(ctx_, stmt);
    EXPECT_TRUE(rs.ok()) << stmt;
    // No matching rows give 0. A failed query gives 0 too, but is reported by the expectation
    // above.
    int64_t sum = 0;
    for (const dovrindb::Row& r : rs.ok() ? rs->Rows : std::vector<dovrindb::Row>{}) sum += dovrindb::AsInt64(r[0]);
    return sum;
  }
  int64_t Events(const std::string& type) { return Rows("events", "event_type=" + Lit(type)); }
  // Finds an event by its dedupe key, which is built from the id of what happened:
  // "inv:<id>:issued", "pay:<id>" or "cred:<id>". With no such event it returns an empty string,
  // which then fails a comparison with any expected text.
  std::string EventCell(const std::string& column, const std::string& dedupe_key) {
    auto v = Column(Format("SELECT %s FROM events WHERE dedupe_key=%s", column, Lit(dedupe_key)));
    return v.empty() ? "" : v[0];
  }
  // Takes the store as an argument so that the race tests can send one payment through st_ and the
  // rival one through the hooked store. The defaults match what most cases want repeated: the
  // method "manual" and the actor "op".
  Result<std::string> Pay(store::Store& st, const std::string& sub, const std::string& inv, int64_t amount,
                          const std::string& request_id, const std::string& method = "manual",
                          const std::string& actor = "op") {
    return objects_.on(st).payments.RecordPayment(ctx_, sub, inv, amount, method, actor, request_id);
  }
  // An organisation paying one subscription.
  void Payer(const std::string& org, const std::string& sub) {
    Org(org);
    // The second argument is the owner and the third the payer. Here they are one organisation, so
    // its wallet pays the invoices of its own subscription.
    Sub(sub, org, org);
  }
  // After any mix of payments and sweeps: no invoice paid beyond its total,
  // a paid one paid exactly, and a wallet never below zero.
  void ExpectSound(const std::string& org, const std::vector<std::string>& invoices) {
    for (const std::string& id : invoices) {
      billing::Invoice inv = Inv(id);
      EXPECT_LE(Paid(id), inv.TotalMinor) << id;
      if (inv.Status == billing::kInvoicePaid) {
        EXPECT_EQ(Paid(id), inv.TotalMinor) << id;
      }
    }
    EXPECT_GE(Pool(org), 0) << org;
  }
};

// An invoice and its ledger rows, a payment and its, a grant and its: one
// "now" each, however often the clock is read.
TEST_F(PaymentsTest, EachMoneyBatchStampsItsRowsWithOneNow) {
  // Wraps the fixture's clock instead of a new one, so rows written by the helpers and by the
  // ticking store lie on one time line.
  TickingTime ticking(clock_);
  store::Store::Options opts{ticking};
  std::unique_ptr<store::Store> st = OpenStore(2, opts);
  Payer("org_t", "sub_t");
  invoicing::testing::InvoicingObjects& o = objects_.on(*st);
  // One line of 500 makes the invoice total 500. The steps that follow bring it to paid: 200 by
  // bank and 300 from the wallet.
  auto drafted = o.drafts.draftInvoice(ctx_, "sub_t", 0, 1, "op", {{"adjustment", 1, 500, 500}});
  ASSERT_TRUE(drafted.ok()) << drafted.error().message();
  const std::string id = drafted->InvoiceID;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the issue
  // succeeded.
  ASSERT_FALSE(o.payments.IssueInvoice(ctx_, id, "op"));
  auto paid = o.payments.RecordPayment(ctx_, "sub_t", id, 200, "bank", "op", "t1");
  ASSERT_TRUE(paid.ok()) << paid.error().message();
  auto credit = o.payments.ApplyCredit(ctx_, "org_t", 300, "goodwill", "op", "c1");  // its sweep pays the rest
  ASSERT_TRUE(credit.ok()) << credit.error().message();
  ASSERT_EQ(Inv(id).Status, "paid");
  ASSERT_FALSE(o.adjustments.RefundInvoice(ctx_, id, "back", "op"));

  auto created = [&](const std::string& where) {
    return Column("SELECT created FROM financial_ledger WHERE " + where);
  };
  // Insists on exactly one row. Any other number gives a text that cannot equal a stored time, so
  // a duplicate or missing row fails the comparison instead of being hidden by taking the first.
  auto one = [&](const std::string& stmt) {
    std::vector<std::string> v = Column(stmt);
    return v.size() == 1 ? v[0] : "<not one>";
  };
  const std::string drafted_at = one("SELECT created FROM invoices WHERE invoice_id=" + Lit(id));
  // Comparing with a list of one element checks two things at once: the charge has the invoice's
  // own time, and there is just one such ledger row.
  EXPECT_EQ(created("kind='charge' AND ref_id=" + Lit(id)), std::vector<std::string>{drafted_at});
  EXPECT_EQ(created("ref_id=" + Lit(*paid)), std::vector<std::string>{one("SELECT created FROM payments WHERE "
                                                                          "payment_id=" + Lit(*paid))});
  EXPECT_EQ(created("ref_id=" + Lit(*credit)),
            std::vector<std::string>{one("SELECT created FROM credits WHERE credit_id=" + Lit(*credit))});
  // The grant's sweep made this payment, and its id is not returned by ApplyCredit. It is found by
  // the wallet's reserved method, which operators cannot use.
  const std::string wallet = one("SELECT payment_id FROM payments WHERE method='wallet credit'");
  const std::string wallet_at = one("SELECT created FROM payments WHERE payment_id=" + Lit(wallet));
  // Its spent credit, its payment, and the credit the refund put back.
  for (const char* kind : {"credit_spent", "payment"}) {
    EXPECT_EQ(created(Format("kind='%s' AND ref_id=%s", kind, Lit(wallet))), std::vector<std::string>{wallet_at})
        << kind;
  }
  // The refund is the last write to the invoice, so its updated time is the refund's now. The
  // refund, void and returned credit rows are all measured against it.
  const std::string refunded_at = one("SELECT updated FROM invoices WHERE invoice_id=" + Lit(id));
  for (const char* kind : {"refund", "void"}) {
    EXPECT_EQ(created(Format("kind='%s' AND ref_id=%s", kind, Lit(id))), std::vector<std::string>{refunded_at})
        << kind;
  }
  // The credit put back refers to the wallet payment it undoes, not to the invoice, so it is
  // looked up by the payment's id.
  EXPECT_EQ(created("kind='credit' AND ref_id=" + Lit(wallet)), std::vector<std::string>{refunded_at});
  st->Close();
}

// ---------------------------------------------------------------------------
// Issue.

TEST_F(PaymentsTest, IssueByTotal) {
  Payer("org_a", "sub_a");
  const int64_t at = 1'803'943'800'000;  // 23:30 UTC on 1 March 2027
  clock_.Set(at);
  const struct {
    int64_t total;
    std::string status;
    int64_t due;
  } cases[] = {
      {1'000, "issued", 1'805'153'400'000},  // 23:30 UTC on 15 March
      {0, "paid", 0},
      {-500, "issued", 0},
  };
  // The due time is issue plus a fixed 1,209,600,000 ms: 1,803,943,800,000 becomes
  // 1,805,153,400,000. A total of 0 has nothing to collect and goes straight to paid, and a
  // negative total is issued without a due time. All three still record the issue time and the
  // frozen parties.
  for (const auto& c : cases) {
    const std::string id = Draft("sub_a", "org_a", c.total);
    ASSERT_TRUE(pay().IssueInvoice(ctx_, id, "op").ok()) << c.total;
    billing::Invoice inv = Inv(id);
    EXPECT_EQ(inv.Status, c.status) << c.total;
    EXPECT_EQ(inv.DueMs, c.due) << c.total;
    EXPECT_EQ(inv.IssuedMs, at) << c.total;
    ASSERT_TRUE(inv.BilledTo.has_value()) << c.total;
    EXPECT_EQ(inv.BilledTo->OrgID, "org_a");
    const std::string key = "inv:" + id + ":issued";
    EXPECT_EQ(EventCell("event_type", key), "invoice.issued");
    EXPECT_EQ(EventCell("org_id", key), "org_a");
    EXPECT_EQ(EventCell("data", key), Format("{\"total_minor\":%d}", c.total));
  }
  // The credit note is never overdue, however late it is.
  clock_.Set(at + 400 * kInvoiceTermMs);
  auto overdue = pay().oldestOverdue(ctx_, "sub_a", clock_.NowMillis());
  ASSERT_TRUE(overdue.ok());
  // Issuing the credit note of 500 swept that credit onto the invoice of 1,000. It stays overdue
  // because 500 is still owed on it.
  EXPECT_NE(overdue->InvoiceID, "");  // the invoice of 1,000 is
  EXPECT_EQ(overdue->DueMs, 1'805'153'400'000);
}

TEST_F(PaymentsTest, IssueAgainWritesNothing) {
  Payer("org_a", "sub_a");
  const std::string issued = Issued("sub_a", "org_a", 1'000);
  const std::string paid = Issued("sub_a", "org_a", 0);
  // Credit that a sweep would spend on the issued invoice.
  Wallet("org_a", 300);
  // Taken after the set-up, so an event from a repeated issue is the only thing that could change
  // the count.
  const int64_t events = Count("SELECT count(*) FROM events");
  for (const std::string& id : {issued, paid}) {
    const billing::Invoice before = Inv(id);
    ASSERT_TRUE(pay().IssueInvoice(ctx_, id, "op").ok());
    // An unchanged revision shows that the row was not written at all, which comparing the status
    // alone would not.
    EXPECT_EQ(Inv(id).Rev, before.Rev);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM events"), events);
  // A sweep would have moved the 300 from the wallet to this invoice. Staying at 0 shows that a
  // repeated issue stops before the sweep.
  EXPECT_EQ(Paid(issued), 0);
}

TEST_F(PaymentsTest, IssueRefusals) {
  Payer("org_a", "sub_a");
  const std::string voided = Draft("sub_a", "org_a", 1'000);
  // The status is set directly, so the case depends only on how the issue treats it and not on the
  // code that voids or refunds.
  Exec("UPDATE invoices SET status='voided' WHERE invoice_id=" + Lit(voided));
  const std::string refunded = Draft("sub_a", "org_a", 1'000);
  Exec("UPDATE invoices SET status='refunded' WHERE invoice_id=" + Lit(refunded));
  EXPECT_EQ(pay().IssueInvoice(ctx_, voided, "op"), ErrInvoiceNotDraft);
  EXPECT_EQ(pay().IssueInvoice(ctx_, refunded, "op"), ErrInvoiceNotDraft);
  EXPECT_EQ(pay().IssueInvoice(ctx_, "inv_none", "op"), store::ErrNoSuchInvoice);
  // The invoice row exists but its subscription does not, so there are no parties to freeze. The
  // issue has to fail instead of leaving an invoice without them.
  const std::string orphan = Draft("sub_gone", "org_a", 1'000);
  EXPECT_TRUE(Is(pay().IssueInvoice(ctx_, orphan, "op"), store::ErrNoSuchSubscription));
  EXPECT_EQ(Events("invoice.issued"), 0);
}

TEST_F(PaymentsTest, PartiesStayFrozenThroughARename) {
  Org("org_cust");
  Org("org_res");
  // Owner and payer differ here: org_cust owns the subscription and org_res pays. The invoice is
  // therefore billed to org_res for a service to org_cust.
  Sub("sub_a", "org_cust", "org_res");
  const std::string id = Issued("sub_a", "org_res", 1'000);
  Exec("UPDATE organizations SET name='Renamed' WHERE org_id='org_res'");
  Exec("UPDATE organizations SET name='Renamed too' WHERE org_id='org_cust'");
  billing::Invoice inv = Inv(id);
  ASSERT_TRUE(inv.BilledTo && inv.ServiceFor);
  EXPECT_EQ(inv.BilledTo->OrgID, "org_res");
  // The test's organisations carry their id as their name. Finding "org_res" after the rename
  // shows that the name was copied at issue and is not looked up when the invoice is read.
  EXPECT_EQ(inv.BilledTo->Name, "org_res");
  EXPECT_EQ(inv.ServiceFor->OrgID, "org_cust");
  EXPECT_EQ(inv.ServiceFor->Name, "org_cust");
  // The event names the owner.
  EXPECT_EQ(EventCell("org_id", "inv:" + id + ":issued"), "org_cust");
}

// ---------------------------------------------------------------------------
// Payments.

TEST_F(PaymentsTest, PaymentTable) {
  const struct {
    const char* name;
    int64_t amount;
    std::string method;
    std::string request_id;
    bool other_sub;  // name another subscription than the invoice's
    const char* invoice_state;  // how the invoice stands before
    Error err;
    std::string status;  // afterwards
  } cases[] = {
      {"exact remainder", 1'000, "manual", "r1", false, "issued", Error(), "paid"},
      {"less", 400, "manual", "r1", false, "issued", Error(), "issued"},
      {"method kept untrimmed", 400, " bank ", "r1", false, "issued", Error(), "issued"},
      {"more than remains", 1'001, "manual", "r1", false, "issued", store::ErrInvalidPlanSpec, "issued"},
      {"129 characters", 1, "manual", std::string(129, 'a'), false, "issued", store::ErrInvalidPlanSpec, "issued"},
      {"128 characters", 1, "manual", std::string(128, 'a'), false, "issued", Error(), "issued"},
      {"a dot", 1, "manual", "r.1", false, "issued", store::ErrInvalidPlanSpec, "issued"},
      {"a blank", 1, "manual", "r 1", false, "issued", store::ErrInvalidPlanSpec, "issued"},
      {"no id", 1, "manual", "", false, "issued", store::ErrInvalidPlanSpec, "issued"},
      {"amount 0", 0, "manual", "r1", false, "issued", store::ErrInvalidPlanSpec, "issued"},
      {"blank method", 1, " \t", "r1", false, "issued", store::ErrInvalidPlanSpec, "issued"},
      // The wallet's own: a payment by it would read as credit spent.
      {"the wallet's method", 1, "wallet credit", "r1", false, "issued", ErrReservedPaymentMethod, "issued"},
      {"the wallet's method padded", 1, " wallet credit ", "r1", false, "issued", ErrReservedPaymentMethod, "issued"},
      {"another subscription's invoice", 1, "manual", "r1", true, "issued", store::ErrInvalidPlanSpec, "issued"},
      {"a draft", 1, "manual", "r1", false, "draft", store::ErrInvoiceStatus, "draft"},
      {"a credit note", 1, "manual", "r1", false, "credit note", store::ErrInvoiceStatus, "issued"},
      {"paid already", 1, "manual", "r1", false, "paid", store::ErrInvoiceStatus, "paid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string org = Format("org_%d", n), sub = Format("sub_%d", n);
    // Raised before the request id is built, so the ids end in a number one higher than the
    // organisation's. They only need to differ from case to case.
    ++n;
    Payer(org, sub);
    // The sibling has the same owner and payer. When a case names it, the refusal can come only
    // from the invoice belonging to another subscription, not from a different payer.
    Sub(sub + "_other", org, org);
    const std::string state = c.invoice_state;
    std::string id;
    if (state == "draft") {
      id = Draft(sub, org, 1'000);
    } else if (state == "credit note") {
      id = Issued(sub, org, -1'000);
    } else {
      id = Issued(sub, org, 1'000);
      if (state == "paid") {
        // Pays through the method under test, so the invoice has real payment rows and the status
        // that a full payment leaves. The request id is built from the subscription and cannot
        // clash with the case's own.
        ASSERT_TRUE(Pay(*st_, sub, id, 1'000, sub + "_first").ok());
      }
    }
    // Taken before each attempt, since a case can start with money already paid: the "paid
    // already" one stands at 1,000. A refusal must leave these values as they were.
    const int64_t paid_before = Paid(id), rev_before = Inv(id).Rev;
    const int64_t events_before = Events("payment.recorded");
    // Each case its own request ids: they are unique across the table.
    const std::string request_id =
        c.request_id.empty() || c.request_id.size() > 100 ? c.request_id : c.request_id + Format("_%d", n);
    auto got = Pay(*st_, c.other_sub ? sub + "_other" : sub, id, c.amount, request_id, c.method);
    ASSERT_EQ(got.error(), c.err) << c.name << ": " << got.error().message();
    EXPECT_EQ(Inv(id).Status, c.status) << c.name;
    // A refused payment leaves no trace: no money, no new revision, no event. Its request id is
    // not recorded either, so the caller can send the corrected payment under the same id.
    if (c.err) {
      EXPECT_EQ(Paid(id), paid_before) << c.name;
      EXPECT_EQ(Inv(id).Rev, rev_before) << c.name;
      EXPECT_EQ(Events("payment.recorded"), events_before) << c.name;
      EXPECT_EQ(Rows("payment_requests", "request_id=" + Lit(request_id)), 0) << c.name;
      continue;
    }
    // The id is "pay_" and 20 more characters, 24 in all.
    ASSERT_TRUE(got->starts_with("pay_") && got->size() == 24) << *got;
    EXPECT_EQ(Paid(id), c.amount) << c.name;
    // The method is stored just as given, so " bank " keeps its blanks. The reserved name is
    // compared without them, which is why " wallet credit " is refused all the same.
    EXPECT_EQ(Column("SELECT method FROM payments WHERE payment_id=" + Lit(*got)),
              std::vector<std::string>{c.method});
    EXPECT_EQ(Column("SELECT note FROM financial_ledger WHERE kind='payment' AND ref_id=" + Lit(*got)),
              std::vector<std::string>{c.method});
    // A payment enters the ledger as a negative amount because it lowers what the organisation
    // owes. Paying 400 writes -400, while the payments row and the event carry 400.
    EXPECT_EQ(Count("SELECT amount_minor FROM financial_ledger WHERE ref_id=" + Lit(*got)), -c.amount);
    EXPECT_EQ(Column("SELECT org_id FROM financial_ledger WHERE ref_id=" + Lit(*got)),
              std::vector<std::string>{org});
    const std::string key = "pay:" + *got;
    EXPECT_EQ(EventCell("aggregate_id", key), id);
    EXPECT_EQ(EventCell("org_id", key), org);
    EXPECT_EQ(EventCell("data", key), Format("{\"amount_minor\":%d,\"method\":%s,\"sub_id\":%s}", c.amount,
                                             json::Encode(c.method), json::Encode(sub)));
  }
  EXPECT_EQ(Pay(*st_, "sub_0", "inv_none", 1, "r2").error(), store::ErrNoSuchInvoice);
}

TEST_F(PaymentsTest, RepeatedRequests) {
  Payer("org_a", "sub_a");
  Sub("sub_b", "org_a", "org_a");
  const std::string id = Issued("sub_a", "org_a", 1'000);
  const std::string other = Issued("sub_a", "org_a", 1'000);
  const std::string of_b = Issued("sub_b", "org_a", 1'000);
  auto first = Pay(*st_, "sub_a", id, 1'000, "req");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(Inv(id).Status, "paid");
  // The same request answers the same payment, though the invoice is paid.
  auto again = Pay(*st_, "sub_a", id, 1'000, "req");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(Rows("payments", "invoice_id=" + Lit(id)), 1);
  EXPECT_EQ(Rows("financial_ledger", "kind='payment'"), 1);
  EXPECT_EQ(Events("payment.recorded"), 1);
  // Each row is a request that differs from the recorded one under the same id. The subscription
  // row has to change the invoice too, as sub_b can pay only its own. The first three name an
  // invoice that is already paid and still get ErrRequestIDReused, so the id is judged before the
  // invoice's status.
  const struct {
    const char* name;
    std::string sub, invoice;
    int64_t amount;
    std::string method, actor;
  } reused[] = {
      {"amount", "sub_a", id, 999, "manual", "op"},
      {"method", "sub_a", id, 1'000, "bank", "op"},
      {"actor", "sub_a", id, 1'000, "manual", "someone"},
      {"invoice", "sub_a", other, 1'000, "manual", "op"},
      {"subscription", "sub_b", of_b, 1'000, "manual", "op"},
  };
  for (const auto& c : reused) {
    EXPECT_EQ(Pay(*st_, c.sub, c.invoice, c.amount, "req", c.method, c.actor).error(), store::ErrRequestIDReused)
        << c.name;
  }
  // None of the mismatched requests added a payment, not even those against the two invoices that
  // were still open.
  EXPECT_EQ(Rows("payments", "amount_minor>0"), 1);
}

// ---------------------------------------------------------------------------
// Credit grants.

TEST_F(PaymentsTest, CreditGrantOnceByRequest) {
  // The organisation has no subscription, so the sweep after the grant finds nothing to pay and
  // the whole 2,500 stays in the pool.
  Org("org_a");
  auto first = pay().ApplyCredit(ctx_, "org_a", 2'500, "goodwill", "op", "g1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->starts_with("cred_") && first->size() == 25) << *first;
  auto again = pay().ApplyCredit(ctx_, "org_a", 2'500, "goodwill", "op", "g1");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(Rows("credits", "amount_minor=2500"), 1);
  EXPECT_EQ(Rows("financial_ledger", "kind='credit'"), 1);
  EXPECT_EQ(Events("credit.applied"), 1);
  EXPECT_EQ(Pool("org_a"), 2'500);
  EXPECT_EQ(Column("SELECT currency FROM financial_ledger WHERE ref_id=" + Lit(*first)),
            std::vector<std::string>{"USD"});
  // The request row keeps the id of the credit it made. That is what lets a repeat answer with the
  // same id.
  EXPECT_EQ(Column("SELECT credit_id FROM credit_requests WHERE request_id='g1'"), std::vector<std::string>{*first});
  EXPECT_EQ(EventCell("data", "cred:" + *first), "{\"amount_minor\":2500,\"reason\":\"goodwill\"}");
  EXPECT_EQ(EventCell("org_id", "cred:" + *first), "org_a");
  Org("org_b");
  const struct {
    const char* name;
    std::string org;
    int64_t amount;
    std::string reason, actor;
  } reused[] = {
      {"amount", "org_a", 2'501, "goodwill", "op"},
      {"reason", "org_a", 2'500, "other", "op"},
      {"actor", "org_a", 2'500, "goodwill", "someone"},
      {"organisation", "org_b", 2'500, "goodwill", "op"},
  };
  for (const auto& c : reused) {
    EXPECT_EQ(pay().ApplyCredit(ctx_, c.org, c.amount, c.reason, c.actor, "g1").error(), store::ErrRequestIDReused)
        << c.name;
  }
  EXPECT_EQ(Rows("credits", "amount_minor>0"), 1);
}

TEST_F(PaymentsTest, CreditRefusalsBeforeAnyRead) {
  std::function<void(std::string_view)> hook;
  auto other = HookedStore(&hook);
  ASSERT_NE(other, nullptr);
  int sent = 0;
  // Set only after the store is open, so whatever opening it sends is not counted. From here the
  // count covers the refused calls alone.
  hook = [&](std::string_view) { ++sent; };
  for (const std::string& id : {std::string(), std::string("a.b"), std::string(129, 'x')}) {
    EXPECT_EQ(objects_.on(*other).payments.ApplyCredit(ctx_, "org_a", 100, "r", "op", id).error(),
              store::ErrInvalidPlanSpec);
  }
  for (int64_t amount : {0, -1}) {
    EXPECT_EQ(objects_.on(*other).payments.ApplyCredit(ctx_, "org_a", amount, "r", "op", "g").error(),
              store::ErrInvalidPlanSpec);
  }
  // Neither the subscription nor the invoice exists, yet the answer is about the request id. Its
  // form is checked before anything is looked up.
  EXPECT_EQ(objects_.on(*other).payments.RecordPayment(ctx_, "s", "i", 1, "m", "op", "a.b").error(),
            store::ErrInvalidPlanSpec);
  EXPECT_EQ(sent, 0);
  // Whether the organisation exists can only be learnt by reading, so this refusal is kept apart
  // and goes through the plain store, after the count has been checked.
  EXPECT_EQ(pay().ApplyCredit(ctx_, "org_none", 100, "r", "op", "g").error(), store::ErrNoSuchOrganization);
  EXPECT_EQ(Rows("credit_requests", "amount_minor>0"), 0);
}

// An amount of money as it enters, and what it meets: nothing below 1 passes,
// nor anything above the ceiling (`above`).
struct CeilingCase {
  // The amount to send and the error it should meet; a default Error means that it is accepted.
  int64_t amount;
  Error want;
};
std::vector<CeilingCase> CeilingCases(const Error& above) {
  // Covers both sides of each bound: 0 and 1, the ceiling and one above it. The two huge values
  // show that an amount near the end of int64 gets the same plain refusal and does not overflow on
  // the way.
  return {{0, store::ErrInvalidPlanSpec}, {1, Error()},
          {kMaxMinorAmount, Error()},     {kMaxMinorAmount + 1, above},
          {int64_t{1} << 62, above},      {std::numeric_limits<int64_t>::max(), above}};
}

// Grants are bounded where they enter: none above the ceiling, and none that
// would take the wallet's sums out of int64 (two grants of 2^62 once did,
// and every later sale of the organisation failed).
TEST_F(PaymentsTest, CreditGrantsStayUnderTheCeiling) {
  Org("org_a");
  int n = 0;
  for (const CeilingCase& c : CeilingCases(ErrCreditAboveCeiling)) {
    auto got = pay().ApplyCredit(ctx_, "org_a", c.amount, "r", "op", Format("g%d", ++n));
    EXPECT_EQ(got.ok() ? Error() : got.error(), c.want) << c.amount;
  }
  EXPECT_EQ(ErrCreditAboveCeiling.message(),
            Format("invoicing: credit above the ceiling of %d minor units", kMaxMinorAmount));
  // Two of the six amounts pass, 1 and the ceiling itself, so the pool holds 10,000,000,000,001.
  // The ceiling limits a single grant and not the wallet's sum.
  EXPECT_EQ(Rows("credit_requests", "amount_minor>0"), 2);
  EXPECT_EQ(Pool("org_a"), kMaxMinorAmount + 1);

  Org("org_b");
  const int64_t most = std::numeric_limits<int64_t>::max();
  // Written straight to the ledger, because a grant of this size would be refused by the ceiling.
  // It leaves room for exactly 10: a grant of 11 would pass the int64 maximum by one, and a grant
  // of 10 reaches it and is accepted.
  Wallet("org_b", most - 10);
  EXPECT_EQ(pay().ApplyCredit(ctx_, "org_b", 11, "r", "op", "b1").error(), ErrCreditOutOfRange);
  EXPECT_EQ(Rows("credit_requests", "org_id='org_b'"), 0);
  EXPECT_EQ(Pool("org_b"), most - 10);
  ASSERT_TRUE(pay().ApplyCredit(ctx_, "org_b", 10, "r", "op", "b2").ok());
  EXPECT_EQ(Pool("org_b"), most);
}

// Payments are bounded where they enter too, whatever the invoice's total.
TEST_F(PaymentsTest, PaymentsStayUnderTheCeiling) {
  int n = 0;
  for (const CeilingCase& c : CeilingCases(ErrPaymentAboveCeiling)) {
    const std::string org = Format("org_%d", n), sub = Format("sub_%d", n);
    ++n;
    Payer(org, sub);
    // With the largest possible total no amount is more than remains, so a refusal can come only
    // from the payment's own bounds. Even the last case, which equals the total exactly, is above
    // the ceiling.
    const std::string id = Issued(sub, org, std::numeric_limits<int64_t>::max());
    auto got = Pay(*st_, sub, id, c.amount, Format("p%d", n));
    EXPECT_EQ(got.ok() ? Error() : got.error(), c.want) << c.amount;
    EXPECT_EQ(Paid(id), c.want ? 0 : c.amount) << c.amount;
  }
  EXPECT_EQ(ErrPaymentAboveCeiling.message(),
            Format("invoicing: payment above the ceiling of %d minor units", kMaxMinorAmount));
}

// ---------------------------------------------------------------------------
// The wallet.

TEST_F(PaymentsTest, EmptyWalletPaysNothing) {
  Payer("org_a", "sub_a");
  const std::string id = Issued("sub_a", "org_a", 1'000);
  pay().ApplyWalletSweep(ctx_, "org_a", "op");
  EXPECT_EQ(Paid(id), 0);
  // With an empty pool the sweep must not leave a payment of 0 behind, nor any other row.
  EXPECT_EQ(Rows("payments", "amount_minor>0"), 0);
}

TEST_F(PaymentsTest, ShortPoolPaysTheOldestInPart) {
  Payer("org_a", "sub_a");
  // The newer invoice is issued first, so paying the older one shows that the sweep goes by
  // creation time and not by the order in which rows were inserted.
  const std::string newer = Issued("sub_a", "org_a", 1'000, 2'000);
  const std::string older = Issued("sub_a", "org_a", 1'000, 1'000);
  auto grant = pay().ApplyCredit(ctx_, "org_a", 300, "goodwill", "op", "g1");
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(Paid(older), 300);
  EXPECT_EQ(Inv(older).Status, "issued");
  EXPECT_EQ(Paid(newer), 0);
  EXPECT_EQ(Pool("org_a"), 0);
  // An invoice paid in part is still open and keeps its place at the front, with the 300 already
  // paid reported beside it. The next sweep therefore goes on with it first.
  auto open = pay().oldestOpenInvoiceOf(ctx_, "org_a");
  ASSERT_TRUE(open.ok() && open->Found);
  EXPECT_EQ(open->Invoice.InvoiceID, older);
  EXPECT_EQ(open->PaidSoFar, 300);
  // The wallet's rows: spent credit and the payment cancel in the balance.
  auto pid = Column("SELECT payment_id FROM payments WHERE invoice_id=" + Lit(older));
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(Column("SELECT note FROM financial_ledger WHERE kind='credit_spent'"),
            std::vector<std::string>{"credit applied to " + older});
  EXPECT_EQ(Column("SELECT method FROM payments WHERE invoice_id=" + Lit(older)),
            std::vector<std::string>{"wallet credit"});
  // The grant wrote -300, the spending +300 and the payment -300. The first two bring the pool
  // back to 0, and the third is what lowers the debt.
  EXPECT_EQ(Sum("SELECT amount_minor FROM financial_ledger WHERE kind='payment'"), -300);
  EXPECT_EQ(EventCell("data", "pay:" + pid[0]),
            "{\"amount_minor\":300,\"method\":\"wallet credit\",\"sub_id\":\"sub_a\"}");
  // The sweep acts in the name of whoever set it off, here the operator who made the grant.
  EXPECT_EQ(EventCell("actor", "pay:" + pid[0]), "op");
}

TEST_F(PaymentsTest, SixtyFourInvoicesASweep) {
  Payer("org_a", "sub_a");
  std::vector<std::string> ids;
  // Ages run from 1,000 to 1,064, so the last one is the newest and the one that a limit of 64
  // leaves out. The wallet is filled only after this loop, as each issue would sweep.
  for (int i = 0; i < 65; ++i) ids.push_back(Issued("sub_a", "org_a", 10, 1'000 + i));
  Wallet("org_a", 10'000);
  pay().ApplyWalletSweep(ctx_, "org_a", "op");
  // The pool of 10,000 would cover all 65 invoices of 10. It is the limit on the sweep that stops
  // it at 64, not a lack of credit.
  EXPECT_EQ(Rows("invoices", "status='paid'"), 64);
  EXPECT_EQ(Inv(ids.back()).Status, "issued");
  // The next issue sweeps again: the last one and the new one.
  const std::string next = Issued("sub_a", "org_a", 5, 5'000);
  EXPECT_EQ(Inv(ids.back()).Status, "paid");
  EXPECT_EQ(Inv(next).Status, "paid");
  // Spent in all: 65 times 10 and the new invoice's 5, which makes 655.
  EXPECT_EQ(Pool("org_a"), 10'000 - 655);
  ExpectSound("org_a", ids);
}

TEST_F(PaymentsTest, PaymentAndGrantSweepToo) {
  Payer("org_a", "sub_a");
  const std::string a = Issued("sub_a", "org_a", 1'000, 1'000);
  const std::string b = Issued("sub_a", "org_a", 1'000, 2'000);
  Wallet("org_a", 1'500);
  // Paying the newer one by hand spends the wallet on the older one.
  ASSERT_TRUE(Pay(*st_, "sub_a", b, 100, "p1").ok());
  EXPECT_EQ(Inv(a).Status, "paid");
  // The manual 100 commits first and leaves 900 owing on b. The sweep then spends 1,000 of the
  // 1,500 on a and the other 500 on b, so b stands at 600 and the later grant of 400 completes it.
  EXPECT_EQ(Paid(b), 600);
  ASSERT_TRUE(pay().ApplyCredit(ctx_, "org_a", 400, "r", "op", "g1").ok());
  EXPECT_EQ(Inv(b).Status, "paid");
  ExpectSound("org_a", {a, b});
}

TEST_F(PaymentsTest, CreditNoteSpentAtTheNextSweep) {
  Payer("org_a", "sub_a");
  const std::string open = Issued("sub_a", "org_a", 1'000);
  // Drafting the credit note puts it in the pool; its issue sweeps.
  const std::string note = Draft("sub_a", "org_a", -400);
  EXPECT_EQ(Pool("org_a"), 400);
  ASSERT_TRUE(pay().IssueInvoice(ctx_, note, "op").ok());
  EXPECT_EQ(Paid(open), 400);
  // The note itself takes no payment, since a sweep picks only positive totals. It stays issued,
  // and its worth has passed through the pool to the open invoice.
  EXPECT_EQ(Inv(note).Status, "issued");
  EXPECT_EQ(Paid(note), 0);
}

TEST_F(PaymentsTest, SameMillisecondByPeriodThenID) {
  Payer("org_a", "sub_a");
  // Issued out of period order, so neither insertion order nor a lucky id explains the result. The
  // fourth invoice has the earliest period but was created a millisecond later, which shows that
  // creation time counts before period.
  const std::string late = Issued("sub_a", "org_a", 100, 7, 300);
  const std::string early = Issued("sub_a", "org_a", 100, 7, 100);
  const std::string mid = Issued("sub_a", "org_a", 100, 7, 200);
  Issued("sub_a", "org_a", 100, 8, 0);
  auto first = pay().oldestOpenInvoiceOf(ctx_, "org_a");
  ASSERT_TRUE(first.ok() && first->Found);
  EXPECT_EQ(first->Invoice.InvoiceID, early);
  // Enough for exactly one invoice, so the sweep shows which one it takes first.
  Wallet("org_a", 100);
  pay().ApplyWalletSweep(ctx_, "org_a", "op");
  EXPECT_EQ(Inv(early).Status, "paid");
  EXPECT_EQ(Inv(mid).Status, "issued");
  EXPECT_EQ(Inv(late).Status, "issued");
  // One period and one millisecond: by id.
  const std::string x = Issued("sub_a", "org_a", 100, 1, 5);
  const std::string y = Issued("sub_a", "org_a", 100, 1, 5);
  auto next = pay().oldestOpenInvoiceOf(ctx_, "org_a");
  ASSERT_TRUE(next.ok() && next->Found);
  // The ids are generated, so either of the two may sort first. Both were created at 1, before the
  // invoices left open above, and so come ahead of them.
  EXPECT_EQ(next->Invoice.InvoiceID, std::min(x, y));
}

TEST_F(PaymentsTest, EmptyPayerPaidByTheOwnersWallet) {
  Org("org_a");
  // An empty payer and, in the row inserted below, a payer that is left out altogether both mean
  // that the owner pays. The grant of 1,000 covers the 700 and the 300 exactly, so missing either
  // form would leave an invoice open.
  Sub("sub_legacy", "org_a", "");
  Exec("INSERT INTO subscriptions (sub_id, owner_org, status) VALUES ('sub_null','org_a','active')");
  const std::string a = Issued("sub_legacy", "org_a", 700);
  const std::string b = Issued("sub_null", "org_a", 300);
  ASSERT_TRUE(pay().ApplyCredit(ctx_, "org_a", 1'000, "r", "op", "g1").ok());
  EXPECT_EQ(Inv(a).Status, "paid");
  EXPECT_EQ(Inv(b).Status, "paid");
}

TEST_F(PaymentsTest, OldestOverdue) {
  Payer("org_a", "sub_a");
  clock_.Set(1'000'000);
  const std::string first = Issued("sub_a", "org_a", 1'000, 10);
  const std::string second = Issued("sub_a", "org_a", 1'000, 20);
  Issued("sub_a", "org_a", -300, 5);
  const int64_t due = 1'000'000 + kInvoiceTermMs;
  // An invoice is not yet overdue in the millisecond in which it falls due, only from the next one
  // on. Both invoices were issued at 1,000,000 and so fall due together; the one created first is
  // reported.
  const struct {
    int64_t now;
    std::string want;
  } before[] = {{due, ""}, {due + 1, first}};
  for (const auto& c : before) {
    auto got = pay().oldestOverdue(ctx_, "sub_a", c.now);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->InvoiceID, c.want) << c.now;
  }
  // The credit note's issue spent its 300 on the first.
  ASSERT_EQ(Paid(first), 300);
  ASSERT_TRUE(Pay(*st_, "sub_a", first, 700, "p1").ok());
  // The time is passed in, so the test looks past the due time without moving the clock. With 300
  // from the credit note and 700 by hand the first invoice is settled, and the answer moves to the
  // second.
  auto got = pay().oldestOverdue(ctx_, "sub_a", due + 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->InvoiceID, second);
  ASSERT_TRUE(Pay(*st_, "sub_a", second, 1'000, "p2").ok());
  got = pay().oldestOverdue(ctx_, "sub_a", due + 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->InvoiceID, "");
}

// ---------------------------------------------------------------------------
// Money holds.

class HoldsTest : public PaymentsTest {
 protected:
  // A suspended subscription under a billing hold with `reason`.
  void Held(const std::string& sub, const std::string& reason) {
    // Sets the state directly instead of running the job that places holds. Status and hold have
    // to go together, as the tests expect lifting the hold to make the subscription active again.
    Exec("UPDATE subscriptions SET status='suspended' WHERE sub_id=" + Lit(sub));
    Exec(Format("INSERT INTO subscription_holds (hold_id, sub_id, hold_class, hold_key, actor, reason, active, "
                "created, updated) VALUES (%s,%s,'billing',%s,'job:billing-cycle',%s,1,1,1)",
                Lit("hold_" + sub), Lit(sub), Lit(sub + ":billing"), Lit(reason)));
  }
  // True only for a hold that is still marked active. A lifted hold is expected to read as
  // inactive, whether or not its row remains.
  bool Active(const std::string& sub) {
    return Count("SELECT active FROM subscription_holds WHERE hold_key=" + Lit(sub + ":billing")) == 1;
  }
  std::string Status(const std::string& sub) {
    auto v = Column("SELECT status FROM subscriptions WHERE sub_id=" + Lit(sub));
    return v.empty() ? "" : v[0];
  }
};

TEST_F(HoldsTest, OverdueHoldLiftedOnceNothingIsOverdue) {
  Payer("org_a", "sub_a");
  Sub("sub_b", "org_a", "");  // paid by its owner: an empty payer
  Sub("sub_op", "org_a", "org_a");
  const std::string first = Issued("sub_a", "org_a", 1'000, 1);
  const std::string second = Issued("sub_a", "org_a", 1'000, 2);
  const std::string of_b = Issued("sub_b", "org_a", 500, 3);
  // One millisecond past the term, so all three invoices are overdue when the holds are placed.
  clock_.Set(clock_.NowMillis() + kInvoiceTermMs + 1);
  Held("sub_a", "invoice overdue: " + first);
  Held("sub_b", "invoice overdue: " + of_b);
  Held("sub_op", "suspended by the operator");
  // One of two overdue invoices paid: the hold stays.
  ASSERT_TRUE(Pay(*st_, "sub_a", first, 1'000, "p1").ok());
  EXPECT_TRUE(Active("sub_a"));
  EXPECT_TRUE(Active("sub_b"));
  // A part payment leaves money owed: still overdue.
  ASSERT_TRUE(Pay(*st_, "sub_a", second, 999, "p2").ok());
  EXPECT_TRUE(Active("sub_a"));
  ASSERT_TRUE(Pay(*st_, "sub_a", second, 1, "p3").ok());
  EXPECT_FALSE(Active("sub_a"));
  EXPECT_EQ(Status("sub_a"), "active");
  // Clearing is recorded under the actor whose payment caused it, not under the job that placed
  // the hold. The two earlier payments lifted nothing, so there is one such event by now.
  EXPECT_EQ(Rows("events", "event_type='subscription.hold.cleared' AND actor='op'"), 1);
  // The wallet's payment lifts the owner-paid one; the operator's stays.
  ASSERT_TRUE(pay().ApplyCredit(ctx_, "org_a", 500, "r", "op", "g1").ok());
  EXPECT_FALSE(Active("sub_b"));
  EXPECT_EQ(Status("sub_b"), "active");
  EXPECT_TRUE(Active("sub_op"));
  EXPECT_EQ(Status("sub_op"), "suspended");
}

TEST_F(HoldsTest, CreditLimitHoldOnlyWithinCredit) {
  Org("org_a", "limited", 1'000, true);
  Sub("sub_a", "org_a", "org_a");
  const std::string id = Issued("sub_a", "org_a", 5'000);
  Held("sub_a", "org credit limit exceeded: balance 5000 > limit 1000");
  // Owing 2,000 against a limit of 1,000: not yet.
  ASSERT_TRUE(Pay(*st_, "sub_a", id, 3'000, "p1").ok());
  EXPECT_TRUE(Active("sub_a"));
  // Owing exactly the limit is within it.
  ASSERT_TRUE(Pay(*st_, "sub_a", id, 1'000, "p2").ok());
  EXPECT_FALSE(Active("sub_a"));
  EXPECT_EQ(Status("sub_a"), "active");
  // Unlimited credit lifts it whatever is owed.
  Org("org_u", "unlimited", 0, true);
  Sub("sub_u", "org_u", "org_u");
  const std::string owed = Issued("sub_u", "org_u", 9'000);
  Held("sub_u", "org credit limit exceeded");
  // After this payment 8,999 is still owed. The amount hardly matters: any payment sets off the
  // check, and unlimited credit passes it.
  ASSERT_TRUE(Pay(*st_, "sub_u", owed, 1, "p3").ok());
  EXPECT_FALSE(Active("sub_u"));
}

TEST(WalletApplication, NothingToApply) {
  FakeTimeSource clock;
  billing::Invoice inv;
  inv.ID = "x";
  inv.InvoiceID = "inv_1";
  inv.Status = "issued";
  inv.TotalMinor = 1'000;
  // The amount applied is the smaller of the pool and what remains: with 990 of 1,000 paid and 50
  // in the pool it is 10, and with nothing paid and 5,000 in the pool it is 1,000. An empty pool,
  // nothing remaining, a negative paid sum or a status other than issued gives 0.
  const struct {
    std::string status;
    int64_t paid, pool, applied;
  } cases[] = {
      {"issued", 0, 0, 0},   {"issued", 1'000, 50, 0}, {"issued", -1, 50, 0}, {"paid", 0, 50, 0},
      {"issued", 0, 50, 50}, {"issued", 990, 50, 10},  {"issued", 0, 5'000, 1'000},
  };
  for (const auto& c : cases) {
    inv.Status = c.status;
    WalletApplication app = walletApplication(c.paid, c.pool, "org_a", "op", clock, inv);
    EXPECT_EQ(app.Applied, c.applied) << c.status << " " << c.paid << " " << c.pool;
    // Either the full set of five or nothing: the invoice update, the payment, two ledger rows and
    // the event. A sweep can thus take an empty list to mean that there is nothing to commit.
    EXPECT_EQ(app.Stmts.size(), c.applied > 0 ? 5u : 0u);
  }
}

// ---------------------------------------------------------------------------
// Races: the second writer runs through st_ between the hooked store's read
// and its batch.

class PaymentRaceTest : public PaymentsTest {
 protected:
  void SetUp() override {
    PaymentsTest::SetUp();
    // Opened after the fixture's own set-up, with a hook that is still empty, so nothing
    // interferes until a test arms it. The store keeps a pointer to hook_, which must therefore
    // outlive it.
    other_ = HookedStore(&hook_);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    // The second store goes before the base fixture takes down what the tests share.
    other_.reset();
    PaymentsTest::TearDown();
  }
  std::function<void(std::string_view)> hook_;
  std::unique_ptr<store::Store> other_;
};

TEST_F(PaymentRaceTest, OnePaymentRequestFromBoth) {
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round), sub = org + "_s";
    Payer(org, sub);
    const std::string id = Issued(sub, org, 1'000);
    Result<std::string> first = Error();
    // The hook runs when the hooked store is about to send its first batch. By then that store has
    // found no such request, and the rival now commits the same one. Its own batch must not go
    // through as well: it has to answer the rival's payment id.
    hook_ = AtFirstBatch([&] { first = Pay(*st_, sub, id, 600, "req" + org); });
    auto second = Pay(*other_, sub, id, 600, "req" + org);
    ASSERT_TRUE(first.ok() && second.ok()) << round;
    EXPECT_EQ(*first, *second) << round;
    EXPECT_EQ(Rows("payments", "invoice_id=" + Lit(id)), 1) << round;
    EXPECT_EQ(Rows("financial_ledger", "kind='payment' AND org_id=" + Lit(org)), 1) << round;
    EXPECT_EQ(Rows("events", "event_type='payment.recorded' AND org_id=" + Lit(org)), 1) << round;
    ExpectSound(org, {id});
  }
}

TEST_F(PaymentRaceTest, OneCreditRequestFromBoth) {
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round);
    Org(org);
    Result<std::string> first = Error();
    hook_ = AtFirstBatch([&] { first = objects_.on(*st_).payments.ApplyCredit(ctx_, org, 500, "r", "op", "g" + org); });
    auto second = objects_.on(*other_).payments.ApplyCredit(ctx_, org, 500, "r", "op", "g" + org);
    ASSERT_TRUE(first.ok() && second.ok()) << round;
    EXPECT_EQ(*first, *second) << round;
    EXPECT_EQ(Rows("financial_ledger", "kind='credit' AND org_id=" + Lit(org)), 1) << round;
    EXPECT_EQ(Rows("events", "event_type='credit.applied' AND org_id=" + Lit(org)), 1) << round;
    // A grant counted twice would show as 1,000 here.
    EXPECT_EQ(Pool(org), 500) << round;
  }
}

TEST_F(PaymentRaceTest, TwoPaymentsOverTheRemainder) {
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round), sub = org + "_s";
    Payer(org, sub);
    const std::string id = Issued(sub, org, 1'000);
    Result<std::string> first = Error();
    hook_ = AtFirstBatch([&] { first = Pay(*st_, sub, id, 600, "a" + org); });
    auto second = Pay(*other_, sub, id, 600, "b" + org);
    ASSERT_TRUE(first.ok()) << round;
    // The rival has left 400 of the 1,000, so the second 600 is more than remains. It was valid
    // when it was first read, and the refusal shows that the remainder is judged again after the
    // rival's commit.
    EXPECT_EQ(second.error(), store::ErrInvalidPlanSpec) << round;
    EXPECT_EQ(Paid(id), 600) << round;
    EXPECT_EQ(Rows("payment_requests", "request_id=" + Lit("b" + org)), 0) << round;
    EXPECT_EQ(Rows("financial_ledger", "kind='payment' AND org_id=" + Lit(org)), 1) << round;
    ExpectSound(org, {id});
  }
}

TEST_F(PaymentRaceTest, TwoSweepsShareOnePool) {
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round), sub = org + "_s";
    Payer(org, sub);
    const std::string a = Issued(sub, org, 600, 1);
    const std::string b = Issued(sub, org, 600, 2);
    Wallet(org, 1'000);
    // Both sweeps see a pool of 1,000 and the same oldest invoice. The rival spends it all, 600 on
    // a and 400 on b, and the hooked sweep must then find the pool empty instead of spending what
    // it read earlier.
    hook_ = AtFirstBatch([&] { objects_.on(*st_).payments.ApplyWalletSweep(ctx_, org, "op"); });
    objects_.on(*other_).payments.ApplyWalletSweep(ctx_, org, "op");
    EXPECT_EQ(Paid(a) + Paid(b), 1'000) << round;
    EXPECT_EQ(Inv(a).Status, "paid") << round;
    EXPECT_EQ(Sum("SELECT amount_minor FROM financial_ledger WHERE kind='credit_spent' AND org_id=" + Lit(org)),
              1'000)
        << round;
    EXPECT_EQ(Pool(org), 0) << round;
    ExpectSound(org, {a, b});
  }
}

TEST_F(PaymentRaceTest, SweepAgainstAManualPayment) {
  for (int round = 0; round < 50; ++round) {
    const std::string org = Format("org_%d", round), sub = org + "_s";
    Payer(org, sub);
    const std::string id = Issued(sub, org, 1'000);
    Wallet(org, 500);
    Result<std::string> manual = Error();
    // The hooked sweep has read 1,000 owing and a pool of 500 when 800 is paid by hand. Applying
    // its 500 unchanged would bring the invoice to 1,300. Only 200 may still come from the wallet,
    // which leaves 300 in the pool.
    hook_ = AtFirstBatch([&] { manual = Pay(*st_, sub, id, 800, "m" + org); });
    objects_.on(*other_).payments.ApplyWalletSweep(ctx_, org, "op");
    // The manual payment's own sweep or the hooked one pays the rest.
    ASSERT_TRUE(manual.ok()) << round << ": " << manual.error().message();
    EXPECT_EQ(Paid(id), 1'000) << round;
    EXPECT_EQ(Inv(id).Status, "paid") << round;
    EXPECT_EQ(Pool(org), 300) << round;
    ExpectSound(org, {id});
  }
}

}  // namespace
}  // namespace quarnel::invoicing
