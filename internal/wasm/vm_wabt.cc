// The interpreter adapter: the only file that sees the interpreter's headers.
// Every exception the interpreter throws stops here and becomes an outcome.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include "wasm/vm.h"

namespace quarnel::wasm::vm {
namespace {

namespace wi = wabt::interp;

// Starting a call without running it to the end needs three private members
// of the interpreter's Thread. An explicit instantiation may name private
// members; the friend function hands the pointers out.
template <typename Tag, typename Tag::type M>
struct Exposed {
  friend typename Tag::type Member(Tag) { return M; }
};
struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type Member(PushValuesTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type Member(PopValuesTag);
};
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type Member(PushCallTag);
};
template struct Exposed<PushValuesTag, &wi::Thread::PushValues>;
template struct Exposed<PopValuesTag, &wi::Thread::PopValues>;
template struct Exposed<PushCallTag, &wi::Thread::PushCall>;

ValType FromWabt(wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return ValType::kI32;
    case wabt::Type::I64:
      return ValType::kI64;
    case wabt::Type::F32:
      return ValType::kF32;
    case wabt::Type::F64:
      return ValType::kF64;
    default:
      return ValType::kOther;
  }
}

FuncSig SigOf(const wi::FuncType& t) {
  FuncSig sig;
  for (auto p : t.params) sig.params.push_back(FromWabt(p));
  for (auto r : t.results) sig.results.push_back(FromWabt(r));
  return sig;
}

ExternKind KindOf(wabt::ExternalKind k) {
  switch (k) {
    case wabt::ExternalKind::Func:
      return ExternKind::kFunc;
    case wabt::ExternalKind::Table:
      return ExternKind::kTable;
    case wabt::ExternalKind::Memory:
      return ExternKind::kMemory;
    case wabt::ExternalKind::Global:
      return ExternKind::kGlobal;
    default:
      return ExternKind::kTag;
  }
}

uint64_t ToBits(const wi::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return v.Get<uint32_t>();
    case wabt::Type::I64:
      return v.Get<uint64_t>();
    case wabt::Type::F32: {
      float f = v.Get<float>();
      uint32_t b;
      std::memcpy(&b, &f, sizeof b);
      return b;
    }
    case wabt::Type::F64: {
      double d = v.Get<double>();
      uint64_t b;
      std::memcpy(&b, &d, sizeof b);
      return b;
    }
    default:
      return 0;
  }
}

wi::Value FromBits(uint64_t bits, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return wi::Value::Make(static_cast<uint32_t>(bits));
    case wabt::Type::I64:
      return wi::Value::Make(bits);
    case wabt::Type::F32: {
      uint32_t b = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &b, sizeof f);
      return wi::Value::Make(f);
    }
    case wabt::Type::F64: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return wi::Value::Make(d);
    }
    default:
      return wi::Value::Make(uint64_t{0});
  }
}

std::string Printf(const char* format, uint64_t a, uint64_t b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

Outcome Trap(std::string message) { return Outcome{Status::kTrap, std::move(message)}; }

}  // namespace

class Code {
 public:
  wi::ModuleDesc desc;  // start section removed: it runs sliced
  std::vector<wi::StartDesc> starts;
  std::vector<Import> imports;
  std::vector<Export> exports;
  bool defines_memory = false;
  int slice = 10000;
};

const std::vector<Import>& ImportsOf(const Code& code) { return code.imports; }
const std::vector<Export>& ExportsOf(const Code& code) { return code.exports; }
bool DefinesMemory(const Code& code) { return code.defines_memory; }

std::string SigText(const FuncSig& sig) {
  auto list = [](const std::vector<ValType>& types) {
    std::string out = "(";
    for (size_t i = 0; i < types.size(); ++i) {
      if (i > 0) out += " ";
      switch (types[i]) {
        case ValType::kI32:
          out += "i32";
          break;
        case ValType::kI64:
          out += "i64";
          break;
        case ValType::kF32:
          out += "f32";
          break;
        case ValType::kF64:
          out += "f64";
          break;
        case ValType::kOther:
          out += "ref";
          break;
      }
    }
    return out + ")";
  };
  return list(sig.params) + " -> " + list(sig.results);
}

