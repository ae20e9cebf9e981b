/*
 * Puts a fixed set of headers on the reply before the wrapped handler runs, so that handler can
 * still replace any of them.
 */
#include "http/security_headers.h"

#include <utility>

namespace quarnel::http {

void SetSecurityHeaders(Headers& h) {
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("X-Content-Type-Options", "nosniff");
}

Handler WithSecurityHeaders(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    SetSecurityHeaders(w.Header());
    next(w, r);
  };
}

}  // namespace quarnel::http
