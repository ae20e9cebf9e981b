/*
 * Writes ledger rows as INSERT text and works out balances by reading amounts and adding them up
 * in code. The functions ending in On take a connection and hold the SQL. Most hand it to sumOf,
 * which adds the first column in a 128-bit accumulator and narrows the total through exact. The
 * credit pool has its own loop, because the kind and the sign decide together whether a row
 * counts. The LedgerStore methods only borrow a connection and call the matching function.
 */
#include "billing/ledger_store.h"

#include "base/checked.h"
#include "base/format.h"
#include "base/random.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/store.h"

namespace quarnel::billing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// Only the finished total is checked against int64, so the running sum may leave that range and
// come back.
Result<int64_t> exact(const Int128Acc& sum) {
  auto v = sum.Get();
  if (!v) return store::ErrInvalidPlanSpec;
  return *v;
}

// The sum of the first column over every row `stmt` answers.
Result<int64_t> sumOf(const Context& ctx, dovrindb::Conn& c, const std::string& stmt) {
  auto rs = c.Query(ctx, stmt);
  // Returning here keeps a failed read from looking like a balance of 0, which is what a read with
  // no rows gives.
  if (!rs.ok()) return rs.error();
  Int128Acc sum;
  for (const dovrindb::Row& r : rs->Rows) {
    if (!r.empty()) sum.Add(AsInt64(r[0]));
  }
  return exact(sum);
}

}  // namespace

std::string ledgerInsert(const LedgerEntry& e, const TimeSource& clock) { return ledgerInsert(e, clock.NowMillis()); }

// Only builds the text; nothing is stored until the caller runs it. An absent note becomes a bare
// NULL, while an empty one is still written as a quoted string.
std::string ledgerInsert(const LedgerEntry& e, int64_t created_ms) {
  return Format(
      "INSERT INTO financial_ledger (entry_id, sub_id, kind, ref_id, amount_minor, currency, created, org_id, note) "
      "VALUES (%s,%s,%s,%s,%d,%s,%d,%s,%s)",
      Lit("led_" + randHex(10)), Lit(e.SubID), Lit(e.Kind), Lit(e.RefID), e.AmountMinor, Lit(e.Currency), created_ms,
      Lit(e.OrgID), e.Note ? Lit(*e.Note) : std::string("NULL"));
}

Result<int64_t> orgBalanceOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  return sumOf(ctx, c, Format("SELECT amount_minor FROM financial_ledger WHERE org_id=%s", Lit(org_id)));
}

Result<int64_t> subBalanceOn(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  return sumOf(ctx, c, Format("SELECT amount_minor FROM financial_ledger WHERE sub_id=%s", Lit(sub_id)));
}

namespace {

// The rows creditPoolOn counts, negated: only those with a negative amount
// raise the pool (a counted void is positive).
bool countsForPool(std::string_view kind, int64_t amount) {
  // A charge of -700 counts and so does its void of 700, but a charge of 400 or a void of -400
  // does not. The two credit kinds count at either sign.
  return kind == kLedgerCredit || kind == kLedgerCreditSpent || (kind == kLedgerCharge && amount < 0) ||
         (kind == kLedgerVoid && amount > 0);
}

}  // namespace

// The signs turn round here: a credit of -500 and a credit_spent of 200 give a pool of 500 - 200 =
// 300.
Result<int64_t> creditPoolOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  auto rs = c.Query(ctx, Format("SELECT kind, amount_minor FROM financial_ledger WHERE org_id=%s", Lit(org_id)));
  if (!rs.ok()) return rs.error();
  Int128Acc pool;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 2) continue;
    const std::string kind = store::cellText(r[0]);
    const int64_t amount = AsInt64(r[1]);
    const bool counts = countsForPool(kind, amount);
    // Negated in the wide accumulator: the negation of INT64_MIN fits there.
    if (counts) pool.AddProduct(amount, -1);
  }
  return exact(pool);
}

// True is only a hint: a charge of -700 voided by 700 leaves a pool of 0 and still answers true.
// Void is not asked for because it counts only when positive, which lowers the pool. A kind added
// to countsForPool that can count when negative must be added here too, or false could be answered
// for a positive pool.
Result<bool> creditPoolMayBePositiveOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  std::vector<std::string> stmts;
  // The kinds countsForPool counts at a negative amount.
  for (std::string_view kind : {kLedgerCredit, kLedgerCreditSpent, kLedgerCharge}) {
    stmts.push_back(
        Format("SELECT amount_minor FROM financial_ledger WHERE org_id=%s AND kind=%s AND amount_minor<0 "
               "LIMIT 1",
               Lit(org_id), Lit(kind)));
  }
  std::vector<dovrindb::ResultSet> sets;
  if (Error err = c.Multi(ctx, stmts, &sets)) return err;
  for (const dovrindb::ResultSet& set : sets) {
    if (!set.Rows.empty()) return true;
  }
  return false;
}

// Reads the payments table, not the ledger, so payment rows in financial_ledger have no effect on
// this figure.
Result<int64_t> invoicePaidSoFarOn(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  return sumOf(ctx, c, Format("SELECT amount_minor FROM payments WHERE invoice_id=%s", Lit(invoice_id)));
}

Result<int64_t> heldReservedOn(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  return sumOf(ctx, c,
               Format("SELECT amount_minor FROM credit_reservations WHERE org_id=%s AND state='held'", Lit(org_id)));
}

Result<int64_t> LedgerStore::OrgBalance(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return orgBalanceOn(ctx, c, org_id); });
}

Result<int64_t> LedgerStore::Balance(const Context& ctx, std::string_view sub_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return subBalanceOn(ctx, c, sub_id); });
}

Result<int64_t> LedgerStore::creditPool(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return creditPoolOn(ctx, c, org_id); });
}

Result<int64_t> LedgerStore::invoicePaidSoFar(const Context& ctx, std::string_view invoice_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return invoicePaidSoFarOn(ctx, c, invoice_id); });
}

Result<int64_t> LedgerStore::heldReserved(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return heldReservedOn(ctx, c, org_id); });
}

}  // namespace quarnel::billing
