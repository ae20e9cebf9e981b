// The extension host: one WebAssembly runtime for every extension, one
// compiled module per extension id, and a fresh instance of it for each call,
// which the broker given with the call answers. Built once at start-up and
// shared; every method is safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/shared_mutex.h"
#include "base/time_source.h"
#include "wasm/runtime.h"

namespace quarnel::exthost {

// Marks: every failure of a call carries one of them (besides the slot
// wait's context error, which is returned as it is).
inline const Error ErrNotCompiled = Error::New("exthost: module not compiled", ErrorKind::kNotFound);
inline const Error ErrGuestFailed = Error::New("exthost: extension call failed", ErrorKind::kUnavailable);

struct HostOptions {
  // Deadlines of calls; null: SystemTime().
  const TimeSource* time = nullptr;
  // From the call's start, the wait for a slot and every host call included.
  std::chrono::nanoseconds call_limit = std::chrono::seconds(60);
};

class Host {
 public:
  static constexpr uint32_t kMaxPages = 4096;  // 256 MiB per instance
  static constexpr int kSlots = 8;
  static constexpr int kPublicSlots = 4;

  // ctx: the engine's own; the host lives as long as it does. A failure
  // here stops start-up.
  static Result<std::unique_ptr<Host>> New(const Context& ctx, HostOptions options = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Compiles without installing, so an install validates its bytes before
  // it changes anything.
  Result<std::shared_ptr<const wasm::Module>> Prepare(std::string_view ext_id, std::string_view bytes) const;
  // Replaces the extension's module; calls running the old one finish with it.
  void Put(const std::string& ext_id, std::shared_ptr<const wasm::Module> module) QUARNEL_EXCLUDES(mu_);
  // Prepare, then Put: a failed compile keeps the module there was.
  Error Compile(const std::string& ext_id, std::string_view bytes) QUARNEL_EXCLUDES(mu_);

  // Runs verb of the extension with payload (raw JSON; empty: null), its
  // host calls answered by broker; the reply is the guest's bytes as they
  // are. InvokePublic is the same within the public calls' share of slots.
  Result<std::string> Invoke(const Context& ctx, std::string_view ext_id, std::string_view verb,
                             const wasm::HostCall& broker, std::string_view payload) QUARNEL_EXCLUDES(mu_);
  Result<std::string> InvokePublic(const Context& ctx, std::string_view ext_id, std::string_view verb,
                                   const wasm::HostCall& broker, std::string_view payload) QUARNEL_EXCLUDES(mu_);

  // Drops every compiled module; later calls find none. Calls in flight
  // finish with what they hold.
  void Close() QUARNEL_EXCLUDES(mu_);

 private:
  explicit Host(HostOptions options);
  Result<std::string> invoke(const Context& caller, std::string_view ext_id, std::string_view verb,
                             const wasm::HostCall& broker, bool is_public, std::string_view payload)
      QUARNEL_EXCLUDES(mu_);
  std::shared_ptr<const wasm::Module> lookup(std::string_view ext_id) const QUARNEL_EXCLUDES(mu_);

  const HostOptions opts_;
  const wasm::Runtime rt_;
  // Each holds its free slots as tokens.
  Channel<int> slots_;
  Channel<int> public_;
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const wasm::Module>, std::less<>> compiled_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::exthost
