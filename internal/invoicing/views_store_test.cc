/*
 * Fills a database with organisations, plans, subscriptions, invoices, payments and ledger
 * entries, then reads them back through BillingViews and compares rows, order, totals, encoded
 * JSON and errors. The fixture helpers write one table each, so a test must itself write every
 * side its view reads: a payments row does not bring its ledger entry, nor the reverse. Invoice
 * ids are generated, so expectations are built from the ids the helper returns. Where the
 * statements sent matter, or a read has to fail, the views run over a recording store instead of
 * the fixture's own.
 */
#include "invoicing/views_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/testing_objects.h"
#include "store/errors.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::invoicing {
namespace {

using dovrindb::Lit;

// Milliseconds, the unit of the fixture's clock and of the times written from it.
constexpr int64_t kDay = 24 * 60 * 60 * 1000;

// An invoice as a test writes it: drafted by the builder, then moved to
// its status and times with a plain update.
struct InvoiceRow {
  // A subscription id is only text here; many tests bill "sub_a" without ever inserting that
  // subscription.
  std::string Sub = "sub_a";
  std::string Status = "issued";
  int64_t Total = 100;
  // Creation and issue are set apart because an invoice's date is its issue time, while a draft
  // without one falls back to its creation.
  int64_t Created = 1;
  int64_t IssuedMs = 0;
  // 0 means no due time, and such an invoice is never counted overdue, however old.
  int64_t DueMs = 0;
  int64_t PeriodStart = 0;
  std::string Currency = "USD";
  std::string PartyJSON{};
};

// The helpers do not create the rows they refer to, and tests rely on this to get unknown
// subscriptions, payments without a ledger entry and ledger entries without a payment.
class BillingViewsTest : public quarnel::testing::StoreDbTest {
 protected:
  invoicing::testing::ObjectsByStore objects_;

  // BillingViews holds only references, so the copy returned here is usable only as long as the
  // objects it was built on; keeping objects_ a fixture member ties them to the test's lifetime.
  BillingViews views() { return objects_.on(*st_).views; }
  // The summary's default window and its overdue test are relative to the present, so rows meant
  // for them are dated from this clock rather than from fixed numbers.
  int64_t now() const { return clock_.NowMillis(); }

  // A fatal assertion leaves only the function it stands in, so after a failed statement the test
  // is marked failed but still runs on; look at the first failure, not the later ones.
  void Exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << stmt;
  }
  void Org(const std::string& id, const std::string& name, const std::string& mode = "prepaid", int64_t limit = 0) {
    Exec(
        Format("INSERT INTO organizations (org_id, name, kind, status, credit_mode, credit_limit_minor, "
               "credit_policy_set) VALUES (%s,%s,'customer','active',%s,%d,1)",
               Lit(id), Lit(name), Lit(mode), limit));
  }
  void Plan(const std::string& id, const std::string& name) {
    Exec(Format("INSERT INTO plans (plan_id, name, status, head_revision) VALUES (%s,%s,'active',1)", Lit(id),
                Lit(name)));
  }
  // An empty payer is stored as such and means that the owner pays, which PortalBilling has to
  // honour.
  void Sub(const std::string& id, const std::string& owner, const std::string& payer, const std::string& plan = "") {
    Exec(
        Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, status) VALUES (%s,%s,%s,%s,"
               "'active')",
               Lit(id), Lit(owner), Lit(payer), Lit(plan)));
  }
  std::string Invoice(const InvoiceRow& row) {
    // The builder chooses the id and knows nothing of status, issue or due time; the period is
    // always one day from its start.
    billing::RowInsert ins =
        billing::invoiceInsert(row.Sub, row.Currency, row.PeriodStart, row.PeriodStart + kDay, row.Total, row.Created);
    Exec(ins.Statement);
    // Sets all four columns from the row, so members the test left out are written with their
    // defaults over whatever the builder stored.
    Exec(Format("UPDATE invoices SET status=%s, issued_ms=%d, due_ms=%d, party_json=%s WHERE invoice_id=%s",
                Lit(row.Status), row.IssuedMs, row.DueMs, Lit(row.PartyJSON), Lit(ins.ID)));
    return ins.ID;
  }
  // A ledger row written at `at` by the builder every money writer uses.
  void Ledger(const std::string& kind, const std::string& org, const std::string& ref, int64_t amount, int64_t at,
              const std::string& currency = "USD", const std::string& sub = "sub_a") {
    // The builder takes the entry's time from a clock, not from an argument, so a clock fixed at
    // `at` is how a test dates a ledger row.
    FakeTimeSource at_clock(at);
    // The kind is passed twice: as the entry's kind and, last, as its note. PaymentsPage is later
    // expected to give "payment" back as the note.
    Exec(billing::ledgerInsert(billing::LedgerEntry{sub, kind, ref, amount, currency, org, kind}, at_clock));
  }
  // Amounts are positive here and negative in the ledger: 400 paid is 400 in this table and -400
  // in its ledger entry.
  void Payment(const std::string& id, const std::string& invoice, int64_t amount, int64_t at,
               const std::string& method = "manual") {
    Exec(
        Format("INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
               "(%s,'sub_a',%s,%d,%s,%d)",
               Lit(id), Lit(invoice), amount, Lit(method), at));
  }
};

