// Start-up's hosting phase: the hosted-instance saga over the fleet's and
// the extensions' services, with the steps built so far. Main thread only.
#pragma once

#include "base/error.h"
#include "built.h"
#include "services.h"
#include "startup.h"

namespace quarnel::engine {

// Fills built.saga; needs the extension calls, the tenants and the
// provisioner.
Error buildHosting(EngineServices& services, const Startup& s, Built& built);

}  // namespace quarnel::engine
