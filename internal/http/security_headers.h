// The headers every reply of a browser-facing application carries: no
// framing by other sites, no referrer to them, no content sniffing.
// Stateless; safe from any thread.
#pragma once

#include "http/headers.h"
#include "http/server.h"

namespace quarnel::http {

// Sets X-Frame-Options, the frame-ancestors policy, Referrer-Policy and
// X-Content-Type-Options on h, replacing values already there.
void SetSecurityHeaders(Headers& h);

// A handler that sets them before next runs, so they are on every reply of
// next, errors and 404s included.
Handler WithSecurityHeaders(Handler next);

}  // namespace quarnel::http
