// The engine's calls of extension verbs: the host with the broker of the
// called extension bound (InvokeExtension), or, for rating, with every
// capability denied. Built once at start-up and shared; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "exthost/broker.h"
#include "exthost/host.h"
#include "exthost/invoker.h"

namespace quarnel::exthost {

class HostInvoker : public Invoker {
 public:
  // host, broker: borrowed. host null: the engine runs without one, and
  // every call fails with ErrNoExtensionHost.
  HostInvoker(Host* host, Broker& broker) : host_(host), broker_(broker) {}

  // "rate" in a general slot with the deny-all broker.
  Result<std::string> Rate(const Context& ctx, const std::string& ext_id, const std::string& request) override;
  // InvokeExtension of the call.
  Result<std::string> Invoke(const Context& ctx, const ExtensionCall& call) override;

  // The verb in a general slot with the extension's own broker bound; the
  // host's reply and errors unchanged.
  Result<std::string> InvokeExtension(const Context& ctx, std::string_view ext_id, std::string_view verb,
                                      std::string_view payload);

 private:
  Host* const host_;
  Broker& broker_;
};

}  // namespace quarnel::exthost
