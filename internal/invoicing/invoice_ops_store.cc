/*
 * Ties each billing period or trial of a subscription to one invoice, and moves the subscription's
 * billing clock under a revision guard. An operation key is looked up in invoice_operations first;
 * only without a row does recovery search the subscription's invoices, classify them by their
 * lines and record the match. The clock functions share one row reader and compare the stored
 * billed_through_ms with the caller's expected time before they write or compute. The free
 * functions work on a connection passed in, and the InvoiceOpsStore methods at the end borrow one
 * and forward to them.
 */
#include "invoicing/invoice_ops_store.h"

#include <algorithm>

#include "base/format.h"
#include "dovrin-db-clients/errors.h"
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

// Both the key builders and matchesKey use these prefixes. A key that starts with neither is taken
// as one for a usage-only invoice.
constexpr std::string_view kCyclePrefix = "cycle:";
constexpr std::string_view kTrialPrefix = "trial:";

// invoiceForOperation and takenBackInvoice test this in opposite senses, so a recorded invoice is
// handed out by exactly one of them. A status added here moves from the first to the second.
bool closedStatus(std::string_view status) {
  return status == billing::kInvoiceVoided || status == billing::kInvoiceRefunded;
}

// The invoice recorded for the key, whatever its status; none without a row.
Result<std::optional<billing::Invoice>> recordedInvoice(const Context& ctx, dovrindb::Conn& c, std::string_view key) {
  auto rs = c.Query(ctx, "SELECT invoice_id FROM invoice_operations WHERE operation_key=" + Lit(key));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<billing::Invoice>();
  auto inv = billing::invoiceRow(ctx, c, cellText(rs->Rows[0][0]));
  if (!inv.ok()) return inv.error();
  // A row without its invoice is an error rather than "none". As "none" it would send
  // recoverInvoiceOperation on to search for another invoice under a key that is already taken.
  if (!*inv) return store::ErrNoSuchInvoice;
  return inv;
}

// Whether an invoice with `kind` is the one a key of this form stands for.
bool matchesKey(std::string_view key, const billing::Invoice& inv, const UsageKind& kind, int64_t period_end) {
  // The prefixed forms ignore period_end: a cycle key asked for 100-250 still takes a period
  // invoice of 100-200. The start was already compared by keylessMatch.
  if (key.starts_with(kCyclePrefix)) return kind.PeriodInvoice;
  if (key.starts_with(kTrialPrefix)) return kind.TrialInvoice;
  // A fee that covers no usage, such as a plan change, fails the first test and is not adopted.
  return kind.CoversUsage && !kind.PeriodInvoice && !kind.TrialInvoice && inv.PeriodEnd == period_end;
}

// The one invoice of the subscription that `key` stands for, among those
// starting at period_start; none, or ErrUsageOverlapsInvoice for two.
Result<std::optional<billing::Invoice>> keylessMatch(const Context& ctx, dovrindb::Conn& c, std::string_view key,
                                                     std::string_view sub_id, int64_t period_start,
                                                     int64_t period_end) {
  auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
  if (!invoices.ok()) return invoices.error();
  std::optional<billing::Invoice> match;
  for (billing::Invoice& inv : *invoices) {
    // Compared before the lines are read, which saves a query for each invoice of another period.
    if (inv.PeriodStart != period_start) continue;
    auto kind = invoiceUsageKind(ctx, c, inv.InvoiceID);
    if (!kind.ok()) return kind.error();
    if (!matchesKey(key, inv, *kind, period_end)) continue;
    // Status plays no part here, so a voided invoice and a live one that both fit the key count as
    // two matches. Picking either would be a guess.
    if (match) return ErrUsageOverlapsInvoice;
    match = std::move(inv);
  }
  return match;
}

Result<bool> operationIncludesUsage(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  // Looked up by invoice, not by key, so more than one row may come back; a single one with
  // includes_usage 1 is enough. No row gives false.
  auto rs = c.Query(ctx, "SELECT includes_usage FROM invoice_operations WHERE invoice_id=" + Lit(invoice_id));
  if (!rs.ok()) return rs.error();
  return std::any_of(rs->Rows.begin(), rs->Rows.end(),
                     [](const dovrindb::Row& r) { return !r.empty() && AsInt64(r[0]) == 1; });
}

