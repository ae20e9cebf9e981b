/*
 * Drafts a subscription's invoice: the period's usage, usage the previous usage invoice did not
 * see, and the caller's extra lines, written with the ledger charge, event and credit writes in
 * one atomic batch. An attempt reads everything on one connection into DraftReads, asks extensions
 * for their amounts with no connection held, then builds and commits the batch. Since time passes
 * between reading and writing, the batch can carry a fence made from the subscription revision
 * read early on. An operation key that already has an invoice yields that invoice.
 * draftInvoiceOperation wraps whole attempts in retryRaces, so another try starts again from the
 * reads.
 */
#include "invoicing/draft_store.h"

#include <map>
#include <utility>

#include "accounts/store.h"
#include "base/format.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/invoker.h"
#include "invoicing/draft_pricing.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/usage_store.h"
#include "marketplace/store.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::invoicing {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// What the fence reads of the subscription row.
struct FenceRow {
  std::string Xid;
  int64_t Rev = 0;
  // A "cycle:" draft requires this to equal its period's start, a "trial:" draft requires 0.
  int64_t BilledThroughMs = 0;
  std::string Status;
};

Result<FenceRow> fenceRow(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT xid, x_rev, billed_through_ms, status FROM subscriptions WHERE sub_id=" + Lit(sub_id));
  if (!rs.ok()) return rs.error();
  // The first row with all four columns is used; without one the result is an error, so a caller
  // never works with a default FenceRow.
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 4) continue;
    return FenceRow{cellText(r[0]), AsInt64(r[1]), AsInt64(r[2]), cellText(r[3])};
  }
  return store::ErrNoSuchSubscription;
}

// The subscription's latest usage-including invoice whose period ended by
// `before`, as its operation row names it; none without one.
Result<std::optional<InvoiceOperation>> priorUsageOperation(const Context& ctx, dovrindb::Conn& c,
                                                            std::string_view sub_id, int64_t before) {
  // A period that ends exactly at `before` qualifies: for a draft starting at 200, [100, 200) is a
  // prior period. The query sets no order, so the loop below picks the latest end itself.
  auto rs = c.Query(ctx, Format("SELECT operation_key, invoice_id, period_start, period_end FROM invoice_operations "
                                "WHERE sub_id=%s AND includes_usage=1 AND period_end<=%d",
                                Lit(sub_id), before));
  if (!rs.ok()) return rs.error();
  std::optional<InvoiceOperation> latest;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 4) continue;
    InvoiceOperation op{cellText(r[0]), std::string(sub_id), cellText(r[1]), true, AsInt64(r[2]), AsInt64(r[3])};
    // On equal ends the row read last wins.
    if (!latest || op.PeriodEnd >= latest->PeriodEnd) latest = std::move(op);
  }
  return latest;
}

// The revision's extension-rated grants by resource key, a later grant of
// a key replacing an earlier one; empty without subscription or revision.
Result<std::map<std::string, plans::ResourceGrant>> ratedGrants(const Context& ctx, dovrindb::Conn& c,
                                                                std::string_view sub_id) {
  std::map<std::string, plans::ResourceGrant> out;
  auto info = accounts::subInfo(ctx, c, sub_id);
  if (!info.ok()) return info.error();
  if (!info->Found) return out;
  auto spec = plans::revisionSpec(ctx, c, info->PlanID, info->PlanRevision);
  if (!spec.ok()) return spec.error();
  if (!*spec) return out;
  for (const plans::ResourceGrant& g : (*spec)->Resources) {
    // Only extension-rated grants enter, so finding a key in this map is what sends a pair to its
    // extension in Pricer::Price.
    if (g.Rating == plans::kRatingExtension) out[g.ResourceKey] = g;
  }
  return out;
}

// A rating call to make once the connection is released.
struct RateAsk {
  std::string ExtID;
  // Built during the reads and owned here, because the grant and the map it comes from are gone
  // once the read lambda returns.
  std::string Request;
};

// One usage line as the reads price it; an extension-rated one waits for
// its amount.
struct PricedLine {
  // For an extension-rated line AmountMinor is 0 until rate() sets it, so it must not be summed or
  // compared before that.
  billing::InvoiceLine Line;
  std::optional<RateAsk> Rate;
};

