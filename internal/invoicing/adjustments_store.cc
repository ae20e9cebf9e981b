/*
 * Turns a void or a refund of invoices into SQL statements that are committed as one batch. The
 * helpers read an invoice with its payer, and voidWrites and refundWrites build the status update,
 * ledger rows, event and plan-change releases without running anything. The callers then add the
 * fence or hand the statements on. VoidInvoice and TakeBackSubscription commit behind the fence of
 * the credit policy row, which they read before the credit pool, while RefundInvoice passes its
 * statements to moneyAtomic. Each attempt runs under retryRaces and reads everything afresh, so no
 * figure is carried over from a lost race.
 */
#include "invoicing/adjustments_store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/plan_operations_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/payments_store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::invoicing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// An invoice taken back as read, with who pays for it.
struct TakenBack {
  billing::Invoice Invoice;  // with its row identity
  std::string Payer;
};

// Leaves Payer empty: the caller fills it, through readPayer or from a payer it already holds,
// before any ledger row or event is built. A missing invoice becomes ErrNoSuchInvoice rather than
// an empty result.
Result<TakenBack> readTakenBack(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  auto inv = billing::invoiceRow(ctx, c, invoice_id);
  if (!inv.ok()) return inv.error();
  if (!*inv) return store::ErrNoSuchInvoice;
  return TakenBack{std::move(**inv), ""};
}

// Looks the payer up through the invoice's subscription. On an error t.Payer stays as it was, so
// the caller must stop there.
Error readPayer(const Context& ctx, dovrindb::Conn& c, TakenBack& t) {
  auto payer = accounts::payerOrgOf(ctx, c, t.Invoice.SubID);
  if (!payer.ok()) return payer.error();
  t.Payer = std::move(*payer);
  return Error();
}

// The WHERE clause pins the row to the revision that was read, so the update cannot touch a row
// that has moved to another revision since. inv.ID is the row identity matched against xid; ledger
// rows and events use InvoiceID instead.
std::string statusUpdate(const billing::Invoice& inv, std::string_view status, int64_t now) {
  return Format("UPDATE invoices SET status=%s, updated=%d WHERE xid=%s AND x_rev=%d", Lit(status), now,
                Lit(inv.ID), inv.Rev);
}

// The amount is written with the sign given: callers pass a negative amount to take a charge off
// and a positive one to put it on.
std::string ledgerRow(const TakenBack& t, std::string_view kind, int64_t amount, std::string_view reason,
                      int64_t now) {
  const billing::Invoice& inv = t.Invoice;
  return billing::ledgerInsert(
      billing::LedgerEntry{inv.SubID, std::string(kind), inv.InvoiceID, amount, inv.Currency, t.Payer,
                           std::string(reason)},
      now);
}

// One payment of an invoice as a refund reads it.
struct PaidBy {
  std::string PaymentID;
  int64_t AmountMinor = 0;
  std::string Method;
};

// Returns the payments in a fixed order, which decides whose cash is kept back first in
// TakeBackSubscription. An invoice without payments gives an empty list, not an error.
Result<std::vector<PaidBy>> paymentsOf(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  auto rs = c.Query(ctx, "SELECT payment_id, amount_minor, method, created FROM payments WHERE invoice_id=" +
                             Lit(invoice_id));
  if (!rs.ok()) return rs.error();
  std::vector<std::pair<int64_t, PaidBy>> rows;
  for (const dovrindb::Row& r : rs->Rows) {
    // The fourth cell is read below, so a shorter row is left out instead of being indexed past
    // its end.
    if (r.size() < 4) continue;
    rows.push_back({AsInt64(r[3]), PaidBy{cellText(r[0]), AsInt64(r[1]), cellText(r[2])}});
  }
  // Oldest first, so that every reader nets against the same payments.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // The query has no ORDER BY, so payments with the same creation time are put in order by their
    // id.
    return std::tie(a.first, a.second.PaymentID) < std::tie(b.first, b.second.PaymentID);
  });
  std::vector<PaidBy> out;
  for (auto& [created, p] : rows) out.push_back(std::move(p));
  return out;
}

// A payment's money put back into the payer's wallet: an organisation-level
// "credit" row naming the payment.
std::string creditBack(const TakenBack& t, const PaidBy& p, int64_t amount, std::string_view note, int64_t now) {
  // The sign is turned here: callers pass a positive amount, and 500 put back is written as -500.
  // The empty subscription is what makes the row organisation-level.
  return billing::ledgerInsert(billing::LedgerEntry{"", std::string(billing::kLedgerCredit), p.PaymentID, -amount,
                                                    t.Invoice.Currency, t.Payer,
                                                    std::string(note) + t.Invoice.InvoiceID},
                               now);
}

