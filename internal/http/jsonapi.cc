/*
 * Turns values and errors into JSON replies. WriteFailure sorts an error by its kind: a classified
 * one goes through StatusFor to WriteError with its own message, while the rest are logged and
 * answered with a fixed text. Both paths end in WriteBody.
 */
#include "http/jsonapi.h"

#include "base/log.h"

namespace quarnel::http {

namespace {

struct ErrorBody {
  std::string error;
};
template <class F>
void JsonFields(F& f, ErrorBody& b) {
  f("error", b.error);
}

}  // namespace

void detail::WriteBody(ResponseWriter& w, std::string body, Newline nl) {
  w.Header().Set("Content-Type", "application/json");
  if (nl == Newline::kYes) body.push_back('\n');
  (void)w.Write(body);
}

void WriteError(ResponseWriter& w, int status, std::string_view message, Newline nl) {
  // Set ahead of WriteHeader, because WriteBody sets the type only after the status has been
  // chosen.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  detail::WriteBody(w, json::Encode(ErrorBody{std::string(message)}), nl);
}

int StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kInvalid:
      return 400;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kForbidden:
      return 403;
    case ErrorKind::kUnavailable:
      return 503;
    case ErrorKind::kInternal:
    case ErrorKind::kUnknown:
      break;
  }
  return 500;
}

// A kNotFound error "no such app" gives 404 with that text; a kUnknown one gives 500 and leaves
// its text in the log.
void WriteFailure(ResponseWriter& w, const Request& r, const Error& err, Newline nl) {
  ErrorKind kind = KindOf(err);
  if (kind != ErrorKind::kUnknown && kind != ErrorKind::kInternal) {
    WriteError(w, StatusFor(kind), err.message(), nl);
    return;
  }
  log::Error("request failed", {{"method", r.Method()}, {"path", r.Path()}, {"err", err}});
  WriteError(w, 500, "internal error", nl);
}

}  // namespace quarnel::http
