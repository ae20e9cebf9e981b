// Console start-up after the store is open: what it settles (Startup), the
// named phases that build the engine's services into EngineServices, the
// console multiplexer and listener, and the scheduler's task. serveConsole
// runs them on the store it opened; an in-process engine (tests) runs the
// same ones on its own store and time source. Main thread only.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time_source.h"
#include "built.h"
#include "ca/ca.h"
#include "config/config.h"
#include "http/mux.h"
#include "http/server.h"
#include "listener_caps.h"
#include "services.h"

namespace quarnel::engine {

// What start-up settles before the services are built.
struct Startup {
  config::Config cfg;
  std::string public_url, sentry_dsn, environment;
  bool insecure_cookies = false;
  std::string session_secret;
  std::shared_ptr<const log::Logger> log;
  // For the fleet's enrolment and control servers.
  ca::Root ca_root;
  std::string system_domain;
  std::vector<std::string> control_urls;
  std::string agent_dir;  // the agent binaries it hands out
  ListenerCaps caps;      // under the open file limit
  // Ends when the drain begins: event streams and command polls answer then
  // rather than hold the shutdown to its grace.
  Context held_requests_end = Context::Background();
  // The one time source: the store's, and every service's the phases build.
  // Must outlive the services.
  const TimeSource* time = &SystemTime();
};

// The session secret, the control-plane root, the system domain and the
// control URLs of the store's installation, into s (cfg and public_url set
// before); the error names the step that failed.
Error settleIdentity(const Context& ctx, store::Store& st, Startup& s);

struct Phase {
  std::string_view name;
  Error (*build)(EngineServices&, const Startup&, Built&);
};

// The build phases in order; built.store must be set before the first.
std::span<const Phase> startupPhases();

// The console multiplexer: the frame's routes, the wizard's gone routes,
// the test-only routes, then the application.
Error buildMux(const Built& built, http::Mux& mux);

// The console listener on s.cfg.Listen over mux, behind the request layers.
http::ServerOptions consoleListener(const Startup& s, const Built& built, http::Mux& mux);

// The scheduler's loops as the task "job loops": passes stop when drain
// ends, runs in flight go on until the services stop; done() once they
// all returned.
void startJobLoops(EngineServices& services, const Built& built, const Context& drain, CancelFunc done);

}  // namespace quarnel::engine
