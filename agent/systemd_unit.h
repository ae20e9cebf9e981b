// The "systemd-unit" executor: installs a service unit file under the unit
// directory and brings the service to its wanted state (enabled at boot or
// not, running or stopped). Stateless; called from the reconcile loop's task.
#pragma once

#include <string_view>

#include "agent/executors.h"

namespace quarnel::agent {

inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system/";

// The agent's and the gateway's own units are not a plan's to change: the
// service verb, the unit executor and service masking refuse them.
inline constexpr std::string_view kOwnUnitRefusal =
    "service: refusing to manage the agent's own unit (use Power → reset)";
inline constexpr std::string_view kGatewayUnitRefusal =
    "service: refusing to manage the gateway's own unit (gateway routes manage it)";

Outcome applySystemdUnit(std::string_view spec, bool absent, const ExecutorEnv& env);

}  // namespace quarnel::agent
