// Plan settings the billing tests price against. For the billing tests only.
#pragma once

#include <cstdint>

#include "plans/spec.h"

namespace quarnel::billing::testing {

// A paid plan billed every month.
inline plans::PlanSettings monthly(int64_t recurrent, int64_t setup = 0) {
  plans::PlanSettings s;
  s.BillingType = "paid";
  s.PeriodUnit = "month";
  s.PeriodSize = 1;
  s.RecurrentFeeMinor = recurrent;
  s.SetupFeeMinor = setup;
  return s;
}

}  // namespace quarnel::billing::testing