// The billed period's start for billingFraction when billed_from_ms is
// unset: the start of the period or trial invoices ending at `end`; 0 for
// none.
Result<int64_t> invoicedPeriodStart(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, int64_t end) {
  auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
  if (!invoices.ok()) return invoices.error();
  int64_t start = 0;
  bool found = false;
  for (const billing::Invoice& inv : *invoices) {
    // Only an exact end counts, since the caller passes the clock's billed_through_ms, where the
    // billed period stops.
    if (inv.PeriodEnd != end) continue;
    auto kind = invoiceUsageKind(ctx, c, inv.InvoiceID);
    if (!kind.ok()) return kind.error();
    if (!kind->PeriodInvoice && !kind->TrialInvoice) continue;
    // A period and a trial invoice may both end here if they agree on the start. The found flag is
    // needed because 0 alone can't tell a first invoice from one that starts at 0.
    if (found && inv.PeriodStart != start) return ErrUsageOverlapsInvoice;
    start = inv.PeriodStart;
    found = true;
  }
  return start;
}

// Xid and Rev identify the exact revision read and guard the later UPDATE. In BilledFrom and
// Anchor a 0 means not set yet.
struct ClockRow {
  std::string Xid;
  int64_t Rev = 0;
  int64_t BilledThrough = 0;
  int64_t BilledFrom = 0;
  int64_t Anchor = 0;
};

Result<ClockRow> clockRow(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto rs = c.Query(ctx, "SELECT xid, x_rev, billed_through_ms, billed_from_ms, billing_anchor_ms FROM subscriptions "
                         "WHERE sub_id=" + Lit(sub_id));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 5) continue;
    return ClockRow{cellText(r[0]), AsInt64(r[1]), AsInt64(r[2]), AsInt64(r[3]), AsInt64(r[4])};
  }
  return store::ErrNoSuchSubscription;
}

// What one try of advanceBillingClock ends with: Final is returned as it
// is, a lost guarded write (Final unset) makes another try.
struct ClockTry {
  Error Final;
};

// The two return forms steer the retry loop: an error inside ClockTry is final, while a bare error
// asks for another try. ErrCASPrecondition itself counts as a lost race, so the clock mismatch has
// to be wrapped or it would be retried. Each try reads the row afresh and so picks up the new
// revision.
Result<ClockTry> advanceAttempt(const Context& ctx, dovrindb::Conn& c, const TimeSource& clock,
                                std::string_view sub_id, int64_t expected, int64_t billed_through,
                                std::optional<int64_t> billed_from, const std::vector<std::string>& with) {
  auto row = clockRow(ctx, c, sub_id);
  if (!row.ok()) return ClockTry{row.error()};
  // Another writer moved the clock: the caller re-reads everything, so a
  // retry here would only repeat the same answer.
  if (row->BilledThrough != expected) return ClockTry{dovrindb::ErrCASPrecondition};
  // The new period starts where the last one ended, so billed_from matters only on the first
  // advance. Going from 1000 to 2000 with billed_from 700 stores 1000; going from 0 to 1000 with
  // 400 stores 400, and without it 1000.
  const int64_t from = expected != 0 ? expected : billed_from.value_or(billed_through);
  // A stored anchor is kept. Otherwise it becomes the expected time, or on the first advance the
  // new one: with no anchor, 1000 to 2000 stores 1000, and 0 to 1000 stores 1000.
  const int64_t anchor = row->Anchor != 0 ? row->Anchor : (expected != 0 ? expected : billed_through);
  // A write to the row since clockRow read it changes x_rev, and the batch then loses instead of
  // overwriting that change.
  std::vector<std::string> batch{Format("UPDATE subscriptions SET billed_through_ms=%d, billed_from_ms=%d, "
                                        "billing_anchor_ms=%d, updated=%d WHERE xid=%s AND x_rev=%d",
                                        billed_through, from, anchor, clock.NowMillis(), Lit(row->Xid), row->Rev)};
  // The caller's statements commit or fail together with the clock. They are sent again unchanged
  // on each try, so they must not depend on anything read in between.
  batch.insert(batch.end(), with.begin(), with.end());
  Error err = c.Atomic(ctx, batch);
  if (store::lostRace(err)) return err;
  return ClockTry{err};
}

}  // namespace

std::string cycleOperationKey(std::string_view sub_id, int64_t period_start) {
  return Format("%s%s:%d", kCyclePrefix, sub_id, period_start);
}

// Without a time in the key, a subscription has one trial key for good, while cycle keys differ by
// period start.
std::string trialOperationKey(std::string_view sub_id) { return Format("%s%s", kTrialPrefix, sub_id); }