CompileResult Compile(const uint8_t* data, size_t size, const Limits& limits) {
  try {
    auto code = std::make_shared<Code>();
    wabt::Errors errors;
    wabt::Features features;
    wabt::ReadBinaryOptions options(features, nullptr, false, true, true);
    if (wabt::Failed(wi::ReadBinaryInterp("module", data, size, options, &errors, &code->desc))) {
      std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
      auto nl = text.find('\n');
      if (nl != std::string::npos) text.resize(nl);
      return {nullptr, text.empty() ? "not a valid module" : text};
    }
    for (auto& memory : code->desc.memories) {
      auto& l = memory.type.limits;
      if (l.initial > limits.max_pages) {
        return {nullptr,
                Printf("memory of %" PRIu64 " pages exceeds the limit of %" PRIu64, l.initial, limits.max_pages)};
      }
      if (!l.has_max || l.max > limits.max_pages) {
        l.max = limits.max_pages;
        l.has_max = true;
      }
    }
    for (auto& table : code->desc.tables) {
      auto& l = table.type.limits;
      if (l.initial > limits.max_table_elements) {
        return {nullptr, Printf("table of %" PRIu64 " elements exceeds the limit of %" PRIu64, l.initial,
                                limits.max_table_elements)};
      }
      if (!l.has_max || l.max > limits.max_table_elements) {
        l.max = limits.max_table_elements;
        l.has_max = true;
      }
    }
    code->starts = std::move(code->desc.starts);
    code->desc.starts.clear();
    code->defines_memory = !code->desc.memories.empty();
    code->slice = limits.slice_instructions > 0 ? limits.slice_instructions : 10000;
    for (const auto& im : code->desc.imports) {
      Import out{im.type.module, im.type.name, KindOf(im.type.type->kind), {}};
      if (auto* ft = wabt::dyn_cast<wi::FuncType>(im.type.type.get())) out.sig = SigOf(*ft);
      code->imports.push_back(std::move(out));
    }
    for (const auto& ex : code->desc.exports) {
      Export out{ex.type.name, KindOf(ex.type.type->kind), {}};
      if (auto* ft = wabt::dyn_cast<wi::FuncType>(ex.type.type.get())) out.sig = SigOf(*ft);
      code->exports.push_back(std::move(out));
    }
    return {std::move(code), ""};
  } catch (const std::exception& e) {
    return {nullptr, std::string("interpreter failure: ") + e.what()};
  } catch (...) {
    return {nullptr, "interpreter failure"};
  }
}

namespace {

class WabtInstance final : public Instance {
 public:
  WabtInstance(std::shared_ptr<const Code> code, std::vector<HostImport> imports, StopCheck stop, void* user)
      : code_(std::move(code)), imports_(std::move(imports)), stop_(std::move(stop)), user_(user) {}

  ~WabtInstance() override {
    // References into the store go before the store itself.
    memory_.reset();
    instance_.reset();
    module_.reset();
    host_.clear();
  }

  Outcome Init() {
    store_ = std::make_unique<wi::Store>();
    module_ = wi::Module::New(*store_, code_->desc);
    if (imports_.size() != code_->desc.imports.size()) return Trap("import list does not match the module");
    wi::RefVec refs;
    for (size_t i = 0; i < code_->desc.imports.size(); ++i) {
      auto* ft = wabt::dyn_cast<wi::FuncType>(code_->desc.imports[i].type.type.get());
      if (ft == nullptr) return Trap("only function imports are offered");
      auto fn = wi::HostFunc::New(
          *store_, *ft,
          [this, i](wi::Thread& thread, const wi::Values& params, wi::Values& results, wi::Trap::Ptr* out_trap) {
            return CallHost(i, thread, params, results, out_trap);
          });
      refs.push_back(fn.ref());
      host_.push_back(std::move(fn));
    }
    wi::Trap::Ptr trap;
    instance_ = wi::Instance::Instantiate(*store_, module_.ref(), refs, &trap);
    if (!instance_) return Trap(trap ? trap->message() : "instantiation failed");
    if (!instance_->memories().empty()) memory_ = store_->UnsafeGet<wi::Memory>(instance_->memories()[0]);
    return {};
  }

  Outcome RunStart() override {
    if (code_->starts.empty()) return {};
    std::vector<uint64_t> none;
    return Guarded([&] { return CallRef(instance_->funcs()[code_->starts[0].func_index], none, none); });
  }

  bool HasFunc(const std::string& name) const override { return FindExport(name, nullptr); }

  Outcome Call(const std::string& name, const std::vector<uint64_t>& args, std::vector<uint64_t>& results) override {
    wi::Ref ref;
    if (!FindExport(name, &ref)) return Trap("no function export " + name);
    return Guarded([&] { return CallRef(ref, args, results); });
  }

  bool Read(uint64_t addr, uint64_t len, std::string& out) const override {
    if (!memory_ || !memory_->IsValidAccess(addr, 0, len)) return false;
    out.assign(reinterpret_cast<const char*>(memory_->UnsafeData()) + addr, len);
    return true;
  }

  bool Write(uint64_t addr, const void* data, uint64_t len) override {
    if (!memory_ || !memory_->IsValidAccess(addr, 0, len)) return false;
    if (len > 0) std::memcpy(memory_->UnsafeData() + addr, data, len);
    return true;
  }

  bool InRange(uint64_t addr, uint64_t len) const override { return memory_ && memory_->IsValidAccess(addr, 0, len); }