// ---------------------------------------------------------------------------
// ListInvoices

class ListInvoicesTest : public BillingViewsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the inserts below need its open database.
    BillingViewsTest::SetUp();
    // Dates: a 2000, b 3000, c 2500 (a draft, dated by its creation), d 3000.
    ids_["a"] = Invoice({.Total = 500, .Created = 1000, .IssuedMs = 2000, .PeriodStart = 10});
    // "Issued" differs from a's "issued" only in case: sorting by status must treat them as equal,
    // while the exact filter must keep them apart. Its total equals a's as well, so sorting by
    // total also reaches the date tie-break.
    ids_["b"] = Invoice({.Status = "Issued", .Total = 500, .Created = 1500, .IssuedMs = 3000, .PeriodStart = 20});
    ids_["c"] = Invoice({.Status = "draft", .Total = 100, .Created = 2500, .PeriodStart = 30});
    // Created first but issued last, so an order or window that used the creation time would show
    // up at once.
    ids_["d"] = Invoice({.Status = "paid", .Total = 900, .Created = 500, .IssuedMs = 3000, .PeriodStart = 40});
    // b and d share their date: the greater id comes first.
    hi_ = ids_["b"] > ids_["d"] ? "b" : "d";
    // Which of b and d has the greater id changes from run to run, so the tests spell the pair as
    // hi_ then lo_ instead of fixing the letters.
    lo_ = hi_ == "b" ? "d" : "b";
  }
  // Gives the page as a string of letters, so that one comparison covers both membership and
  // order; "cbad" means c first and d last.
  std::string Labels(const std::vector<billing::Invoice>& page) {
    std::string out;
    for (const billing::Invoice& inv : page) {
      for (const auto& [label, id] : ids_) {
        if (id == inv.InvoiceID) out += label;
      }
    }
    return out;
  }

  // From a test's letter to the generated invoice id.
  std::map<std::string, std::string> ids_;
  std::string hi_, lo_;
};

