// The reason a write that goes on the books must carry: read from the
// body's "reason", required non-blank and passed on as sent.
#pragma once

#include <optional>
#include <string>

#include "base/strings.h"
#include "panel/reply.h"

namespace quarnel::commercial {

struct ReasonRequest {
  std::string reason;
};
template <class F>
void JsonFields(F& f, ReasonRequest& r) {
  f("reason", r.reason);
}

// The reason untrimmed, or nullopt after answering 400: a body that does
// not decode, or a reason that is blank.
inline std::optional<std::string> readReason(http::ResponseWriter& w, http::Request& r) {
  ReasonRequest req;
  if (panel::readJSON(w, r, req)) return std::nullopt;
  if (TrimSpace(req.reason).empty()) {
    panel::writeErr(w, 400, "a reason is required \u2014 it goes on the books");
    return std::nullopt;
  }
  return std::move(req.reason);
}

}  // namespace quarnel::commercial
