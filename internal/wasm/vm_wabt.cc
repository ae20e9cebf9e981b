// The interpreter adapter: the only file that sees the interpreter's headers.
// Every exception the interpreter throws stops here and becomes an outcome.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <tuple>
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
  // The definition comes into being with the explicit instantiations below. Because the tag struct
  // declares the same friend, a call such as Member(PushCallTag{}) finds it through its argument's
  // type.
  friend typename Tag::type Member(Tag) { return M; }
};
// The type alias has to match the interpreter's member exactly. If a new interpreter changes that
// signature, the instantiation below stops compiling instead of calling through a wrong pointer
// type.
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
// Bulk instructions are routed through host steps: the code stream is
// patched once at compile time, and each instance gets the steps' host
// functions after its own.
struct IstreamDataTag {
  using type = wi::Buffer wi::Istream::*;
  friend type Member(IstreamDataTag);
};
struct InstanceFuncsTag {
  using type = wi::RefVec wi::Instance::*;
  friend type Member(InstanceFuncsTag);
};
// Each line defines one Member overload. Without its line, the friend stays declared but undefined
// and its uses do not build.
template struct Exposed<PushValuesTag, &wi::Thread::PushValues>;
template struct Exposed<PopValuesTag, &wi::Thread::PopValues>;
template struct Exposed<PushCallTag, &wi::Thread::PushCall>;
template struct Exposed<IstreamDataTag, &wi::Istream::data_>;
template struct Exposed<InstanceFuncsTag, &wi::Instance::funcs_>;

// Whatever is not one of the four number types collapses into kOther, so two signatures that
// differ only in their reference types compare equal as FuncSig.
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

// An i32 is zero-extended: -1 becomes 0x00000000FFFFFFFF. Floats keep their bit pattern instead of
// being converted, so 1.0f becomes 0x3F800000. A reference has no raw form here and comes out as
// 0.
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

// The inverse of ToBits for the four number types. For i32 and f32 the upper half is dropped, so
// 0x100000005 arrives as the i32 5.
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