// Tie-breaks keep their direction when the key is reversed. By total, c has 100, a and b 500, d
// 900; b is dated 3000 and a 2000, so ascending gives "cbad" and descending "dbac", with b before
// a in both. By status, draft comes first, then b and a as equals, then paid: "cbad" again, where
// a case-sensitive order would put b first.
TEST_F(ListInvoicesTest, FiltersOrdersAndPages) {
  const std::string tie = hi_ + lo_;
  const struct {
    const char* name;
    InvoiceQuery q;
    std::string want;
    // Matches before paging, so it stays 4 when the limit or offset cuts the page, and falls only
    // when a filter drops invoices.
    int64_t total;
  } cases[] = {
      {"bounds 0/0 list all, newest first", {}, tie + "ca", 4},
      {"to = a date excludes it", {.To = 3000}, "ca", 2},
      {"from = a date includes it", {.From = 3000}, tie, 2},
      {"a draft is dated by its creation", {.From = 2500, .To = 2501}, "c", 1},
      {"an issued invoice is dated by its issue, not its creation", {.From = 900, .To = 1600}, "", 0},
      {"issued inside, created before the window", {.From = 1900, .To = 2100}, "a", 1},
      {"a start without an end", {.From = 2001}, tie + "c", 3},
      {"status filter with a start", {.Status = "draft", .From = 1}, "c", 1},
      {"total without direction: ascending, equal totals newest first", {.SortKey = "total"}, "cbad", 4},
      {"total desc", {.SortKey = "total", .Direction = "desc"}, "dbac", 4},
      {"created without direction: descending", {.SortKey = "created"}, tie + "ca", 4},
      {"created asc; equal dates still the greater id first",
       {.SortKey = "created", .Direction = "asc"},
       "ac" + tie,
       4},
      {"period without direction: descending", {.SortKey = "period"}, "dcba", 4},
      {"status: Issued and issued equal, then newest first", {.SortKey = "status"}, "cbad", 4},
      {"an unknown key orders by date", {.SortKey = "nonsense", .Direction = "asc"}, tie + "ca", 4},
      {"limit 0 from an offset: the rest", {.Offset = 2}, "ca", 4},
      {"limit and offset", {.Limit = 2, .Offset = 1}, lo_ + "c", 4},
      {"a negative offset counts as 0", {.Limit = 1, .Offset = -3}, hi_, 4},
      {"an offset past the total: empty page, total unchanged", {.Offset = 10}, "", 4},
      {"status filter, exact", {.Status = "issued"}, "a", 1},
      {"status filter with a window", {.Status = "paid", .To = 3000}, "", 0},
  };
  for (const auto& c : cases) {
    auto page = views().ListInvoices(ctx_, c.q);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().message();
    EXPECT_EQ(Labels(page->Items), c.want) << c.name;
    EXPECT_EQ(page->Total, c.total) << c.name;
  }

  // The ids are not known in advance, so the expected order is computed from them.
  std::vector<std::string> sorted;
  for (const auto& [label, id] : ids_) sorted.push_back(id);
  std::sort(sorted.begin(), sorted.end());
  auto by_id = views().ListInvoices(ctx_, {.SortKey = "invoice"});
  ASSERT_TRUE(by_id.ok());
  ASSERT_EQ(by_id->Items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(by_id->Items[i].InvoiceID, sorted[i]) << "invoice key ascending";
}

TEST_F(ListInvoicesTest, ThePageCarriesItsPartiesAndNames) {
  Org("org_a", "Acme");
  Plan("plan_a", "Pro");
  Sub("sub_a", "org_a", "", "plan_a");
  // Its subscription does not exist, so the payer's name can come only from the frozen party. The
  // issue time of 9000 makes it the newest and puts it first, ahead of an invoice whose names are
  // read through sub_a.
  const std::string frozen = Invoice({.Sub = "sub_gone",
                                      .Created = 9000,
                                      .IssuedMs = 9000,
                                      .PartyJSON = R"({"billed_to":{"org_id":"org_old","name":"Old"}})"});
  auto page = views().ListInvoices(ctx_, {.Limit = 2});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].InvoiceID, frozen);
  ASSERT_TRUE(page->Items[0].BilledTo);
  EXPECT_EQ(page->Items[0].PayerOrgName, "Old");
  EXPECT_EQ(page->Items[1].PlanName, "Pro");
  EXPECT_EQ(page->Items[1].OwnerOrgName, "Acme");
}

// All four invoices match and are ordered, yet with a limit of 1 only one may cost a subscription
// read; naming before paging would raise the count with the size of the list.
TEST_F(ListInvoicesTest, NamesAreReadForThePageOnlyAndAFailedReadIsReturned) {
  std::vector<std::string> sent;
  auto rec = RecordingStore(&sent);
  ASSERT_TRUE(objects_.on(*rec).views.ListInvoices(ctx_, {.Limit = 1}).ok());
  size_t sub_reads = 0;
  // Each comparison adds 0 or 1, so this counts the statements containing the text.
  for (const std::string& s : sent) sub_reads += s.find("FROM subscriptions WHERE") != std::string::npos;
  EXPECT_EQ(sub_reads, 1u) << "one invoice on the page, one subscription read";

  // The second argument makes the store fail statements containing that text. Unlike unreadable
  // names, which are left empty, a failed read of the invoices themselves must reach the caller.
  auto refusing = RecordingStore(&sent, "FROM invoices");
  EXPECT_FALSE(objects_.on(*refusing).views.ListInvoices(ctx_, {}).ok());
}

