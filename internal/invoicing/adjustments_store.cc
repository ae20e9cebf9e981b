#include "invoicing/adjustments_store.h"

#include <map>
#include <string>
#include <vector>

#include "accounts/store.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/plan_operations_store.h"
#include "dovrin-db-clients/literal.h"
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

Result<TakenBack> readTakenBack(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  auto inv = billing::invoiceRow(ctx, c, invoice_id);
  if (!inv.ok()) return inv.error();
  if (!*inv) return store::ErrNoSuchInvoice;
  return TakenBack{std::move(**inv), ""};
}

Error readPayer(const Context& ctx, dovrindb::Conn& c, TakenBack& t) {
  auto payer = accounts::payerOrgOf(ctx, c, t.Invoice.SubID);
  if (!payer.ok()) return payer.error();
  t.Payer = std::move(*payer);
  return Error();
}

std::string statusUpdate(const billing::Invoice& inv, std::string_view status, int64_t now) {
  return Format("UPDATE invoices SET status=%s, updated=%d WHERE xid=%s AND x_rev=%d", Lit(status), now,
                Lit(inv.ID), inv.Rev);
}

std::string ledgerRow(const TakenBack& t, std::string_view kind, int64_t amount, std::string_view reason,
                      const TimeSource& clock) {
  const billing::Invoice& inv = t.Invoice;
  return billing::ledgerInsert(
      billing::LedgerEntry{inv.SubID, std::string(kind), inv.InvoiceID, amount, inv.Currency, t.Payer,
                           std::string(reason)},
      clock);
}

std::string takenBackEvent(const TakenBack& t, std::string_view type, std::string_view suffix,
                           std::map<std::string, nlohmann::json> data, std::string_view actor,
                           const TimeSource& clock) {
  store::EventSpec ev;
  ev.Type = std::string(type);
  ev.Aggregate = "invoice";
  ev.AggregateID = t.Invoice.InvoiceID;
  ev.Actor = std::string(actor);
  ev.OrgID = t.Payer;
  ev.DedupeKey = "inv:" + t.Invoice.InvoiceID + ":" + std::string(suffix);
  ev.Data = std::move(data);
  return store::evInsert(ev, clock);
}

}  // namespace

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
      auto policy = billing::creditPolicyRow(ctx, c, t.Payer);
      if (!policy.ok()) return policy.error();
      if (inv.TotalMinor < 0) {
        auto pool = billing::creditPoolOn(ctx, c, t.Payer);
        if (!pool.ok()) return pool.error();
        // pool < -total, written so that neither side can overflow.
        if (*pool < 0 || *pool + inv.TotalMinor < 0) return ErrCreditNoteApplied;
      }
      auto releases = billing::planChangeReleases(ctx, c, inv.InvoiceID);
      if (!releases.ok()) return releases.error();
      const int64_t now = st_.NowMillis();
      std::vector<std::string> batch{statusUpdate(inv, billing::kInvoiceVoided, now)};
      if (inv.TotalMinor != 0) batch.push_back(ledgerRow(t, billing::kLedgerVoid, -inv.TotalMinor, reason, st_.Time()));
      batch.push_back(takenBackEvent(
          t, "invoice.voided", "voided",
          {{"sub_id", inv.SubID}, {"total_minor", inv.TotalMinor}, {"reason", std::string(reason)}}, actor,
          st_.Time()));
      batch.insert(batch.end(), releases->begin(), releases->end());
      batch.push_back(policy->fence(now));
      return c.Atomic(ctx, batch);
    });
  });
}

Error AdjustmentStore::RefundInvoice(const Context& ctx, std::string_view invoice_id, std::string_view reason,
                                     std::string_view actor) const {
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
      if (inv.Status != billing::kInvoicePaid) return store::ErrInvoiceStatus;
      if (Error err = readPayer(ctx, c, t)) return err;
      auto releases = billing::planChangeReleases(ctx, c, inv.InvoiceID);
      if (!releases.ok()) return releases.error();
      const int64_t now = st_.NowMillis();
      std::vector<std::string> stmts{statusUpdate(inv, billing::kInvoiceRefunded, now)};
      if (inv.TotalMinor != 0) {
        stmts.push_back(ledgerRow(t, billing::kLedgerRefund, inv.TotalMinor, reason, st_.Time()));
        stmts.push_back(ledgerRow(t, billing::kLedgerVoid, -inv.TotalMinor, reason, st_.Time()));
      }
      stmts.push_back(takenBackEvent(
          t, "invoice.refunded", "refunded",
          {{"sub_id", inv.SubID}, {"amount_minor", inv.TotalMinor}, {"reason", std::string(reason)}}, actor,
          st_.Time()));
      stmts.insert(stmts.end(), releases->begin(), releases->end());
      return Refund{t.Payer, std::move(stmts)};
    });
    if (!refund.ok()) return refund.error();
    return credit_.moneyAtomic(ctx, refund->Payer, std::move(refund->Stmts));
  });
}

}  // namespace quarnel::invoicing
