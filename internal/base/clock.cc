/*
 * Reads wall time in milliseconds and sleeps through a context, with a fake whose time moves only
 * when told. The fake's Sleep never blocks: it records the duration and advances the time under
 * the same lock.
 */
#include "base/clock.h"

namespace quarnel {

namespace {

class WallClock final : public Clock {
 public:
  // The qualifier matters: a bare NowMillis() would find this member and recurse without end.
  int64_t NowMillis() const override { return quarnel::NowMillis(); }
  Error Sleep(const Context& ctx, std::chrono::milliseconds d) const override { return SleepFor(ctx, d); }
};

}  // namespace

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t billingNowMillis() { return NowMillis(); }

int64_t FakeClock::NowMillis() const {
  std::lock_guard lock(mu_);
  return now_;
}

Error FakeClock::Sleep(const Context& ctx, std::chrono::milliseconds d) const {
  // An already ended context leaves both the time and the recorded sleeps untouched.
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ += d.count();
  return Error();
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d.count();
}

void FakeClock::Set(int64_t now_millis) {
  std::lock_guard lock(mu_);
  now_ = now_millis;
}

std::vector<std::chrono::milliseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace quarnel