// ---------------------------------------------------------------------------
// BillingSummary

TEST_F(BillingViewsTest, SummaryOfReceivablesCreditAndCollections) {
  const int64_t t = now();
  // Partly paid and one millisecond past due: 1000 less the 400 below leaves 600, which counts as
  // both outstanding and overdue.
  const std::string part = Invoice({.Total = 1000, .Created = t - 5 * kDay, .IssuedMs = t - 5 * kDay, .DueMs = t - 1});
  Payment("pay_part", part, 400, t - kDay);
  Invoice({.Total = 200, .Created = t - 4 * kDay, .IssuedMs = t - 4 * kDay});  // no due time: never overdue
  Invoice({.Total = 300, .Created = t - 4 * kDay, .IssuedMs = t - 4 * kDay, .DueMs = t + kDay});  // not yet due
  // Past due but paid in full, so nothing is left and it must appear in neither count, although
  // its status is still "issued".
  const std::string full = Invoice({.Total = 50, .Created = t - 3 * kDay, .IssuedMs = t - 3 * kDay, .DueMs = t - 1});
  Payment("pay_full", full, 50, t - kDay);
  // A negative total must not reduce the receivables: the expected sum stays 1100 over three
  // invoices, not 1020 over four.
  Invoice({.Total = -80, .Created = t - 3 * kDay, .IssuedMs = t - 3 * kDay});  // a credit note
  Invoice({.Status = "draft", .Total = 70, .Created = t - 2 * kDay});
  Invoice({.Status = "paid", .Total = 10, .Created = t - 2 * kDay, .IssuedMs = t - 2 * kDay});
  // Issued and past due, but in EUR: it adds to the count of other currencies and to no USD
  // figure.
  Invoice({.Total = 999, .Created = t - 2 * kDay, .IssuedMs = t - 2 * kDay, .DueMs = t - 1, .Currency = "EUR"});

  Ledger("payment", "org_c", "pay_part", -400, t - kDay);
  Ledger("payment", "org_c", "pay_full", -50, t - kDay);
  Ledger("payment", "org_c", "pay_old", -100, t - 40 * kDay);  // outside the default window
  // A refund lowers the collected sum but is not a collection, so the count stays at 2.
  Ledger("refund", "org_c", "inv_r", 300, t - kDay);
  Ledger("payment", "org_c", "pay_eur", -7, t - kDay, "EUR");
  // Wallet: org_w granted 500 and spent 200 on a payment that is not collected.
  Ledger("credit", "org_w", "cred_1", -500, t - 50 * kDay, "USD", "");
  // This entry and the payment below carry the same reference, marking the payment as funded from
  // the wallet. The pool is 500 - 200 = 300; the payment must not add its 200 back.
  Ledger("credit_spent", "org_w", "pay_wallet", 200, t - kDay, "USD", "");
  Ledger("payment", "org_w", "pay_wallet", -200, t - kDay);
  // Pools of 0 and below add nothing.
  Ledger("credit", "org_zero", "cred_2", -100, t - kDay, "USD", "");
  Ledger("credit_spent", "org_zero", "pay_z", 100, t - kDay, "USD", "");
  Ledger("void", "org_neg", "inv_v", 30, t - kDay);
  Ledger("charge", "org_neg", "inv_v", 40, t - kDay);
  // Credit spent without any grant puts this pool below 0. It must not be netted against other
  // organisations: the credit stays 325 instead of dropping to 265.
  Ledger("credit_spent", "org_neg", "pay_n", 60, t - kDay, "USD", "");
  // A credit note's negative charge is wallet credit; a negative void is not.
  Ledger("charge", "org_note", "inv_cn", -25, t - kDay);
  // Counting this too would make the organisation's pool 30 and the total credit 330.
  Ledger("void", "org_note", "inv_cn2", -5, t - kDay);

  auto sum = views().BillingSummary(ctx_, 0, 0);
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ(sum->OutstandingMinor, 600 + 200 + 300);
  EXPECT_EQ(sum->OutstandingCount, 3);
  EXPECT_EQ(sum->OverdueMinor, 600);
  EXPECT_EQ(sum->OverdueCount, 1);
  EXPECT_EQ(sum->DraftCount, 1);
  EXPECT_EQ(sum->DraftMinor, 70);
  EXPECT_EQ(sum->OtherCurrencyCount, 1);
  // 300 from org_w and 25 from org_note, hence a count of two pools.
  EXPECT_EQ(sum->CreditMinor, 300 + 25);
  EXPECT_EQ(sum->CreditCount, 2);
  EXPECT_EQ(sum->CollectedMinor, 400 + 50 - 300) << "the last 30 days, the wallet's payment and the refund's count out";
  EXPECT_EQ(sum->CollectedCount, 2);
  EXPECT_EQ(sum->CollectedDays, 30);
  EXPECT_EQ(sum->Currency, "USD");

  // One bound above 0 is enough to leave the default window. The payment of 40 days ago now
  // counts, giving 550 - 300 = 250 from three payments, and CollectedDays is 0 because no fixed
  // span applies.
  auto since = views().BillingSummary(ctx_, 1, 0);
  ASSERT_TRUE(since.ok());
  EXPECT_EQ(since->CollectedDays, 0);
  EXPECT_EQ(since->CollectedMinor, 400 + 50 + 100 - 300) << "an explicit window reaches back further";
  EXPECT_EQ(since->CollectedCount, 3);
  EXPECT_EQ(since->OutstandingMinor, sum->OutstandingMinor);

  auto later = views().BillingSummary(ctx_, t + 1, 0);
  ASSERT_TRUE(later.ok());
  // Counts cannot be negative, so a sum of 0 proves each of them 0.
  EXPECT_EQ(later->OutstandingCount + later->DraftCount + later->CollectedCount + later->OtherCurrencyCount, 0);
  EXPECT_EQ(later->CreditMinor, 325) << "wallet credit ignores both windows";
  // A count of 0 is left out of the JSON, so readers must take a missing field as 0.
  EXPECT_EQ(json::Encode(*later).find("other_currency_count"), std::string::npos);
  EXPECT_NE(json::Encode(*sum).find(R"("other_currency_count":1)"), std::string::npos);
}

