#include "base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/process_thread.h"

namespace quarnel {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  Mutex mu;
  CondVar cv;  // signalled when the context ends and when a callback returns
  bool done QUARNEL_GUARDED_BY(mu) = false;
  Error err QUARNEL_GUARDED_BY(mu);  // set once with done
  std::optional<Context::Clock::time_point> deadline QUARNEL_GUARDED_BY(mu);
  uint64_t next_id QUARNEL_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks QUARNEL_GUARDED_BY(mu);
  // The callback End is running (0: none) and the thread running it.
  uint64_t running QUARNEL_GUARDED_BY(mu) = 0;
  std::thread::id running_on QUARNEL_GUARDED_BY(mu);
  Context::Registration parent_link QUARNEL_GUARDED_BY(mu);  // our callback on the parent
  // The deadline's timer, dropped as soon as the context ends or goes.
  const TimeSource* timer_source QUARNEL_GUARDED_BY(mu) = nullptr;
  TimerId timer QUARNEL_GUARDED_BY(mu) = 0;

  ~ContextState() {
    // No other handle exists now, so the fields are ours alone.
    mu.AssertHeld();
    if (timer_source && timer) timer_source->Cancel(timer);
  }

  // Ends the context once; later calls do nothing.
  void End(Error why) {
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      err = std::move(why);
    }
    cv.NotifyAll();
    RunCallbacks();
    // Unlink from the parent and drop the timer outside our lock: the parent
    // may be ending too, and the timer source has its own lock.
    Context::Registration link;
    const TimeSource* source;
    TimerId id;
    {
      MutexLock lock(mu);
      link = std::move(parent_link);
      source = std::exchange(timer_source, nullptr);
      id = std::exchange(timer, 0);
    }
    if (source && id) source->Cancel(id);
  }

  // One at a time, so that a registration reset meanwhile either removes its
  // callback before it runs or waits for it to return.
  void RunCallbacks() {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu);
        if (callbacks.empty()) return;
        auto it = callbacks.begin();
        running = it->first;
        running_on = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;  // its captures go before a waiting reset returns
      {
        MutexLock lock(mu);
        running = 0;
      }
      cv.NotifyAll();
    }
  }

  void Unregister(uint64_t id) {
    MutexLock lock(mu);
    if (callbacks.erase(id) > 0) return;
    while (running == id && running_on != std::this_thread::get_id()) cv.Wait(mu);
  }
};

}  // namespace detail

using detail::ContextState;

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!s_) return false;
  MutexLock lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  MutexLock lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  MutexLock lock(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  MutexLock lock(s_->mu);
  while (!s_->done) s_->cv.Wait(s_->mu);
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(s_->mu);
  while (!s_->done) {
    if (!s_->cv.WaitUntil(s_->mu, until)) return s_->done;
  }
  return true;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Registration();
  {
    MutexLock lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return Registration();
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ == 0) return;
  // While End runs a callback it holds the state, so a state already gone
  // has no callback running.
  if (auto s = state_.lock()) s->Unregister(id_);
  id_ = 0;
  state_.reset();
}

void Context::Registration::release() {
  id_ = 0;
  state_.reset();
}

namespace {

std::shared_ptr<ContextState> Derive(const Context& parent, const std::shared_ptr<ContextState>& ps) {
  auto child = std::make_shared<ContextState>();
  if (!ps) return child;
  std::optional<Context::Clock::time_point> inherited;
  {
    MutexLock lock(ps->mu);
    inherited = ps->deadline;
  }
  {
    MutexLock lock(child->mu);
    child->deadline = inherited;
  }
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = ps;
  auto reg = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    Error why;
    {
      MutexLock lock(p->mu);
      why = p->err;
    }
    c->End(why);
  });
  MutexLock lock(child->mu);
  if (!child->done) child->parent_link = std::move(reg);
  return child;
}

