/*
 * Answers from the database which interval a subscription was sold with, what it is therefore
 * billed, and whether a plan can be sold on given terms. The free functions work on the caller's
 * connection, while the PeriodStore methods take one connection for all their reads. The stored
 * interval text links the two sides: chosenInterval produces it at the sale, and the settings
 * functions read it back, with empty text meaning the plan's base period. There are two readings
 * of it: effectiveSettings falls back to the base settings on trouble, effectiveSettingsChecked
 * returns an error.
 */
#include "billing/periods_store.h"

#include <algorithm>

#include "accounts/store.h"
#include "base/checked.h"
#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::billing {

namespace {

using dovrindb::Lit;
using store::cellText;

// The first row of a one-column subscription read; absent for no row.
Result<std::optional<dovrindb::Cell>> subCell(const Context& ctx, dovrindb::Conn& c, std::string_view column,
                                              std::string_view sub_id) {
  // The column goes into the statement as it stands, so it must be a fixed name from the code;
  // only the id is quoted by Lit.
  auto rs = c.Query(ctx, Format("SELECT %s FROM subscriptions WHERE sub_id=%s", column, Lit(sub_id)));
  if (!rs.ok()) return rs.error();
  for (dovrindb::Row& r : rs->Rows) {
    if (!r.empty()) return std::optional<dovrindb::Cell>(std::move(r[0]));
  }
  return std::optional<dovrindb::Cell>();
}

// The plan's first entry of `unit` whose size (below 1 counts as 1) is n.
const plans::PaymentInterval* offeredEntry(const plans::PlanSettings& s, std::string_view unit, int64_t n) {
  // With duplicates the first entry wins, and an entry of size 0 matches n = 1. The pointer
  // returned refers into s.Intervals and is valid only while that list is unchanged.
  auto it = std::find_if(s.Intervals.begin(), s.Intervals.end(),
                         [&](const plans::PaymentInterval& e) { return e.Unit == unit && sizeOrOne(e.Size) == n; });
  return it == s.Intervals.end() ? nullptr : &*it;
}

bool isBasePeriod(const plans::PlanSettings& s, std::string_view unit, int64_t n) {
  return unit == baseUnit(s) && n == sizeOrOne(s.PeriodSize);
}

}  // namespace

// A failed read, a missing row, empty or unreadable text and a snapshot without a unit all give
// nothing, so the caller cannot tell them apart.
std::optional<plans::PaymentInterval> subInterval(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto cell = subCell(ctx, c, "interval_json", sub_id);
  if (!cell.ok() || !*cell) return std::nullopt;
  const std::string text = cellText(**cell);
  if (text.empty()) return std::nullopt;
  auto interval = parseIntervalSnapshot(text);
  if (!interval.ok() || interval->Unit.empty()) return std::nullopt;
  return *interval;
}

// Base settings here may mean no interval, one that could not be read, or one whose fees leave
// int64. Use the checked form where that difference matters.
EffectiveSettings effectiveSettings(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                    const plans::PlanSettings& s) {
  auto interval = subInterval(ctx, c, sub_id);
  if (!interval) return baseSettings(s);
  return settingsForInterval(*interval, s).value_or(baseSettings(s));
}

Result<EffectiveSettings> effectiveSettingsChecked(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                                   const plans::PlanSettings& s) {
  auto cell = subCell(ctx, c, "interval_json", sub_id);
  if (!cell.ok()) return cell.error();
  // The read worked but found no row, unlike empty text below, which is a subscription on the base
  // period.
  if (!*cell) return store::ErrNoSuchSubscription;
  const std::string text = cellText(**cell);
  if (text.empty()) return baseSettings(s);
  auto interval = parseIntervalSnapshot(text);
  if (!interval.ok()) return interval.error();
  // Needed before the arithmetic, which would quietly count an unknown unit as 30 days and a size
  // below 1 as 1.
  if (!isBillingUnit(interval->Unit) || interval->Size < 1) return store::ErrInvalidPlanSpec;
  auto eff = settingsForInterval(*interval, s);
  if (!eff) return store::ErrInvalidPlanSpec;
  return *eff;
}

