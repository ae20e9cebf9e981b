#include "base/time_source.h"

#include "base/context.h"
#include "base/process_thread.h"

namespace quarnel {

namespace {

// One thread serves every system timer. The state is never destroyed, so a
// call that comes after the thread stopped at exit is still safe (its timer
// just never runs).
struct SystemTimers {
  Mutex mu;
  CondVar cv;
  detail::TimerQueue queue QUARNEL_GUARDED_BY(mu);
  bool stopping QUARNEL_GUARDED_BY(mu) = false;

  void Run() {
    MutexLock lock(mu);
    while (!stopping) {
      auto now = std::chrono::steady_clock::now();
      if (auto fn = queue.PopDue(now)) {
        mu.Unlock();
        fn();
        fn = nullptr;  // captures go before the lock is taken again
        mu.Lock();
        continue;
      }
      if (auto next = queue.Next()) {
        cv.WaitUntil(mu, *next);
      } else {
        cv.Wait(mu);
      }
    }
  }

  void Stop() {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    cv.NotifyAll();
  }
};

SystemTimers& Timers() {
  static SystemTimers* timers = new SystemTimers();
  static detail::ProcessThread thread([] { timers->Run(); }, [] { timers->Stop(); });
  return *timers;
}

class SystemTimeSource final : public TimeSource {
 public:
  int64_t NowMillis() const override { return quarnel::NowMillis(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  TimerId Schedule(MonoTime when, std::function<void()> fn) const override {
    SystemTimers& t = Timers();
    TimerId id;
    bool first;
    {
      MutexLock lock(t.mu);
      id = t.queue.Add(when, std::move(fn));
      first = t.queue.Next() == when;
    }
    if (first) t.cv.NotifyAll();
    return id;
  }
  bool Cancel(TimerId id) const override {
    SystemTimers& t = Timers();
    MutexLock lock(t.mu);
    return t.queue.Cancel(id);
  }
  Error Sleep(const Context& ctx, std::chrono::milliseconds d) const override { return SleepFor(ctx, d); }
};

const SystemTimeSource& System() {
  static const SystemTimeSource* source = new SystemTimeSource();
  return *source;
}

}  // namespace

const TimeSource& SystemTime() { return System(); }

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace detail {
size_t SystemTimersPending() {
  SystemTimers& t = Timers();
  MutexLock lock(t.mu);
  return t.queue.size();
}
}  // namespace detail

// Monotonic time starts well away from the clock's epoch, so that a deadline
// computed as "now minus a little" stays a valid time.
FakeTimeSource::FakeTimeSource(int64_t now_millis)
    : wall_ms_(now_millis), mono_(MonoTime(std::chrono::hours(24 * 365))) {}

int64_t FakeTimeSource::NowMillis() const {
  MutexLock lock(mu_);
  return wall_ms_;
}

MonoTime FakeTimeSource::Monotonic() const {
  MutexLock lock(mu_);
  return mono_;
}

TimerId FakeTimeSource::Schedule(MonoTime when, std::function<void()> fn) const {
  MutexLock lock(mu_);
  return timers_.Add(when, std::move(fn));
}

bool FakeTimeSource::Cancel(TimerId id) const {
  MutexLock lock(mu_);
  return timers_.Cancel(id);
}

Error FakeTimeSource::Sleep(const Context& ctx, std::chrono::milliseconds d) const {
  if (ctx.Done()) return ctx.Err();
  {
    MutexLock lock(mu_);
    sleeps_.push_back(d);
  }
  Advance(d);
  return Error();
}

void FakeTimeSource::Advance(std::chrono::nanoseconds d) const {
  MutexLock lock(mu_);
  const MonoTime until = mono_ + d;
  for (;;) {
    auto next = timers_.Next();
    if (!next || *next > until) break;
    // Time steps to each timer's deadline before it runs, as it would pass.
    if (*next > mono_) {
      AddWall(*next - mono_);
      mono_ = *next;
    }
    auto fn = timers_.PopDue(mono_);
    mu_.Unlock();
    fn();
    fn = nullptr;
    mu_.Lock();
  }
  if (until > mono_) {
    AddWall(until - mono_);
    mono_ = until;
  }
}

void FakeTimeSource::AddWall(std::chrono::nanoseconds d) const {
  int64_t ns = wall_sub_ns_ + d.count();
  wall_ms_ += ns / 1000000;
  wall_sub_ns_ = ns % 1000000;
}

void FakeTimeSource::Set(int64_t now_millis) {
  MutexLock lock(mu_);
  wall_ms_ = now_millis;
  wall_sub_ns_ = 0;
}

std::vector<std::chrono::milliseconds> FakeTimeSource::Sleeps() const {
  MutexLock lock(mu_);
  return sleeps_;
}

size_t FakeTimeSource::PendingTimers() const {
  MutexLock lock(mu_);
  return timers_.size();
}

}  // namespace quarnel
