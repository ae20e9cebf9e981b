// The payment cases of bench_commercial, on a database of their own.
#pragma once

#include "base/context.h"

namespace quarnel::bench {

// Prints the figures; the exit status.
int RunPaymentsBench(const Context& ctx, int rounds);

}  // namespace quarnel::bench
