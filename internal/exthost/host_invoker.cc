/*
 * Hands extension calls to the host with the broker that is to answer the guest's host calls;
 * without a host both paths return ErrNoExtensionHost before a broker is chosen.
 */
#include "exthost/host_invoker.h"

namespace quarnel::exthost {

Result<std::string> HostInvoker::Rate(const Context& ctx, const std::string& ext_id, const std::string& request) {
  if (host_ == nullptr) return ErrNoExtensionHost;
  // DenyAllBroker takes the place of broker_, so rating never depends on the extension's own
  // broker.
  return host_->Invoke(ctx, ext_id, "rate", DenyAllBroker(), request);
}

Result<std::string> HostInvoker::Invoke(const Context& ctx, const ExtensionCall& call) {
  return InvokeExtension(ctx, call.ExtID, call.Verb, call.Request);
}

Result<std::string> HostInvoker::InvokeExtension(const Context& ctx, std::string_view ext_id, std::string_view verb,
                                                 std::string_view payload) {
  if (host_ == nullptr) return ErrNoExtensionHost;
  return host_->Invoke(ctx, ext_id, verb, broker_.brokerFor(std::string(ext_id)), payload);
}

}  // namespace quarnel::exthost
