/*
 * Holds the integer arithmetic behind a plan change's amounts, and the key that names its
 * operation. Amounts are rounded down, and results that do not fit int64 are refused.
 */
#include "planchange/attempt.h"

#include <cmath>

#include "base/checked.h"
#include "base/format.h"
#include "billing/periods.h"
#include "store/errors.h"

namespace quarnel::planchange {

std::string planOperationKey(std::string_view sub_id, std::string_view request_id) {
  return Format("plan:%s:%s", sub_id, request_id);
}

Result<int64_t> planChangeAmount(int64_t a, int64_t b, int64_t c, double x) {
  if (a < 0 || b < 1 || c < 1 || !std::isfinite(x) || x < 0 || x > 1) return store::ErrInvalidPlanSpec;
  // The product is taken in 128 bits, so only the quotient has to fit int64.
  std::optional<int64_t> q = Int128Acc(a).Mul(b).Div(c).Get();
  if (!q) return store::ErrInvalidPlanSpec;
  if (x == 0 || *q == 0) return int64_t{0};
  // x = mantissa × 2^exp exactly, with an integer mantissa below 2^53.
  int exp = 0;
  const double frac = std::frexp(x, &exp);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
  const int shift = 53 - exp;  // x ≤ 1, so at least 52
  // The product stays below 2^116, so the result is zero anyway, and shifting a 128-bit value this
  // far is undefined.
  if (shift >= 128) return int64_t{0};
  const unsigned __int128 product = static_cast<unsigned __int128>(*q) * mantissa;
  // For 333 × 0.5 the mantissa is 2^52 and the shift 53, which leaves 166.
  return static_cast<int64_t>(product >> shift);
}

Result<int64_t> periodDays(const plans::PlanSettings& s) {
  std::optional<int64_t> days = CheckedMul(billing::unitDays(s.PeriodUnit), billing::sizeOrOne(s.PeriodSize));
  if (!days) return store::ErrInvalidPlanSpec;
  return *days;
}

}  // namespace quarnel::planchange
