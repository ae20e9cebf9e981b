#include "invoicing/adjustments_store.h"

namespace quarnel::invoicing {

namespace {
const Error ErrNotBuiltYet = Error::New("invoicing: void and refund are not built yet");
}

Error AdjustmentStore::VoidInvoice(const Context&, std::string_view, std::string_view, std::string_view) const {
  return ErrNotBuiltYet;
}

Error AdjustmentStore::RefundInvoice(const Context&, std::string_view, std::string_view, std::string_view) const {
  return ErrNotBuiltYet;
}

}  // namespace quarnel::invoicing
