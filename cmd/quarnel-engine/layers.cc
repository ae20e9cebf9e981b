/*
 * Each function returns a handler that owns the next one and adds a single duty around the call,
 * so the layers can be nested.
 */
#include "layers.h"

#include <exception>

#include "obs/obs.h"

namespace quarnel::engine {

http::Handler drainAdmission(Context drain, http::Handler next) {
  return [drain = std::move(drain), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Asked once, on entry: a request admitted before the drain runs to its end.
    if (!drain.Done()) {
      next(w, r);
      return;
    }
    w.Header().Set("Retry-After", "1");
    w.Header().Set("Cache-Control", "no-store");
    http::ErrorText(w, 503, "Service is restarting. Retry shortly.");
  };
}

http::Handler Recover(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    try {
      next(w, r);
    } catch (...) {
      obs::ReportPanic(r, std::current_exception());
      // After a started reply the status already sent stays and the text
      // follows what was written.
      http::ErrorText(w, 500, "internal error");
    }
  };
}

http::Handler noStoreAPI(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The trailing slash is part of the test, so "/api" and "/apiary" are left alone.
    if (r.Path().starts_with("/api/")) w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

}  // namespace quarnel::engine