constexpr std::string_view kToWalletNote = "refunded to the wallet: ";
constexpr std::string_view kNettedNote = "kept back for credit notes taken back: ";

std::string takenBackEvent(const TakenBack& t, std::string_view type, std::string_view suffix,
                           std::map<std::string, nlohmann::json> data, std::string_view actor,
                           const TimeSource& clock) {
  store::EventSpec ev;
  ev.Type = std::string(type);
  ev.Aggregate = "invoice";
  ev.AggregateID = t.Invoice.InvoiceID;
  ev.Actor = std::string(actor);
  ev.OrgID = t.Payer;
  // Built from the invoice and the outcome alone, without time or revision, so a repeated attempt
  // produces the same key.
  ev.DedupeKey = "inv:" + t.Invoice.InvoiceID + ":" + std::string(suffix);
  ev.Data = std::move(data);
  return store::evInsert(ev, clock);
}

// The cash payments of the invoices a batch refunds, and what the wallet
// paid on them.
struct RefundedPayments {
  // Held by value, since the loop that collects these pairs destroys its TakenBack after each
  // invoice and they are read only once it has ended.
  std::vector<std::pair<TakenBack, PaidBy>> Cash;
  Int128Acc ToWallet;
};

// A void's statements for the caller's batch, without the fence.
Result<std::vector<std::string>> voidWrites(const Context& ctx, dovrindb::Conn& c, const TakenBack& t,
                                            std::string_view reason, std::string_view actor, int64_t now,
                                            const TimeSource& clock) {
  const billing::Invoice& inv = t.Invoice;
  auto releases = billing::planChangeReleases(ctx, c, inv.InvoiceID);
  if (!releases.ok()) return releases.error();
  std::vector<std::string> batch{statusUpdate(inv, billing::kInvoiceVoided, now)};
  // Cancels the invoice's amount: a total of 1000 writes -1000, and a credit note of -300 writes
  // +300. A zero total has nothing to cancel and gets no row.
  if (inv.TotalMinor != 0) batch.push_back(ledgerRow(t, billing::kLedgerVoid, -inv.TotalMinor, reason, now));
  batch.push_back(takenBackEvent(
      t, "invoice.voided", "voided",
      {{"sub_id", inv.SubID}, {"total_minor", inv.TotalMinor}, {"reason", std::string(reason)}}, actor, clock));
  batch.insert(batch.end(), releases->begin(), releases->end());
  return batch;
}

// A refund's statements for the caller's batch, without the fence; the
// payments refunded added to `paid` when given.
Result<std::vector<std::string>> refundWrites(const Context& ctx, dovrindb::Conn& c, const TakenBack& t,
                                              std::string_view reason, std::string_view actor, int64_t now,
                                              const TimeSource& clock, RefundedPayments* paid) {
  const billing::Invoice& inv = t.Invoice;
  auto releases = billing::planChangeReleases(ctx, c, inv.InvoiceID);
  if (!releases.ok()) return releases.error();
  auto payments = paymentsOf(ctx, c, inv.InvoiceID);
  if (!payments.ok()) return payments.error();
  std::vector<std::string> stmts{statusUpdate(inv, billing::kInvoiceRefunded, now)};
  if (inv.TotalMinor != 0) {
    // The two rows sum to zero, +1000 and -1000 for an invoice of 1000, so this pair alone leaves
    // the ledger total unchanged.
    stmts.push_back(ledgerRow(t, billing::kLedgerRefund, inv.TotalMinor, reason, now));
    stmts.push_back(ledgerRow(t, billing::kLedgerVoid, -inv.TotalMinor, reason, now));
  }
  // What the wallet paid goes back to the wallet: a refund in cash would
  // turn credit, which is not money the customer paid, into money.
  for (const PaidBy& p : *payments) {
    if (p.Method == kWalletMethod) {
      stmts.push_back(creditBack(t, p, p.AmountMinor, kToWalletNote, now));
      if (paid != nullptr) paid->ToWallet.Add(p.AmountMinor);
    } else if (paid != nullptr) {
      // Cash gets no statement here. It is only noted, so that TakeBackSubscription can later keep
      // part of it back; RefundInvoice passes null and does no netting.
      paid->Cash.push_back({t, p});
    }
  }
  stmts.push_back(takenBackEvent(
      t, "invoice.refunded", "refunded",
      {{"sub_id", inv.SubID}, {"amount_minor", inv.TotalMinor}, {"reason", std::string(reason)}}, actor, clock));
  stmts.insert(stmts.end(), releases->begin(), releases->end());
  return stmts;
}

}  // namespace

