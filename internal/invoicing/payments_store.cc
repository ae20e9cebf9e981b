/*
 * Issues invoices, records payments against them and grants credit to organisations, then spends
 * that credit on open invoices and clears billing holds whose cause is gone. An operation reads
 * the current rows, builds its SQL statements as text and commits them as one atomic batch, so
 * that the ledger, the event and the rows they describe cannot drift apart. Money batches also
 * carry a fence on the payer's credit policy row, and a batch that loses a race is rebuilt from
 * fresh reads for a bounded number of tries. Once an issue, payment or credit has committed,
 * settlement for the paying organisation follows as a separate step whose failures are not
 * reported.
 */
#include "invoicing/payments_store.h"

#include <algorithm>
#include <tuple>

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "billing/credit_store.h"
#include "billing/ledger_store.h"
#include "billing/lines.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/lookup.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::invoicing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// Bounds the work of one sweep. A completed pass pays one invoice, in full or in part, so a wallet
// rich enough for 70 open invoices pays 64 and leaves six for a later sweep.
constexpr int kSweepPasses = 64;

// The WHERE clause names the revision that was read, so the update matches no row once x_rev has
// moved on. The text in sets is spliced in as it stands, so callers must have put string values
// through Lit already.
std::string invoiceUpdate(const billing::Invoice& inv, std::string_view sets) {
  return Format("UPDATE invoices SET %s WHERE xid=%s AND x_rev=%d", sets, Lit(inv.ID), inv.Rev);
}

// The amount is stored here as a positive number of minor units, while the ledger entry written
// beside it carries the same amount negated.
std::string paymentInsert(std::string_view payment_id, std::string_view sub_id, std::string_view invoice_id,
                          int64_t amount, std::string_view method, int64_t now) {
  return Format(
      "INSERT INTO payments (payment_id, sub_id, invoice_id, amount_minor, method, created) VALUES "
      "(%s,%s,%s,%d,%s,%d)",
      Lit(payment_id), Lit(sub_id), Lit(invoice_id), amount, Lit(method), now);
}

// The dedupe key is built from the payment id and not from the invoice, because one invoice can
// take several part payments and each of them needs its own event.
std::string paymentEvent(const billing::Invoice& inv, std::string_view payment_id, std::string_view org_id,
                         int64_t amount, std::string_view method, std::string_view actor, const TimeSource& clock) {
  store::EventSpec ev;
  ev.Type = "payment.recorded";
  ev.Aggregate = "invoice";
  ev.AggregateID = inv.InvoiceID;
  ev.Actor = std::string(actor);
  ev.OrgID = std::string(org_id);
  ev.DedupeKey = "pay:" + std::string(payment_id);
  ev.Data = {{"sub_id", inv.SubID}, {"amount_minor", amount}, {"method", std::string(method)}};
  return store::evInsert(ev, clock);
}

// Orders invoices oldest first; those of one millisecond by period start,
// then id, so that every reader picks the same one.
bool olderInvoice(const billing::Invoice& a, const billing::Invoice& b) {
  return std::tie(a.Created, a.PeriodStart, a.InvoiceID) < std::tie(b.Created, b.PeriodStart, b.InvoiceID);
}

// The wallet's candidates for one organisation, oldest first, listed once
// per sweep: an invoice passed over is final (paid, voided or refunded), so
// later passes resume where the last one stopped and only re-read.
struct OpenCandidates {
  std::vector<std::string> IDs;
  size_t Next = 0;
};

// A failed read of one subscription fails the whole listing. A partial list could present a newer
// invoice as the oldest one and send money to it first.
Result<OpenCandidates> openCandidates(const Context& ctx, dovrindb::Conn& c, std::string_view org_id) {
  auto subs = accounts::subscriptionsPaidBy(ctx, c, org_id);
  if (!subs.ok()) return subs.error();
  std::vector<billing::Invoice> open;
  for (const std::string& sub : *subs) {
    auto invs = billing::subscriptionInvoices(ctx, c, sub);
    if (!invs.ok()) return invs.error();
    for (billing::Invoice& inv : *invs) {
      // The total is tested as well as the status, because an invoice with a negative total is
      // also issued and yet owes nothing.
      if (inv.Status == billing::kInvoiceIssued && inv.TotalMinor > 0) open.push_back(std::move(inv));
    }
  }
  // Sorting waits until the invoices of all subscriptions are gathered, so age decides across the
  // whole organisation and not just within one subscription.
  std::sort(open.begin(), open.end(), olderInvoice);
  OpenCandidates out;
  for (const billing::Invoice& inv : open) out.IDs.push_back(inv.InvoiceID);
  return out;
}

