// The engine's notion of "now" and of waiting, injected so that behaviour
// depending on time is tested without sleeping. SystemClock() is shared and
// stateless; FakeClock is for tests and safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace quarnel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in Unix milliseconds.
  virtual int64_t NowMillis() const = 0;
  // Waits d (or until ctx ends, returning its error).
  virtual Error Sleep(const Context& ctx, std::chrono::milliseconds d) const = 0;
};

const Clock& SystemClock();

// Unix milliseconds of the system's wall clock.
int64_t NowMillis();

// The billing code's clock: the wall clock, without override.
int64_t billingNowMillis();

// Time stands still until advanced; Sleep advances it by the slept duration
// at once and records what was asked, so back-off schedules can be checked.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t now_millis = 1700000000000) : now_(now_millis) {}
  int64_t NowMillis() const override;
  Error Sleep(const Context& ctx, std::chrono::milliseconds d) const override;
  void Advance(std::chrono::milliseconds d);
  void Set(int64_t now_millis);
  std::vector<std::chrono::milliseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable int64_t now_;                                    // guarded by mu_
  mutable std::vector<std::chrono::milliseconds> sleeps_;  // guarded by mu_
};

}  // namespace quarnel