TEST_F(BillingViewsTest, SummarySumsOutsideInt64AreRefused) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Each total fits in int64 and only their sum does not, so the refusal has to come from the
  // addition, not from reading a row.
  Invoice({.Total = big, .Created = 5, .IssuedMs = 5});
  Invoice({.Total = big, .Created = 6, .IssuedMs = 6});
  auto sum = views().BillingSummary(ctx_, 0, 0);
  ASSERT_FALSE(sum.ok());
  EXPECT_TRUE(Is(sum.error(), store::ErrInvalidPlanSpec)) << sum.error().message();
}

// ---------------------------------------------------------------------------
// PaymentsPage, InvoiceMoney, InvoiceByID, InvoiceContext

TEST_F(BillingViewsTest, PaymentsPageNewestFirstWithNamesAndInvoices) {
  Org("org_a", "Acme");
  const std::string inv = Invoice({.Total = 1000});
  Payment("pay_1", inv, 1000, 100);
  Ledger("payment", "org_a", "pay_1", -1000, 100);
  // A refund's reference is the invoice id itself, whereas a payment's is normally a payment id
  // that has to be looked up to find the invoice.
  Ledger("refund", "org_a", inv, 300, 300);
  Ledger("payment", "org_a", "pay_unknown", -5, 200);
  Ledger("payment", "", "inv_direct", -7, 50);
  // Dated latest, so it would head the page if the filter on kind let it through.
  Ledger("charge", "org_a", inv, 1000, 400);  // neither kind: not listed

  std::vector<std::string> sent;
  auto rec = RecordingStore(&sent);
  auto page = objects_.on(*rec).views.PaymentsPage(ctx_, 0, 0);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Total, 4);
  ASSERT_EQ(page->Items.size(), 4u);
  const MoneyRow& refund = page->Items[0];
  EXPECT_EQ(refund.Kind, "refund");
  EXPECT_EQ(refund.AmountMinor, 300);
  EXPECT_EQ(refund.InvoiceID, inv);
  EXPECT_EQ(page->Items[1].InvoiceID, "pay_unknown") << "a payment id without its row stays";
  const MoneyRow& paid = page->Items[2];
  EXPECT_EQ(paid.Kind, "payment");
  EXPECT_EQ(paid.AmountMinor, -1000);
  EXPECT_EQ(paid.InvoiceID, inv) << "resolved from the payment";
  EXPECT_EQ(paid.OrgName, "Acme");
  EXPECT_EQ(paid.Currency, "USD");
  EXPECT_EQ(paid.Note, "payment");
  EXPECT_EQ(page->Items[3].InvoiceID, "inv_direct");
  EXPECT_EQ(page->Items[3].OrgName, "");
  size_t org_reads = 0;
  for (const std::string& s : sent) org_reads += s.find("FROM organizations WHERE") != std::string::npos;
  // Three of the listed rows belong to org_a and one has no organisation, so a read per row would
  // give more than one.
  EXPECT_EQ(org_reads, 1u) << "each organisation once per call, none for an empty id";

  // Rows are dated 300, 200, 100 and 50. Offset 3 with limit 2 leaves just the last; offset 4
  // equals the total and is already past the end; limit 0 stands for the default of 50; offset -1
  // starts at the first row.
  const struct {
    int64_t limit, offset;
    size_t rows;
    int64_t first_created;
  } pages[] = {{1, 1, 1, 200}, {2, 3, 1, 50}, {0, 4, 0, 0}, {5, 99, 0, 0}, {2, -1, 2, 300}};
  for (const auto& p : pages) {
    auto got = views().PaymentsPage(ctx_, p.limit, p.offset);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Total, 4);
    ASSERT_EQ(got->Items.size(), p.rows) << p.limit << "/" << p.offset;
    // An empty page has no first row to look at.
    if (p.rows > 0) {
      EXPECT_EQ(got->Items[0].Created, p.first_created) << p.limit << "/" << p.offset;
    }
  }
}