// The first candidate from Next that is still issued and not paid in full,
// re-read with its row identity; Next is left on it.
Result<OpenInvoice> firstStillOpen(const Context& ctx, dovrindb::Conn& c, OpenCandidates& cands) {
  // Returning from inside the loop leaves Next where it is. After a part payment or a lost race
  // the same invoice is therefore read again with its new revision, and one that has since been
  // paid in full is stepped over.
  for (; cands.Next < cands.IDs.size(); ++cands.Next) {
    auto inv = billing::invoiceRow(ctx, c, cands.IDs[cands.Next]);
    if (!inv.ok()) return inv.error();
    if (!*inv || (*inv)->Status != billing::kInvoiceIssued || (*inv)->TotalMinor <= 0) continue;
    auto paid = billing::invoicePaidSoFarOn(ctx, c, (*inv)->InvoiceID);
    if (!paid.ok()) return paid.error();
    // With a total of 1000 and 400 paid, the invoice is returned with 400 as its paid amount; with
    // 1000 paid it is passed over. A negative paid sum also disqualifies it, since what remains
    // could not be worked out from it.
    if (*paid >= 0 && *paid < (*inv)->TotalMinor) return OpenInvoice{std::move(**inv), *paid, true};
  }
  // Running out of candidates is an ordinary outcome and not an error, and the sweep tells it
  // apart by testing Found.
  return OpenInvoice{};
}

// A stored request together with the payment it produced, so that a repeat can be compared with
// the original and answered with the same id.
struct PaymentRow {
  PaymentRequest Request;
  std::string PaymentID;
};

// An empty optional means the request id has not been used, which callers must keep apart from an
// error, where nothing is known about it.
Result<std::optional<PaymentRow>> paymentRequestRow(const Context& ctx, dovrindb::Conn& c,
                                                    std::string_view request_id) {
  auto rs = c.Query(ctx,
                    "SELECT sub_id, invoice_id, amount_minor, method, actor, payment_id FROM payment_requests "
                    "WHERE request_id=" +
                        Lit(request_id));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    // Short rows are skipped so that the six column reads below stay within bounds.
    if (r.size() < 6) continue;
    PaymentRow row;
    row.Request = PaymentRequest{cellText(r[0]), cellText(r[1]), AsInt64(r[2]),
                                 cellText(r[3]), cellText(r[4]), std::string(request_id)};
    row.PaymentID = cellText(r[5]);
    return std::optional<PaymentRow>(std::move(row));
  }
  return std::optional<PaymentRow>();
}

// The request id is left out because the stored row was found by it. The actor counts, so the same
// id sent by a different actor is treated as reuse and not as a repeat.
bool samePayment(const PaymentRequest& a, const PaymentRequest& b) {
  return a.SubID == b.SubID && a.InvoiceID == b.InvoiceID && a.AmountMinor == b.AmountMinor && a.Method == b.Method &&
         a.Actor == b.Actor;
}

// What a credit grant was asked with.
struct CreditRequest {
  std::string OrgID;
  int64_t AmountMinor = 0;
  std::string Reason;
  std::string Actor;
  std::string RequestID;

  // Compares everything but the request id, which is the key the stored row was looked up by.
  bool sameGrant(const CreditRequest& o) const {
    return OrgID == o.OrgID && AmountMinor == o.AmountMinor && Reason == o.Reason && Actor == o.Actor;
  }
};

