// The registration of the engine's built-in jobs, from the services of the
// phases before the jobs phase. Start-up's main thread only.
#pragma once

#include "base/error.h"
#include "built.h"

namespace quarnel::engine {

// Registers every built job in the table's order, which is also the
// console's; a duplicate key is an error and start-up stops.
Error registerBuiltinJobs(jobs::Scheduler& scheduler, const Built& built);

}  // namespace quarnel::engine
