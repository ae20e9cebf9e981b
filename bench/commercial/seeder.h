// Seeding the benchmarks' databases: statements sent as atomic batches of
// kSeedBatch, and ids zero-padded so that they sort as numbers. For
// bench_commercial only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace quarnel::bench {

inline constexpr size_t kSeedBatch = 2'000;

// prefix and n in decimal, zero-padded to `width` digits.
inline std::string numbered(const char* prefix, int64_t n, size_t width) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return prefix + digits;
}

class Seeder {
 public:
  Seeder(store::Store& st, const Context& ctx) : st_(st), ctx_(ctx) {}
  Error Add(std::string stmt) {
    batch_.push_back(std::move(stmt));
    return batch_.size() == kSeedBatch ? Flush() : Error();
  }
  Error Flush() {
    if (batch_.empty()) return Error();
    Error e = st_.WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, batch_); });
    batch_.clear();
    return e;
  }

 private:
  store::Store& st_;
  const Context& ctx_;
  std::vector<std::string> batch_;
};

}  // namespace quarnel::bench
