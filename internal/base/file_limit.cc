/*
 * Reads the process's open descriptor limit and can lift the soft value to the hard one. Both
 * functions convert the system's numbers with fromRlim, and a failed call becomes an Error with
 * the system's message.
 */
#include "base/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quarnel {

namespace {

uint64_t fromRlim(rlim_t v) { return v == RLIM_INFINITY ? FileLimit::kUnlimited : static_cast<uint64_t>(v); }

}  // namespace

Result<FileLimit> CurrentFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Errorf("open file limit: %s", std::string(std::strerror(errno)));
  return FileLimit{fromRlim(rl.rlim_cur), fromRlim(rl.rlim_max)};
}

Result<FileLimit> RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Errorf("open file limit: %s", std::string(std::strerror(errno)));
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    // Only the soft value changes; raising it as far as the hard one needs no privilege.
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Errorf("raise open file limit to %d: %s", fromRlim(rl.rlim_max), std::string(std::strerror(errno)));
    }
    rl = raised;
  }
  return FileLimit{fromRlim(rl.rlim_cur), fromRlim(rl.rlim_max)};
}

}  // namespace quarnel