// Voids the subscription's open invoices and credit notes and refunds its paid ones, all in one
// batch or not at all. Any error on the way returns before Atomic, so nothing has been written by
// then.
Result<MoneyBack> AdjustmentStore::TakeBackSubscription(const Context& ctx, std::string_view sub_id,
                                                        std::string_view reason, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<MoneyBack> {
    return store::retryRaces([&]() -> Result<MoneyBack> {
      auto payer = accounts::payerOrgOf(ctx, c, sub_id);
      if (!payer.ok()) return payer.error();
      // The row before the pool: its fence makes a money write since lose.
      auto policy = billing::creditPolicyRow(ctx, c, *payer);
      if (!policy.ok()) return policy.error();
      auto pool = billing::creditPoolOn(ctx, c, *payer);
      if (!pool.ok()) return pool.error();
      auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
      if (!invoices.ok()) return invoices.error();
      const int64_t now = st_.NowMillis();
      std::vector<std::string> batch;
      RefundedPayments paid;
      Int128Acc refunded, notes;
      for (const billing::Invoice& inv : *invoices) {
        // A credit note is an invoice with a negative total. Positive drafts, zero totals and
        // invoices already voided or refunded match none of the three cases and are left as they
        // are.
        const bool note = inv.TotalMinor < 0 &&
                          (inv.Status == billing::kInvoiceDraft || inv.Status == billing::kInvoiceIssued);
        const bool open = inv.TotalMinor > 0 && inv.Status == billing::kInvoiceIssued;
        const bool settled = inv.TotalMinor > 0 && inv.Status == billing::kInvoicePaid;
        if (!note && !open && !settled) continue;
        // With its row identity, which the list does not carry.
        auto read = readTakenBack(ctx, c, inv.InvoiceID);
        if (!read.ok()) return read.error();
        // The status changed between the list and this read, so the case chosen above no longer
        // holds; it is reported as a lost race.
        if (read->Invoice.Status != inv.Status) return dovrindb::ErrCASPrecondition;
        TakenBack t{std::move(read->Invoice), *payer};
        Result<std::vector<std::string>> stmts = std::vector<std::string>();
        if (settled) {
          stmts = refundWrites(ctx, c, t, reason, actor, now, st_.Time(), &paid);
          refunded.Add(t.Invoice.TotalMinor);
        } else {
          auto so_far = billing::invoicePaidSoFarOn(ctx, c, t.Invoice.InvoiceID);
          if (!so_far.ok()) return so_far.error();
          // Name the invoice that blocks and what was paid on it.
          if (*so_far != 0) {
            return Errorf("%w: invoice %s has %d of %d paid", store::ErrInvoiceStatus, t.Invoice.InvoiceID, *so_far,
                          t.Invoice.TotalMinor);
          }
          stmts = voidWrites(ctx, c, t, reason, actor, now, st_.Time());
          // Only voided credit notes lower the pool figure below; voiding an open invoice does not
          // enter it.
          if (note) notes.Add(-t.Invoice.TotalMinor);
        }
        if (!stmts.ok()) return stmts.error();
        batch.insert(batch.end(), stmts->begin(), stmts->end());
      }
      MoneyBack out;
      std::optional<int64_t> refunded_sum = refunded.Get(), notes_sum = notes.Get(),
                             to_wallet = paid.ToWallet.Get();
      // The pool as it will stand after the batch: with 300 in it, 200 returned to the wallet and
      // notes of 900 voided, it is -400. The zeros only stand in until the next line rejects a sum
      // that did not fit.
      std::optional<int64_t> after = Int128Acc(*pool).Add(to_wallet.value_or(0)).Add(-notes_sum.value_or(0)).Get();
      if (!refunded_sum || !notes_sum || !to_wallet || !after) return store::ErrInvalidPlanSpec;
      // Counts whole invoice totals, so the part that went back to the wallet is included.
      out.RefundedMinor = *refunded_sum;
      out.ToWalletMinor = *to_wallet;
      out.CreditNotesVoidedMinor = *notes_sum;
      // The notes' credit already spent elsewhere is kept back from the
      // cash refund, oldest payment first: the customer keeps no credit
      // that the refund returns and gets no more than it paid in cash.
      int64_t shortfall = *after < 0 ? -*after : 0;
      for (const auto& [t, p] : paid.Cash) {
        if (shortfall == 0) break;
        // Never more than the payment itself. A shortfall of 400 against cash payments of 250 and
        // 500 keeps 250 and then 150, and these credits bring the pool from -400 back to zero.
        const int64_t kept = std::min(shortfall, p.AmountMinor);
        batch.push_back(creditBack(t, p, kept, kNettedNote, now));
        shortfall -= kept;
        out.NettedMinor += kept;
      }
      // The cash could not cover the notes: with a single payment of 250, 150 would remain, and
      // the whole run is refused.
      if (shortfall > 0) return ErrCreditNoteApplied;
      // No invoice qualified, so the zero sums are returned without writing even the fence.
      if (batch.empty()) return out;
      batch.push_back(policy->fence(now));
      if (Error err = c.Atomic(ctx, batch)) return err;
      return out;
    });
  });
}

