#include "wasm/wasi.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/format.h"

namespace quarnel::wasm {
namespace {

using vm::Instance;
using vm::Outcome;
using vm::ValType;
using Args = std::vector<uint64_t>;

enum Errno : uint32_t {
  kSuccess = 0,
  kBadF = 8,
  kFault = 21,
  kInval = 28,
  kNoSys = 52,
  kSPipe = 70,
};

constexpr uint32_t kClockRealtime = 0;
constexpr uint32_t kClockMonotonic = 1;
constexpr uint8_t kFiletypeCharacterDevice = 2;
constexpr uint64_t kRightFdRead = 1 << 1;
constexpr uint64_t kRightFdWrite = 1 << 6;

bool IsStdio(uint64_t fd) { return static_cast<uint32_t>(fd) <= 2; }

bool Store32(Instance& inst, uint64_t addr, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return inst.Write(static_cast<uint32_t>(addr), b, 4);
}

bool Store64(Instance& inst, uint64_t addr, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return inst.Write(static_cast<uint32_t>(addr), b, 8);
}

bool Load32(const Instance& inst, uint64_t addr, uint32_t& v) {
  std::string b;
  if (!inst.Read(static_cast<uint32_t>(addr), 4, b)) return false;
  v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return true;
}

Outcome Ret(Args& results, uint32_t err) {
  results[0] = err;
  return {};
}

const Outcome kStopped{vm::Status::kStopped, "stopped"};

// Work between two looks at the stop check: iovec entries, random bytes.
constexpr uint64_t kIovecsPerCheck = 4096;
constexpr size_t kRandomChunk = 16 * 1024;

// Sums the lengths of an iovec list, the bytes a write "takes". A list of
// millions of entries is read with looks at the stop check between them.
std::optional<uint32_t> IovecTotal(Instance& inst, uint64_t iovs, uint64_t count, uint64_t& total) {
  total = 0;
  const uint64_t at = static_cast<uint32_t>(iovs);
  const uint64_t n = static_cast<uint32_t>(count);
  if (!inst.InRange(at, 8 * n)) return kFault;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % kIovecsPerCheck == kIovecsPerCheck - 1 && inst.Stopping()) return std::nullopt;
    uint32_t ptr = 0, len = 0;
    if (!Load32(inst, at + 8 * i, ptr) || !Load32(inst, at + 8 * i + 4, len)) return kFault;
    if (!inst.InRange(ptr, len)) return kFault;
    total += len;
  }
  return kSuccess;
}

Outcome ZeroSizes(Instance& inst, const Args& a, Args& r) {
  if (!Store32(inst, a[0], 0) || !Store32(inst, a[1], 0)) return Ret(r, kFault);
  return Ret(r, kSuccess);
}

Outcome Nothing(Instance&, const Args&, Args& r) { return Ret(r, kSuccess); }

Outcome ClockResGet(Instance& inst, const Args& a, Args& r) {
  uint64_t res;
  switch (static_cast<uint32_t>(a[0])) {
    case kClockRealtime:
      res = 1000;
      break;
    case kClockMonotonic:
      res = 1;
      break;
    default:
      return Ret(r, kInval);
  }
  return Ret(r, Store64(inst, a[1], res) ? kSuccess : kFault);
}

Outcome ClockTimeGet(Instance& inst, const Args& a, Args& r) {
  uint64_t now;
  switch (static_cast<uint32_t>(a[0])) {
    case kClockRealtime: {
      auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
      now = static_cast<uint64_t>(us.count()) * 1000;
      break;
    }
    case kClockMonotonic:
      now = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
      break;
    default:
      return Ret(r, kInval);
  }
  return Ret(r, Store64(inst, a[2], now) ? kSuccess : kFault);
}

Outcome FdClose(Instance&, const Args& a, Args& r) { return Ret(r, IsStdio(a[0]) ? kSuccess : kBadF); }

Outcome FdFdstatGet(Instance& inst, const Args& a, Args& r) {
  if (!IsStdio(a[0])) return Ret(r, kBadF);
  uint8_t stat[24] = {};
  stat[0] = kFiletypeCharacterDevice;
  uint64_t rights = static_cast<uint32_t>(a[0]) == 0 ? kRightFdRead : kRightFdWrite;
  for (int i = 0; i < 8; ++i) stat[8 + i] = static_cast<uint8_t>(rights >> (8 * i));
  return Ret(r, inst.Write(static_cast<uint32_t>(a[1]), stat, sizeof stat) ? kSuccess : kFault);
}

Outcome FdRead(Instance& inst, const Args& a, Args& r) {
  if (static_cast<uint32_t>(a[0]) != 0) return Ret(r, kBadF);
  uint64_t total;
  std::optional<uint32_t> err = IovecTotal(inst, a[1], a[2], total);
  if (!err) return kStopped;
  if (*err != kSuccess) return Ret(r, *err);
  return Ret(r, Store32(inst, a[3], 0) ? kSuccess : kFault);  // end of input at once
}

Outcome FdWrite(Instance& inst, const Args& a, Args& r) {
  uint32_t fd = static_cast<uint32_t>(a[0]);
  if (fd != 1 && fd != 2) return Ret(r, kBadF);
  uint64_t total;
  std::optional<uint32_t> err = IovecTotal(inst, a[1], a[2], total);
  if (!err) return kStopped;
  if (*err != kSuccess) return Ret(r, *err);
  return Ret(r, Store32(inst, a[3], static_cast<uint32_t>(total)) ? kSuccess : kFault);
}

