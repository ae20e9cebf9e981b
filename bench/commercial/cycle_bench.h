// The billing cycle cases of bench_commercial, on a database of their own.
#pragma once

#include "base/context.h"
#include "config/config.h"

namespace quarnel::bench {

// `subs` active subscriptions of subs / 10 organisations. Prints the
// figures; the exit status.
int RunCycleBench(const config::Engine& eng, const Context& ctx, int subs);

}  // namespace quarnel::bench