// A period's line for the late usage of the last invoice's period.
struct LateLine {
  PricedLine All;
  std::optional<PricedLine> Seen;  // none: the last draft counted nothing
};

// How one pair is priced over [from, to): by its extension (rated later),
// by its terms and their tariff, or not at all (no terms: none).
class Pricer {
 public:
  Pricer(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, std::string_view currency,
         const std::map<std::string, plans::ResourceGrant>& rated, bool have_rater)
      : ctx_(ctx), c_(c), sub_id_(sub_id), currency_(currency), rated_(rated), have_rater_(have_rater) {}

  // An extension grant comes before the terms, and a rated resource never falls back to a tariff.
  // The window matters only to the rating request; a price by terms depends on the quantity alone.
  Result<std::optional<PricedLine>> Price(const UsagePair& pair, int64_t from, int64_t to) {
    auto grant = rated_.find(pair.ResourceKey);
    if (grant != rated_.end()) {
      auto meta = marketplace::resourceMetaOn(ctx_, c_, pair.ResourceKey);
      if (!meta.ok()) return meta.error();
      // Fails the whole draft during the reads, before an extension has been asked for anything,
      // instead of leaving the resource off the invoice.
      if (!*meta || !have_rater_) return ratingUnavailable(pair.ResourceKey);
      return std::optional<PricedLine>(
          PricedLine{ratedLine(pair, (*meta)->ExtID, 0),
                     RateAsk{(*meta)->ExtID, ratingRequest(grant->second, pair.Qty, from, to, currency_)}});
    }
    auto terms = subscriptions::termsFull(ctx_, c_, pair.EntID, sub_id_);
    if (!terms.ok()) return terms.error();
    // Not an error: the callers skip the pair and no line is drafted for it.
    if (!*terms) return std::optional<PricedLine>();
    auto tariff = plans::tariffSpec(ctx_, c_, (*terms)->TariffID);
    if (!tariff.ok()) return tariff.error();
    auto line = termsLine(pair, **terms, *tariff);
    if (!line.ok()) return line.error();
    return std::optional<PricedLine>(PricedLine{std::move(*line), std::nullopt});
  }

 private:
  // References and views only: the connection, the grants and the currency text must outlive the
  // Pricer. The draft keeps it inside the read lambda, where all of them live.
  const Context& ctx_;
  dovrindb::Conn& c_;
  std::string_view sub_id_;
  std::string_view currency_;
  const std::map<std::string, plans::ResourceGrant>& rated_;
  const bool have_rater_;
};

// Everything an attempt reads before any extension rates.
struct DraftReads {
  std::optional<DraftedInvoice> Existing;  // the key's invoice: the result
  std::string Fence;                       // empty: no fence
  std::vector<billing::ExtraLine> Extra;   // after the setup claim
  std::string Currency;
  std::string Payer;
  int64_t Now = 0;
  std::vector<PricedLine> Usage;
  std::vector<LateLine> Late;
};

// substr stops at the end of s, so a key shorter than the prefix, or an empty one, compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

DraftedInvoice drafted(const billing::Invoice& inv) { return DraftedInvoice{inv.InvoiceID, inv.TotalMinor}; }

