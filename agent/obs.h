// The reporting configuration the engine hands each agent (error-reporting
// endpoint, environment, control addresses), the start of error reporting,
// and the guard that turns an exception escaping one unit of work into a
// reported, recovered panic. Run on the run task, except guard, which runs on
// the task of the work it wraps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/enroll.h"
#include "agent/sandbox_net.h"
#include "http/client.h"
#include "obs/transport.h"

namespace quarnel::agent {

struct ReportingConfig {
  std::string dsn;
  std::string environment;
};

// GET base + "/agent/config"; empty texts on any failure (a transport error
// also fails over). A changed, non-empty address list is saved into cfg and
// handed to the endpoints.
ReportingConfig fetchReportingConfig(Config& cfg, Endpoints& endpoints, ControlClient& client, const AgentLog& log);

// Starts error reporting once for the process; returns its flush (waits up to
// 2 s). transport: null in production (HTTP to the DSN's collector).
std::function<void()> sentryInit(std::string_view dsn, std::string_view environment, std::string_view node_id,
                                 std::string_view version, const AgentLog& log,
                                 std::shared_ptr<obs::Transport> transport = nullptr);

// Runs work; an exception escaping it is reported as a recovered panic
// (waiting up to 2 s for delivery), logged "recovered panic in <name>: ..."
// and goes no further.
void guard(std::string_view name, const std::function<void()>& work, const AgentLog& log);

}  // namespace quarnel::agent
