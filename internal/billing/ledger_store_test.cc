/*
 * Checks the ledger's SQL and sums against a test database. The tests write rows through the
 * fixture's Ledger and Exec helpers, then read them back through LedgerStore or directly on the
 * fixture's connection. Expected figures follow from the rows each test writes itself, so the
 * order of writes and checks matters where a test goes on adding rows.
 */
#include "billing/ledger_store.h"

#include <gtest/gtest.h>

#include "billing/testing_credit.h"
#include "store/errors.h"

namespace quarnel::billing {
namespace {

class LedgerStoreTest : public testing::LedgerDbTest {};

TEST_F(LedgerStoreTest, TheInsertKeepsEveryColumnAndANullNote) {
  // A fixed clock lets the created column be compared exactly further down.
  clock_.Set(1'700'000'000'123);
  Exec(ledgerInsert(LedgerEntry{"sub_1", "payment", "pay_1", -250, "EUR", "org_a", "card"}, clock_));
  // This second row carries no note, which gives the NULL checked at the end, and a second id to
  // compare with the first.
  Ledger("org_a", "", kLedgerCredit, -10);
  auto rs = conn().Query(ctx_,
                         "SELECT entry_id, sub_id, kind, ref_id, amount_minor, currency, created, org_id, note "
                         "FROM financial_ledger");
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->Rows.size(), 2u);
  const auto& r = rs->Rows[0];
  const std::string id = std::get<std::string>(r[0]);
  EXPECT_TRUE(id.starts_with("led_")) << id;
  // Four characters of prefix and the 20 that randHex(10) yields.
  EXPECT_EQ(id.size(), 4u + 20u);
  EXPECT_EQ(std::get<std::string>(r[1]), "sub_1");
  EXPECT_EQ(std::get<std::string>(r[2]), "payment");
  EXPECT_EQ(std::get<std::string>(r[3]), "pay_1");
  EXPECT_EQ(dovrindb::AsInt64(r[4]), -250);
  EXPECT_EQ(std::get<std::string>(r[5]), "EUR");
  EXPECT_EQ(dovrindb::AsInt64(r[6]), 1'700'000'000'123);
  EXPECT_EQ(std::get<std::string>(r[7]), "org_a");
  EXPECT_EQ(std::get<std::string>(r[8]), "card");
  EXPECT_TRUE(std::holds_alternative<dovrindb::Null>(rs->Rows[1][8]));
  EXPECT_NE(std::get<std::string>(rs->Rows[1][0]), id);
}

TEST_F(LedgerStoreTest, ThePoolCountsCreditNotesAndVoidedNotesOnly) {
  LedgerStore ledger(*st_);
  // 500 granted less 200 spent leaves 300; the other organisation's 9999 would show at once if the
  // org_id filter were lost.
  Ledger("org_a", "", kLedgerCredit, -500);
  Ledger("org_a", "", kLedgerCreditSpent, 200);
  Ledger("org_b", "", kLedgerCredit, -9999);  // another organisation's
  auto pool = ledger.creditPool(ctx_, "org_a");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(*pool, 300);

  // The steps build on each other and start from the pool of 300, so they can't be reordered
  // freely: the first lifts it to 1000 and the second brings it back to 300.
  const struct {
    std::string_view kind;
    int64_t amount;
    int64_t pool;  // afterwards
  } steps[] = {
      {kLedgerCharge, -700, 1000},  // a credit note adds to the pool
      {kLedgerVoid, 700, 300},      // its void takes it away
      {kLedgerCharge, 400, 300},    // positive charges do not count
      {kLedgerVoid, -400, 300},     // nor negative voids
      {kLedgerPayment, -50, 300},   // nor payments
  };
  for (const auto& s : steps) {
    Ledger("org_a", "sub_1", s.kind, s.amount);
    auto got = ledger.creditPool(ctx_, "org_a");
    ASSERT_TRUE(got.ok()) << s.kind;
    EXPECT_EQ(*got, s.pool) << s.kind << " " << s.amount;
  }
  // Unlike the pool, the balance takes every kind with its stored sign, so these rows come to -350
  // while the pool stands at 300.
  auto balance = ledger.OrgBalance(ctx_, "org_a");
  ASSERT_TRUE(balance.ok());
  EXPECT_EQ(*balance, -500 + 200 - 700 + 700 + 400 - 400 - 50);
}

// A reseller paying two subscriptions of its customers: the organisation
// balance covers both, each subscription's only its own rows.
// The cheap look before the pool's sum: it answers false only when the pool
// is at most 0, whatever rows the organisation has.
TEST_F(LedgerStoreTest, ThePoolMayBePositiveOnlyWithARowThatRaisesIt) {
  // A failed read is reported here and then taken as true, so the lambda always has a plain bool
  // to return.
  auto may = [&](const std::string& org) {
    Result<bool> m = creditPoolMayBePositiveOn(ctx_, conn(), org);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.value_or(true);
  };
  // The false cases cover pools at or below 0. In org_voided the void of 500 counts and gives
  // -500, while the void of -200 is ignored. In org_forfeited both amounts are positive, so the
  // pool is -50. In org_unspent a credit_spent of -5 alone raises the pool to 5.
  const struct {
    std::string org;
    std::vector<std::pair<std::string_view, int64_t>> rows;
    bool may;
  } cases[] = {
      {"org_empty", {}, false},
      {"org_paying", {{kLedgerCharge, 1000}, {kLedgerPayment, -1000}, {kLedgerRefund, 300}}, false},
      {"org_voided", {{kLedgerCharge, 500}, {kLedgerVoid, 500}, {kLedgerVoid, -200}}, false},
      {"org_forfeited", {{kLedgerCredit, 40}, {kLedgerCreditSpent, 10}}, false},
      {"org_granted", {{kLedgerCharge, 1000}, {kLedgerCredit, -1}}, true},
      {"org_noted", {{kLedgerCharge, -700}, {kLedgerVoid, 700}}, true},  // pool 0, still looked at
      {"org_unspent", {{kLedgerCreditSpent, -5}}, true},
  };
  LedgerStore ledger(*st_);
  // All organisations are filled before the first check, so each answer also has to leave out the
  // rows of the others.
  for (const auto& c : cases) {
    for (const auto& [kind, amount] : c.rows) Ledger(c.org, "sub_1", kind, amount);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(may(c.org), c.may) << c.org;
    if (!c.may) {
      // A failed sum becomes 1 and so fails the check instead of passing as an empty pool.
      EXPECT_LE(ledger.creditPool(ctx_, c.org).value_or(1), 0) << c.org;
    }
  }
}

// org_res comes to 1000 + 3000 - 500 - 100 = 3400. The credit has no sub_id, so it lowers the
// organisation's balance but neither subscription's: sub_2 stays at 3000 - 500 = 2500. Unknown ids
// give 0, not an error.
TEST_F(LedgerStoreTest, BalanceBySubscriptionAndByPayer) {
  LedgerStore ledger(*st_);
  Ledger("org_res", "sub_1", kLedgerCharge, 1000);
  Ledger("org_res", "sub_2", kLedgerCharge, 3000);
  Ledger("org_res", "sub_2", kLedgerPayment, -500);
  Ledger("org_res", "", kLedgerCredit, -100);
  Ledger("org_cust", "sub_3", kLedgerCharge, 7);
  const struct {
    bool by_org;
    std::string id;
    int64_t want;
  } cases[] = {
      {true, "org_res", 3400}, {true, "org_cust", 7},  {true, "org_none", 0},
      {false, "sub_1", 1000},  {false, "sub_2", 2500}, {false, "sub_none", 0},
  };
  for (const auto& c : cases) {
    auto got = c.by_org ? ledger.OrgBalance(ctx_, c.id) : ledger.Balance(ctx_, c.id);
    ASSERT_TRUE(got.ok()) << c.id;
    EXPECT_EQ(*got, c.want) << c.id;
  }
}

TEST_F(LedgerStoreTest, SumsOutsideInt64AreRefused) {
  LedgerStore ledger(*st_);
  // 2^62 and 2^62 - 1 add up to 2^63 - 1, the largest int64, so the first sum just fits and one
  // more unit pushes it out.
  const int64_t big = int64_t{1} << 62;
  Ledger("org_a", "sub_1", kLedgerCharge, big);
  Ledger("org_a", "sub_1", kLedgerCharge, big - 1);
  auto fits = ledger.OrgBalance(ctx_, "org_a");
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, std::numeric_limits<int64_t>::max());
  // The rows share one organisation and one subscription, so both balances must now be refused.
  Ledger("org_a", "sub_1", kLedgerCharge, 1);
  EXPECT_EQ(ledger.OrgBalance(ctx_, "org_a").error(), store::ErrInvalidPlanSpec);
  EXPECT_EQ(ledger.Balance(ctx_, "sub_1").error(), store::ErrInvalidPlanSpec);

