// Test support: an Invoker whose Invoke is a function the test sets,
// recording nothing itself. Rate is not scripted and fails.
#pragma once

#include <functional>
#include <utility>

#include "exthost/invoker.h"

namespace quarnel::exthost {

class ScriptedInvoker : public Invoker {
 public:
  using InvokeFn = std::function<Result<std::string>(const Context&, const ExtensionCall&)>;
  explicit ScriptedInvoker(InvokeFn invoke) : invoke_(std::move(invoke)) {}

  Result<std::string> Rate(const Context&, const std::string&, const std::string&) override {
    return Error::New("rating is not scripted");
  }
  Result<std::string> Invoke(const Context& ctx, const ExtensionCall& call) override { return invoke_(ctx, call); }

 private:
  InvokeFn invoke_;
};

}  // namespace quarnel::exthost