// The credit id recorded for the request id, when it was and its content
// matches; store::ErrRequestIDReused when it does not.
Result<Replay> creditReplayOn(const Context& ctx, dovrindb::Conn& c, const CreditRequest& req) {
  auto rs = c.Query(ctx,
                    "SELECT org_id, amount_minor, reason, actor, credit_id FROM credit_requests WHERE "
                    "request_id=" +
                        Lit(req.RequestID));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 5) continue;
    CreditRequest stored{cellText(r[0]), AsInt64(r[1]), cellText(r[2]), cellText(r[3]), req.RequestID};
    if (!stored.sameGrant(req)) return store::ErrRequestIDReused;
    return Replay{cellText(r[4]), true};
  }
  return Replay{};
}

// A payment's refusals, after which a concurrent identical request may
// still have won: the replay check answers before them.
bool refusal(const Error& err) {
  return Is(err, store::ErrNoSuchInvoice) || Is(err, store::ErrInvalidPlanSpec) || Is(err, store::ErrInvoiceStatus);
}

// One payment's batch before its fence.
struct PaymentBatch {
  std::vector<std::string> Stmts;
  std::string PaymentID;
  // The paying organisation, which may differ from the subscription's owner. Its policy row is the
  // one to fence, and it is the one settled after the commit.
  std::string OrgID;
};

// Reads and builds only; nothing is stored until the caller commits the statements. Everything
// derived here, the status and the revision above all, is valid only for the state just read, so a
// lost race calls for a new batch and not for a resend of this one.
Result<PaymentBatch> paymentBatch(const Context& ctx, dovrindb::Conn& c, const TimeSource& clock,
                                  const PaymentRequest& req) {
  auto read = billing::invoiceRow(ctx, c, req.InvoiceID);
  if (!read.ok()) return read.error();
  if (!*read) return store::ErrNoSuchInvoice;
  const billing::Invoice& inv = **read;
  // Stops a payment meant for one subscription from landing on an invoice of another.
  if (inv.SubID != req.SubID) return store::ErrInvalidPlanSpec;
  if (inv.Status != billing::kInvoiceIssued || inv.TotalMinor < 1) return store::ErrInvoiceStatus;
  PaymentBatch b;
  b.PaymentID = "pay_" + randHex(10);
  const int64_t now = clock.NowMillis();
  auto payer = accounts::payerOrgOf(ctx, c, inv.SubID);
  if (!payer.ok()) return payer.error();
  b.OrgID = std::move(*payer);
  auto paid = billing::invoicePaidSoFarOn(ctx, c, inv.InvoiceID);
  if (!paid.ok()) return paid.error();
  auto after = CheckedAdd(*paid, req.AmountMinor);
  // The limit is tested by subtraction, which cannot overflow once the paid sum is known not to be
  // negative. With a total of 1000 and 400 paid, a payment of 600 is accepted and 601 is refused:
  // an overpayment is not turned into credit.
  if (*paid < 0 || !after || req.AmountMinor > inv.TotalMinor - *paid) return store::ErrInvalidPlanSpec;
  // Only an exact match closes the invoice. Paying 250 on top of 400 out of 1000 gives 650 and
  // keeps the status as it was, but the update is still sent, because it ties the batch to the
  // revision that was read.
  const std::string_view status = *after == inv.TotalMinor ? billing::kInvoicePaid : inv.Status;
  // The request row shares the batch with the payment, so a repeat finds the request id exactly
  // when the payment exists. The ledger entry is negative because a payment lowers what the payer
  // owes.
  b.Stmts = {
      invoiceUpdate(inv, Format("status=%s, updated=%d", Lit(status), now)),
      Format("INSERT INTO payment_requests (request_id, sub_id, invoice_id, amount_minor, method, actor, payment_id) "
             "VALUES (%s,%s,%s,%d,%s,%s,%s)",
             Lit(req.RequestID), Lit(req.SubID), Lit(req.InvoiceID), req.AmountMinor, Lit(req.Method), Lit(req.Actor),
             Lit(b.PaymentID)),
      paymentInsert(b.PaymentID, inv.SubID, inv.InvoiceID, req.AmountMinor, req.Method, now),
      billing::ledgerInsert(billing::LedgerEntry{inv.SubID, std::string(billing::kLedgerPayment), b.PaymentID,
                                                 -req.AmountMinor, inv.Currency, b.OrgID, req.Method},
                            now),
      paymentEvent(inv, b.PaymentID, b.OrgID, req.AmountMinor, req.Method, req.Actor, clock),
  };
  return b;
}