CancelFunc MakeCancel(const std::shared_ptr<ContextState>& s) {
  std::weak_ptr<ContextState> weak = s;
  return [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Derive(parent, parent.s_);
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = Derive(parent, parent.s_);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak](Error cause) {
            if (auto c = weak.lock()) c->End(cause ? cause : ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                            const TimeSource& ts) {
  auto s = Derive(parent, parent.s_);
  bool sooner;
  {
    MutexLock lock(s->mu);
    sooner = !s->done && (!s->deadline || deadline < *s->deadline);
    if (sooner) s->deadline = deadline;
  }
  if (sooner) {
    if (deadline <= ts.Monotonic()) {
      s->End(ErrDeadlineExceeded);
    } else {
      std::weak_ptr<ContextState> weak = s;
      TimerId id = ts.Schedule(deadline, [weak] {
        if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
      });
      bool ended;
      {
        MutexLock lock(s->mu);
        ended = s->done;
        if (!ended) {
          s->timer_source = &ts;
          s->timer = id;
        }
      }
      // Ended meanwhile (its parent, or the timer itself): End found no timer
      // to drop, so drop it here.
      if (ended) ts.Cancel(id);
    }
  }
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           const TimeSource& ts) {
  return WithDeadline(parent, ts.Monotonic() + std::chrono::duration_cast<Context::Clock::duration>(timeout), ts);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return WithDeadline(parent, deadline, SystemTime());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithTimeout(parent, timeout, SystemTime());
}

namespace {

// Signals reach a self-pipe; one watcher thread ends the contexts waiting for
// them. Handlers only write(2), which is async-signal-safe. The hub is never
// destroyed (a late signal still finds its pipe); its thread stops at exit.
class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub* h = new SignalHub();
    static detail::ProcessThread thread([] { h->Run(); }, [] { h->Stop(); });
    return *h;
  }

  uint64_t Add(std::vector<int> sigs, std::weak_ptr<ContextState> s) {
    MutexLock lock(mu_);
    uint64_t id = next_++;
    for (int sig : sigs) {
      caught_.insert(sig);
      Install(sig);
    }
    waiters_[id] = {std::move(sigs), std::move(s)};
    return id;
  }

  void Remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    std::vector<int> sigs = it->second.sigs;
    waiters_.erase(it);
    for (int sig : sigs) {
      bool still = false;
      for (auto& [_, w] : waiters_) {
        for (int other : w.sigs) still |= other == sig;
      }
      if (!still) {
        signal(sig, SIG_DFL);
        caught_.erase(sig);
      }
    }
  }

 private:
  struct Waiter {
    std::vector<int> sigs;
    std::weak_ptr<ContextState> state;
  };

  // Never a signal number: tells the watcher to return.
  static constexpr unsigned char kStop = 0;

  SignalHub() {
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    // A full pipe drops a signal rather than block its handler.
    fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    write_fd_ = fds_[1];
  }

  static void Handler(int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = write(write_fd_, &b, 1);
    (void)r;
  }

  static void Install(int sig) {
    struct sigaction sa {};
    sa.sa_handler = Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }

  void Stop() {
    unsigned char b = kStop;
    while (write(fds_[1], &b, 1) < 0 && errno == EINTR) {
    }
  }

  void Run() {
    for (;;) {
      unsigned char b;
      ssize_t n = read(fds_[0], &b, 1);
      if (n != 1) continue;
      if (b == kStop) return;
      std::vector<std::shared_ptr<ContextState>> end;
      {
        MutexLock lock(mu_);
        for (auto& [_, w] : waiters_) {
          for (int sig : w.sigs) {
            if (sig == b) {
              if (auto s = w.state.lock()) end.push_back(s);
            }
          }
        }
      }
      for (auto& s : end) s->End(ErrCanceled);
    }
  }

  static inline int write_fd_ = -1;
  int fds_[2] = {-1, -1};
  Mutex mu_;
  uint64_t next_ QUARNEL_GUARDED_BY(mu_) = 1;
  std::set<int> caught_ QUARNEL_GUARDED_BY(mu_);
  std::map<uint64_t, Waiter> waiters_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace

std::pair<Context, CancelFunc> WithSignals(const Context& parent, std::initializer_list<int> signals) {
  auto s = Derive(parent, parent.s_);
  uint64_t id = SignalHub::Get().Add(std::vector<int>(signals), s);
  auto cancel = MakeCancel(s);
  return {Context(s), [id, cancel] {
            SignalHub::Get().Remove(id);
            cancel();
          }};
}

Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace quarnel
