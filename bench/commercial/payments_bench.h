// The payment cases of bench_commercial, on a database of their own that
// the caller started empty.
#pragma once

#include "base/context.h"
#include "store/store.h"

namespace quarnel::bench {

// Prints the figures; the exit status.
int RunPaymentsBench(store::Store& st, const Context& ctx, int rounds);

}  // namespace quarnel::bench