TEST_F(BillingViewsTest, PaymentsPageLimitDefaultsTo50) {
  std::vector<std::string> batch;
  for (int i = 0; i < 51; ++i) {
    // A separate time for each entry, 1000 to 1050, makes the order certain. Newest first, 50 rows
    // run from 1050 down to 1001, and the entry at 1000 is the one cut off.
    FakeTimeSource at(1000 + i);
    batch.push_back(billing::ledgerInsert({"sub_a", "payment", Format("pay_%d", i), -1, "USD", "", std::nullopt}, at));
  }
  ASSERT_TRUE(conn().Atomic(ctx_, batch).ok());
  auto page = views().PaymentsPage(ctx_, -1, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 51);
  ASSERT_EQ(page->Items.size(), 50u);
  EXPECT_EQ(page->Items.front().Created, 1050);
  EXPECT_EQ(page->Items.back().Created, 1001);
}

TEST_F(BillingViewsTest, InvoiceMoneyOfARefundedInvoiceOldestFirst) {
  const std::string inv = Invoice({.Status = "refunded", .Total = 1000});
  // Written in the reverse of their dates, so the expected order can come only from the times and
  // not from the order of insertion.
  Ledger("void", "org_a", inv, -1000, 300);
  Ledger("refund", "org_a", inv, 1000, 200);
  Payment("pay_1", inv, 1000, 100, "bank transfer");
  // This refund and the payment after it belong to another invoice and are dated between the rows
  // above, where they would show if the filter missed them.
  Ledger("refund", "org_a", "inv_other", 5, 150);
  Payment("pay_2", "inv_other", 5, 150);

  auto money = views().InvoiceMoney(ctx_, inv);
  ASSERT_TRUE(money.ok()) << money.error().message();
  ASSERT_EQ(money->size(), 3u);
  EXPECT_EQ((*money)[0].Kind, "payment");
  EXPECT_EQ((*money)[0].EntryID, "pay_1");
  // The payments table holds 1000; the view negates it so that payments and ledger entries share
  // one sign rule. Refunds and voids keep the ledger's sign.
  EXPECT_EQ((*money)[0].AmountMinor, -1000);
  EXPECT_EQ((*money)[0].Note, "bank transfer");
  EXPECT_EQ((*money)[1].Kind, "refund");
  EXPECT_EQ((*money)[1].AmountMinor, 1000);
  EXPECT_EQ((*money)[2].Kind, "void");
  EXPECT_EQ((*money)[2].AmountMinor, -1000);
  for (const MoneyRow& m : *money) {
    EXPECT_EQ(m.InvoiceID, inv);
    EXPECT_EQ(m.Currency, "");
  }
  // The empty currency is written out while the empty organisation and subscription fields are
  // dropped, since only the latter are marked to be omitted when empty.
  EXPECT_EQ(json::Encode((*money)[0]),
            R"({"entry_id":"pay_1","kind":"payment","amount_minor":-1000,"currency":"","created":100,)"
            R"("note":"bank transfer","invoice_id":")" +
                inv + R"("})");

  // The lowest int64 has no positive counterpart, so negating this payment would overflow and must
  // end in an error. No invoice "inv_min" exists, which shows that the money is read without
  // looking for the invoice first.
  Payment("pay_min", "inv_min", std::numeric_limits<int64_t>::min(), 1);
  auto overflow = views().InvoiceMoney(ctx_, "inv_min");
  ASSERT_FALSE(overflow.ok());
  EXPECT_TRUE(Is(overflow.error(), store::ErrInvalidPlanSpec));
}