// The status and due time a draft is issued with.
struct IssueDecision {
  std::string_view Status;
  // Zero means that the invoice has no due time, and the overdue search skips it on that value.
  int64_t DueMs = 0;
};

// A total of 0 is paid from the start, since no payment could ever close it: amounts below 1 are
// refused. A negative total is issued without a due time, so it can be neither swept nor overdue.
IssueDecision issueDecision(int64_t total, int64_t now) {
  if (total > 0) return {billing::kInvoiceIssued, now + kInvoiceTermMs};
  if (total < 0) return {billing::kInvoiceIssued, 0};
  return {billing::kInvoicePaid, 0};
}

// The hold class, and the authority, of every money hold.
constexpr std::string_view kBillingHold = "billing";

// Returns the oldest invoice by creation and not the one with the earliest due time. An empty
// InvoiceID in the result means that nothing is overdue.
Result<OverdueInvoice> oldestOverdueOn(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, int64_t now) {
  auto invs = billing::subscriptionInvoices(ctx, c, sub_id);
  if (!invs.ok()) return invs.error();
  std::sort(invs->begin(), invs->end(), olderInvoice);
  for (const billing::Invoice& inv : *invs) {
    // An invoice due exactly at now is not yet overdue. These tests need no query, so the payments
    // are summed only for invoices that pass them.
    if (inv.Status != billing::kInvoiceIssued || inv.TotalMinor <= 0 || inv.DueMs == 0 || inv.DueMs >= now) {
      continue;
    }
    auto paid = billing::invoicePaidSoFarOn(ctx, c, inv.InvoiceID);
    if (!paid.ok()) return paid.error();
    if (*paid < inv.TotalMinor) return OverdueInvoice{inv.InvoiceID, inv.DueMs};
  }
  return OverdueInvoice{};
}

}  // namespace

// Touches no database: it turns one invoice and one pool reading into statements. Empty Stmts mean
// there is nothing to apply. The caller has to append the fence, because nothing in these
// statements protects the pool amount from a concurrent spend.
WalletApplication walletApplication(int64_t paid_so_far, int64_t pool, std::string_view org_id, std::string_view actor,
                                    const TimeSource& clock, const billing::Invoice& inv) {
  if (inv.Status != billing::kInvoiceIssued || paid_so_far < 0 || paid_so_far >= inv.TotalMinor || pool <= 0) {
    return {};
  }
  const int64_t remaining = inv.TotalMinor - paid_so_far;
  WalletApplication app;
  // With 600 remaining, a pool of 500 is spent whole and the invoice stays issued, while a pool of
  // 800 spends 600, marks the invoice paid and keeps 200.
  app.Applied = std::min(pool, remaining);
  const std::string payment_id = "pay_" + randHex(10);
  const int64_t now = clock.NowMillis();
  const std::string_view status = app.Applied == remaining ? billing::kInvoicePaid : billing::kInvoiceIssued;
  const std::string currency = inv.Currency;
  // The two ledger entries cancel out. The credit was entered as a negative amount when it was
  // granted, so spending it adds the amount back without a subscription and takes it off again as
  // a payment on the invoice's subscription. The payer's overall sum does not move.
  app.Stmts = {
      invoiceUpdate(inv, Format("status=%s, updated=%d", Lit(status), now)),
      paymentInsert(payment_id, inv.SubID, inv.InvoiceID, app.Applied, kWalletMethod, now),
      billing::ledgerInsert(billing::LedgerEntry{"", std::string(billing::kLedgerCreditSpent), payment_id,
                                                 app.Applied, currency, std::string(org_id),
                                                 "credit applied to " + inv.InvoiceID},
                            now),
      billing::ledgerInsert(billing::LedgerEntry{inv.SubID, std::string(billing::kLedgerPayment), payment_id,
                                                 -app.Applied, currency, std::string(org_id),
                                                 std::string(kWalletMethod)},
                            now),
      paymentEvent(inv, payment_id, org_id, app.Applied, kWalletMethod, actor, clock),
  };
  return app;
}