// The late lines: per pair of the last usage invoice's period, usage that
// opened after that invoice was drafted (so it never saw it) and pushed the
// period's peak above what it billed.
Result<std::vector<LateLine>> lateLines(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                        int64_t period_start, const std::vector<UsageInterval>& intervals,
                                        Pricer& pricer) {
  std::vector<LateLine> out;
  auto prior = priorUsageOperation(ctx, c, sub_id, period_start);
  if (!prior.ok()) return prior.error();
  if (!*prior) return out;
  auto inv = billing::invoiceRow(ctx, c, (*prior)->InvoiceID);
  if (!inv.ok()) return inv.error();
  // A voided or refunded period was taken back: nothing of it is billed late.
  if (!*inv || (*inv)->Status == billing::kInvoiceVoided || (*inv)->Status == billing::kInvoiceRefunded) return out;
  const int64_t from = (*prior)->PeriodStart, to = (*prior)->PeriodEnd;
  // Both peaks use the same intervals and window and differ only in the cutoff. With one unit open
  // throughout [100, 200), a second opened at 180 and the invoice created at 150, all is 2 and
  // seen is 1, so one unit is late.
  auto all = peakUsage(intervals, from, to);
  if (!all.ok()) return all.error();
  auto seen = peakUsage(intervals, from, to, (*inv)->Created);
  if (!seen.ok()) return seen.error();
  for (const UsagePair& pair : *all) {
    std::optional<UsagePair> before;
    for (const UsagePair& s : *seen) {
      if (s.EntID == pair.EntID && s.ResourceKey == pair.ResourceKey) before = s;
    }
    // New intervals alone are not enough: a unit that replaced a closed one after the draft leaves
    // the peak as billed, and nothing more is due.
    if (pair.Qty <= (before ? before->Qty : 0)) continue;
    auto priced = pricer.Price(pair, from, to);
    if (!priced.ok()) return priced.error();
    if (!*priced) continue;
    LateLine late{std::move(**priced), std::nullopt};
    // A counted quantity of 0 leaves Seen empty, so lateLine charges the whole price and no
    // extension is asked to rate 0 units.
    if (before && before->Qty != 0) {
      // The counted quantity is priced again under the terms read now, not taken from the stored
      // invoice line, so both sides of the difference rest on the same terms.
      auto seen_priced = pricer.Price(*before, from, to);
      if (!seen_priced.ok()) return seen_priced.error();
      late.Seen = std::move(*seen_priced);
    }
    out.push_back(std::move(late));
  }
  return out;
}

// The amount of an extension-rated line, asked of the extension.
Error rate(const Context& ctx, exthost::Invoker* rater, PricedLine& p) {
  // An empty Error means success; a line priced by its terms already has its amount.
  if (!p.Rate) return Error();
  if (rater == nullptr) return ratingUnavailable(p.Line.ResourceKey);
  auto reply = rater->Rate(ctx, p.Rate->ExtID, p.Rate->Request);
  if (!reply.ok()) return ratingFailed(p.Line.ResourceKey, reply.error());
  auto amount = ratingAmount(p.Line.ResourceKey, *reply);
  if (!amount.ok()) return amount.error();
  // Set only once the reply has been checked. On every failure above the caller gives up the
  // draft, so the 0 is not billed.
  p.Line.AmountMinor = *amount;
  return Error();
}

}  // namespace

