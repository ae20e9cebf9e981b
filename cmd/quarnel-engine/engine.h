// The engine's entry: flags, the initial logger, then a maintenance
// subcommand or one of the two long-running roads. Everything the process
// prints on its terminal outside the log goes through a Terminal, so tests
// can read it.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace quarnel::engine {

struct Terminal {
  std::ostream& out;  // reports the operator asked for
  std::ostream& err;  // usage and guidance texts
};

// The long-running roads, supplied by the packages that build them; an
// empty one is not part of this binary.
struct Servers {
  // Serves the wizard until it restarts the process; returns a status.
  std::function<int(const std::string& config_path, const std::string& listen, const log::Logger& logger)>
      InstallWizard;
  // Console mode until shutdown; ErrStartupReported when a start-up step
  // failed and said so itself.
  std::function<Error(const std::string& config_path, const log::Logger& logger, Terminal term)> Console;
};

// The whole program after the program name; returns the exit status.
int runEngine(const std::vector<std::string>& args, const Servers& servers, Terminal term);

// A maintenance subcommand on the configured database; returns the exit
// status (0 done, 1 failed, 2 unknown name).
int runSubcommand(const std::vector<std::string>& args, const std::string& config_path, const log::Logger& logger,
                  Terminal term);

}  // namespace quarnel::engine
