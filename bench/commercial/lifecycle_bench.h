// The sale cases of bench_commercial, on the caller's database and two
// Stores on it.
#pragma once

#include "base/context.h"
#include "store/store.h"

namespace quarnel::bench {

// Prints the figures; the exit status.
int RunLifecycleBench(store::Store& st, store::Store& second, const Context& ctx);

}  // namespace quarnel::bench
