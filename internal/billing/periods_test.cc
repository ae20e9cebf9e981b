/*
 * Pins the billing-period arithmetic: days per unit, the JSON form of an interval, fees scaled and
 * discounted for an interval, the end of the next period and the lines a period is billed with. It
 * needs no database or clock; moments are built from UTC dates as milliseconds since 1970. Fees
 * are whole minor units and factors are thousandths, so many expected numbers depend on
 * truncation. Results outside int64 or the calendar must come back as an empty optional, not as a
 * wrapped number.
 */
#include "billing/periods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ostream>

#include "billing/testing_billing.h"

namespace quarnel::billing {

// Must stay in the namespace of ExtraLine and outside the unnamed one: gtest finds it by
// argument-dependent lookup, and without it a mismatch would print as raw bytes.
void PrintTo(const ExtraLine& l, std::ostream* os) {
  *os << l.Key << " " << l.Qty << " x " << l.UnitMinor << " = " << l.Amount;
}

namespace {

using namespace std::chrono;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using testing::monthly;

TEST(UnitDays, OneTableWithThirtyForTheRest) {
  // A count of 30 does not show that a unit is known: month and quarter both give it, and only
  // isBillingUnit tells them apart. A year is 360 days, twelve such months, so year against month
  // is a whole factor. Names are case-sensitive, so "Month" is refused.
  const struct {
    const char* unit;
    int64_t days;
    bool billing;
  } cases[] = {{"day", 1, true},       {"week", 7, true},   {"month", 30, true}, {"year", 360, true},
               {"quarter", 30, false}, {"", 30, false},     {"Month", 30, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(unitDays(c.unit), c.days) << c.unit;
    EXPECT_EQ(isBillingUnit(c.unit), c.billing) << c.unit;
  }
}

TEST(IntervalSnapshot, KeysInOrderAndZeroDiscountsLeftOut) {
  // Each discount is left out on its own: the first case keeps only the recurrent one, the second
  // only the setup one.
  EXPECT_EQ(intervalSnapshot({"year", 1, 10, 0}), R"({"unit":"year","size":1,"recurrent_discount_percent":10})");
  EXPECT_EQ(intervalSnapshot({"week", 2, 0, 5}), R"({"unit":"week","size":2,"setup_discount_percent":5})");
  EXPECT_EQ(intervalSnapshot({"day", 3, 1, 2}),
            R"({"unit":"day","size":3,"recurrent_discount_percent":1,"setup_discount_percent":2})");

  // Size 2 and two different discounts make swapped or defaulted fields show up in the round trip.
  auto back = parseIntervalSnapshot(intervalSnapshot({"year", 2, 10, 20}));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Unit, "year");
  EXPECT_EQ(back->Size, 2);
  EXPECT_EQ(back->RecurrentDiscountPercent, 10);
  EXPECT_EQ(back->SetupDiscountPercent, 20);
  EXPECT_FALSE(parseIntervalSnapshot("{not json").ok());
  // Valid JSON with a number in place of the unit's text must fail too, not read as an empty unit.
  EXPECT_FALSE(parseIntervalSnapshot(R"({"unit":5})").ok());
}

TEST(SettingsForInterval, FactorsFeesAndDiscounts) {
  plans::PlanSettings no_unit = monthly(1000);
  no_unit.PeriodUnit = "";
  no_unit.PeriodSize = 0;
  plans::PlanSettings quarter_base = monthly(1000);
  quarter_base.PeriodUnit = "quarter";
  plans::PlanSettings three_months = monthly(1000);
  three_months.PeriodSize = 3;

  // The factor is the interval's days × 1000 over the base period's days, truncated: a week on a
  // monthly plan is 7000 / 30 = 233, and a year on a three-month base is 360,000 / 90 = 4000. The
  // setup fee takes its discount but is not scaled: 5000 at 20% off is 4000 even over two months.
  const struct {
    const char* name;
    plans::PlanSettings settings;
    plans::PaymentInterval interval;
    int64_t factor, recurrent, setup, discount;
  } cases[] = {
      {"year at 10%", monthly(1000), {"year", 1, 10, 0}, 12000, 10800, 0, 10},
      {"week truncated", monthly(1000), {"week", 1, 0, 0}, 233, 233, 0, 0},
      {"setup at 20%", monthly(1000, 5000), {"month", 2, 0, 20}, 2000, 2000, 4000, 0},
      {"150% is 100%", monthly(1000, 5000), {"year", 1, 150, 150}, 12000, 0, 0, 100},
      {"-5% is 0%", monthly(1000, 5000), {"year", 1, -5, -5}, 12000, 12000, 5000, 0},
      {"no unit, size 0 is a month", no_unit, {"month", 1, 0, 0}, 1000, 1000, 0, 0},
      {"base unit outside the table is 30 days", quarter_base, {"month", 1, 0, 0}, 1000, 1000, 0, 0},
      {"interval unit outside the table is 30 days", monthly(1000), {"quarter", 2, 0, 0}, 2000, 2000, 0, 0},
      {"interval size 0 counts as 1", monthly(1000), {"year", 0, 0, 0}, 12000, 12000, 0, 0},
      {"month x3 base, year interval", three_months, {"year", 1, 0, 0}, 4000, 4000, 0, 0},
      {"negative fee truncates toward zero", monthly(-1000), {"week", 1, 0, 0}, 233, -233, 0, 0},
  };
  for (const auto& c : cases) {
    auto eff = settingsForInterval(c.interval, c.settings);
    ASSERT_TRUE(eff.has_value()) << c.name;
    EXPECT_EQ(eff->FactorPermille, c.factor) << c.name;
    EXPECT_EQ(eff->Settings.RecurrentFeeMinor, c.recurrent) << c.name;
    EXPECT_EQ(eff->Settings.SetupFeeMinor, c.setup) << c.name;
    // The discount is reported as clamped to 0..100, so 150 reads 100 and -5 reads 0.
    EXPECT_EQ(eff->RecurrentDiscountPercent, c.discount) << c.name;
    // The unit is kept even when it is outside the table: quarter is priced as 30 days but still
    // reads quarter.
    EXPECT_EQ(eff->Settings.PeriodUnit, c.interval.Unit) << c.name;
    EXPECT_EQ(eff->Settings.PeriodSize, c.interval.Size) << c.name;  // as given, not normalised
    // Stands for the settings that an interval does not touch, which must carry over from the
    // base.
    EXPECT_EQ(eff->Settings.BillingType, "paid") << c.name;
  }
}

TEST(SettingsForInterval, ResultsOutsideInt64AreRefused) {
  // The first two rows leave int64 through the scaled fee, one at each end, with a factor of only
  // 12000. In the third the fee is 1 and the factor itself is 12000 times the int64 maximum.
  const struct {
    const char* name;
    plans::PlanSettings settings;
    plans::PaymentInterval interval;
  } cases[] = {
      {"int64-max fee, yearly factor", monthly(kMax), {"year", 1, 0, 0}},
      {"int64-min fee, yearly factor", monthly(std::numeric_limits<int64_t>::min()), {"year", 1, 0, 0}},
      {"factor beyond int64", monthly(1), {"year", kMax, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(settingsForInterval(c.interval, c.settings).has_value()) << c.name;

  // The same fee on the base period's own length still fits: only results
  // are judged, not the 128-bit middle steps.
  auto same = settingsForInterval({"month", 1, 0, 0}, monthly(kMax, kMax));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Settings.RecurrentFeeMinor, kMax);
  EXPECT_EQ(same->Settings.SetupFeeMinor, kMax);
}

TEST(BaseSettings, UnchangedWithFactor1000) {
  EffectiveSettings eff = baseSettings(monthly(1000, 50));
  EXPECT_EQ(eff.FactorPermille, 1000);
  EXPECT_EQ(eff.RecurrentDiscountPercent, 0);
  EXPECT_EQ(eff.Settings.RecurrentFeeMinor, 1000);
  EXPECT_EQ(eff.Settings.SetupFeeMinor, 50);
}

// sys_days takes the date as UTC. Dates before 1970 give negative values, which one of the cases
// below relies on.
int64_t at(year_month_day d, hours h = hours(0), minutes m = minutes(0)) {
  return duration_cast<milliseconds>((sys_days(d) + h + m).time_since_epoch()).count();
}

TEST(PeriodNextAnchored, MonthsKeepTheAnchorDayAndTheTimeOfDay) {
  const int64_t anchor = at(2024y / January / 31, hours(10));
  const int64_t want[] = {at(2024y / February / 29, hours(10)), at(2024y / March / 31, hours(10)),
                          at(2024y / April / 30, hours(10)), at(2024y / May / 31, hours(10))};
  // Each end is fed back in as the next start. After 29 February comes 31 March, not 29 March,
  // because the day is taken from the anchor again and not from the shortened end.
  int64_t from = anchor;
  for (int64_t end : want) {
    auto next = periodNextAnchored(from, "month", 1, anchor);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, end);
    from = *next;
  }
}

TEST(PeriodNextAnchored, Cases) {
  // For months and years the anchor gives only the day, and the start gives the time: 3 March
  // 07:30 with an anchor on 15 January 23:00 ends on 15 April 07:30. Days and weeks are plain
  // lengths from the start. In the last row the start is negative, so finding its day must round
  // down; truncating toward zero would turn 31 December 1969 into 1 January 1970.
  const struct {
    const char* name;
    int64_t from;
    const char* unit;
    int64_t size;
    int64_t anchor;
    int64_t want;
  } cases[] = {
      {"yearly from 29 Feb", at(2024y / February / 29), "year", 1, at(2024y / February / 29),
       at(2025y / February / 28)},
      {"day from the anchor, time from from", at(2024y / March / 3, hours(7), minutes(30)), "month", 1,
       at(2024y / January / 15, hours(23)), at(2024y / April / 15, hours(7), minutes(30))},
      {"week size 0 ignores the anchor", at(2024y / December / 29, hours(5)), "week", 0, at(2024y / January / 2),
       at(2025y / January / 5, hours(5))},
      {"days", at(2024y / February / 28), "day", 3, 0, at(2024y / March / 2)},
      {"empty unit is months", at(2024y / March / 10), "", 2, at(2024y / March / 10), at(2024y / May / 10)},
      {"unit outside the table is months", at(2024y / March / 10), "quarter", 1, at(2024y / March / 10),
       at(2024y / April / 10)},
      {"years cross a leap day", at(2023y / March / 1), "year", 2, at(2023y / March / 1), at(2025y / March / 1)},
      {"month size 0 is one month", at(2023y / December / 31), "month", 0, at(2023y / December / 31),
       at(2024y / January / 31)},
      {"before 1970", at(1969y / December / 31, hours(12)), "month", 1, at(1969y / December / 31),
       at(1970y / January / 31, hours(12))},
  };
  for (const auto& c : cases) {
    auto next = periodNextAnchored(c.from, c.unit, c.size, c.anchor);
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_EQ(*next, c.want) << c.name;
  }
}

TEST(PeriodNextAnchored, MonthlyStepsNeverSkipOrRepeatAMonth) {
  // Days 29 to 31 are missing from some months, while 28 never is. The 120 steps run to January
  // 2033 and so pass the leap years 2024, 2028 and 2032.
  for (unsigned anchor_day = 28; anchor_day <= 31; ++anchor_day) {
    const int64_t anchor = at(2023y / January / day(anchor_day), hours(9));
    int64_t from = anchor;
    year_month previous = 2023y / January;
    for (int step = 0; step < 120; ++step) {
      auto next = periodNextAnchored(from, "month", 1, anchor);
      ASSERT_TRUE(next.has_value());
      const auto when = sys_time<milliseconds>(milliseconds(*next));
      const year_month_day d(floor<days>(when));
      const year_month ym(d.year(), d.month());
      // An ASSERT, since after one wrong month the later steps would fail as well.
      ASSERT_EQ(ym, previous + months(1)) << "anchor " << anchor_day << " step " << step;
      const day last = year_month_day_last(d.year(), month_day_last(d.month())).day();
      // A month too short for the anchor day ends the period on its last day.
      EXPECT_EQ(d.day(), std::min(day(anchor_day), last));
      EXPECT_EQ(when - floor<days>(when), hours(9));
      previous = ym;
      from = *next;
    }
  }
}

TEST(PeriodNextAnchored, EndsOutsideTheCalendarAreRefused) {
  const int64_t now = at(2024y / June / 1);
  // The rows fail at different stages: the count of days or months overflows, the computed end
  // lies past the calendar, or the start or anchor is already outside it. 2^40 days fits int64
  // easily, so that row tests the range of the date and not the multiplication. The calendar ends
  // at year::max(), which is 32767.
  const struct {
    const char* name;
    int64_t from;
    const char* unit;
    int64_t size;
    int64_t anchor;
  } cases[] = {
      {"day count overflows", now, "week", kMax, now},
      {"month count overflows", now, "year", kMax, now},
      {"beyond the last year", at(year::max() / December / 1), "month", 1, now},
      {"days beyond the last year", now, "day", int64_t{1} << 40, now},
      {"from beyond the calendar", kMax, "day", 1, now},
      {"anchor beyond the calendar", now, "month", 1, kMax},
  };
  for (const auto& c : cases) EXPECT_FALSE(periodNextAnchored(c.from, c.unit, c.size, c.anchor)) << c.name;
}

TEST(PeriodLines, TrialIncludedAndPaid) {
  const int64_t end = at(2024y / February / 1);
  EffectiveSettings paid = baseSettings(monthly(1000, 500));
  EffectiveSettings no_setup = baseSettings(monthly(1000));
  EffectiveSettings free_fee = baseSettings(monthly(0));
  plans::PlanSettings without = monthly(1000, 500);
  without.BillingType = "without_billing";
  EffectiveSettings not_billed_plan = baseSettings(without);

  const ExtraLine trial{"plan.trial", 1, 0, 0};
  const ExtraLine included{"plan.included", 1, 0, 0};
  const ExtraLine setup{"plan.setup", 1, 500, 500};
  const ExtraLine recurrent{"plan.recurrent", 1, 1000, 1000};
  // A trial that reaches the period end wins over everything else. Next, a plan without billing or
  // a subscription that is not billed gives the single included line; otherwise the fees are
  // listed. A trial ending even 1 ms early leaves the period billed in full.
  const struct {
    const char* name;
    // The first value is the trial's end in milliseconds, 0 for none; the second says whether the
    // subscription is billed.
    PeriodFacts facts;
    const EffectiveSettings& eff;
    std::vector<ExtraLine> want;
  } cases[] = {
      {"trial to the period end", {end, true}, paid, {trial}},
      {"trial ends 1 ms before", {end - 1, true}, paid, {setup, recurrent}},
      {"no trial", {0, true}, paid, {setup, recurrent}},
      {"setup 0 gives no setup line", {0, true}, no_setup, {recurrent}},
      {"recurrent 0 is still listed", {0, true}, free_fee, {ExtraLine{"plan.recurrent", 1, 0, 0}}},
      {"plan without billing", {0, true}, not_billed_plan, {included}},
      {"subscription not billed", {0, false}, paid, {included}},
      {"trial comes first", {end, false}, not_billed_plan, {trial}},
  };
  // The lists compare in order, so the setup line must come before the recurrent one.
  for (const auto& c : cases) EXPECT_EQ(periodLines(c.facts, c.eff, end), c.want) << c.name;
}

}  // namespace
}  // namespace quarnel::billing
