#include "panel/reply.h"

#include "http/jsonapi.h"

#include "store/errors.h"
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

}  // namespace quarnel::panel
