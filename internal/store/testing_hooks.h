// Test support: an extension host whose Invoke is a function the test sets,
// recording nothing itself. Rate is not scripted and fails.
#pragma once

#include <functional>
#include <utility>

#include "store/hooks.h"

namespace quarnel::store {

class ScriptedExtensionHost : public ExtensionHost {
 public:
  using InvokeFn = std::function<Result<std::string>(const Context&, const ExtensionCall&)>;
  explicit ScriptedExtensionHost(InvokeFn invoke) : invoke_(std::move(invoke)) {}

  Result<std::string> Rate(const Context&, const std::string&, const std::string&) override {
    return Error::New("rating is not scripted");
  }
  Result<std::string> Invoke(const Context& ctx, const ExtensionCall& call) override { return invoke_(ctx, call); }

 private:
  InvokeFn invoke_;
};

}  // namespace quarnel::store
