#include "exthost/host.h"

#include "base/json.h"

namespace quarnel::exthost {
namespace {

constexpr std::string_view kPrefix = "exthost";

// Binds one WASI function and env.host_call, and answers what the broker
// gave it:
//   (import "wasi_snapshot_preview1" "sched_yield" (func (result i32)))
//   (import "env" "host_call" (func (param i32 i32 i32 i32 i32 i32) (result i64)))
//   (memory 1)
//   (func (export "alloc") (param i32) (result i32) (i32.const 64))
//   (func (export "handle") (param i32 i32) (result i64)
//     (drop (call 0)) (call 1 (i32.const 0) ... (i32.const 0)))
constexpr unsigned char kProbe[] = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x1a, 0x04, 0x60, 0x00, 0x01, 0x7f, 0x60, 0x06, 0x7f, 0x7f,
    0x7f, 0x7f, 0x7f, 0x7f, 0x01, 0x7e, 0x60, 0x01, 0x7f, 0x01, 0x7f, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7e, 0x02, 0x36,
    0x02, 0x16, 0x77, 0x61, 0x73, 0x69, 0x5f, 0x73, 0x6e, 0x61, 0x70, 0x73, 0x68, 0x6f, 0x74, 0x5f, 0x70, 0x72, 0x65,
    0x76, 0x69, 0x65, 0x77, 0x31, 0x0b, 0x73, 0x63, 0x68, 0x65, 0x64, 0x5f, 0x79, 0x69, 0x65, 0x6c, 0x64, 0x00, 0x00,
    0x03, 0x65, 0x6e, 0x76, 0x09, 0x68, 0x6f, 0x73, 0x74, 0x5f, 0x63, 0x61, 0x6c, 0x6c, 0x00, 0x01, 0x03, 0x03, 0x02,
    0x02, 0x03, 0x05, 0x03, 0x01, 0x00, 0x01, 0x07, 0x12, 0x02, 0x05, 0x61, 0x6c, 0x6c, 0x6f, 0x63, 0x00, 0x02, 0x06,
    0x68, 0x61, 0x6e, 0x64, 0x6c, 0x65, 0x00, 0x03, 0x0a, 0x1b, 0x02, 0x05, 0x00, 0x41, 0xc0, 0x00, 0x0b, 0x13, 0x00,
    0x10, 0x00, 0x1a, 0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0x10, 0x01, 0x0b};

// The engine does not run without a host that can instantiate a guest and
// answer its host calls; the probe proves both once.
Error probe(const Context& ctx, const wasm::Runtime& rt) {
  auto module = rt.Compile(std::string_view(reinterpret_cast<const char*>(kProbe), sizeof kProbe));
  if (!module.ok()) return module.error();
  wasm::HostCall answer = [](const Context&, std::string_view, std::string_view, std::string_view) {
    return Result<std::string>(std::string("ok"));
  };
  auto reply = rt.Invoke(ctx, **module, "probe", "", answer, kPrefix);
  if (!reply.ok()) return reply.error();
  if (*reply != "ok") return Errorf("probe answered %q", *reply);
  return Error();
}

// Tokens taken from a slot channel, given back on every path.
class Slots {
 public:
  Slots(Channel<int>& general, Channel<int>& public_share) : general_(general), public_(public_share) {}
  ~Slots() {
    if (general_held_) general_.TryPublish(1);
    if (public_held_) public_.TryPublish(1);
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A public call holds a public slot while it waits for a general one, so
  // public calls never hold more than their share of the general slots.
  Error Take(const Context& ctx, bool is_public) {
    if (is_public && !(public_held_ = public_.Receive(ctx).has_value())) return ended(ctx);
    if (!(general_held_ = general_.Receive(ctx).has_value())) return ended(ctx);
    // A slot freed as the deadline passed is no reason to start.
    if (ctx.Done()) return ended(ctx);
    return Error();
  }

 private:
  static Error ended(const Context& ctx) {
    Error err = ctx.Err();
    return err ? err : ErrCanceled;
  }
  Channel<int>& general_;
  Channel<int>& public_;
  bool general_held_ = false;
  bool public_held_ = false;
};

// The payload's JSON error stays as it is; everything else the runtime
// reports is the guest's failure.
Error guestFailure(const Error& err) {
  if (Is(err, json::ErrSyntax) || Is(err, json::ErrTooDeep)) return err;
  return Error::Marked(err, ErrGuestFailed);
}

}  // namespace

Host::Host(HostOptions options)
    : opts_([&] {
        if (options.time == nullptr) options.time = &SystemTime();
        return options;
      }()),
      rt_(kMaxPages),
      slots_(kSlots),
      public_(kPublicSlots) {
  for (int i = 0; i < kSlots; ++i) slots_.TryPublish(1);
  for (int i = 0; i < kPublicSlots; ++i) public_.TryPublish(1);
}

Result<std::unique_ptr<Host>> Host::New(const Context& ctx, HostOptions options) {
  std::unique_ptr<Host> host(new Host(options));
  if (Error err = probe(ctx, host->rt_)) return Errorf("exthost: env module: %v", err);
  return host;
}

Result<std::shared_ptr<const wasm::Module>> Host::Prepare(std::string_view ext_id, std::string_view bytes) const {
  auto module = rt_.Compile(bytes);
  if (!module.ok()) return Error::Marked(Errorf("exthost: compile %s: %w", ext_id, module.error()), ErrGuestFailed);
  return module;
}

void Host::Put(const std::string& ext_id, std::shared_ptr<const wasm::Module> module) {
  std::shared_ptr<const wasm::Module> old;  // released outside the lock
  WriterLock lock(mu_);
  auto [it, added] = compiled_.try_emplace(ext_id, module);
  if (!added) old = std::exchange(it->second, std::move(module));
}

Error Host::Compile(const std::string& ext_id, std::string_view bytes) {
  auto module = Prepare(ext_id, bytes);
  if (!module.ok()) return module.error();
  Put(ext_id, std::move(*module));
  return Error();
}

Result<std::string> Host::Invoke(const Context& ctx, std::string_view ext_id, std::string_view verb,
                                 const wasm::HostCall& broker, std::string_view payload) {
  return invoke(ctx, ext_id, verb, broker, false, payload);
}

Result<std::string> Host::InvokePublic(const Context& ctx, std::string_view ext_id, std::string_view verb,
                                       const wasm::HostCall& broker, std::string_view payload) {
  return invoke(ctx, ext_id, verb, broker, true, payload);
}

void Host::Close() {
  std::map<std::string, std::shared_ptr<const wasm::Module>, std::less<>> dropped;
  WriterLock lock(mu_);
  dropped.swap(compiled_);
}

std::shared_ptr<const wasm::Module> Host::lookup(std::string_view ext_id) const {
  ReaderLock lock(mu_);
  auto it = compiled_.find(ext_id);
  return it == compiled_.end() ? nullptr : it->second;
}

Result<std::string> Host::invoke(const Context& caller, std::string_view ext_id, std::string_view verb,
                                 const wasm::HostCall& broker, bool is_public, std::string_view payload) {
  auto [ctx, cancel] = WithTimeout(caller, opts_.call_limit, *opts_.time);
  struct End {
    CancelFunc f;
    ~End() { f(); }
  } end{cancel};
  Slots held(slots_, public_);
  if (Error err = held.Take(ctx, is_public)) return err;
  std::shared_ptr<const wasm::Module> module = lookup(ext_id);
  if (!module) return Error::Marked(Errorf("exthost: module %s not compiled", ext_id), ErrNotCompiled);
  Result<std::string> reply = rt_.Invoke(ctx, *module, verb, payload, broker, kPrefix);
  if (!reply.ok()) return guestFailure(reply.error());
  return reply;
}

}  // namespace quarnel::exthost
