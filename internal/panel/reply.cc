/*
 * Turns an Error from a failed operation into an HTTP reply. writeStoreErr and writeCommercialErr
 * both take their status from commercialStatus and part ways only at 500, which the first hands to
 * http::WriteFailure and the second sends as 502 through writeErrAs. Other statuses carry the
 * error's own message to the client.
 */
#include "panel/reply.h"

#include "base/log.h"
#include "http/jsonapi.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::panel {

int commercialStatus(const Error& err) {
  // A change still completing is "try again later", whatever kind its
  // sentinel carries.
  if (Is(err, store::ErrDeliveryInProgress) || Is(err, store::ErrPlanChangePending)) return 503;
  return http::StatusFor(KindOf(err));
}

void writeStoreErr(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  int status = commercialStatus(err);
  if (status == 500) {
    http::WriteFailure(w, r, err);
    return;
  }
  writeErr(w, status, err.message());
}

void writeErrAs(http::ResponseWriter& w, const http::Request& r, int status, const Error& err) {
  ErrorKind kind = KindOf(err);
  // The decision rests on the error's kind, not on the status passed in, so the details of an
  // unknown or internal error go to the log and the client sees fixed text.
  if (kind == ErrorKind::kUnknown || kind == ErrorKind::kInternal) {
    log::Error("request failed", {{"method", r.Method()}, {"path", r.Path()}, {"err", err}});
    return writeErr(w, status, "internal error");
  }
  writeErr(w, status, err.message());
}

void writeBadGateway(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  writeErrAs(w, r, 502, err);
}

void writeCommercialErr(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  int status = commercialStatus(err);
  if (status == 500) return writeBadGateway(w, r, err);
  writeErr(w, status, err.message());
}

void writeCommercialDone(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  // An Error tests true when it holds a failure, so an empty one falls through to the success
  // reply.
  if (err) return writeCommercialErr(w, r, err);
  writeJSON(w, OkReply{});
}

void audit(const http::Request& r, store::Store& st, const store::EventSpec& spec) {
  if (Error err = store::AppendEvent(st, r.Ctx(), spec)) {
    log::Warn("audit event append failed", {{"type", spec.Type}, {"err", err}});
  }
}

}  // namespace quarnel::panel
