/*
 * Turns recorded usage into priced invoice lines. Usage intervals are first reduced to one peak
 * quantity per entitlement and resource. A peak is then priced either from plan terms and a
 * tariff, or from an amount that an extension returns, for which the request is encoded and the
 * reply checked here. A late line charges only what a fuller line adds over one already seen, and
 * a last step sums the lines. The functions share no stored state, and totals that do not fit
 * int64 come back as store::ErrInvalidPlanSpec.
 */
#include "invoicing/draft_pricing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/checked.h"
#include "base/json.h"
#include "store/errors.h"

namespace quarnel::invoicing {

// Like the two builders below, attaches its own mark to the message, so the three rating failures
// differ by mark and not only by text.
Error ratingUnavailable(std::string_view resource_key) {
  return Error::Marked(
      Errorf("store: %s is extension-rated but the extension is unavailable \u2014 draft again when it is back",
             resource_key),
      ErrRatingUnavailable);
}

// The cause is wrapped with %w, so the underlying error stays in the chain beside the mark.
Error ratingFailed(std::string_view resource_key, const Error& cause) {
  return Error::Marked(Errorf("store: extension rating for %s failed: %w", resource_key, cause), ErrRatingFailed);
}

Error ratingInvalid(std::string_view resource_key) {
  return Error::Marked(Errorf("store: extension rating for %s returned an invalid amount", resource_key),
                       ErrRatingInvalid);
}

namespace {

// One end of a clipped interval: its quantity joins or leaves the total.
struct Edge {
  int64_t At = 0;
  int64_t Delta = 0;
  bool Opens = false;
};

// The highest total of one pair's clipped intervals: at one instant the
// ends go before the starts, so back-to-back intervals never add up.
Result<int64_t> peakOf(std::vector<Edge> edges) {
  // Every interval has start < stop, so its opening edge sorts ahead of its closing one and the
  // unsigned open count cannot drop below zero.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    if (a.At != b.At) return a.At < b.At;
    return !a.Opens && b.Opens;
  });
  Int128Acc running;
  std::optional<Int128Acc> peak;
  size_t open = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    // Multiplying by -1 inside the accumulator avoids negating Delta in int64, which would
    // overflow for the lowest value.
    running.AddProduct(e.Delta, e.Opens ? 1 : -1);
    open = e.Opens ? open + 1 : open - 1;
    // A total counts only once all edges of an instant are applied. With 3 units ending at 10 and
    // 4 starting at 10, running goes 3, 0, 4 and only the 4 is compared.
    const bool last_at_instant = i + 1 == edges.size() || edges[i + 1].At != e.At;
    // An instant with nothing open is no candidate, so the peak covers only times with usage; a
    // lone interval of quantity -2 peaks at -2, not 0.
    if (!last_at_instant || open == 0) continue;
    if (!running.Get()) return store::ErrInvalidPlanSpec;
    if (!peak || *running.Get() > *peak->Get()) peak = running;
  }
  if (!peak) return int64_t{0};
  return *peak->Get();
}

}  // namespace

// Clips intervals to from (inclusive) and to (exclusive) and returns pairs in order of first
// appearance. Pairs with no time inside the window are left out rather than listed with 0. One
// failing peak fails the whole call.
Result<std::vector<UsagePair>> peakUsage(const std::vector<UsageInterval>& intervals, int64_t from, int64_t to,
                                         int64_t opened_by) {
  std::vector<UsagePair> pairs;
  std::map<std::pair<std::string, std::string>, size_t> index;
  std::vector<std::vector<Edge>> edges;
  for (const UsageInterval& u : intervals) {
    // Judged by opening time alone, so an interval opened after opened_by is dropped even if it
    // overlaps the window.
    if (u.OpenedMs > opened_by) continue;
    // An open interval has no end to use yet, so it runs to the window's end: with a window of 100
    // to 200, one opened at 150 counts as 150 to 200.
    const int64_t end = u.State == kUsageOpen ? to : u.ClosedMs;
    const int64_t start = std::max(u.OpenedMs, from);
    const int64_t stop = std::min(end, to);
    if (start >= stop) continue;
    // The map stores a position valid in both pairs and edges, so the two vectors must grow
    // together.
    auto [it, added] = index.try_emplace({u.EntitlementID, u.ResourceKey}, pairs.size());
    if (added) {
      pairs.push_back(UsagePair{u.EntitlementID, u.ResourceKey, 0});
      edges.emplace_back();
    }
    edges[it->second].push_back(Edge{start, u.Qty, true});
    edges[it->second].push_back(Edge{stop, u.Qty, false});
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto peak = peakOf(std::move(edges[i]));
    if (!peak.ok()) return peak.error();
    pairs[i].Qty = *peak;
  }
  return pairs;
}