std::string invoiceOperationInsert(const InvoiceOperation& op) {
  return Format(
      "INSERT INTO invoice_operations (operation_key, sub_id, invoice_id, includes_usage, period_start, period_end) "
      "VALUES (%s,%s,%s,%d,%d,%d)",
      Lit(op.Key), Lit(op.SubID), Lit(op.InvoiceID), op.IncludesUsage ? 1 : 0, op.PeriodStart, op.PeriodEnd);
}

// A line on any tariff but the plan one is usage, even with an empty tariff. On the plan tariff
// only the recurrent, included and trial keys count, so "plan.setup" leaves all three flags false.
UsageKind lineUsageKind(std::string_view resource_key, std::string_view tariff_id) {
  UsageKind k;
  k.PeriodInvoice = resource_key == billing::kLinePlanRecurrent || resource_key == billing::kLinePlanIncluded;
  k.TrialInvoice = resource_key == billing::kLinePlanTrial;
  k.CoversUsage = tariff_id != billing::kTariffPlan || k.PeriodInvoice || k.TrialInvoice;
  return k;
}

Result<std::optional<billing::Invoice>> invoiceForOperation(const Context& ctx, dovrindb::Conn& c,
                                                            std::string_view key) {
  auto inv = recordedInvoice(ctx, c, key);
  if (inv.ok() && *inv && closedStatus((**inv).Status)) return store::ErrInvoiceStatus;
  return inv;
}

Result<std::optional<billing::Invoice>> takenBackInvoice(const Context& ctx, dovrindb::Conn& c, std::string_view key) {
  auto inv = recordedInvoice(ctx, c, key);
  if (inv.ok() && *inv && !closedStatus((**inv).Status)) return std::optional<billing::Invoice>();
  return inv;
}

Result<UsageKind> invoiceUsageKind(const Context& ctx, dovrindb::Conn& c, std::string_view invoice_id) {
  auto lines = billing::invoiceLines(ctx, c, invoice_id);
  if (!lines.ok()) return lines.error();
  UsageKind kind;
  for (const billing::InvoiceLine& l : *lines) {
    UsageKind k = lineUsageKind(l.ResourceKey, l.TariffID);
    kind.CoversUsage |= k.CoversUsage;
    kind.PeriodInvoice |= k.PeriodInvoice;
    kind.TrialInvoice |= k.TrialInvoice;
  }
  return kind;
}

Result<std::optional<billing::Invoice>> recoverInvoiceOperation(const Context& ctx, dovrindb::Conn& c,
                                                                std::string_view key, std::string_view sub_id,
                                                                int64_t period_start, int64_t period_end) {
  auto recorded = invoiceForOperation(ctx, c, key);
  // A recorded key settles the matter, including with an error: a voided or refunded invoice ends
  // here and no replacement is searched for.
  if (!recorded.ok() || *recorded) return recorded;
  auto match = keylessMatch(ctx, c, key, sub_id, period_start, period_end);
  if (!match.ok() || !*match) return match;
  const billing::Invoice& inv = **match;
  // Checked before the insert, so a refused match leaves no operation row behind.
  if (closedStatus(inv.Status)) return store::ErrInvoiceStatus;
  // The row stores the invoice's own period, not the one asked for. includes_usage is 1 because
  // each kind that matchesKey accepts covers usage.
  Error err = c.Atomic(ctx, {invoiceOperationInsert(
                                {std::string(key), std::string(sub_id), inv.InvoiceID, true, inv.PeriodStart,
                                 inv.PeriodEnd})});
  // Another caller recorded the key first, perhaps with a different invoice, so the row is read
  // back instead of returning the local match.
  if (store::lostRace(err)) return invoiceForOperation(ctx, c, key);
  if (err) return err;
  return match;
}

Error checkUsageCoverage(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, int64_t period_start,
                         int64_t period_end) {
  auto invoices = billing::subscriptionInvoices(ctx, c, sub_id);
  if (!invoices.ok()) return invoices.error();
  for (const billing::Invoice& inv : *invoices) {
    // Both ranges are half-open: 200-300 is free next to an invoice of 100-200, while 199-200 is
    // not.
    if (!(inv.PeriodStart < period_end && period_start < inv.PeriodEnd)) continue;
    auto recorded = operationIncludesUsage(ctx, c, inv.InvoiceID);
    if (!recorded.ok()) return recorded.error();
    if (*recorded) return ErrUsageOverlapsInvoice;
    // A row with includes_usage 0 does not clear the invoice; its lines are still checked.
    auto kind = invoiceUsageKind(ctx, c, inv.InvoiceID);
    if (!kind.ok()) return kind.error();
    if (kind->CoversUsage) return ErrUsageOverlapsInvoice;
  }
  return Error();
}