// Accepts drafts and issued invoices on which nothing has been paid; a paid invoice has to go
// through RefundInvoice.
Error AdjustmentStore::VoidInvoice(const Context& ctx, std::string_view invoice_id, std::string_view reason,
                                   std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    return store::retryRaces([&]() -> Error {
      auto read = readTakenBack(ctx, c, invoice_id);
      if (!read.ok()) return read.error();
      TakenBack& t = *read;
      const billing::Invoice& inv = t.Invoice;
      if (inv.Status != billing::kInvoiceDraft && inv.Status != billing::kInvoiceIssued) {
        return store::ErrInvoiceStatus;
      }
      auto paid = billing::invoicePaidSoFarOn(ctx, c, inv.InvoiceID);
      if (!paid.ok()) return paid.error();
      if (*paid != 0) return store::ErrInvoiceStatus;
      if (Error err = readPayer(ctx, c, t)) return err;
      // Read before the pool, so that a money write after this point makes the fence fail rather
      // than leave the check below resting on an old balance.
      auto policy = billing::creditPolicyRow(ctx, c, t.Payer);
      if (!policy.ok()) return policy.error();
      // Voiding a credit note withdraws its credit, so the pool must still hold all of it. For a
      // note of -800, a pool of 500 is refused and a pool of 800 passes.
      if (inv.TotalMinor < 0) {
        auto pool = billing::creditPoolOn(ctx, c, t.Payer);
        if (!pool.ok()) return pool.error();
        // pool < -total, written so that neither side can overflow.
        if (*pool < 0 || *pool + inv.TotalMinor < 0) return ErrCreditNoteApplied;
      }
      const int64_t now = st_.NowMillis();
      auto batch = voidWrites(ctx, c, t, reason, actor, now, st_.Time());
      if (!batch.ok()) return batch.error();
      batch->push_back(policy->fence(now));
      return c.Atomic(ctx, *batch);
    });
  });
}

Error AdjustmentStore::RefundInvoice(const Context& ctx, std::string_view invoice_id, std::string_view reason,
                                     std::string_view actor) const {
  // Here the retry wraps WithConn, so the connection callback has finished before moneyAtomic
  // runs, and a retry reads the invoice again.
  return store::retryRaces([&]() -> Error {
    struct Refund {
      std::string Payer;
      std::vector<std::string> Stmts;
    };
    auto refund = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Refund> {
      auto read = readTakenBack(ctx, c, invoice_id);
      if (!read.ok()) return read.error();
      TakenBack& t = *read;
      const billing::Invoice& inv = t.Invoice;
      // Only a paid invoice qualifies, so a second refund of the same invoice stops here.
      if (inv.Status != billing::kInvoicePaid) return store::ErrInvoiceStatus;
      if (Error err = readPayer(ctx, c, t)) return err;
      const int64_t now = st_.NowMillis();
      auto stmts = refundWrites(ctx, c, t, reason, actor, now, st_.Time(), nullptr);
      if (!stmts.ok()) return stmts.error();
      return Refund{t.Payer, std::move(*stmts)};
    });
    if (!refund.ok()) return refund.error();
    // No fence is added to these statements, unlike in the other two methods; the payer is passed
    // along with them instead.
    return credit_.moneyAtomic(ctx, refund->Payer, std::move(refund->Stmts));
  });
}

}  // namespace quarnel::invoicing
