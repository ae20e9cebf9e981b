// The arithmetic of an invoice draft, without storage: how much of each
// metered resource a period used, what the terms and tariff make of it, and
// the rating contract's request and reply. Amounts are computed exactly: a
// figure outside int64 is store::ErrInvalidPlanSpec, never a wrapped one.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "billing/invoices_store.h"
#include "invoicing/usage_store.h"
#include "plans/spec.h"
#include "plans/store.h"
#include "subscriptions/store.h"

namespace quarnel::invoicing {

// The three ways an extension's rating fails a draft; each message names
// the resource.
inline const Error ErrRatingUnavailable =
    Error::New("store: an extension-rated resource's extension is unavailable", ErrorKind::kUnavailable);
inline const Error ErrRatingFailed = Error::New("store: extension rating failed", ErrorKind::kUnavailable);
inline const Error ErrRatingInvalid =
    Error::New("store: extension rating returned an invalid amount", ErrorKind::kUnavailable);

Error ratingUnavailable(std::string_view resource_key);
Error ratingFailed(std::string_view resource_key, const Error& cause);
Error ratingInvalid(std::string_view resource_key);

// One (entitlement, resource) pair of a period's usage.
struct UsagePair {
  std::string EntID;
  std::string ResourceKey;
  int64_t Qty = 0;

  friend bool operator==(const UsagePair&, const UsagePair&) = default;
};

// The pairs of the intervals that overlap [from, to), in the order they
// first occur, each with the highest total open at one moment: intervals
// are clipped to the window (an open one runs to `to`), those open at once
// add up, one that closes as another opens does not, and nothing is
// weighted by time. So an instance paused and resumed counts once. Only
// intervals opened at or before `opened_by` count.
Result<std::vector<UsagePair>> peakUsage(const std::vector<UsageInterval>& intervals, int64_t from, int64_t to,
                                         int64_t opened_by = std::numeric_limits<int64_t>::max());

// The pair priced by its terms and their tariff (Found false: none): the
// included quantity is the terms' unless 0, else the tariff's; the amount
// flat + max(0, qty - included) x unit price. A tariff number outside
// int64 is refused.
Result<billing::InvoiceLine> termsLine(const UsagePair& pair, const subscriptions::EntitlementTerms& terms,
                                       const plans::TariffAmounts& tariff);
// The line of an extension-rated pair: the rated amount, tariff "ext:" and
// the extension, no flat fee, unit price or included quantity.
billing::InvoiceLine ratedLine(const UsagePair& pair, std::string_view ext_id, int64_t amount);
// What a period's line missed when usage opened after its draft: `all`
// priced from every interval, `seen` from those the draft counted (none
// or a quantity of 0: it cost 0). The difference of quantity and of
// amount (never below 0), no flat fee of its own. None when `all` is not
// larger.
Result<std::optional<billing::InvoiceLine>> lateLine(const billing::InvoiceLine& all,
                                                     const std::optional<billing::InvoiceLine>& seen);

// The rating contract's request: the keys in byte order, "config" as the
// grant stores it (null for none), "features" [] for none.
std::string ratingRequest(const plans::ResourceGrant& grant, int64_t qty, int64_t period_start, int64_t period_end,
                          std::string_view currency);
// The reply's "amount_minor" (0 when missing or for a null reply);
// ratingInvalid for anything else that is not an integer of at least 0.
Result<int64_t> ratingAmount(std::string_view resource_key, std::string_view reply);

// The sum of the lines' amounts, exactly.
Result<int64_t> linesTotal(const std::vector<billing::InvoiceLine>& lines);

}  // namespace quarnel::invoicing