// One pass from the reads to the commit, without a retry of its own. options may be null; when it
// carries extraWrites, the caller's statements join the batch and this attempt neither fences the
// subscription nor claims setup lines.
Result<DraftedInvoice> DraftStore::draftInvoiceAttempt(const Context& ctx, std::string_view sub_id,
                                                       int64_t period_start, int64_t period_end, std::string_view actor,
                                                       const std::vector<billing::ExtraLine>& extra_lines,
                                                       std::string_view operation_key, bool includes_usage,
                                                       const draftOptions* options) const {
  // The period is half open: it may start at 0 but must not be empty. Without usage it is not
  // checked here.
  if (includes_usage && !(0 <= period_start && period_start < period_end)) return store::ErrInvalidPlanSpec;
  const bool extra_writes = options != nullptr && options->extraWrites != nullptr;
  const bool cycle_key = startsWith(operation_key, "cycle:");
  const bool trial_key = startsWith(operation_key, "trial:");

  auto reads = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<DraftReads> {
    DraftReads r;
    if (!operation_key.empty()) {
      // Comes before the status, revision and coverage checks, so repeating a finished operation
      // returns its invoice and is not refused because the subscription has moved on.
      auto found = recoverInvoiceOperation(ctx, c, operation_key, sub_id, period_start, period_end);
      if (!found.ok()) return found.error();
      if (*found) {
        r.Existing = drafted(**found);
        return r;
      }
    }
    bool setup_line = false;
    for (const billing::ExtraLine& x : extra_lines) setup_line = setup_line || x.Key == billing::kLinePlanSetup;
    // Usage and the setup fee are what two drafts running at once could both charge, so either one
    // calls for the fence. A draft with only other extra lines goes without.
    if (!extra_writes && (includes_usage || setup_line)) {
      auto row = fenceRow(ctx, c, sub_id);
      if (!row.ok()) return row.error();
      // A subRev of 0 or less, or no options, means the caller expects no particular revision.
      if (options != nullptr && options->subRev > 0 && row->Rev != options->subRev) {
        return dovrindb::ErrCASPrecondition;
      }
      if (cycle_key || trial_key) {
        if (row->Status != accounts::kSubActive) return store::ErrInvoiceStatus;
        // A cycle draft of [200, 300) needs billing to have reached exactly 200: an earlier value
        // would leave a gap and a later one would bill time twice.
        if (row->BilledThroughMs != (cycle_key ? period_start : 0)) return dovrindb::ErrCASPrecondition;
      }
      // Made from the row as read before the coverage and usage reads, so that it stands for the
      // state they started from. Reading the row after them would miss a change made in between.
      r.Fence = accounts::subTouch({row->Xid, row->Rev}, st_.NowMillis());
      if (includes_usage) {
        Error covered = checkUsageCoverage(ctx, c, sub_id, period_start, period_end);
        // Another attempt with the same key may have committed since the lookup above, and then
        // the overlap is with this operation's own invoice, which is the result. Without a key
        // there is no telling whose invoice it is, so the error stands.
        if (covered && Is(covered, ErrUsageOverlapsInvoice) && !operation_key.empty()) {
          auto own = invoiceForOperation(ctx, c, operation_key);
          if (!own.ok()) return own.error();
          if (*own) {
            r.Existing = drafted(**own);
            return r;
          }
        }
        if (covered) return covered;
      }
    }
    if (extra_writes) {
      // With extraWrites the lines are taken as given; otherwise claimSetupLines decides which of
      // them stay.
      r.Extra = extra_lines;
    } else {
      auto kept = claimSetupLines(ctx, c, sub_id, extra_lines);
      if (!kept.ok()) return kept.error();
      r.Extra = std::move(*kept);
    }
    auto currency = accounts::subCurrency(ctx, c, sub_id);
    if (!currency.ok()) return currency.error();
    r.Currency = std::move(*currency);
    // "Now" before the usage: what opened later is the next invoice's.
    r.Now = st_.NowMillis();
    if (includes_usage) {
      // Read once and used for both the current period and the late lines, so the two work from
      // the same intervals.
      auto intervals = subscriptionUsage(ctx, c, sub_id);
      if (!intervals.ok()) return intervals.error();
      auto pairs = peakUsage(*intervals, period_start, period_end, r.Now);
      if (!pairs.ok()) return pairs.error();
      auto rated = ratedGrants(ctx, c, sub_id);
      if (!rated.ok()) return rated.error();
      Pricer pricer(ctx, c, sub_id, r.Currency, *rated, rater_ != nullptr);
      for (const UsagePair& pair : *pairs) {
        auto priced = pricer.Price(pair, period_start, period_end);
        if (!priced.ok()) return priced.error();
        if (*priced) r.Usage.push_back(std::move(**priced));
      }
      auto late = lateLines(ctx, c, sub_id, period_start, *intervals, pricer);
      if (!late.ok()) return late.error();
      r.Late = std::move(*late);
    }
    auto payer = accounts::payerOrgOf(ctx, c, sub_id);
    if (!payer.ok()) return payer.error();
    r.Payer = std::move(*payer);
    return r;
  });
  if (!reads.ok()) return reads.error();
  // Nothing is rated or written for an operation that already has its invoice.
  if (reads->Existing) return *reads->Existing;

  // The extensions rate with no connection held: a call may take its time.
  std::vector<billing::InvoiceLine> lines;
  for (PricedLine& p : reads->Usage) {
    // The first failed rating ends the draft, and nothing of the batch exists yet.
    if (Error err = rate(ctx, rater_, p)) return err;
    lines.push_back(std::move(p.Line));
  }
  for (LateLine& l : reads->Late) {
    if (Error err = rate(ctx, rater_, l.All)) return err;
    std::optional<billing::InvoiceLine> seen;
    if (l.Seen) {
      // A late line can cost two calls, one for the full quantity and one for the part already
      // counted. Both amounts must be in before lateLine subtracts: an unrated Seen would still
      // hold 0 and the counted part would be billed again.
      if (Error err = rate(ctx, rater_, *l.Seen)) return err;
      seen = l.Seen->Line;
    }
    auto line = lateLine(l.All.Line, seen);
    if (!line.ok()) return line.error();
    if (*line) lines.push_back(std::move(**line));
  }
  for (const billing::ExtraLine& x : reads->Extra) lines.push_back(billing::extraInvoiceLine(x));
  // Taken after the ratings and the extra lines, since the invoice row, the ledger charge, the
  // event and the credit writes all carry this figure. Without lines it is 0 and an invoice is
  // still drafted.
  auto total = linesTotal(lines);
  if (!total.ok()) return total.error();

  // The same moment that limited which usage counted. lateLines later takes the invoice's creation
  // time as its cutoff, so a fresh clock reading here could let usage opened during the ratings go
  // unbilled.
  const int64_t now = reads->Now;
  // Built first because the lines, ledger entry, event, operation row and extraWrites all refer to
  // its ID.
  billing::RowInsert invoice = billing::invoiceInsert(sub_id, reads->Currency, period_start, period_end, *total, now);
  std::vector<std::string> batch{invoice.Statement};
  for (const billing::InvoiceLine& l : lines) batch.push_back(billing::invoiceLineInsert(invoice.ID, l, now).Statement);
  batch.push_back(
      billing::ledgerInsert(billing::LedgerEntry{std::string(sub_id), std::string(billing::kLedgerCharge), invoice.ID,
                                                 *total, reads->Currency, reads->Payer, std::nullopt},
                            now));
  batch.push_back(store::evInsert(
      store::EventSpec{.Type = "invoice.drafted",
                       .Aggregate = "invoice",
                       .AggregateID = invoice.ID,
                       .Actor = std::string(actor),
                       .OrgID = reads->Payer,
                       .DedupeKey = "inv:" + invoice.ID + ":drafted",
                       .Data = {{"sub_id", std::string(sub_id)}, {"total_minor", *total}, {"lines", lines.size()}}},
      st_.Time()));
  // In the same batch as the invoice, so a key is never recorded without its invoice and a repeat
  // can rely on finding both.
  if (!operation_key.empty()) {
    batch.push_back(invoiceOperationInsert(InvoiceOperation{std::string(operation_key), std::string(sub_id), invoice.ID,
                                                            includes_usage, period_start, period_end}));
  }
  // Must share the batch with the rows it guards; run separately, it could not hold them back.
  if (!reads->Fence.empty()) batch.push_back(reads->Fence);
  if (extra_writes) {
    // Called only now because the caller's statements need the invoice ID.
    for (std::string& s : options->extraWrites(invoice.ID)) batch.push_back(std::move(s));
  }
  // A cycle draft uses the subscription's signup reservation, other drafts none, unless the
  // options bring extraWrites and a key of their own, which then replaces it.
  std::string reservation = cycle_key ? billing::signupReservationKey(sub_id) : std::string();
  if (extra_writes && !options->reservationKey.empty()) reservation = options->reservationKey;
  auto credit = credit_.creditChargeWrites(ctx, reads->Payer, reservation, *total, extra_writes);
  if (!credit.ok()) return credit.error();
  // Added to the batch and not run apart, so credit is not spent on an invoice that fails to
  // commit.
  for (std::string& s : *credit) batch.push_back(std::move(s));

  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  if (err) return err;
  return DraftedInvoice{invoice.ID, *total};
}

Result<DraftedInvoice> DraftStore::draftInvoiceOperation(const Context& ctx, std::string_view sub_id,
                                                         int64_t period_start, int64_t period_end,
                                                         std::string_view actor,
                                                         const std::vector<billing::ExtraLine>& extra_lines,
                                                         std::string_view operation_key, bool includes_usage) const {
  // Each try runs the whole attempt again, with a new clock reading, new reads and new rating
  // calls, because prices from a lost race may rest on old usage. No options are passed, so
  // extraWrites and an expected revision play no part here.
  return store::retryRaces([&] {
    return draftInvoiceAttempt(ctx, sub_id, period_start, period_end, actor, extra_lines, operation_key,
                               includes_usage);
  });
}

Result<DraftedInvoice> DraftStore::draftInvoice(const Context& ctx, std::string_view sub_id, int64_t period_start,
                                                int64_t period_end, std::string_view actor,
                                                const std::vector<billing::ExtraLine>& extra_lines) const {
  // The empty key means no operation row and no recovery, so repeating the call can draft a second
  // invoice. No usage is priced, but setup lines are still claimed and fenced.
  return draftInvoiceOperation(ctx, sub_id, period_start, period_end, actor, extra_lines, "", false);
}

}  // namespace quarnel::invoicing
