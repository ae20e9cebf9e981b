// The interpreter behind the runtime, seen through plain C++17 types so that
// the interpreter's own headers stay inside vm_wabt.cc (the one target built
// as C++17). A Code is a validated, limited module: immutable and safe to
// share between threads. An Instance is one live instantiation with its own
// store: used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarnel::wasm::vm {

enum class ValType : uint8_t { kI32, kI64, kF32, kF64, kOther };

struct FuncSig {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncSig& o) const { return params == o.params && results == o.results; }
};

// "(i32 i32) -> (i64)"
std::string SigText(const FuncSig& sig);

struct Limits {
  uint64_t max_pages = 0;
  uint64_t max_table_elements = 1 << 20;
  // Instructions run between two looks at the stop check.
  int slice_instructions = 10000;
  // Bulk memory and table instructions (fill, copy, init) move a length the
  // guest picks in one instruction: they run as host steps that work in
  // bounded chunks and look at the stop check as their work adds up. Off
  // only to measure what that costs.
  bool bounded_bulk = true;
};

enum class ExternKind : uint8_t { kFunc, kTable, kMemory, kGlobal, kTag };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  FuncSig sig;  // for functions
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  FuncSig sig;  // for functions
};

class Code;

// On failure `error` holds the reason ("0000004: error: bad magic value").
struct CompileResult {
  std::shared_ptr<const Code> code;
  std::string error;
};
CompileResult Compile(const uint8_t* data, size_t size, const Limits& limits);

const std::vector<Import>& ImportsOf(const Code& code);
const std::vector<Export>& ExportsOf(const Code& code);
// True when the module defines (not imports) a linear memory.
bool DefinesMemory(const Code& code);

enum class Status : uint8_t { kOk, kTrap, kStopped };

struct Outcome {
  Status status = Status::kOk;
  std::string message;  // the trap's text
  bool ok() const { return status == Status::kOk; }
};

class Instance;

// What a host function does: reads its arguments (raw bits, i32 in the low
// half), sets its results, or fails the guest's call with a trap text or a
// stop. It may call back into the guest through the instance.
using HostFunc =
    std::function<Outcome(Instance& inst, const std::vector<uint64_t>& args, std::vector<uint64_t>& results)>;

struct HostImport {
  FuncSig sig;
  HostFunc fn;
};

// Asked between slices of execution; true stops the call (Status::kStopped).
using StopCheck = std::function<bool()>;

class Instance {
 public:
  // imports: one entry per import of the code, in order (functions only;
  // the caller has checked names and types). Runs element and data
  // initialisation, not the start section. user is handed back by user().
  static std::unique_ptr<Instance> New(std::shared_ptr<const Code> code, std::vector<HostImport> imports,
                                       StopCheck stop, void* user, Outcome* out);
  virtual ~Instance() = default;

  // Runs the module's start section, if any, in slices.
  virtual Outcome RunStart() = 0;
  // False when the export is missing or not a function.
  virtual bool HasFunc(const std::string& name) const = 0;
  // Calls an exported function in slices; its type was checked by the caller.
  virtual Outcome Call(const std::string& name, const std::vector<uint64_t>& args, std::vector<uint64_t>& results) = 0;

  // Memory 0. Ranges outside it fail; the data moves when memory grows, so
  // no pointer is kept across guest execution.
  virtual bool Read(uint64_t addr, uint64_t len, std::string& out) const = 0;
  virtual bool Write(uint64_t addr, const void* data, uint64_t len) = 0;
  virtual bool InRange(uint64_t addr, uint64_t len) const = 0;
  virtual uint64_t MemorySize() const = 0;

  // Asks the stop check (sticky once true): host functions that loop or
  // move much call it between their chunks and then return kStopped.
  virtual bool Stopping() = 0;

  virtual void* user() const = 0;
};

}  // namespace quarnel::wasm::vm
