// The signup moderation queue of bench_commercial, on a database of its own
// that the caller started empty.
#pragma once

#include "base/context.h"
#include "store/store.h"

namespace quarnel::bench {

// Seeds, then prints the figures; the exit status.
int RunModerationBench(store::Store& st, const Context& ctx, int rounds);

}  // namespace quarnel::bench
