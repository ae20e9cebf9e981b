// The process's limit on open descriptors, which bounds how many connections
// a server can hold. Raising it is a start-up step, before any thread opens
// files; reading it is safe from any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace quarnel {

// RLIMIT_NOFILE; kUnlimited stands for RLIM_INFINITY.
struct FileLimit {
  static constexpr uint64_t kUnlimited = UINT64_MAX;
  uint64_t soft = 0;
  uint64_t hard = 0;
};

Result<FileLimit> CurrentFileLimit();

// Raises the soft limit to the hard one (the default soft limit of 1024 is
// kept for old select() users; these servers use epoll) and answers the
// limit now in force. On failure the limit is as it was.
Result<FileLimit> RaiseFileLimit();

}  // namespace quarnel
