/*
 * Builds the agent's dispatch table. Executors that take just a spec and the absent flag are
 * registered as they are; the others go in as lambdas that hold their own copy of env, so the
 * table stays usable after the caller's ExecutorEnv is gone.
 */
#include "agent/executors.h"
#include "agent/gateway_route.h"
#include "agent/loop_capacity.h"
#include "agent/package_services.h"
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
  t.Register("apt-package", [env](std::string_view spec, bool absent) { return applyAptPackage(spec, absent, env); });
  t.Register("loop-volume", [env](std::string_view spec, bool absent) { return applyLoopVolume(spec, absent, env); });
  return t;
}

}  // namespace quarnel::agent
