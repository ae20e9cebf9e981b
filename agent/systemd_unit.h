// The "systemd-unit" executor: installs a service unit file under the unit
// directory and brings the service to its wanted state (enabled at boot or
// not, running or stopped). Stateless; called from the reconcile loop's task.
#pragma once

#include <string_view>

#include "agent/executors.h"

namespace quarnel::agent {

inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system/";

Outcome applySystemdUnit(std::string_view spec, bool absent, const ExecutorEnv& env);

}  // namespace quarnel::agent
