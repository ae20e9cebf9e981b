// The credit cases of bench_commercial, on the caller's seeded-from-empty
// database and two Stores on it.
#pragma once

#include "base/context.h"
#include "store/store.h"

namespace quarnel::bench {

// Prints the figures; the exit status.
int RunCreditBench(store::Store& st, store::Store& second, const Context& ctx, int rounds);

}  // namespace quarnel::bench
