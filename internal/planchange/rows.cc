/*
 * Marks a non-empty error as ErrPlanChangePending while still wrapping its cause; an empty error
 * stays empty.
 */
#include "base/format.h"
#include "planchange/store.h"

namespace quarnel::planchange {

Error planCompletionError(const Error& cause) {
  if (!cause) return Error();
  return Error::Marked(Errorf("%s: %w", store::ErrPlanChangePending.message(), cause), store::ErrPlanChangePending);
}

}  // namespace quarnel::planchange
