/*
 * Computes how long a billing period is, what it costs and which lines it yields, without any I/O.
 * A sold interval is parsed from its snapshot, turned into a factor against the plan's base period
 * and applied to the fees; the resulting settings then feed the lines of a period. Period ends are
 * worked out separately on the UTC calendar, so a month is 30 days for fees but has its real
 * length for dates. Results that do not fit come back as nothing, and callers must check for that.
 */
#include "billing/periods.h"

#include <algorithm>
#include <chrono>

#include "base/checked.h"
#include "base/json.h"

namespace quarnel::billing {

namespace {

// Floor division, so that times before 1970 fall on the right day.
int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero: for one millisecond before 1970, -1 / 86400000 is 0, and
  // the step below makes it day -1.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Day numbers (days since 1970-01-01) the calendar can name.
constexpr int64_t kFirstDay =
    std::chrono::sys_days(std::chrono::year::min() / std::chrono::January / 1).time_since_epoch().count();
constexpr int64_t kLastDay =
    std::chrono::sys_days(std::chrono::year::max() / std::chrono::December / 31).time_since_epoch().count();

// Must hold before dateOf is called: std::chrono::year has no value for days outside this range.
bool onCalendar(int64_t day) { return day >= kFirstDay && day <= kLastDay; }

std::chrono::year_month_day dateOf(int64_t day) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(day)));
}

int64_t dayOf(const std::chrono::year_month_day& d) {
  return std::chrono::sys_days(d).time_since_epoch().count();
}

}  // namespace

// An unknown unit looks like a month here; isBillingUnit tells the two apart.
int64_t unitDays(std::string_view unit) {
  for (const auto& [name, days] : kIntervalDays) {
    if (name == unit) return days;
  }
  return 30;
}

bool isBillingUnit(std::string_view unit) {
  return std::any_of(kIntervalDays.begin(), kIntervalDays.end(), [&](const auto& e) { return e.first == unit; });
}

std::string intervalSnapshot(const plans::PaymentInterval& interval) { return json::Encode(interval); }

// Checks neither unit nor size itself, so callers have to.
Result<plans::PaymentInterval> parseIntervalSnapshot(std::string_view text) {
  plans::PaymentInterval interval;
  if (Error err = json::Decode(text, interval)) return err;
  return interval;
}

EffectiveSettings baseSettings(const plans::PlanSettings& s) { return EffectiveSettings{s, 1000, 0}; }

std::optional<EffectiveSettings> settingsForInterval(const plans::PaymentInterval& interval,
                                                     const plans::PlanSettings& s) {
  // Sizes are int64, so the day counts are formed in 128 bits too.
  Int128Acc base_days(unitDays(baseUnit(s)));
  // Example: a yearly interval on a monthly base gives 360 * 1000 / 30 = 12000 per mille. A fee of
  // 1000 with 10 percent off becomes 1000 * 12000 * 90 / 100000 = 10800.
  base_days.Mul(sizeOrOne(s.PeriodSize));
  Int128Acc interval_days(unitDays(interval.Unit));
  interval_days.Mul(sizeOrOne(interval.Size));
  // The factor is cut to whole per mille before the fee uses it: a week on a month is 233. A base
  // length outside int64 enters as divisor 0, so this relies on Div refusing it.
  auto factor = interval_days.Mul(1000).Div(base_days.Get().value_or(0)).Get();
  if (!factor) return std::nullopt;

  const int64_t recurrent_discount = clampPercent(interval.RecurrentDiscountPercent);
  const int64_t setup_discount = clampPercent(interval.SetupDiscountPercent);
  // The divisor 100000 undoes per mille and percent together. The setup fee below takes no factor,
  // since it does not depend on the interval's length.
  auto recurrent = Int128Acc(s.RecurrentFeeMinor).Mul(*factor).Mul(100 - recurrent_discount).Div(100000).Get();
  auto setup = Int128Acc(s.SetupFeeMinor).Mul(100 - setup_discount).Div(100).Get();
  if (!recurrent || !setup) return std::nullopt;

  EffectiveSettings eff{s, *factor, recurrent_discount};
  // Unit and size are copied as given, so a size below 1 stays and readers still need sizeOrOne.
  eff.Settings.PeriodUnit = interval.Unit;
  eff.Settings.PeriodSize = interval.Size;
  eff.Settings.RecurrentFeeMinor = *recurrent;
  eff.Settings.SetupFeeMinor = *setup;
  return eff;
}

std::optional<int64_t> periodNextAnchored(int64_t from, std::string_view unit, int64_t size, int64_t anchor) {
  using namespace std::chrono;
  const int64_t n = sizeOrOne(size);
  const int64_t from_day = floorDiv(from, kDayMillis);
  // Lies in 0..86399999 even before 1970, thanks to the floor division.
  const int64_t time_of_day = from - from_day * kDayMillis;
  if (!onCalendar(from_day)) return std::nullopt;

  int64_t end_day = 0;
  if (unit == "day" || unit == "week") {
    auto step = CheckedMul(n, unit == "week" ? 7 : 1);
    auto day = step ? CheckedAdd(from_day, *step) : std::nullopt;
    if (!day || !onCalendar(*day)) return std::nullopt;
    end_day = *day;
  } else {
    // Only month steps look at the anchor; days and weeks ignore it.
    const int64_t anchor_day = floorDiv(anchor, kDayMillis);
    if (!onCalendar(anchor_day)) return std::nullopt;
    const year_month_day start = dateOf(from_day);
    // Months counted from January of year 0. From 31 January 2024, index 24288, one month on is
    // 24289: year 2024, month 2. Anchor day 31 is clipped to 29, and the next step from there
    // returns to 31 March.
    const int64_t start_month = int64_t{int(start.year())} * 12 + int64_t{unsigned(start.month())} - 1;
    auto months = CheckedMul(n, unit == "year" ? 12 : 1);
    auto target = months ? CheckedAdd(start_month, *months) : std::nullopt;
    if (!target) return std::nullopt;
    const int64_t y = floorDiv(*target, 12);
    // Has to come before the cast to int, which could otherwise change the year.
    if (y < int(year::min()) || y > int(year::max())) return std::nullopt;
    const year_month ym(year(static_cast<int>(y)), month(static_cast<unsigned>(*target - y * 12 + 1)));
    const day last = year_month_day_last(ym.year(), month_day_last(ym.month())).day();
    const day wanted = std::min(dateOf(anchor_day).day(), last);
    end_day = dayOf(year_month_day(ym.year(), ym.month(), wanted));
  }
  return end_day * kDayMillis + time_of_day;
}

std::vector<ExtraLine> periodLines(const PeriodFacts& facts, const EffectiveSettings& eff, int64_t period_end) {
  auto line = [](std::string_view key, int64_t amount) { return ExtraLine{std::string(key), 1, amount, amount}; };
  // The trial is tested first, so it also covers plans without billing. A trial that ends before
  // period_end does not make the period free.
  if (facts.TrialEndsAt >= period_end) return {line(kLinePlanTrial, 0)};
  if (eff.Settings.BillingType == plans::kBillingWithout || !facts.Billed) return {line(kLinePlanIncluded, 0)};
  std::vector<ExtraLine> lines;
  if (eff.Settings.SetupFeeMinor > 0) lines.push_back(line(kLinePlanSetup, eff.Settings.SetupFeeMinor));
  lines.push_back(line(kLinePlanRecurrent, eff.Settings.RecurrentFeeMinor));
  return lines;
}

}  // namespace quarnel::billing