// The format must consume exactly two uint64_t values, hence PRIu64 at the callers. Text beyond
// 159 characters is cut.
std::string Printf(const char* format, uint64_t a, uint64_t b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

Outcome Trap(std::string message) { return Outcome{Status::kTrap, std::move(message)}; }

// One bulk instruction with its immediates: memory (or table) indexes and
// the segment of an init.
enum class BulkKind : uint8_t { kMemoryFill, kMemoryCopy, kMemoryInit, kTableFill, kTableCopy, kTableInit };
// Two instructions with the same kind and indexes share one step. The type is the signature its
// host function is created with, which decides what is popped from the guest's stack.
struct BulkStep {
  BulkKind kind;
  uint32_t a = 0;  // the memory or table written
  uint32_t b = 0;  // the one read, or the segment
  wi::FuncType type;
};

// Work a step may do before it looks at the stop check again: bytes of
// memory, elements of a table.
constexpr uint64_t kBulkChunkBytes = uint64_t{1} << 20;
// A table step counts elements where a memory step counts bytes, so the same charge counter is
// compared with a different bound: 65536 here, 1048576 for memory.
constexpr uint32_t kBulkChunkElements = 1 << 16;

std::optional<BulkKind> bulkKindOf(wabt::Opcode op) {
  switch (op) {
    case wabt::Opcode::MemoryFill:
      return BulkKind::kMemoryFill;
    case wabt::Opcode::MemoryCopy:
      return BulkKind::kMemoryCopy;
    case wabt::Opcode::MemoryInit:
      return BulkKind::kMemoryInit;
    case wabt::Opcode::TableFill:
      return BulkKind::kTableFill;
    case wabt::Opcode::TableCopy:
      return BulkKind::kTableCopy;
    case wabt::Opcode::TableInit:
      return BulkKind::kTableInit;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Compile fills it while it holds the sole reference and then hands it out as const. Instances
// read desc, starts, slice and bulk during calls, so nothing here may change after that.
class Code {
 public:
  wi::ModuleDesc desc;  // start section removed: it runs sliced
  std::vector<wi::StartDesc> starts;
  std::vector<Import> imports;
  std::vector<Export> exports;
  bool defines_memory = false;
  int slice = 10000;
  // The host steps of the bulk instructions, at function indexes from
  // bulk_base on (just past the module's own functions).
  std::vector<BulkStep> bulk;
  // Stays 0 with an empty bulk list when bounded_bulk is off; AddBulkSteps then returns before
  // comparing it with anything.
  uint32_t bulk_base = 0;
};

namespace {

// The element type of table t in the module's table index space.
wabt::Type tableElement(const wi::ModuleDesc& desc, uint32_t t) {
  // Imported tables take the first indexes, so t is counted down past them before it indexes the
  // module's own tables. With one imported table, t = 2 becomes 1 and names desc.tables[1].
  for (const auto& im : desc.imports) {
    auto* tt = wabt::dyn_cast<wi::TableType>(im.type.type.get());
    if (tt == nullptr) continue;
    if (t == 0) return tt->element;
    --t;
  }
  return t < desc.tables.size() ? desc.tables[t].type.element : wabt::Type(wabt::Type::FuncRef);
}

// Rewrites every bulk instruction into a jump to a trampoline appended to
// the stream: a call of its step's host function, then a jump back past the
// instruction. The stream holds nothing but instructions, so reading it from
// the start finds each one.
void routeBulkThroughSteps(Code& code) {
  // Imported functions share the index space with the module's own. Two function imports and five
  // defined functions give a base of 7, so step 0 is function 7 and step 1 is function 8.
  uint32_t funcs = static_cast<uint32_t>(code.desc.funcs.size());
  for (const auto& im : code.desc.imports) {
    if (im.type.type->kind == wabt::ExternalKind::Func) ++funcs;
  }
  code.bulk_base = funcs;
  wi::Istream& stream = code.desc.istream;
  struct Site {
    wi::Istream::Offset at, next;
    uint32_t step;
  };
  std::vector<Site> sites;
  std::map<std::tuple<BulkKind, uint32_t, uint32_t>, uint32_t> steps;
  const wi::FuncType three_i32({wabt::Type::I32, wabt::Type::I32, wabt::Type::I32}, {});
  // This pass only collects sites; emitting waits for the second loop. The end is fixed up front
  // and Read moves pc past the instruction, so at and pc bracket it exactly.
  for (wi::Istream::Offset pc = 0, end = stream.end(); pc < end;) {
    const wi::Istream::Offset at = pc;
    const wi::Instr instr = stream.Read(&pc);
    std::optional<BulkKind> kind = bulkKindOf(instr.op);
    if (!kind) continue;
    // The fills carry a single index, the copies and inits two. For a fill b is set to 0, which
    // keeps the key below the same for equal fills.
    uint32_t a = instr.kind == wi::InstrKind::Imm_Index_Op_3 ? instr.imm_u32 : instr.imm_u32x2.fst;
    uint32_t b = instr.kind == wi::InstrKind::Imm_Index_Op_3 ? 0 : instr.imm_u32x2.snd;
    // The next free position in code.bulk becomes the step's number when the key is new. Ten
    // copies from memory 0 to memory 0 give ten sites but one step.
    auto [it, added] = steps.try_emplace({*kind, a, b}, static_cast<uint32_t>(code.bulk.size()));
    if (added) {
      wi::FuncType type = three_i32;
      // The middle operand of table.fill is the reference to store, not an i32. Its type must be
      // the table's element type so that the host function receives a reference, which RunBulk
      // reads back as one.
      if (*kind == BulkKind::kTableFill) type.params[1] = tableElement(code.desc, a);
      code.bulk.push_back(BulkStep{*kind, a, b, std::move(type)});
    }
    sites.push_back(Site{at, pc, it->second});
  }
  // This refers to the buffer object, not to its contents, so it stays usable while Emit makes the
  // buffer grow. Pointers into the bytes are taken afresh after both Emit calls for the same
  // reason.
  wi::Buffer& bytes = stream.*Member(IstreamDataTag{});
  for (const Site& site : sites) {
    const uint32_t trampoline = stream.end();
    // The instruction's three operands are already on the guest's stack when the jump arrives, and
    // the call takes them as its parameters. No bulk step returns a result, so the stack is as the
    // original instruction would leave it.
    stream.Emit(wabt::Opcode::InterpCallImport, code.bulk_base + site.step);
    stream.Emit(wabt::Opcode::Br, static_cast<uint32_t>(site.next));
    // Every bulk instruction is at least an opcode and one index: room for
    // the jump; what follows it inside the old instruction is never run.
    const uint32_t br = static_cast<uint32_t>(wabt::Opcode::Br);
    // The jump is written as the stream encodes it: a 4-byte opcode followed by the 4-byte target
    // offset, 8 bytes in all.
    std::memcpy(&bytes[site.at], &br, sizeof br);
    std::memcpy(&bytes[site.at + sizeof br], &trampoline, sizeof trampoline);
  }
}

}  // namespace

// The reference returned here and by ExportsOf points into the Code, so the caller must keep the
// Code alive while using it.
const std::vector<Import>& ImportsOf(const Code& code) { return code.imports; }
const std::vector<Export>& ExportsOf(const Code& code) { return code.exports; }
bool DefinesMemory(const Code& code) { return code.defines_memory; }

// Parameters and results are listed in order, separated by blanks; an empty list prints as "()".
// Each kOther prints as "ref", whatever type it stood for.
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

// Order matters: the limits are applied and the start section and bulk instructions are dealt with
// while the code is still private to this call. Any failure returns a null code with a reason, and
// the half-built one is released.
CompileResult Compile(const uint8_t* data, size_t size, const Limits& limits) {
  try {
    auto code = std::make_shared<Code>();
    wabt::Errors errors;
    wabt::Features features;
    // No log stream and no debug names; reading stops at the first error, and a faulty custom
    // section counts as an error too.
    wabt::ReadBinaryOptions options(features, nullptr, false, true, true);
    if (wabt::Failed(wi::ReadBinaryInterp("module", data, size, options, &errors, &code->desc))) {
      std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
      // The formatter may add further lines of context; the caller gets the first line alone.
      auto nl = text.find('\n');
      if (nl != std::string::npos) text.resize(nl);
      return {nullptr, text.empty() ? "not a valid module" : text};
    }
    // A module that starts too large is refused, while one that merely could grow too large is
    // capped. With max_pages 256, a memory of 2 initial pages and no maximum is accepted with a
    // maximum of 256, and growth past that fails inside the guest. desc.memories lists defined
    // memories only; an imported one is turned away later by Init.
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
    // The same rule in elements: an initial size equal to the limit still passes, and a missing or
    // larger maximum is lowered to it.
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
    // Were the start function left in desc, Instantiate would run it to its end without asking the
    // stop check. The clear is needed because a moved-from vector has no promised content.
    code->starts = std::move(code->desc.starts);
    code->desc.starts.clear();
    code->defines_memory = !code->desc.memories.empty();
    // A slice of zero or less could make no progress, so the default takes its place.
    code->slice = limits.slice_instructions > 0 ? limits.slice_instructions : 10000;
    if (limits.bounded_bulk) routeBulkThroughSteps(*code);
    for (const auto& im : code->desc.imports) {
      Import out{im.type.module, im.type.name, KindOf(im.type.type->kind), {}};
      // For an import or export that is not a function the cast yields null and the signature
      // stays empty.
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

// Init must succeed before any other method is used, since the store and instance handles are null
// until then. Call and RunStart go through Guarded into CallRef, which runs slices; the guest
// reaches back through CallHost or RunBulk. All of them share stopping_, which is how a stop seen
// deep inside ends the outer calls. The host functions capture this, so the object must stay at
// one address.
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

  // Host functions must exist before instantiation, which takes them as imports, and bulk steps
  // can be added only afterwards, when the function list exists. Guest code does not run here: the
  // start function waits for RunStart.
  Outcome Init() {
    store_ = std::make_unique<wi::Store>();
    module_ = wi::Module::New(*store_, code_->desc);
    // CallHost indexes imports_ with positions from desc.imports, so the two lists must have equal
    // length.
    if (imports_.size() != code_->desc.imports.size()) return Trap("import list does not match the module");
    wi::RefVec refs;
    for (size_t i = 0; i < code_->desc.imports.size(); ++i) {
      auto* ft = wabt::dyn_cast<wi::FuncType>(code_->desc.imports[i].type.type.get());
      if (ft == nullptr) return Trap("only function imports are offered");
      // The captured index is what links this function to its entry in imports_ and to its type in
      // desc.imports.
      auto fn = wi::HostFunc::New(
          *store_, *ft,
          [this, i](wi::Thread& thread, const wi::Values& params, wi::Values& results, wi::Trap::Ptr* out_trap) {
            return CallHost(i, thread, params, results, out_trap);
          });
      // Imports are matched by position, so the references are collected in the order of
      // desc.imports.
      refs.push_back(fn.ref());
      host_.push_back(std::move(fn));
    }
    wi::Trap::Ptr trap;
    instance_ = wi::Instance::Instantiate(*store_, module_.ref(), refs, &trap);
    if (!instance_) return Trap(trap ? trap->message() : "instantiation failed");
    // Without a memory the pointer stays null; Read, Write and InRange then return false even for
    // length 0, and MemorySize returns 0.
    if (!instance_->memories().empty()) memory_ = store_->UnsafeGet<wi::Memory>(instance_->memories()[0]);
    return AddBulkSteps();
  }

  Outcome RunStart() override {
    // A module has at most one start function, so looking at the first entry is enough.
    if (code_->starts.empty()) return {};
    std::vector<uint64_t> none;
    // A start function takes and returns nothing, so one empty vector serves as both arguments and
    // results.
    return Guarded([&] { return CallRef(instance_->funcs()[code_->starts[0].func_index], none, none); });
  }

  bool HasFunc(const std::string& name) const override { return FindExport(name, nullptr); }

  Outcome Call(const std::string& name, const std::vector<uint64_t>& args, std::vector<uint64_t>& results) override {
    wi::Ref ref;
    if (!FindExport(name, &ref)) return Trap("no function export " + name);
    return Guarded([&] { return CallRef(ref, args, results); });
  }

  // On false, out is left as it was. In a memory of 65536 bytes, reading 6 bytes at 65530 works
  // and reading 7 fails.
  bool Read(uint64_t addr, uint64_t len, std::string& out) const override {
    if (!memory_ || !memory_->IsValidAccess(addr, 0, len)) return false;
    out.assign(reinterpret_cast<const char*>(memory_->UnsafeData()) + addr, len);
    return true;
  }

  bool Write(uint64_t addr, const void* data, uint64_t len) override {
    if (!memory_ || !memory_->IsValidAccess(addr, 0, len)) return false;
    // The guard lets a caller pass a null pointer together with length 0, which memcpy does not
    // allow.
    if (len > 0) std::memcpy(memory_->UnsafeData() + addr, data, len);
    return true;
  }

  bool InRange(uint64_t addr, uint64_t len) const override { return memory_ && memory_->IsValidAccess(addr, 0, len); }

  uint64_t MemorySize() const override { return memory_ ? memory_->ByteSize() : 0; }
  void* user() const override { return user_; }

  // Once the check has answered true it is not asked again. An instance built with an empty
  // StopCheck can still be stopped by a host function that returns kStopped.
  bool Stopping() override {
    if (!stopping_ && stop_ && stop_()) stopping_ = true;
    return stopping_;
  }

 private:
  // The patched stream calls function bulk_base + i for step i.
  Outcome AddBulkSteps() {
    if (code_->bulk.empty()) return {};
    wi::RefVec& funcs = instance_.get()->*Member(InstanceFuncsTag{});
    // The function indexes are already fixed in the shared, patched stream. If the list had a
    // different length here, a trampoline would call the wrong function, so instantiation fails
    // instead.
    if (funcs.size() != code_->bulk_base) return Trap("interpreter failure: unexpected function count");
    for (size_t i = 0; i < code_->bulk.size(); ++i) {
      // Steps are appended in the order of code_->bulk, which puts step i at index bulk_base + i
      // as the trampolines expect.
      auto fn =
          wi::HostFunc::New(*store_, code_->bulk[i].type,
                            [this, i](wi::Thread&, const wi::Values& params, wi::Values&, wi::Trap::Ptr* out_trap) {
                              return BulkStepResult(RunBulk(code_->bulk[i], params), out_trap);
                            });
      funcs.push_back(fn.ref());
      host_.push_back(std::move(fn));
    }
    return {};
  }

  wabt::Result BulkStepResult(const Outcome& o, wi::Trap::Ptr* out_trap) {
    // The interpreter knows only success or trap, so a stop also travels as a trap. Failure tells
    // them apart later by stopping_, which Charge has set through Stopping.
    if (o.ok()) return wabt::Result::Ok;
    *out_trap = wi::Trap::New(*store_, o.message);
    return wabt::Result::Error;
  }

  // Counts work done since the stop check was last asked; true when the
  // call is to stop.
  bool Charge(uint64_t work, uint64_t chunk) {
    // Small steps add up across instructions: 1024 fills of 1 KiB reach 1 MiB, and the last one
    // asks the stop check. Bytes and table elements share this counter, so mixing them can bring a
    // check forward but not delay it.
    charged_ += work;
    if (charged_ < chunk) return false;
    charged_ = 0;
    return Stopping();
  }

  static Outcome Stopped() { return Outcome{Status::kStopped, "stopped"}; }

  // Runs length units of work as chunks, each after a charge, from the
  // front or, when forwards is false, from the back.
  template <typename F>
  Outcome Chunked(uint64_t length, uint64_t chunk, bool forwards, F&& step) {
    // For 2.5 MiB the chunks are 1, 1 and 0.5 MiB. Forwards they start at 0, 1 and 2 MiB;
    // backwards at 1.5, 0.5 and 0 MiB. A stop in between leaves the finished chunks written.
    // Length 0 does no work and charges nothing.
    for (uint64_t done = 0; done < length;) {
      const uint64_t n = std::min(chunk, length - done);
      if (Charge(n, chunk)) return Stopped();
      step(forwards ? done : length - done - n, n);
      done += n;
    }
    return {};
  }

  // The instruction's checks and effect, as the interpreter has them.
  Outcome RunBulk(const BulkStep& s, const wi::Values& p) {
    // All six kinds take the destination first and the length last; the middle operand is the
    // source offset, or the value for a fill.
    const uint32_t d = p[0].Get<uint32_t>();
    const uint32_t n = p[2].Get<uint32_t>();
    switch (s.kind) {
      case BulkKind::kMemoryFill: {
        auto mem = store_->UnsafeGet<wi::Memory>(instance_->memories()[s.a]);
        // The whole range is checked before the first chunk, so a trap leaves memory untouched, as
        // the instruction requires. Every chunk lies within the checked range, which is why the
        // results of the chunk calls are dropped, here and in the other cases.
        if (!mem->IsValidAccess(d, 0, n)) return Trap("out of bounds memory access: memory.fill out of bounds");
        // Only the low byte of the operand is stored: 0x1FF fills with 0xFF.
        const uint8_t value = static_cast<uint8_t>(p[1].Get<uint32_t>());
        return Chunked(n, kBulkChunkBytes, true,
                       [&](uint64_t at, uint64_t len) { (void)mem->Fill(d + at, value, len); });
      }
      case BulkKind::kMemoryCopy: {
        // Direction matters between chunks. Copying 3 MiB from 0 to 1 MiB runs from the back,
        // moving the chunk at 2 MiB to 3 MiB first; from the front, the first chunk would
        // overwrite source bytes not yet read. Overlap within one chunk is left to Memory::Copy.
        // For two different memories either direction gives the same result.
        auto dst = store_->UnsafeGet<wi::Memory>(instance_->memories()[s.a]);
        auto src = store_->UnsafeGet<wi::Memory>(instance_->memories()[s.b]);
        const uint32_t from = p[1].Get<uint32_t>();
        if (!dst->IsValidAccess(d, 0, n) || !src->IsValidAccess(from, 0, n)) {
          return Trap("out of bounds memory access: memory.copy out of bound");
        }
        // Overlapping ranges of one memory copy from the end that is read
        // before it is written.
        return Chunked(n, kBulkChunkBytes, d <= from,
                       [&](uint64_t at, uint64_t len) { (void)wi::Memory::Copy(*dst, d + at, *src, from + at, len); });
      }
      case BulkKind::kMemoryInit: {
        auto mem = store_->UnsafeGet<wi::Memory>(instance_->memories()[s.a]);
        // The source here is a data segment of this instance, so the range is checked against the
        // segment as well as the memory.
        const wi::DataSegment& seg = instance_->datas()[s.b];
        const uint32_t from = p[1].Get<uint32_t>();
        if (!mem->IsValidAccess(d, 0, n) || !seg.IsValidRange(from, n)) {
          return Trap("out of bounds memory access: memory.init out of bounds");
        }
        return Chunked(n, kBulkChunkBytes, true,
                       [&](uint64_t at, uint64_t len) { (void)mem->Init(d + at, seg, from + at, len); });
      }
      case BulkKind::kTableFill: {
        auto table = store_->UnsafeGet<wi::Table>(instance_->tables()[s.a]);
        if (!table->IsValidRange(d, n)) return Trap("out of bounds table access: table.fill out of bounds");
        // Reading a reference is right because routeBulkThroughSteps gave this step's second
        // parameter the table's element type.
        const wi::Ref value = p[1].Get<wi::Ref>();
        return Chunked(n, kBulkChunkElements, true, [&](uint64_t at, uint64_t len) {
          (void)table->Fill(*store_, static_cast<uint32_t>(d + at), value, static_cast<uint32_t>(len));
        });
      }
      case BulkKind::kTableCopy: {
        // The same direction rule as for memory.copy, counted in elements.
        auto dst = store_->UnsafeGet<wi::Table>(instance_->tables()[s.a]);
        auto src = store_->UnsafeGet<wi::Table>(instance_->tables()[s.b]);
        const uint32_t from = p[1].Get<uint32_t>();
        if (!dst->IsValidRange(d, n) || !src->IsValidRange(from, n)) {
          return Trap("out of bounds table access: table.copy out of bounds");
        }
        return Chunked(n, kBulkChunkElements, d <= from, [&](uint64_t at, uint64_t len) {
          (void)wi::Table::Copy(*store_, *dst, static_cast<uint32_t>(d + at), *src, static_cast<uint32_t>(from + at),
                                static_cast<uint32_t>(len));
        });
      }
      case BulkKind::kTableInit: {
        auto table = store_->UnsafeGet<wi::Table>(instance_->tables()[s.a]);
        const wi::ElemSegment& seg = instance_->elems()[s.b];
        const uint32_t from = p[1].Get<uint32_t>();
        if (!table->IsValidRange(d, n) || !seg.IsValidRange(from, n)) {
          return Trap("out of bounds table access: table.init out of bounds");
        }
        return Chunked(n, kBulkChunkElements, true, [&](uint64_t at, uint64_t len) {
          (void)table->Init(*store_, static_cast<uint32_t>(d + at), seg, static_cast<uint32_t>(from + at),
                            static_cast<uint32_t>(len));
        });
      }
    }
    // Reached only if kind holds none of the enumerators.
    return Trap("interpreter failure: unknown bulk step");
  }

  template <typename F>
  Outcome Guarded(F&& f) {
    // Stops exceptions from leaving through RunStart and Call. Those thrown by a host function are
    // already caught in CallHost, closer to their source.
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
    // The instance's exports stand in the same order as desc.exports, so one index serves both.
    // Both name and kind must match: a memory exported under the wanted name is passed over.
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
    // The count must match because the loop below indexes type.params by argument. Types are not
    // checked; FromBits reads the raw bits as the declared type.
    if (args.size() != type.params.size()) return Trap("wrong number of arguments");
    wi::Values params;
    for (size_t i = 0; i < args.size(); ++i) params.push_back(FromBits(args[i], type.params[i]));
    wi::Values out;
    wi::Trap::Ptr trap;
    // Every call gets its own thread, so a host function that calls back into the guest does not
    // disturb the stack of the call it is serving.
    wi::Thread thread(*store_);
    if (!store_->Is<wi::DefinedFunc>(ref)) {
      // A re-exported host function: nothing to slice.
      if (wabt::Failed(func->Call(thread, params, out, &trap))) return Failure(trap);
    } else {
      auto defined = store_->UnsafeGet<wi::DefinedFunc>(ref);
      (thread.*Member(PushValuesTag{}))(type.params, params);
      // This only sets up the frame; no guest instruction has run yet. It can already trap, for
      // example when the call stack is exhausted.
      if ((thread.*Member(PushCallTag{}))(*defined, &trap) == wi::RunResult::Trap) return Failure(trap);
      for (;;) {
        // Asked before the first slice too, so a stopped instance runs nothing more. With slices
        // of 10000, a function of 25000 instructions is run in three slices and asks three times.
        if (stopping_ || (stop_ && stop_())) {
          stopping_ = true;
          return Outcome{Status::kStopped, "stopped"};
        }
        wi::RunResult r = thread.Run(code_->slice, &trap);
        // Ok means that the slice was used up with the function still running, Return that the
        // outermost function has finished.
        if (r == wi::RunResult::Ok) continue;
        if (r == wi::RunResult::Return) break;
        if (r == wi::RunResult::Exception) return Trap("uncaught exception");
        return Failure(trap);
      }
      (thread.*Member(PopValuesTag{}))(type.results, &out);
    }
    // Reached on success alone, so a trap or stop leaves the caller's results as they were.
    results.clear();
    for (size_t i = 0; i < out.size() && i < type.results.size(); ++i)
      results.push_back(ToBits(out[i], type.results[i]));
    return {};
  }

  Outcome Failure(const wi::Trap::Ptr& trap) {
    // A stop raised inside a host function or bulk step arrives here as an ordinary trap; the flag
    // turns it back into kStopped.
    if (stopping_) return Outcome{Status::kStopped, "stopped"};
    return Trap(trap ? trap->message() : "trap");
  }

  wabt::Result CallHost(size_t i, wi::Thread& thread, const wi::Values& params, wi::Values& results,
                        wi::Trap::Ptr* out_trap) {
    const auto& ft = *wabt::cast<wi::FuncType>(code_->desc.imports[i].type.type.get());
    std::vector<uint64_t> args;
    for (size_t j = 0; j < params.size() && j < ft.params.size(); ++j) args.push_back(ToBits(params[j], ft.params[j]));
    // Sized and zeroed in advance, so a host function can assign by index, and a result it leaves
    // alone reads as 0.
    std::vector<uint64_t> res(ft.results.size(), 0);
    Outcome o;
    // An exception must not unwind through the interpreter's running frames, so it becomes a trap
    // here.
    try {
      // Every host function begins with a look at the stop check.
      o = Stopping() ? Stopped() : imports_[i].fn(*this, args, res);
    } catch (...) {
      o = Trap("host function failed");
    }
    if (!o.ok()) {
      // The host function may have decided on the stop without asking Stopping, so the flag is set
      // here; otherwise Failure would report a trap.
      if (o.status == Status::kStopped) stopping_ = true;
      *out_trap = wi::Trap::New(thread.store(), o.message);
      return wabt::Result::Error;
    }
    // Bounded by both sizes, since the host function may have resized its result vector.
    for (size_t j = 0; j < results.size() && j < res.size(); ++j) results[j] = FromBits(res[j], ft.results[j]);
    return wabt::Result::Ok;
  }

  // Declared first so that it is destroyed last.
  std::unique_ptr<wi::Store> store_;
  // Keeps the shared module alive as long as the instance, which reads its descriptors on every
  // call.
  std::shared_ptr<const Code> code_;
  std::vector<HostImport> imports_;
  StopCheck stop_;
  // Handed back as given; it is not dereferenced or freed here, so its lifetime is the caller's
  // concern.
  void* user_;
  wi::Module::Ptr module_;
  wi::Instance::Ptr instance_;
  wi::Memory::Ptr memory_;
  // Holds the handles of the import functions first, in import order, then those of the bulk
  // steps.
  std::vector<wi::HostFunc::Ptr> host_;
  // Sticky: once a stop was seen anywhere in this instance, every call ends.
  bool stopping_ = false;
  // Bulk work done since the stop check was last asked.
  uint64_t charged_ = 0;
};

}  // namespace

// The outcome is written on every path, so out must not be null. A null return goes with a failed
// outcome, and the partly built instance is then destroyed through its destructor, which copes
// with handles not yet set.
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
