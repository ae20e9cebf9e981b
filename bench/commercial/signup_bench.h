// The public signup catalogue of bench_commercial over the plans main seeded:
// a head revision for each, a quarter of them open to self-signup.
#pragma once

#include "base/context.h"
#include "store/store.h"

namespace quarnel::bench {

// Writes revision 3 (the seeded head) of plans [from, to); every fourth,
// from `from` on, open to self-signup with a subdomain zone and intervals.
Error SeedSignupRevisions(store::Store& st, const Context& ctx, int from, int to);

// Times OpenSignupPlans, which must list `open` plans; the exit status.
int TimeOpenSignupPlans(store::Store& st, const Context& ctx, int rounds, const char* what, size_t open);

}  // namespace quarnel::bench
