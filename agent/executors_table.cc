#include "agent/executors.h"
#include "agent/gateway_route.h"
#include "agent/system_user.h"
#include "agent/systemd_unit.h"

namespace quarnel::agent {

ExecutorTable AgentExecutors(const ExecutorEnv& env) {
  ExecutorTable t;
  t.Register("file", applyFile);
  t.Register("directory", applyDirectory);
  t.Register("systemd-unit", [env](std::string_view spec, bool absent) { return applySystemdUnit(spec, absent, env); });
  t.Register("system-user", applySystemUser);
  t.Register("gateway-route", [env](std::string_view spec, bool absent) {
    return ApplyGatewayRoute(spec, absent, GatewayRouteEnv{env.sys, ""});
  });
  // apt-package and loop-volume register here beside their executors.
  return t;
}

}  // namespace quarnel::agent