// Can be repeated: an invoice already issued or paid gives success without a write, a second event
// or a settlement. Any other status than draft is refused.
Error PaymentStore::IssueInvoice(const Context& ctx, std::string_view invoice_id, std::string_view actor) const {
  std::string sub_id;  // set once this call issued the invoice
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Each try reads the invoice again. If the race was lost to another call issuing the same
    // invoice, the next read finds it issued and ends in success with sub_id still empty.
    return store::retryRaces([&]() -> Error {
      auto read = billing::invoiceRow(ctx, c, invoice_id);
      if (!read.ok()) return read.error();
      if (!*read) return store::ErrNoSuchInvoice;
      const billing::Invoice& inv = **read;
      if (inv.Status == billing::kInvoiceIssued || inv.Status == billing::kInvoicePaid) return Error();
      if (inv.Status != billing::kInvoiceDraft) return ErrInvoiceNotDraft;
      const int64_t now = st_.NowMillis();
      const IssueDecision d = issueDecision(inv.TotalMinor, now);
      auto parties = billing::invoiceParties(ctx, c, inv.SubID);
      if (!parties.ok()) return parties.error();
      store::EventSpec ev;
      ev.Type = "invoice.issued";
      ev.Aggregate = "invoice";
      ev.AggregateID = inv.InvoiceID;
      ev.Actor = std::string(actor);
      // The event is filed under the organisation that owns the subscription, whereas settlement
      // further down goes to the one that pays for it.
      ev.OrgID = accounts::ownerOrgOf(ctx, c, inv.SubID);
      ev.DedupeKey = "inv:" + inv.InvoiceID + ":issued";
      ev.Data = {{"total_minor", inv.TotalMinor}};
      // Status, times and party details are written together, so the invoice keeps the parties as
      // they were read at the moment of issue.
      Error batch =
          c.Atomic(ctx, {invoiceUpdate(inv, Format("status=%s, issued_ms=%d, due_ms=%d, party_json=%s, updated=%d",
                                                   Lit(d.Status), now, d.DueMs, Lit(*parties), now)),
                         store::evInsert(ev, st_.Time())});
      // An Error that tests false means success, so sub_id is set only after the batch has
      // committed.
      if (!batch) sub_id = inv.SubID;
      return batch;
    });
  });
  if (err || sub_id.empty()) return err;
  auto payer = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::payerOrgOf(ctx, c, sub_id); });
  // The invoice is already issued at this point, so a failed payer lookup only skips the
  // settlement and does not turn the call into an error.
  if (payer.ok()) settle(ctx, *payer, actor);
  return Error();
}

// Answers a repeated request with the payment id it got the first time. It settles again as well,
// which completes the work of an earlier call that committed its payment but stopped before
// settling.
Result<Replay> PaymentStore::replayPayment(const Context& ctx, const PaymentRequest& req) const {
  struct Found {
    std::string PaymentID;  // empty: the request is new
    std::string OrgID;
  };
  auto found = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<Found> {
    auto row = paymentRequestRow(ctx, c, req.RequestID);
    if (!row.ok()) return row.error();
    if (!*row) return Found{};
    // Reusing an id for different content is an error. Treating it as new would record a second
    // payment under the id, and treating it as a repeat would report a payment that was not asked
    // for.
    if (!samePayment((*row)->Request, req)) return store::ErrRequestIDReused;
    auto payer = accounts::payerOrgOf(ctx, c, req.SubID);
    if (!payer.ok()) return payer.error();
    return Found{(*row)->PaymentID, std::move(*payer)};
  });
  if (!found.ok()) return found.error();
  if (found->PaymentID.empty()) return Replay{};
  settle(ctx, found->OrgID, req.Actor);
  return Replay{found->PaymentID, true};
}

