// Billing periods and payment intervals as pure arithmetic: the one table of
// days per period unit, the snapshot of an interval sold with a
// subscription, a plan's effective settings on an interval, the UTC calendar
// end of an anchored period and the standard lines of one period. Money and
// factors are exact: a result outside int64 is refused, never wrapped.
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "billing/lines.h"
#include "plans/spec.h"

namespace quarnel::billing {

// A UTC calendar day in Unix milliseconds (Unix time has no leap seconds).
inline constexpr int64_t kDayMillis = 86'400'000;

// Days per period unit, in every fee, factor and proration computation.
inline constexpr std::array<std::pair<std::string_view, int64_t>, 4> kIntervalDays = {{
    {"day", 1},
    {"week", 7},
    {"month", 30},
    {"year", 360},
}};

// The unit's days; 30 for a unit outside kIntervalDays.
int64_t unitDays(std::string_view unit);
// Whether billing accepts the unit: it is in kIntervalDays.
bool isBillingUnit(std::string_view unit);

// A period or interval size as the arithmetic counts it: below 1 is 1.
inline int64_t sizeOrOne(int64_t size) { return size < 1 ? 1 : size; }
// A discount percent as applied: clamped to 0..100.
inline int64_t clampPercent(int64_t p) { return p < 0 ? 0 : (p > 100 ? 100 : p); }
// The plan's base period unit: "month" when none is set.
inline std::string_view baseUnit(const plans::PlanSettings& s) {
  return s.PeriodUnit.empty() ? std::string_view("month") : std::string_view(s.PeriodUnit);
}

// The interval_json text of a sold interval: unit, size, then the discounts
// that are not 0, without spaces.
std::string intervalSnapshot(const plans::PaymentInterval& interval);
// A snapshot read back; the JSON layer's error for text that is not one.
Result<plans::PaymentInterval> parseIntervalSnapshot(std::string_view text);

// A plan revision's settings as one subscription is billed: period unit and
// size, recurrent fee (per period, after discount) and setup fee (after
// discount) replaced for its interval. Recomputed when needed, never stored.
struct EffectiveSettings {
  plans::PlanSettings Settings;
  int64_t FactorPermille = 1000;         // the interval's length per mille of the base period
  int64_t RecurrentDiscountPercent = 0;  // as applied, 0..100
};

// The settings on their own base period: unchanged, factor 1000, no discount.
EffectiveSettings baseSettings(const plans::PlanSettings& s);

// The settings billed on `interval` (its size below 1 counts as 1 and its
// unit outside the table as 30 days; discounts clamped to 0..100; every
// division last and toward zero). Nothing when a day count, the factor or
// a fee leaves int64.
std::optional<EffectiveSettings> settingsForInterval(const plans::PaymentInterval& interval,
                                                     const plans::PlanSettings& s);

// The end of the period that starts at `from` (Unix ms, UTC calendar):
// "day" and "week" add days; "year" counts 12 months a unit and any other
// unit one; months step from the first of from's month, land on the
// anchor's day of month clipped to the month's length, and keep from's time
// of day. A size below 1 is 1. Nothing when from, the anchor or the end lies
// outside the calendar's years (std::chrono::year's range).
std::optional<int64_t> periodNextAnchored(int64_t from, std::string_view unit, int64_t size, int64_t anchor);

// What the lines of a period read of the subscription (its accounts::SubInfo).
struct PeriodFacts {
  int64_t TrialEndsAt = 0;  // 0: no trial
  bool Billed = true;       // false: the subscription is not invoiced
};

// The lines of the period ending at `period_end`: only "plan.trial" while
// the trial lasts to its end; only "plan.included" for a plan without
// billing or a subscription that is not billed; else "plan.setup" when its
// fee is above 0 (offered every period; drafting keeps it once) and
// "plan.recurrent", also at 0. Every line has quantity 1 and unit price =
// amount.
std::vector<ExtraLine> periodLines(const PeriodFacts& facts, const EffectiveSettings& eff, int64_t period_end);

}  // namespace quarnel::billing
