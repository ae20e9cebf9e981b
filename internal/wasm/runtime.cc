/*
 * Runs a guest module in one-shot instances. Compile turns bytes into shared code with the
 * Runtime's limits fixed in it. Invoke checks that code's exports and imports, builds an instance,
 * runs its start code, passes a JSON envelope in through the guest's memory and copies the answer
 * out. The Invocation on Invoke's stack is the instance's user pointer, which is how HostCallFn
 * finds the broker, the context and the flag that guards against re-entry.
 */
#include "wasm/runtime.h"

#include "base/json.h"
#include "base/strings.h"
#include "wasm/vm.h"
#include "wasm/wasi.h"

namespace quarnel::wasm {
namespace {

using vm::ValType;

// The guest interface: "alloc" maps a length to an address, while "handle" takes an address and a
// length and returns both for its answer packed in one i64.
const vm::FuncSig kAllocSig{{ValType::kI32}, {ValType::kI32}};
const vm::FuncSig kHandleSig{{ValType::kI32, ValType::kI32}, {ValType::kI64}};
const vm::FuncSig kInitializeSig{{}, {}};
// The six i32 are three address and length pairs: capability, operation, payload.
const vm::FuncSig kHostCallSig{
    {ValType::kI32, ValType::kI32, ValType::kI32, ValType::kI32, ValType::kI32, ValType::kI32}, {ValType::kI64}};

// One invocation as its host functions see it; lives on Invoke's stack.
struct Invocation {
  // References and a view, not copies: what they name must outlive the instance.
  const Context& ctx;
  const HostCall& broker;
  std::string_view prefix;
  // Set while the host places a reply through the guest's "alloc": a host
  // call from there would recurse natively without bound.
  bool placing = false;
};

// A zero length and a range the guest does not have both give "", so callers cannot tell them
// apart.
std::string ReadOrEmpty(const vm::Instance& inst, uint64_t addr, uint64_t len) {
  std::string out;
  if (len == 0 || !inst.Read(static_cast<uint32_t>(addr), static_cast<uint32_t>(len), out)) return "";
  return out;
}

// Places bytes through the guest's "alloc"; the packed location, or 0.
uint64_t WriteToGuest(vm::Instance& inst, Invocation& inv, const std::string& bytes) {
  // Start code may make a host call before Invoke has tested for "alloc", so it is tested here
  // too.
  if (!inst.HasFunc("alloc")) return 0;
  std::vector<uint64_t> results;
  inv.placing = true;
  vm::Outcome o = inst.Call("alloc", {bytes.size()}, results);
  // Cleared before the outcome is looked at, so a failed "alloc" does not mute later host calls.
  inv.placing = false;
  if (!o.ok() || results.size() != 1) return 0;
  uint32_t addr = static_cast<uint32_t>(results[0]);
  if (!inst.Write(addr, bytes.data(), bytes.size())) return 0;
  // Address in the high half, length in the low: 5 bytes at 1024 give 0x0000040000000005.
  return (uint64_t{addr} << 32) | static_cast<uint32_t>(bytes.size());
}

// Broker failures do not trap the guest: they reach it as an error envelope. A result of 0 says
// that no reply was placed.
vm::Outcome HostCallFn(vm::Instance& inst, const std::vector<uint64_t>& a, std::vector<uint64_t>& results) {
  auto& inv = *static_cast<Invocation*>(inst.user());
  results[0] = 0;
  if (inv.placing) return {};
  std::string capability = ReadOrEmpty(inst, a[0], a[1]);
  std::string operation = ReadOrEmpty(inst, a[2], a[3]);
  std::string payload = ReadOrEmpty(inst, a[4], a[5]);
  std::string reply;
  if (!inv.broker) {
    reply = ErrorEnvelope(Format("%s: no broker bound to this call", inv.prefix));
  } else {
    Result<std::string> r = inv.broker(inv.ctx, capability, operation, payload);
    reply = r.ok() ? std::move(r.value()) : ErrorEnvelope(r.error().message());
  }
  results[0] = WriteToGuest(inst, inv, reply);
  return {};
}

// A stopped guest is reported by the context's own error, wrapped with %w so that callers can
// still test for it with Is. Other outcomes carry only their message text.
Error Failed(const Context& ctx, std::string_view prefix, std::string_view stage, const vm::Outcome& o) {
  if (o.status == vm::Status::kStopped) {
    Error cause = ctx.Err();
    if (!cause) cause = ErrCanceled;
    return Errorf("%s: %s: %w", prefix, stage, cause);
  }
  return Errorf("%s: %s: %s", prefix, stage, o.message);
}

// Checks the types of the known exports that are present. A missing one passes here, since Invoke
// looks for "alloc" and "handle" only after the start code has run.
Error CheckExports(const vm::Code& code, std::string_view prefix) {
  struct Want {
    std::string_view name;
    const vm::FuncSig& sig;
  };
  const Want wants[] = {{"alloc", kAllocSig}, {"handle", kHandleSig}, {"_initialize", kInitializeSig}};
  for (const auto& ex : vm::ExportsOf(code)) {
    for (const auto& want : wants) {
      if (ex.name != want.name) continue;
      if (ex.kind != vm::ExternKind::kFunc) return Errorf("%s: export %s is not a function", prefix, ex.name);
      if (!(ex.sig == want.sig)) {
        return Errorf("%s: export %s has type %s, want %s", prefix, ex.name, vm::SigText(ex.sig),
                      vm::SigText(want.sig));
      }
    }
  }
  if (!vm::DefinesMemory(code)) return Errorf("%s: module defines no linear memory", prefix);
  return {};
}

// Returns one host function for each import, in the module's import order. An import that is not a
// function leaves found null and is refused like an unknown name.
Result<std::vector<vm::HostImport>> ResolveImports(const vm::Code& code, std::string_view prefix) {
  static const vm::HostImport host_call{kHostCallSig, HostCallFn};
  std::vector<vm::HostImport> out;
  for (const auto& im : vm::ImportsOf(code)) {
    const vm::HostImport* found = nullptr;
    if (im.kind == vm::ExternKind::kFunc) {
      if (im.module == "env" && im.name == "host_call") found = &host_call;
      if (im.module == kWasiModule) found = FindWasi(im.name);
    }
    if (found == nullptr) {
      return Errorf("%s: instantiate: module imports %s.%s, which is not offered", prefix, im.module, im.name);
    }
    if (!(found->sig == im.sig)) {
      return Errorf("%s: instantiate: import %s.%s has type %s, want %s", prefix, im.module, im.name,
                    vm::SigText(im.sig), vm::SigText(found->sig));
    }
    out.push_back(*found);
  }
  return out;
}

// The payload is parsed only to validate it. Its trimmed text then goes in unchanged, so the guest
// sees the caller's own inner spacing and number forms.
Result<std::string> Envelope(std::string_view verb, std::string_view payload) {
  std::string_view raw = TrimSpace(payload);
  if (!raw.empty()) {
    auto parsed = json::Parse(raw);
    if (!parsed.ok()) return parsed.error();
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("verb");
  w.String(verb);
  w.Key("payload");
  w.RawValue(raw);  // empty writes null
  w.EndObject();
  return out;
}

}  // namespace

std::string ErrorEnvelope(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return out;
}

Result<std::shared_ptr<const Module>> Runtime::Compile(std::string_view bytes) const {
  vm::Limits limits;
  limits.max_pages = max_pages_;
  limits.slice_instructions = slice_;
  limits.bounded_bulk = bounded_bulk_;
  vm::CompileResult r = vm::Compile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limits);
  if (!r.code) return Error::New(r.error);
  return std::make_shared<const Module>(std::move(r.code));
}

Result<std::string> Runtime::Invoke(const Context& ctx, const Module& module, std::string_view verb,
                                    std::string_view payload, const HostCall& broker, std::string_view prefix) const {
  // Both checks come before the instance exists, so a module that fails them runs no guest code.
  const vm::Code& code = module.code();
  if (Error err = CheckExports(code, prefix)) return err;
  auto imports = ResolveImports(code, prefix);
  if (!imports.ok()) return imports.error();
  if (Error err = ctx.Err()) return Errorf("%s: instantiate: %w", prefix, err);

  // inv and o are declared before inst and so destroyed after it, which keeps the pointers given
  // to the instance valid for its whole life.
  Invocation inv{ctx, broker, prefix};
  vm::Outcome o;
  auto inst = vm::Instance::New(
      module.shared(), std::move(imports.value()), [&ctx] { return ctx.Done(); }, &inv, &o);
  if (!inst) return Failed(ctx, prefix, "instantiate", o);
  std::vector<uint64_t> results;
  if (o = inst->RunStart(); !o.ok()) return Failed(ctx, prefix, "instantiate", o);
  if (inst->HasFunc("_initialize")) {
    if (o = inst->Call("_initialize", {}, results); !o.ok()) return Failed(ctx, prefix, "instantiate", o);
  }

  auto input = Envelope(verb, payload);
  if (!input.ok()) return input.error();
  if (!inst->HasFunc("alloc")) return Errorf("%s: module exports no alloc", prefix);
  o = inst->Call("alloc", {input->size()}, results);
  if (!o.ok()) {
    if (o.status == vm::Status::kStopped) return Failed(ctx, prefix, "alloc", o);
    return Error::New(o.message);
  }
  uint32_t addr = static_cast<uint32_t>(results.at(0));
  if (!inst->Write(addr, input->data(), input->size())) return Errorf("%s: write out of range", prefix);

  if (!inst->HasFunc("handle")) return Errorf("%s: module exports no handle", prefix);
  o = inst->Call("handle", {addr, input->size()}, results);
  if (!o.ok()) return Failed(ctx, prefix, "handle", o);
  // Packed as in WriteToGuest. An answer range outside memory yields an empty success, not an
  // error.
  uint64_t packed = results.at(0);
  uint32_t at = static_cast<uint32_t>(packed >> 32);
  uint32_t len = static_cast<uint32_t>(packed);
  return ReadOrEmpty(*inst, at, len);
}

}  // namespace quarnel::wasm