Result<std::string> PaymentStore::RecordPayment(const Context& ctx, std::string_view sub_id,
                                                std::string_view invoice_id, int64_t amount, std::string_view method,
                                                std::string_view actor, std::string_view request_id) const {
  // The method is trimmed only for these tests and is stored as it was given.
  if (!store::validRequestID(request_id) || amount < 1 || TrimSpace(method).empty()) return store::ErrInvalidPlanSpec;
  // The wallet's own method name is kept for payments made from credit, which also write a
  // credit-spent entry. The test is on the trimmed text, so padding does not get round it.
  if (TrimSpace(method) == kWalletMethod) return ErrReservedPaymentMethod;
  if (amount > kMaxMinorAmount) return ErrPaymentAboveCeiling;
  const PaymentRequest req{std::string(sub_id),  std::string(invoice_id), amount, std::string(method),
                           std::string(actor),   std::string(request_id)};
  // One last look for an identical request that committed in the meantime. Its payment id takes
  // precedence over the error in hand.
  auto replayOr = [&](const Error& otherwise) -> Result<std::string> {
    auto replay = replayPayment(ctx, req);
    if (!replay.ok()) return replay.error();
    if (replay->Found) return replay->ID;
    return otherwise;
  };
  for (int i = 0; i < store::kRaceTries; ++i) {
    // The check is repeated in every round because the race may have been lost to the same request
    // sent twice, and then the answer is the winner's id and not a second payment.
    auto replay = replayPayment(ctx, req);
    if (!replay.ok()) return replay.error();
    if (replay->Found) return replay->ID;
    auto batch = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return paymentBatch(ctx, c, st_.Time(), req); });
    if (!batch.ok()) {
      // If an identical request has just paid the invoice in full, this one finds it paid and is
      // refused with ErrInvoiceStatus. The caller should still get that payment's id, so the
      // refusal stands only when no replay is found.
      if (refusal(batch.error())) return replayOr(batch.error());
      return batch.error();
    }
    Error err = credit_.moneyAtomic(ctx, batch->OrgID, std::move(batch->Stmts));
    if (!err) {
      settle(ctx, batch->OrgID, actor);
      return batch->PaymentID;
    }
    // Only a lost race is worth another round; any other error would come from something that
    // fresh reads do not cure.
    if (!store::lostRace(err)) return err;
  }
  return replayOr(store::ErrTooManyRaces);
}

