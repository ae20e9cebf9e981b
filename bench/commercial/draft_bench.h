// The invoice drafting case of bench_commercial, on the caller's database.
#pragma once

#include "base/context.h"
#include "config/config.h"

namespace quarnel::bench {

// Seeds its own rows, opens its own Store on `eng` and prints the figures;
// the exit status.
int RunDraftBench(const config::Engine& eng, const Context& ctx, int rounds);

}  // namespace quarnel::bench