TEST_F(BillingViewsTest, InvoiceByIDWithLinesOrNone) {
  billing::RowInsert ins = billing::invoiceInsert("sub_a", "USD", 10, 20, 300, 5);
  const billing::InvoiceLine lines[] = {{"core.nodes", "ent_1", "tariff_1", 2, 0, 50, 0, 100},
                                        billing::extraInvoiceLine({"plan.recurrent", 1, 200, 200})};
  // The lines are tied to the invoice through the id its builder returned, and the invoice is
  // stored together with them in one call.
  ASSERT_TRUE(conn()
                  .Atomic(ctx_, {ins.Statement, billing::invoiceLineInsert(ins.ID, lines[0], 5).Statement,
                                 billing::invoiceLineInsert(ins.ID, lines[1], 5).Statement})
                  .ok());
  Exec(Format("UPDATE invoices SET party_json=%s WHERE invoice_id=%s",
              Lit(R"({"billed_to":{"org_id":"org_p","name":"P"}})"), Lit(ins.ID)));

  auto found = views().InvoiceByID(ctx_, ins.ID);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  // The first dereference opens the Result, the second the optional, which is why both were
  // asserted before.
  const InvoiceDetail& d = **found;
  EXPECT_EQ(d.Invoice.InvoiceID, ins.ID);
  EXPECT_EQ(d.Invoice.TotalMinor, 300);
  ASSERT_TRUE(d.Invoice.BilledTo);
  EXPECT_EQ(d.Invoice.BilledTo->OrgID, "org_p");
  // The frozen party does hold the name "P", but filling the name fields belongs to the list;
  // callers of InvoiceByID must take the name from BilledTo.
  EXPECT_EQ(d.Invoice.PayerOrgName, "") << "no names";
  ASSERT_EQ(d.Lines.size(), 2u);
  EXPECT_EQ(d.Lines[0].ResourceKey, "core.nodes");
  EXPECT_EQ(d.Lines[1].AmountMinor, 200);

  auto unknown = views().InvoiceByID(ctx_, "inv_unknown");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());

  std::vector<std::string> sent;
  // The invoice itself can still be read here. The call must fail all the same, as an invoice
  // returned without its lines would look like one that has none.
  auto refusing = RecordingStore(&sent, "FROM invoice_lines");
  EXPECT_FALSE(objects_.on(*refusing).views.InvoiceByID(ctx_, ins.ID).ok());
}