Error advanceBillingClock(const Context& ctx, dovrindb::Conn& c, const TimeSource& clock, std::string_view sub_id,
                          int64_t expected, int64_t billed_through, std::optional<int64_t> billed_from,
                          const std::vector<std::string>& with) {
  auto r = store::retryRaces(
      [&] { return advanceAttempt(ctx, c, clock, sub_id, expected, billed_through, billed_from, with); });
  // An error here comes from the retry loop, such as running out of tries. Answers that ended the
  // loop, success included, are in Final.
  if (!r.ok()) return r.error();
  return r->Final;
}

Result<double> billingFraction(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id, int64_t expected,
                               int64_t at) {
  auto row = clockRow(ctx, c, sub_id);
  if (!row.ok()) return row.error();
  if (row->BilledThrough != expected) return dovrindb::ErrCASPrecondition;
  int64_t start = row->BilledFrom;
  if (start == 0) {
    auto invoiced = invoicedPeriodStart(ctx, c, sub_id, expected);
    if (!invoiced.ok()) return invoiced.error();
    start = *invoiced;
  }
  // Rejects a start of 0, which stands for none found, and a clock still at 0. It also keeps the
  // divisor below positive.
  if (!(0 < start && start < expected)) return Errorf("%w: missing billed period start", store::ErrInvoiceStatus);
  // In double from the start: the differences of extreme times leave int64.
  const double end = static_cast<double>(expected);
  // For a period of 1000-2000, a time of 1750 gives 250/1000 = 0.25. Times outside the period need
  // the clamp: 2500 gives -0.5, returned as 0, and 500 gives 1.5, returned as 1.
  const double fraction = (end - static_cast<double>(at)) / (end - static_cast<double>(start));
  return std::clamp(fraction, 0.0, 1.0);
}

Result<std::optional<billing::Invoice>> InvoiceOpsStore::invoiceForOperation(const Context& ctx,
                                                                             std::string_view key) const {
  // The invoicing:: qualifier is needed in these methods: the bare name would find the member
  // itself, which takes no connection.
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return invoicing::invoiceForOperation(ctx, c, key); });
}

Result<UsageKind> InvoiceOpsStore::invoiceUsageKind(const Context& ctx, std::string_view invoice_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return invoicing::invoiceUsageKind(ctx, c, invoice_id); });
}

Result<std::optional<billing::Invoice>> InvoiceOpsStore::recoverInvoiceOperation(const Context& ctx,
                                                                                 std::string_view key,
                                                                                 std::string_view sub_id,
                                                                                 int64_t period_start,
                                                                                 int64_t period_end) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return invoicing::recoverInvoiceOperation(ctx, c, key, sub_id, period_start, period_end);
  });
}

Error InvoiceOpsStore::checkUsageCoverage(const Context& ctx, std::string_view sub_id, int64_t period_start,
                                          int64_t period_end) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return invoicing::checkUsageCoverage(ctx, c, sub_id, period_start, period_end);
  });
}

Result<std::optional<billing::Invoice>> InvoiceOpsStore::takenBackInvoice(const Context& ctx,
                                                                          std::string_view key) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return invoicing::takenBackInvoice(ctx, c, key); });
}

Error InvoiceOpsStore::advanceBillingClock(const Context& ctx, std::string_view sub_id, int64_t expected,
                                           int64_t billed_through, std::optional<int64_t> billed_from,
                                           const std::vector<std::string>& with) const {
  // One connection serves all tries of the loop, and the store's own clock supplies the updated
  // time.
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return invoicing::advanceBillingClock(ctx, c, st_.Time(), sub_id, expected, billed_through, billed_from, with);
  });
}

Result<double> InvoiceOpsStore::billingFraction(const Context& ctx, std::string_view sub_id, int64_t expected,
                                                int64_t at) const {
  return st_.WithConn(ctx,
                      [&](dovrindb::Conn& c) { return invoicing::billingFraction(ctx, c, sub_id, expected, at); });
}

}  // namespace quarnel::invoicing
