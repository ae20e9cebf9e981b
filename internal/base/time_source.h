// Where every "now", wait and timer comes from, so behaviour that depends on
// time is tested without sleeping. SystemTime() is the process's (wall clock,
// steady clock, one timer thread); FakeTimeSource stands still until a test
// advances it and fires due timers on the advancing thread. Both are safe to
// use from several threads. A service takes `const TimeSource&` in its
// constructor; only cmd/ passes SystemTime().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/timer_queue.h"

namespace quarnel {

class Context;

using MonoTime = std::chrono::steady_clock::time_point;
using TimerId = uint64_t;  // 0 never names a timer

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Wall-clock time in Unix milliseconds.
  virtual int64_t NowMillis() const = 0;
  // Time for intervals and deadlines: never goes back.
  virtual MonoTime Monotonic() const = 0;
  // Runs fn once at or after `when`; keep it short and non-blocking. The
  // source must outlive its pending timers.
  virtual TimerId Schedule(MonoTime when, std::function<void()> fn) const = 0;
  // Drops a timer that has not run yet (true when it was pending); does not
  // wait for one already running.
  virtual bool Cancel(TimerId id) const = 0;
  // Waits d, or until ctx ends (returning its error).
  virtual Error Sleep(const Context& ctx, std::chrono::milliseconds d) const = 0;
};

const TimeSource& SystemTime();

// Unix milliseconds of the system's wall clock.
int64_t NowMillis();

// Wall and monotonic time stand still until advanced. Sleep advances by the
// slept duration at once and records it, so back-off schedules can be
// checked. Advance fires the timers that fall due, in deadline order, on the
// calling thread and outside the source's lock (a timer may schedule more).
class FakeTimeSource : public TimeSource {
 public:
  explicit FakeTimeSource(int64_t now_millis = 1700000000000);

  int64_t NowMillis() const override;
  MonoTime Monotonic() const override;
  TimerId Schedule(MonoTime when, std::function<void()> fn) const override;
  bool Cancel(TimerId id) const override;
  Error Sleep(const Context& ctx, std::chrono::milliseconds d) const override;

  void Advance(std::chrono::nanoseconds d) const;
  // Sets the wall clock only; monotonic time and timers are unaffected.
  void Set(int64_t now_millis);
  std::vector<std::chrono::milliseconds> Sleeps() const;
  size_t PendingTimers() const;

 private:
  mutable Mutex mu_;
  void AddWall(std::chrono::nanoseconds d) const QUARNEL_REQUIRES(mu_);
  // Wall time as whole milliseconds and the nanoseconds beyond them (any
  // Unix millisecond value fits; nanoseconds since 1970 would not for all).
  mutable int64_t wall_ms_ QUARNEL_GUARDED_BY(mu_);
  mutable int64_t wall_sub_ns_ QUARNEL_GUARDED_BY(mu_) = 0;
  mutable MonoTime mono_ QUARNEL_GUARDED_BY(mu_);
  mutable std::vector<std::chrono::milliseconds> sleeps_ QUARNEL_GUARDED_BY(mu_);
  mutable detail::TimerQueue timers_ QUARNEL_GUARDED_BY(mu_);
};

namespace detail {
// Timers pending on SystemTime(), for tests of their clean-up.
size_t SystemTimersPending();
}  // namespace detail

}  // namespace quarnel
