// The "apt-package" resource: one Debian package kept at or above a minimum
// version, optionally from a repository of its own with its signing key,
// with services the package ships masked before it is installed so that the
// installation starts none of them. Stateless: every pass reads the node
// afresh. Called from the reconcile loop's task; the programs run through
// execCmd.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/executors.h"
#include "agent/sys.h"
#include "base/error.h"

namespace quarnel::agent {

inline constexpr size_t kMaxPackageServiceMasks = 32;

// The repository files of a package, as absolute paths on the node.
std::string AptSourceListPath(std::string_view package);
std::string AptKeyringPath(std::string_view package);

// The installed version, trimmed; empty unless the package manager reports
// the package as "install ok installed".
std::string installedPackageVersion(const std::string& package);

// Checks every name before changing anything (count, form, that it belongs
// to the package, that the agent does not manage it, that it is stopped),
// then masks each, confirms the mask and that it is still stopped.
Error maskPackageServices(const Sys& sys, const std::string& package, const std::vector<std::string>& names);

Outcome applyAptPackage(std::string_view spec, bool absent, const ExecutorEnv& env);

}  // namespace quarnel::agent