// The grant goes to the organisation and not to an invoice; the settlement that follows decides
// which invoices it pays.
Result<std::string> PaymentStore::ApplyCredit(const Context& ctx, std::string_view org_id, int64_t amount,
                                              std::string_view reason, std::string_view actor,
                                              std::string_view request_id) const {
  if (amount <= 0 || !store::validRequestID(request_id)) return store::ErrInvalidPlanSpec;
  if (amount > kMaxMinorAmount) return ErrCreditAboveCeiling;
  const CreditRequest req{std::string(org_id), amount, std::string(reason), std::string(actor),
                          std::string(request_id)};
  auto ref = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::orgRef(ctx, c, org_id); });
  if (!ref.ok()) return ref.error();
  if (!ref->Found) return store::ErrNoSuchOrganization;
  // Like the payment replay, a match settles again before the original credit id is returned.
  auto replayed = [&]() -> Result<Replay> {
    auto r = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return creditReplayOn(ctx, c, req); });
    if (r.ok() && r->Found) settle(ctx, org_id, actor);
    return r;
  };
  for (int i = 0; i < store::kRaceTries; ++i) {
    auto replay = replayed();
    if (!replay.ok()) return replay.error();
    if (replay->Found) return replay->ID;
    // Drawn anew in each round, along with the statements that mention it. A losing batch stored
    // nothing, so its id is simply dropped.
    const std::string credit_id = "cred_" + randHex(10);
    const int64_t now = st_.NowMillis();
    store::EventSpec ev;
    ev.Type = "credit.applied";
    ev.Aggregate = "organization";
    ev.AggregateID = req.OrgID;
    ev.OrgID = req.OrgID;
    ev.Actor = req.Actor;
    ev.DedupeKey = "cred:" + credit_id;
    ev.Data = {{"amount_minor", amount}, {"reason", req.Reason}};
    // The credits row leaves its subscription and applied invoice blank, so the organisation is
    // recorded in the request row and the ledger entry. The ledger amount is negative because
    // credit lowers the balance.
    std::vector<std::string> stmts{
        Format("INSERT INTO credits (credit_id, sub_id, amount_minor, reason, applied_invoice_id, created) VALUES "
               "(%s,'',%d,%s,'',%d)",
               Lit(credit_id), amount, Lit(req.Reason), now),
        Format("INSERT INTO credit_requests (request_id, org_id, amount_minor, reason, actor, credit_id) VALUES "
               "(%s,%s,%d,%s,%s,%s)",
               Lit(req.RequestID), Lit(req.OrgID), amount, Lit(req.Reason), Lit(req.Actor), Lit(credit_id)),
        billing::ledgerInsert(billing::LedgerEntry{"", std::string(billing::kLedgerCredit), credit_id, -amount,
                                                   std::string(billing::kCurrency), req.OrgID, std::nullopt},
                              now),
        store::evInsert(ev, st_.Time())};
    Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
      // The row before the sums: its fence makes a money write since they
      // were read lose the batch.
      auto row = billing::creditPolicyRow(ctx, c, org_id);
      if (!row.ok()) return row.error();
      auto balance = billing::orgBalanceOn(ctx, c, org_id);
      if (!balance.ok()) return balance.error();
      auto pool = billing::creditPoolOn(ctx, c, org_id);
      if (!pool.ok()) return pool.error();
      // A grant moves the two sums in opposite directions, the balance down and the pool up, so
      // each is checked for overflow at its own end before anything is written.
      if (!CheckedAdd(*balance, -amount) || !CheckedAdd(*pool, amount)) return ErrCreditOutOfRange;
      stmts.push_back(row->fence(st_.NowMillis()));
      return c.Atomic(ctx, stmts);
    });
    if (!err) {
      settle(ctx, org_id, actor);
      return credit_id;
    }
    if (!store::lostRace(err)) return err;
  }
  // The last round may also have been lost to an identical request, so the id is looked up once
  // more before giving up.
  auto replay = replayed();
  if (!replay.ok()) return replay.error();
  if (replay->Found) return replay->ID;
  return store::ErrTooManyRaces;
}

void PaymentStore::ApplyWalletSweep(const Context& ctx, std::string_view org_id, std::string_view actor) const {
  // Every failure ends the sweep: the change that triggered it has
  // committed, and the next one sweeps again.
  (void)st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Most payers never hold credit: a read that stops at the first row able
    // to raise the pool spares summing a large payer's whole ledger.
    auto may = billing::creditPoolMayBePositiveOn(ctx, c, org_id);
    if (!may.ok()) return may.error();
    if (!*may) return Error();
    // Filled only once the pool is known to hold credit, then kept across passes and retries so
    // that the subscriptions are listed a single time.
    std::optional<OpenCandidates> cands;
    // A pool of 1500 against invoices of 1000 and 800 takes three passes: the first pays 1000, the
    // second puts 500 towards the 800, and the third finds the pool empty and ends the sweep.
    for (int pass = 0; pass < kSweepPasses; ++pass) {
      bool paid = false;
      // Retries belong to a single pass. Each attempt reads the policy row, the pool and the
      // invoice again, since a lost race means that at least one of them may be stale.
      for (int attempt = 0; attempt < store::kRaceTries && !paid; ++attempt) {
        auto row = billing::creditPolicyRow(ctx, c, org_id);
        if (!row.ok()) return row.error();
        auto pool = billing::creditPoolOn(ctx, c, org_id);
        if (!pool.ok()) return pool.error();
        if (*pool < 1) return Error();
        if (!cands) {
          auto listed = openCandidates(ctx, c, org_id);
          if (!listed.ok()) return listed.error();
          cands = std::move(*listed);
        }
        auto open = firstStillOpen(ctx, c, *cands);
        if (!open.ok()) return open.error();
        if (!open->Found) return Error();
        WalletApplication app = walletApplication(open->PaidSoFar, *pool, org_id, actor, st_.Time(), open->Invoice);
        if (app.Stmts.empty()) return Error();
        // The fence of the row read before the pool: a money write since
        // then makes this batch lose.
        app.Stmts.push_back(row->fence(st_.NowMillis()));
        Error err = c.Atomic(ctx, app.Stmts);
        if (!err) {
          paid = true;
        } else if (!store::lostRace(err)) {
          return err;
        }
      }
      // Going on to the next pass would only meet the same contention, so running out of attempts
      // ends the whole sweep.
      if (!paid) return store::ErrTooManyRaces;
    }
    return Error();
  });
}

