// Invoice drafting: a subscription's billing period turned into a draft
// invoice, its metered usage priced by terms and tariffs or by the owning
// extension's rating, with the caller's lines, written in one batch with the
// ledger charge, the "invoice.drafted" event, the operation row that makes
// it repeatable, the subscription fence and the credit capture. A failed
// attempt writes nothing; no attempt holds a connection while an extension
// rates. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "billing/lines.h"

namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::store {
class Store;
}
namespace quarnel::exthost {
class Invoker;
}

namespace quarnel::invoicing {

// What the settling of a period and a plan change pass to one attempt.
struct draftOptions {
  // The credit reservation captured instead of the default; empty keeps it.
  // Read only with extraWrites.
  std::string reservationKey;
  // The subscription row's x_rev the caller read; 0: not checked.
  int64_t subRev = 0;
  // The caller's own statements for the draft's batch, given the new
  // invoice's id. When set, the payer's credit is enforced and the draft
  // takes no subscription fence of its own.
  std::function<std::vector<std::string>(const std::string& invoice_id)> extraWrites;
};

struct DraftedInvoice {
  std::string InvoiceID;
  int64_t TotalMinor = 0;

  friend bool operator==(const DraftedInvoice&, const DraftedInvoice&) = default;
};

class DraftStore {
 public:
  // rater: borrowed, the extension host's call interface; null: every
  // extension-rated pair is unavailable.
  // credit: borrowed.
  DraftStore(store::Store& st, exthost::Invoker* rater, const billing::CreditStore& credit)
      : st_(st), rater_(rater), credit_(credit) {}

  // One attempt. Under a key that already has an invoice, that invoice
  // comes back and nothing is written. The fence's refusals (subRev moved,
  // the billing clock not where a "cycle:" or "trial:" key needs it) are
  // dovrindb::ErrCASPrecondition, a lost race to the caller.
  Result<DraftedInvoice> draftInvoiceAttempt(const Context& ctx, std::string_view sub_id, int64_t period_start,
                                             int64_t period_end, std::string_view actor,
                                             const std::vector<billing::ExtraLine>& extra_lines,
                                             std::string_view operation_key, bool includes_usage,
                                             const draftOptions* options = nullptr) const;
  // The attempt without options until it does not lose a race, at most
  // store::kRaceTries times (then store::ErrTooManyRaces).
  Result<DraftedInvoice> draftInvoiceOperation(const Context& ctx, std::string_view sub_id, int64_t period_start,
                                               int64_t period_end, std::string_view actor,
                                               const std::vector<billing::ExtraLine>& extra_lines,
                                               std::string_view operation_key, bool includes_usage) const;
  // The caller's lines alone, under no key.
  Result<DraftedInvoice> draftInvoice(const Context& ctx, std::string_view sub_id, int64_t period_start,
                                      int64_t period_end, std::string_view actor,
                                      const std::vector<billing::ExtraLine>& extra_lines) const;

 private:
  store::Store& st_;
  exthost::Invoker* const rater_;
  const billing::CreditStore& credit_;
};

}  // namespace quarnel::invoicing
