// The agent's one seam to the machine it manages: fixed paths (under /proc,
// /etc, /var/lib) join a root that is "/" in production and a fixture tree
// in tests; external programs run through execCmd, found through PATH (fakes
// in agent/testing/ in tests). Immutable; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace quarnel::agent {

struct Sys {
  std::string root = "/";
  // abs ("/proc/meminfo") below the root.
  std::string Path(std::string_view abs) const;
};

struct ExecResult {
  std::string output;  // standard output and error, in the order written
  Error error;         // a start failure or a non-zero exit status
  int exit_code = -1;  // -1 when it did not start or was killed by a signal
  ExitStatus status;   // how it ended (the signal that ended it, if one did)
  bool ok() const { return error.ok(); }
};

// Runs program with args to its end: the agent's environment with
// "DEBIAN_FRONTEND=noninteractive" added, standard input empty, no time
// limit. Safe to call from several tasks at once.
ExecResult execCmd(const std::string& program, const std::vector<std::string>& args);
// The same, run in the working directory dir.
ExecResult execCmdIn(const std::string& dir, const std::string& program, const std::vector<std::string>& args);

}  // namespace quarnel::agent
