// The sale cases of bench_commercial, on the caller's database.
#pragma once

#include "base/context.h"
#include "config/config.h"

namespace quarnel::bench {

// Prints the figures; the exit status.
int RunLifecycleBench(const config::Engine& eng, const Context& ctx);

}  // namespace quarnel::bench