  // The pool negates: two credits of -2^62 make +2^63.
  Ledger("org_b", "", kLedgerCredit, -big);
  Ledger("org_b", "", kLedgerCredit, -big);
  EXPECT_EQ(ledger.creditPool(ctx_, "org_b").error(), store::ErrInvalidPlanSpec);
  // A middle step outside int64 is fine when the sum comes back.
  Ledger("org_b", "", kLedgerCreditSpent, big);
  auto pool = ledger.creditPool(ctx_, "org_b");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(*pool, big);

  // Two payments of 2^62 make 2^63, one more than int64 holds.
  for (const char* id : {"pay_1", "pay_2"}) {
    Exec(
        Format("INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
               "(%s,'sub_1','inv_1',%d,'card',0)",
               dovrindb::Lit(id), big));
  }
  EXPECT_EQ(ledger.invoicePaidSoFar(ctx_, "inv_1").error(), store::ErrInvalidPlanSpec);
}

// The card and the wallet payment both count, 300 + 200 = 500, and the 9 paid on inv_2 stays out.
// An invoice with no payments has 0 paid.
TEST_F(LedgerStoreTest, PaidSoFarSumsTheInvoicesPayments) {
  LedgerStore ledger(*st_);
  Exec(
      "INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
      "('pay_1','sub_1','inv_1',300,'card',0)");
  Exec(
      "INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
      "('pay_2','sub_1','inv_1',200,'wallet',0)");
  Exec(
      "INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
      "('pay_3','sub_1','inv_2',9,'card',0)");
  auto paid = ledger.invoicePaidSoFar(ctx_, "inv_1");
  ASSERT_TRUE(paid.ok());
  EXPECT_EQ(*paid, 500);
  EXPECT_EQ(*ledger.invoicePaidSoFar(ctx_, "inv_none"), 0);
}

}  // namespace
}  // namespace quarnel::billing