Outcome FdSeekOrTell(Instance&, const Args& a, Args& r) { return Ret(r, IsStdio(a[0]) ? kSPipe : kBadF); }
Outcome BadF(Instance&, const Args&, Args& r) { return Ret(r, kBadF); }
Outcome NoSys(Instance&, const Args&, Args& r) { return Ret(r, kNoSys); }

Outcome ProcExit(Instance&, const Args& a, Args&) {
  return Outcome{vm::Status::kTrap,
                 Format("guest exited with code %d", static_cast<int64_t>(static_cast<uint32_t>(a[0])))};
}

// Straight into guest memory through one small buffer, chunk by chunk.
Outcome RandomGet(Instance& inst, const Args& a, Args& r) {
  const uint64_t at = static_cast<uint32_t>(a[0]);
  const uint64_t len = static_cast<uint32_t>(a[1]);
  if (!inst.InRange(at, len)) return Ret(r, kFault);
  unsigned char buf[kRandomChunk];
  for (uint64_t done = 0; done < len;) {
    if (done > 0 && inst.Stopping()) return kStopped;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kRandomChunk, len - done));
    if (RAND_bytes(buf, static_cast<int>(n)) != 1) return Ret(r, kInval);
    if (!inst.Write(at + done, buf, n)) return Ret(r, kFault);
    done += n;
  }
  return Ret(r, kSuccess);
}

// Parameter lists written as letters: i = i32, I = i64.
vm::FuncSig Sig(std::string_view params, bool errno_result = true) {
  vm::FuncSig sig;
  for (char c : params) sig.params.push_back(c == 'I' ? ValType::kI64 : ValType::kI32);
  if (errno_result) sig.results.push_back(ValType::kI32);
  return sig;
}

const std::map<std::string, vm::HostImport, std::less<>>& Table() {
  static const auto* table = new std::map<std::string, vm::HostImport, std::less<>>{
      {"args_get", {Sig("ii"), Nothing}},
      {"args_sizes_get", {Sig("ii"), ZeroSizes}},
      {"environ_get", {Sig("ii"), Nothing}},
      {"environ_sizes_get", {Sig("ii"), ZeroSizes}},
      {"clock_res_get", {Sig("ii"), ClockResGet}},
      {"clock_time_get", {Sig("iIi"), ClockTimeGet}},
      {"fd_advise", {Sig("iIIi"), BadF}},
      {"fd_allocate", {Sig("iII"), BadF}},
      {"fd_close", {Sig("i"), FdClose}},
      {"fd_datasync", {Sig("i"), BadF}},
      {"fd_fdstat_get", {Sig("ii"), FdFdstatGet}},
      {"fd_fdstat_set_flags", {Sig("ii"), BadF}},
      {"fd_fdstat_set_rights", {Sig("iII"), BadF}},
      {"fd_filestat_get", {Sig("ii"), BadF}},
      {"fd_filestat_set_size", {Sig("iI"), BadF}},
      {"fd_filestat_set_times", {Sig("iIIi"), BadF}},
      {"fd_pread", {Sig("iiiIi"), BadF}},
      {"fd_prestat_get", {Sig("ii"), BadF}},
      {"fd_prestat_dir_name", {Sig("iii"), BadF}},
      {"fd_pwrite", {Sig("iiiIi"), BadF}},
      {"fd_read", {Sig("iiii"), FdRead}},
      {"fd_readdir", {Sig("iiiIi"), BadF}},
      {"fd_renumber", {Sig("ii"), BadF}},
      {"fd_seek", {Sig("iIii"), FdSeekOrTell}},
      {"fd_sync", {Sig("i"), BadF}},
      {"fd_tell", {Sig("ii"), FdSeekOrTell}},
      {"fd_write", {Sig("iiii"), FdWrite}},
      {"path_create_directory", {Sig("iii"), BadF}},
      {"path_filestat_get", {Sig("iiiii"), BadF}},
      {"path_filestat_set_times", {Sig("iiiiIIi"), BadF}},
      {"path_link", {Sig("iiiiiii"), BadF}},
      {"path_open", {Sig("iiiiiIIii"), BadF}},
      {"path_readlink", {Sig("iiiiii"), BadF}},
      {"path_remove_directory", {Sig("iii"), BadF}},
      {"path_rename", {Sig("iiiiii"), BadF}},
      {"path_symlink", {Sig("iiiii"), BadF}},
      {"path_unlink_file", {Sig("iii"), BadF}},
      {"poll_oneoff", {Sig("iiii"), NoSys}},
      {"proc_exit", {Sig("i", false), ProcExit}},
      {"proc_raise", {Sig("i"), NoSys}},
      {"sched_yield", {Sig(""), Nothing}},
      {"random_get", {Sig("ii"), RandomGet}},
      {"sock_accept", {Sig("iii"), NoSys}},
      {"sock_recv", {Sig("iiiiii"), NoSys}},
      {"sock_send", {Sig("iiiii"), NoSys}},
      {"sock_shutdown", {Sig("ii"), NoSys}},
  };
  return *table;
}

}  // namespace

const vm::HostImport* FindWasi(std::string_view name) {
  const auto& t = Table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

size_t WasiFunctionCount() { return Table().size(); }

}  // namespace quarnel::wasm