  uint64_t MemorySize() const override { return memory_ ? memory_->ByteSize() : 0; }
  void* user() const override { return user_; }

 private:
  template <typename F>
  Outcome Guarded(F&& f) {
    try {
      return f();
    } catch (const std::exception& e) {
      return Trap(std::string("interpreter failure: ") + e.what());
    } catch (...) {
      return Trap("interpreter failure");
    }
  }

  bool FindExport(const std::string& name, wi::Ref* out) const {
    const auto& exports = code_->desc.exports;
    for (size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].type.name != name || exports[i].type.type->kind != wabt::ExternalKind::Func) continue;
      if (out != nullptr) *out = instance_->exports()[i];
      return true;
    }
    return false;
  }

  Outcome CallRef(wi::Ref ref, const std::vector<uint64_t>& args, std::vector<uint64_t>& results) {
    auto func = store_->UnsafeGet<wi::Func>(ref);
    const wi::FuncType& type = func->type();
    if (args.size() != type.params.size()) return Trap("wrong number of arguments");
    wi::Values params;
    for (size_t i = 0; i < args.size(); ++i) params.push_back(FromBits(args[i], type.params[i]));
    wi::Values out;
    wi::Trap::Ptr trap;
    wi::Thread thread(*store_);
    if (!store_->Is<wi::DefinedFunc>(ref)) {
      // A re-exported host function: nothing to slice.
      if (wabt::Failed(func->Call(thread, params, out, &trap))) return Failure(trap);
    } else {
      auto defined = store_->UnsafeGet<wi::DefinedFunc>(ref);
      (thread.*Member(PushValuesTag{}))(type.params, params);
      if ((thread.*Member(PushCallTag{}))(*defined, &trap) == wi::RunResult::Trap) return Failure(trap);
      for (;;) {
        if (stopping_ || (stop_ && stop_())) {
          stopping_ = true;
          return Outcome{Status::kStopped, "stopped"};
        }
        wi::RunResult r = thread.Run(code_->slice, &trap);
        if (r == wi::RunResult::Ok) continue;
        if (r == wi::RunResult::Return) break;
        if (r == wi::RunResult::Exception) return Trap("uncaught exception");
        return Failure(trap);
      }
      (thread.*Member(PopValuesTag{}))(type.results, &out);
    }
    results.clear();
    for (size_t i = 0; i < out.size() && i < type.results.size(); ++i)
      results.push_back(ToBits(out[i], type.results[i]));
    return {};
  }

  Outcome Failure(const wi::Trap::Ptr& trap) {
    if (stopping_) return Outcome{Status::kStopped, "stopped"};
    return Trap(trap ? trap->message() : "trap");
  }

  wabt::Result CallHost(size_t i, wi::Thread& thread, const wi::Values& params, wi::Values& results,
                        wi::Trap::Ptr* out_trap) {
    const auto& ft = *wabt::cast<wi::FuncType>(code_->desc.imports[i].type.type.get());
    std::vector<uint64_t> args;
    for (size_t j = 0; j < params.size() && j < ft.params.size(); ++j) args.push_back(ToBits(params[j], ft.params[j]));
    std::vector<uint64_t> res(ft.results.size(), 0);
    Outcome o;
    try {
      o = imports_[i].fn(*this, args, res);
    } catch (...) {
      o = Trap("host function failed");
    }
    if (!o.ok()) {
      if (o.status == Status::kStopped) stopping_ = true;
      *out_trap = wi::Trap::New(thread.store(), o.message);
      return wabt::Result::Error;
    }
    for (size_t j = 0; j < results.size() && j < res.size(); ++j) results[j] = FromBits(res[j], ft.results[j]);
    return wabt::Result::Ok;
  }

  // Declared first so that it is destroyed last.
  std::unique_ptr<wi::Store> store_;
  std::shared_ptr<const Code> code_;
  std::vector<HostImport> imports_;
  StopCheck stop_;
  void* user_;
  wi::Module::Ptr module_;
  wi::Instance::Ptr instance_;
  wi::Memory::Ptr memory_;
  std::vector<wi::HostFunc::Ptr> host_;
  // Sticky: once a stop was seen anywhere in this instance, every call ends.
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Instance> Instance::New(std::shared_ptr<const Code> code, std::vector<HostImport> imports,
                                        StopCheck stop, void* user, Outcome* out) {
  try {
    auto inst = std::make_unique<WabtInstance>(std::move(code), std::move(imports), std::move(stop), user);
    *out = inst->Init();
    if (!out->ok()) return nullptr;
    return inst;
  } catch (const std::exception& e) {
    *out = Trap(std::string("interpreter failure: ") + e.what());
  } catch (...) {
    *out = Trap("interpreter failure");
  }
  return nullptr;
}

}  // namespace quarnel::wasm::vm
