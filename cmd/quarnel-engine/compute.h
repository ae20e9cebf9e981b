// Start-up's compute-provider operations, in the fleet phase after the
// enrolment server they provision through: the operations' ledger, their
// console routes, the settler's task and the provisioner the saga rents
// dedicated servers through. Main thread only.
#pragma once

#include "base/error.h"
#include "built.h"
#include "services.h"
#include "startup.h"

namespace quarnel::engine {

// Fills built.provisioner; needs the gateway, the frame and built.enroll.
Error buildComputeOperations(EngineServices& services, const Startup& s, Built& built);

}  // namespace quarnel::engine
