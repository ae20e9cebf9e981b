// The agent's command line: the first argument picks the mode ("enroll",
// "install", "run", "gateway", "version"), options follow it. Main is the
// whole program; stateless apart from what the chosen mode does.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "agent/sandbox_net.h"

namespace quarnel::agent {

inline constexpr std::string_view kUsage = "usage: quarnel-agent <enroll|install|run|gateway|version> [--config path]";

// The options of the "gateway" mode.
struct GatewayFlags {
  std::string routes;  // routes file the agent maintains
  std::string status;  // status file for the agent's health report
  std::string https;   // TLS listener
  std::string http;    // plain listener; empty: off
};

// args: the arguments after the program name. out receives the version
// line; err the usage, option errors and the log lines of every mode but
// "run" (whose log goes to standard error and the log ring). Returns the
// exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quarnel::agent
