// Serving the engine's listeners until a signal or a listener failure, then
// the drain: new requests refused, requests in flight and the scheduler's
// running operations given a grace period, and a forced end when it runs
// out. Runs on the main thread; its own tasks share only what is passed in.
#pragma once

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/server.h"

namespace quarnel::engine {

inline const Error ErrShutdownIncomplete =
    Error::New("shutdown incomplete; unfinished operations retain their durable ownership");

inline constexpr std::chrono::seconds kShutdownGrace{30};
// How long the forced end waits for the cut tasks to notice.
inline constexpr std::chrono::seconds kForcedWait{2};

struct ShutdownPlan {
  Context signal;  // ends at the first SIGINT or SIGTERM
  Context drain;   // a child of signal
  Context root;    // every request's context derives from it
  CancelFunc end_drain;
  CancelFunc end_root;
  // Ends once every job loop has returned and no operation runs.
  Context scheduler_done;
  // In order console, control; each handler is wrapped in drainAdmission and
  // each base context replaced by root.
  std::vector<http::ServerOptions> servers;
  const log::Logger* log = nullptr;
  std::chrono::nanoseconds grace = kShutdownGrace;
};

// The first listener error after a clean drain (none after a signal), or
// ErrShutdownIncomplete (after that error, on its own line) when the grace
// ran out or a listener failed to drain.
Error serveUntilShutdown(ShutdownPlan plan);

}  // namespace quarnel::engine