// Charges the flat fee plus the unit price for units above the included quantity. With 10
// included, unit price 50 and flat 200, a quantity of 12 costs 2 * 50 + 200 = 300, and 8 costs
// just the 200.
Result<billing::InvoiceLine> termsLine(const UsagePair& pair, const subscriptions::EntitlementTerms& terms,
                                       const plans::TariffAmounts& tariff) {
  if (tariff.OutOfRange) return store::ErrInvalidPlanSpec;
  // A nonzero quantity in the terms overrides the tariff's; zero means no override.
  const int64_t included = terms.IncludedQty != 0 ? terms.IncludedQty : tariff.Found ? tariff.IncludedQty : 0;
  Int128Acc amount;
  if (pair.Qty > included) amount = Int128Acc(pair.Qty).AddProduct(included, -1).Mul(tariff.UnitPrice);
  // The range is tested on the final amount, after the flat fee is added.
  std::optional<int64_t> out = amount.Add(tariff.Flat).Get();
  if (!out) return store::ErrInvalidPlanSpec;
  return billing::InvoiceLine{.ResourceKey = pair.ResourceKey,
                              .EntID = pair.EntID,
                              .TariffID = terms.TariffID,
                              .Qty = pair.Qty,
                              .FlatMinor = tariff.Flat,
                              .UnitPriceMinor = tariff.UnitPrice,
                              .IncludedQty = included,
                              .AmountMinor = *out};
}

// The amount is taken as given, so the price fields stay 0 and cannot be used to recompute it. The
// "ext:" prefix marks the tariff ID as an extension's.
billing::InvoiceLine ratedLine(const UsagePair& pair, std::string_view ext_id, int64_t amount) {
  return billing::InvoiceLine{.ResourceKey = pair.ResourceKey,
                              .EntID = pair.EntID,
                              .TariffID = "ext:" + std::string(ext_id),
                              .Qty = pair.Qty,
                              .FlatMinor = 0,
                              .UnitPriceMinor = 0,
                              .IncludedQty = 0,
                              .AmountMinor = amount};
}

namespace {

// a - b exactly; none outside int64.
std::optional<int64_t> difference(int64_t a, int64_t b) {
  Int128Acc d(a);
  d.AddProduct(b, -1);
  return d.Get();
}

}  // namespace

// Returns no line unless the quantity grew. If all is 12 units for 300 and seen is 10 for 200, the
// result is 2 units for 100.
Result<std::optional<billing::InvoiceLine>> lateLine(const billing::InvoiceLine& all,
                                                     const std::optional<billing::InvoiceLine>& seen) {
  // Zero covers both a missing seen line and one of quantity 0, and testing it below also keeps an
  // empty seen from being dereferenced.
  const int64_t seen_qty = seen ? seen->Qty : 0;
  if (all.Qty <= seen_qty) return std::optional<billing::InvoiceLine>();
  // Nothing seen costs nothing, whatever a flat fee would make of 0.
  const int64_t seen_amount = seen_qty != 0 ? seen->AmountMinor : 0;
  std::optional<int64_t> qty = difference(all.Qty, seen_qty);
  // A total that fell or stayed level gives 0, never a credit, though the added quantity is still
  // listed.
  std::optional<int64_t> amount = all.AmountMinor > seen_amount ? difference(all.AmountMinor, seen_amount) : 0;
  if (!qty || !amount) return store::ErrInvalidPlanSpec;
  billing::InvoiceLine line = all;
  line.Qty = *qty;
  line.FlatMinor = 0;
  line.AmountMinor = *amount;
  return std::optional<billing::InvoiceLine>(line);
}

// An empty list totals 0.
Result<int64_t> linesTotal(const std::vector<billing::InvoiceLine>& lines) {
  Int128Acc sum;
  for (const billing::InvoiceLine& l : lines) sum.Add(l.AmountMinor);
  std::optional<int64_t> out = sum.Get();
  if (!out) return store::ErrInvalidPlanSpec;
  return *out;
}

namespace {

// The request in the contract's key order (byte order of the keys).
struct RatingRequest {
  json::Raw Config;  // empty: null
  std::string Currency;
  std::vector<plans::GrantFeature> Features;
  int64_t PeriodEnd = 0;
  int64_t PeriodStart = 0;
  int64_t Qty = 0;
  std::string ResourceKey;
};

// The order of these calls follows the key order, so a new field belongs at its sorted place.
template <class F>
void JsonFields(F& f, RatingRequest& r) {
  f("config", r.Config);
  f("currency", r.Currency);
  f("features", r.Features);
  f("period_end", r.PeriodEnd);
  f("period_start", r.PeriodStart);
  f("qty", r.Qty);
  f("resource_key", r.ResourceKey);
}

struct RatingReply {
  int64_t AmountMinor = 0;
};

template <class F>
void JsonFields(F& f, RatingReply& r) {
  f("amount_minor", r.AmountMinor);
}

}  // namespace

std::string ratingRequest(const plans::ResourceGrant& grant, int64_t qty, int64_t period_start, int64_t period_end,
                          std::string_view currency) {
  // Designated initializers must follow the member order of RatingRequest, so reordering the
  // struct means reordering these too.
  const RatingRequest req{.Config = grant.Config,
                          .Currency = std::string(currency),
                          .Features = grant.Features,
                          .PeriodEnd = period_end,
                          .PeriodStart = period_start,
                          .Qty = qty,
                          .ResourceKey = grant.ResourceKey};
  return json::Encode(req, json::WriteOptions{.escape_html = false, .indent = {}});
}

Result<int64_t> ratingAmount(std::string_view resource_key, std::string_view reply) {
  // Only an object or null decodes, so a bare number is refused.
  RatingReply out;
  // A decode error is tested first, so AmountMinor is read only after a successful decode. Zero is
  // a valid amount; a negative one is refused.
  if (json::Decode(reply, out) || out.AmountMinor < 0) return ratingInvalid(resource_key);
  return out.AmountMinor;
}

}  // namespace quarnel::invoicing
