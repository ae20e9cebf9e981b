// The non-usage lines of an invoice: what a caller computes (period fees,
// trial, proration, credits) and the drafter writes as given; and the one
// currency they are in. Plain records; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel::billing {

// The platform bills, pays out and keeps its ledger in this one currency.
inline constexpr std::string_view kCurrency = "USD";

// The line keys of a billed period.
inline constexpr std::string_view kLinePlanSetup = "plan.setup";
inline constexpr std::string_view kLinePlanRecurrent = "plan.recurrent";
inline constexpr std::string_view kLinePlanIncluded = "plan.included";
inline constexpr std::string_view kLinePlanTrial = "plan.trial";
// The line keys of a plan change and an immediate cancellation.
inline constexpr std::string_view kLinePlanChangeCredit = "plan-change-credit";
inline constexpr std::string_view kLinePlanChange = "plan-change";
inline constexpr std::string_view kLinePlanChangeAgreed = "plan-change-agreed";
inline constexpr std::string_view kLinePlanCancelCredit = "plan-cancel-credit";

// The tariff_id of every extra line: what tells it from a usage line.
inline constexpr std::string_view kTariffPlan = "plan";

// One line; Amount is taken as it is, never recomputed from Qty and
// UnitMinor. Never serialised.
struct ExtraLine {
  std::string Key;  // stored as the line's resource_key
  int64_t Qty = 0;
  int64_t UnitMinor = 0;
  int64_t Amount = 0;  // signed minor units

  friend bool operator==(const ExtraLine&, const ExtraLine&) = default;
};

// A line of one unit of `amount`.
inline ExtraLine extraLine(std::string_view key, int64_t amount) { return ExtraLine{std::string(key), 1, amount, amount}; }

}  // namespace quarnel::billing