// An empty result means the base period, with nothing to store; otherwise it is the snapshot to
// keep with the subscription.
Result<std::string> chosenInterval(const std::vector<plans::PaymentInterval>& requested,
                                   const plans::PlanSettings& s) {
  if (requested.empty()) return std::string();
  if (requested.size() > 1) return ErrExpectedOneInterval;
  const plans::PaymentInterval& want = requested.front();
  if (want.Unit.empty()) {
    // An entry with neither unit nor size counts as no choice. A size without a unit, negative
    // ones included, is an error.
    if (want.Size == 0) return std::string();
    return ErrIntervalUnitRequired;
  }
  const int64_t n = sizeOrOne(want.Size);
  // Comes before the search of the offers, so the base period gives empty text even if the plan
  // also lists it as an interval, and that entry's discounts are not used.
  if (isBasePeriod(s, want.Unit, n)) return std::string();
  // Sold with a unit billing refuses, the subscription would run without
  // ever being invoiced.
  const plans::PaymentInterval* entry = isBillingUnit(want.Unit) ? offeredEntry(s, want.Unit, n) : nullptr;
  if (entry == nullptr) return ErrIntervalNotOffered;
  // Only unit and size follow the request; the discounts come from the plan's entry. Asking for
  // month, size 0, 50 percent off where the plan lists month, size 1, 10 percent stores size 1 and
  // 10 percent.
  return intervalSnapshot(plans::PaymentInterval{want.Unit, n, clampPercent(entry->RecurrentDiscountPercent),
                                                 clampPercent(entry->SetupDiscountPercent)});
}

// Returns the end of the money-back window in Unix milliseconds, or 0 when there is none or any
// read fails.
int64_t moneyBackUntil(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id) {
  auto info = accounts::subInfo(ctx, c, sub_id);
  if (!info.ok() || !info->Found) return 0;
  // Uses the revision the subscription is on, not the plan's head, so a later revision does not
  // move the window.
  auto spec = plans::revisionSpec(ctx, c, info->PlanID, info->PlanRevision);
  if (!spec.ok() || !*spec) return 0;
  const int64_t days = (*spec)->Settings.MoneyBackDays;
  if (days <= 0) return 0;
  auto created = subCell(ctx, c, "created", sub_id);
  if (!created.ok() || !*created) return 0;
  // For 14 days the window is 14 * 86400000 = 1209600000 ms after creation; an overflow in either
  // step gives 0.
  auto window = CheckedMul(days, kDayMillis);
  auto until = window ? CheckedAdd(dovrindb::AsInt64(**created), *window) : std::nullopt;
  return until.value_or(0);
}

// Failed reads are errors, while a retired plan, a missing head or a missing revision is a plain
// false.
Result<bool> PeriodStore::PlanSellableSelfServe(const Context& ctx, std::string_view plan_id) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<bool> {
    auto status = plans::planStatusOf(ctx, c, plan_id);
    if (!status.ok()) return status.error();
    if (*status == plans::kPlanRetired) return false;
    auto head = plans::planHead(ctx, c, plan_id);
    if (!head.ok()) return head.error();
    if (!head->Found || head->HeadRevision == 0) return false;
    // Self-signup is judged by the head revision.
    auto spec = plans::revisionSpec(ctx, c, plan_id, head->HeadRevision);
    if (!spec.ok()) return spec.error();
    if (!*spec) return false;
    return (*spec)->Settings.SelfSignup;
  });
}

// Judges by the head revision's settings alone and does not look at the plan's status, so a
// retired plan can still answer true.
Result<bool> PeriodStore::PlanOffersInterval(const Context& ctx, std::string_view plan_id, std::string_view unit,
                                             int64_t size) const {
  return core_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<bool> {
    auto head = plans::planHead(ctx, c, plan_id);
    if (!head.ok()) return head.error();
    if (!head->Found) return false;
    auto spec = plans::revisionSpec(ctx, c, plan_id, head->HeadRevision);
    if (!spec.ok()) return spec.error();
    if (!*spec) return false;
    const plans::PlanSettings& s = (*spec)->Settings;
    const int64_t n = sizeOrOne(size);
    // The base period counts as offered even when the plan lists no intervals; both tests take the
    // size with anything below 1 raised to 1.
    return isBasePeriod(s, unit, n) || offeredEntry(s, unit, n) != nullptr;
  });
}

}  // namespace quarnel::billing