TEST_F(BillingViewsTest, InvoiceContextNamesTheSubscriptionOrNothing) {
  Org("org_a", "Acme");
  Plan("plan_a", "Pro");
  // Owner and payer differ, and the subject must name the owner; org_b has no row at all.
  Sub("sub_a", "org_a", "org_b", "plan_a");
  InvoiceSubject known = views().InvoiceContext(ctx_, "sub_a");
  EXPECT_EQ(known.PlanName, "Pro");
  EXPECT_EQ(known.OwnerOrg, "org_a");
  EXPECT_EQ(known.OwnerOrgName, "Acme");

  InvoiceSubject missing = views().InvoiceContext(ctx_, "sub_gone");
  EXPECT_EQ(missing.PlanName + missing.OwnerOrg + missing.OwnerOrgName, "");
  std::vector<std::string> sent;
  auto refusing = RecordingStore(&sent, "FROM subscriptions");
  // The same read that is an error elsewhere yields an empty subject here, so a caller cannot tell
  // a failed read from an unknown subscription.
  InvoiceSubject failed = objects_.on(*refusing).views.InvoiceContext(ctx_, "sub_a");
  EXPECT_EQ(failed.PlanName + failed.OwnerOrg + failed.OwnerOrgName, "");
}

// ---------------------------------------------------------------------------
// PortalBilling

TEST_F(BillingViewsTest, PortalBillingListsWhatTheOrganisationPays) {
  Org("org_res", "Reseller", "limited", 5000);
  Org("org_cust", "Customer");
  Plan("plan_a", "Pro");
  Plan("plan_b", "Basic");
  // The customer owns this subscription and the reseller pays for it, so its invoices belong on
  // the reseller's page and must stay off the customer's.
  Sub("sub_resold", "org_cust", "org_res", "plan_a");
  Sub("sub_own", "org_cust", "", "plan_b");  // stored before the owner was set as payer
  Sub("sub_self", "org_res", "org_res", "plan_b");
  const std::string resold = Invoice({.Sub = "sub_resold", .PeriodStart = 100});
  // Inserted between periods 100 and 200 but covering the latest, so insertion order cannot pass
  // for period order.
  const std::string self = Invoice({.Sub = "sub_self", .PeriodStart = 300});
  const std::string resold2 = Invoice({.Sub = "sub_resold", .PeriodStart = 200});
  const std::string own = Invoice({.Sub = "sub_own", .PeriodStart = 50});
  Ledger("charge", "org_res", resold, 700, 10);

  auto res = views().PortalBilling(ctx_, "org_res");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->BalanceMinor, 700);
  EXPECT_EQ(res->CreditMode, "limited");
  EXPECT_EQ(res->CreditLimitMinor, 5000);
  ASSERT_TRUE(res->AvailableCreditMinor);
  // The limit of 5000 less the balance of 700, with nothing reserved.
  EXPECT_EQ(*res->AvailableCreditMinor, 4300);
  ASSERT_EQ(res->Invoices.size(), 3u);
  EXPECT_EQ(res->Invoices[0].InvoiceID, self) << "latest period first";
  EXPECT_EQ(res->Invoices[0].PlanName, "Basic");
  EXPECT_EQ(res->Invoices[1].InvoiceID, resold2);
  EXPECT_EQ(res->Invoices[1].PlanName, "Pro");
  EXPECT_EQ(res->Invoices[2].InvoiceID, resold);

  auto cust = views().PortalBilling(ctx_, "org_cust");
  ASSERT_TRUE(cust.ok());
  ASSERT_EQ(cust->Invoices.size(), 1u) << "its own subscription without a payer; not the resold one";
  EXPECT_EQ(cust->Invoices[0].InvoiceID, own);
  EXPECT_EQ(cust->Invoices[0].PlanName, "Basic");
}

TEST_F(BillingViewsTest, PortalBillingJSONOfUnlimitedCreditAndNoInvoices) {
  Org("org_u", "Unlimited", "unlimited");
  auto view = views().PortalBilling(ctx_, "org_u");
  ASSERT_TRUE(view.ok()) << view.error().message();
  // Unlimited credit is an explicit null and no invoices an empty array, so both keys are always
  // there; the unset billing identity is left out altogether.
  EXPECT_EQ(json::Encode(*view),
            R"({"balance_minor":0,"credit_limit_minor":0,"credit_mode":"unlimited","reserved_minor":0,)"
            R"("available_credit_minor":null,"invoices":[],"can_edit_billing":false})");

  // An unknown organisation is an error, unlike an unknown invoice in InvoiceByID, which gives
  // none.
  auto unknown = views().PortalBilling(ctx_, "org_unknown");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.error(), store::ErrNoSuchOrganization));
}

}  // namespace
}  // namespace quarnel::invoicing
