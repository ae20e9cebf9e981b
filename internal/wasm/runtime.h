// The WebAssembly runtime shared by the agent's sandbox and the engine's
// extension host: compiles modules under a memory limit and runs one verb of
// a module in a fresh instance with WASI preview 1 and the one host import
// "env"."host_call". A Runtime and its compiled Modules are immutable and safe
// to share between threads; every Invoke has its own instance and store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::wasm {

namespace vm {
class Code;
}

// The broker of one invocation: answers the guest's host calls with reply
// bytes, or fails, which the guest receives as {"error": text}.
using HostCall = std::function<Result<std::string>(const Context& ctx, std::string_view capability,
                                                   std::string_view operation, std::string_view payload)>;

class Module {
 public:
  explicit Module(std::shared_ptr<const vm::Code> code) : code_(std::move(code)) {}
  const vm::Code& code() const { return *code_; }
  const std::shared_ptr<const vm::Code>& shared() const { return code_; }

 private:
  std::shared_ptr<const vm::Code> code_;
};

class Runtime {
 public:
  // Each instance may grow its linear memory to at most max_pages of 64 KiB.
  // A running guest looks at its context every slice_instructions, and
  // within bulk instructions and WASI calls as their work adds up
  // (bounded_bulk false leaves bulk instructions whole: for measuring only).
  explicit Runtime(uint32_t max_pages, int slice_instructions = 10000, bool bounded_bulk = true)
      : max_pages_(max_pages), slice_(slice_instructions), bounded_bulk_(bounded_bulk) {}

  // Validates and limits the bytes; the error is the reason alone
  // ("0000004: error: bad magic value"), the caller names the module.
  Result<std::shared_ptr<const Module>> Compile(std::string_view bytes) const;

  // Instantiates the module (start section, then "_initialize" when
  // exported), writes {"verb": verb, "payload": payload or null} through
  // "alloc", calls "handle" and copies its answer out. Execution stops when
  // ctx ends. Failure texts begin with prefix ("sandbox", "exthost"). A null
  // broker answers every host call with "<prefix>: no broker bound to this
  // call".
  Result<std::string> Invoke(const Context& ctx, const Module& module, std::string_view verb, std::string_view payload,
                             const HostCall& broker, std::string_view prefix) const;

  uint32_t max_pages() const { return max_pages_; }

 private:
  uint32_t max_pages_;
  int slice_;
  bool bounded_bulk_;
};

// {"error": text}
std::string ErrorEnvelope(std::string_view text);

}  // namespace quarnel::wasm
