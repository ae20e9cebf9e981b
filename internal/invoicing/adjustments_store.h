// Taking invoices back: a void cancels an invoice on which nothing was paid
// (a draft, an issued invoice, a credit note whose credit is unspent), a
// refund records that a paid invoice's money went back, what the wallet
// paid on it into the wallet. Each is one batch of the status move, its
// ledger rows, its event and the release of a plan change still waiting on
// the invoice, under the paying organisation's fence; neither sweeps the
// wallet nor lifts holds. Every "now" is the
// store's clock. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

inline const Error ErrCreditNoteApplied =
    Error::New("store: the credit note's credit was already applied to invoices; refund or void those first",
               ErrorKind::kConflict);

// What a money-back cancellation took back of one subscription.
struct MoneyBack {
  int64_t RefundedMinor = 0;           // the totals of the paid invoices refunded
  int64_t ToWalletMinor = 0;           // of them, what the wallet had paid, back in the wallet
  int64_t CreditNotesVoidedMinor = 0;  // the credit notes voided
  int64_t NettedMinor = 0;             // of the cash refund, kept back for their spent credit
};

class AdjustmentStore {
 public:
  // credit: borrowed.
  AdjustmentStore(store::Store& st, const billing::CreditStore& credit) : st_(st), credit_(credit) {}

  // "draft" or "issued" with nothing paid to "voided", with a "void" row
  // of minus the total when the total is not 0 and "invoice.voided".
  // store::ErrNoSuchInvoice; store::ErrInvoiceStatus for another status or
  // a payment on it; ErrCreditNoteApplied for a credit note whose
  // amount the wallet pool no longer holds. The reason is kept as given.
  Error VoidInvoice(const Context& ctx, std::string_view invoice_id, std::string_view reason,
                    std::string_view actor) const;
  // "paid" to "refunded", with a "refund" row of the total and a "void" row
  // of minus it when the total is not 0, and "invoice.refunded"; the
  // balance and the pool stay where they were. store::ErrNoSuchInvoice;
  // store::ErrInvoiceStatus for any other status.
  Error RefundInvoice(const Context& ctx, std::string_view invoice_id, std::string_view reason,
                      std::string_view actor) const;
  // The whole subscription taken back in one batch: each paid invoice above
  // 0 refunded, each issued one above 0 voided, each draft or issued credit
  // note voided. The credit of the notes that the wallet no longer holds is
  // kept back from the cash refund as wallet credit. store::ErrInvoiceStatus
  // naming an issued invoice with a payment on it; ErrCreditNoteApplied
  // when the cash refunded cannot cover the notes' spent credit.
  Result<MoneyBack> TakeBackSubscription(const Context& ctx, std::string_view sub_id, std::string_view reason,
                                         std::string_view actor) const;

 private:
  store::Store& st_;
  const billing::CreditStore& credit_;
};

}  // namespace quarnel::invoicing
