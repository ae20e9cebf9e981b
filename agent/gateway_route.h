// The "gateway-route" resource: adds or removes one host name's route in the
// gateway's routes file and keeps the gateway's service installed and
// running exactly while the file holds a route. Callable from any thread: a
// process-wide lock serialises the read, change and write of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/executors.h"
#include "agent/gateway.h"
#include "agent/sys.h"
#include "base/error.h"

namespace quarnel::agent {

// What the executor touches on the node; systemctl and journalctl run
// through execCmd.
struct GatewayRouteEnv {
  Sys sys;  // the fixed paths' root
  // The agent's own program for the unit's ExecStart; empty: this process's
  // executable, links resolved.
  std::string program;
};

inline constexpr std::string_view kGatewayRoutesPath = "/etc/quarnel/gateway/routes.json";
inline constexpr std::string_view kGatewayUnitPath = "/etc/systemd/system/quarnel-gateway.service";

// The routes file's table; a missing file is an empty table.
Result<RouteTable> ReadRoutes(const std::string& path);
// Version 2, two-space indentation, a final line feed, mode 0644 (the folder
// made 0755 when missing), through path + ".tmp" and a rename.
Error WriteRoutes(const std::string& path, const RouteTable& table);

// The gateway's unit file for the given program.
std::string GatewayUnitText(const std::string& program);
// Installs, enables and starts the gateway's service while routes exist,
// disables and stops it otherwise; "" or the failure message.
std::string EnsureGatewayUnit(bool routes_exist, const GatewayRouteEnv& env);

Outcome ApplyGatewayRoute(std::string_view spec, bool absent, const GatewayRouteEnv& env);

}  // namespace quarnel::agent
