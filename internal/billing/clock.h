// The clock that billing reads (invoice drafting and issue, the billing
// cycle, subscription creation): the system's wall clock in Unix
// milliseconds, deliberately without a test override. Stateless.
#pragma once

#include <cstdint>

#include "base/time_source.h"

namespace quarnel::billing {

inline int64_t billingNowMillis() { return SystemTime().NowMillis(); }

}  // namespace quarnel::billing
