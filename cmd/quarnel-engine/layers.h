// The request layers in front of every console and control handler:
// refusal while the engine drains, the panic guard, and no-store for API
// replies. Each wraps a handler and keeps no state of its own beyond the
// context it watches; safe from any thread.
#pragma once

#include "base/context.h"
#include "http/server.h"

namespace quarnel::engine {

// Once drain has ended, answers 503 "Service is restarting. Retry shortly."
// with "Retry-After: 1" and never calls next.
http::Handler drainAdmission(Context drain, http::Handler next);

// Catches what next throws, reports it and answers 500 "internal error";
// the connection stays usable.
http::Handler Recover(http::Handler next);

// "Cache-Control: no-store" for paths under "/api/", set before next runs so
// that next may change it.
http::Handler noStoreAPI(http::Handler next);

}  // namespace quarnel::engine
