// The "install" subcommand's work: the agent's systemd unit written and the
// service enabled and started. Run once, from the command line.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/error.h"

namespace quarnel::agent {

struct InstallEnv {
  // Null: the running program. Tests name any path.
  std::function<Result<std::string>()> program;
  std::string unit_dir = "/etc/systemd/system";
  std::ostream* out = nullptr;  // null: standard output
};

// The unit that runs program with the configuration at config_path.
std::string agentUnitText(const std::string& program, const std::string& config_path);

// A relative configuration path is made absolute first: the service runs
// from "/".
Error installService(const std::string& config_path, const InstallEnv& env = {});

}  // namespace quarnel::agent
