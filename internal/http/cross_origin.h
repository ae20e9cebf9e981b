// Protection of state-changing requests against other sites, by the Fetch
// metadata header "Sec-Fetch-Site" or else by comparing "Origin" with the
// request's Host. Stateless; safe from any thread.
#pragma once

#include "base/error.h"
#include "http/server.h"

namespace quarnel::http {

inline const Error ErrCrossOrigin = Error::New("http: cross-origin request");

// GET, HEAD and OPTIONS always pass. Otherwise "Sec-Fetch-Site" must be
// "same-origin" or "none" when present; without it a request passes when it
// has no "Origin", or one whose host (and port) equals the Host header.
// Refusals wrap ErrCrossOrigin.
Error CheckCrossOrigin(const Request& r);

}  // namespace quarnel::http