// Uses the same listing and order as the sweep, so it names the invoice that the sweep would pay
// next. It writes nothing.
Result<OpenInvoice> PaymentStore::oldestOpenInvoiceOf(const Context& ctx, std::string_view org_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<OpenInvoice> {
    auto cands = openCandidates(ctx, c, org_id);
    if (!cands.ok()) return cands.error();
    return firstStillOpen(ctx, c, *cands);
  });
}

Result<OverdueInvoice> PaymentStore::oldestOverdue(const Context& ctx, std::string_view sub_id, int64_t now) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return oldestOverdueOn(ctx, c, sub_id, now); });
}

// Works in two stages: the holds to lift are first chosen from reads, then cleared one by one
// after that connection's work is done. A failure in a payer-wide read lifts nothing.
void PaymentStore::liftMoneyHolds(const Context& ctx, std::string_view org_id, std::string_view actor) const {
  auto lift = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    // The policy row carries credit_limit_minor beside the mode.
    auto policy = billing::creditPolicyRow(ctx, c, org_id);
    if (!policy.ok()) return policy.error();
    auto subs = accounts::subscriptionsPaidBy(ctx, c, org_id);
    if (!subs.ok()) return subs.error();
    auto holds = accounts::holdsByKey(ctx, c, *subs, kBillingHold);
    // The balance sums the payer's whole ledger: only a credit-limit hold
    // asks for it.
    std::optional<bool> within;
    const int64_t now = st_.NowMillis();
    std::vector<std::string> out;
    for (size_t i = 0; i < subs->size(); ++i) {
      const std::string& sub = (*subs)[i];
      // Holds line up with the subscriptions by index. A hold that could not be read is skipped,
      // so one bad read does not keep the others in place.
      const Result<accounts::HoldRef>& hold = holds[i];
      if (!hold.ok() || !hold->Found || !hold->Active) continue;
      // The reason's prefix tells which condition has to be over before the hold may go. A billing
      // hold with any other reason is left standing.
      if (hold->Reason.starts_with(kHoldCreditLimit)) {
        if (!within) {
          auto balance = billing::orgBalanceOn(ctx, c, org_id);
          if (!balance.ok()) return balance.error();
          // Limit and balance belong to the payer and not to a subscription, so one answer serves
          // all its holds. Reaching the limit is still within it: with a limit of 5000, a balance
          // of 5000 lifts the hold and 5001 keeps it.
          within = policy->Mode == billing::kCreditUnlimited || policy->Limit >= *balance;
        }
        if (*within) out.push_back(sub);
      } else if (hold->Reason.starts_with(kHoldOverdue)) {
        auto overdue = oldestOverdueOn(ctx, c, sub, now);
        // The hold goes only when the search succeeded and found nothing. A failed search keeps
        // it, because an overdue invoice cannot then be ruled out.
        if (overdue.ok() && overdue->InvoiceID.empty()) out.push_back(sub);
      }
    }
    return out;
  });
  if (!lift.ok()) return;
  // Best effort: a hold left standing is lifted by the next settlement.
  for (const std::string& sub : *lift) (void)lifecycle_.ClearHold(ctx, sub, kBillingHold, kBillingHold, actor);
}

void PaymentStore::settle(const Context& ctx, std::string_view org_id, std::string_view actor) const {
  // The sweep comes first because it can pay the very invoice that an overdue hold rests on; in
  // the reverse order that hold would stand until the next settlement.
  ApplyWalletSweep(ctx, org_id, actor);
  liftMoneyHolds(ctx, org_id, actor);
}

}  // namespace quarnel::invoicing
