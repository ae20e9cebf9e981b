#include "base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quarnel {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Error err;          // guarded by mu; set once with done
  std::optional<Context::Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  Context::Registration parent_link;                    // our callback on the parent

  // Ends the context once; later calls do nothing.
  void End(Error why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(why);
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // Unlink from the parent outside our lock: the parent may be ending too.
    Context::Registration link;
    {
      std::lock_guard lock(mu);
      link = std::move(parent_link);
    }
  }
};

namespace {

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      lock.unlock();
      if (s) s->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Registration();
  {
    std::lock_guard lock(s_->mu);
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
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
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
  {
    std::lock_guard lock(ps->mu);
    child->deadline = ps->deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = ps;
  auto reg = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    Error why;
    {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    c->End(why);
  });
  std::lock_guard lock(child->mu);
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

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = Derive(parent, parent.s_);
  bool sooner;
  {
    std::lock_guard lock(s->mu);
    sooner = !s->deadline || deadline < *s->deadline;
    if (sooner) s->deadline = deadline;
  }
  if (sooner) {
    if (deadline <= Context::Clock::now()) {
      s->End(ErrDeadlineExceeded);
    } else {
      detail::DeadlineTimer::Get().Add(deadline, s);
    }
  }
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

namespace {

// Signals reach a self-pipe; one watcher thread ends the contexts waiting for
// them. Handlers only write(2), which is async-signal-safe.
class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub* h = new SignalHub();
    return *h;
  }

  uint64_t Add(std::vector<int> sigs, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    for (int sig : sigs) {
      caught_.insert(sig);
      Install(sig);
    }
    waiters_[id] = {std::move(sigs), std::move(s)};
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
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

  SignalHub() {
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    write_fd_ = fds_[1];
    std::thread([this] { Run(); }).detach();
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

  void Run() {
    for (;;) {
      unsigned char b;
      ssize_t n = read(fds_[0], &b, 1);
      if (n != 1) continue;
      std::vector<std::shared_ptr<ContextState>> end;
      {
        std::lock_guard lock(mu_);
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
  std::mutex mu_;
  uint64_t next_ = 1;
  std::set<int> caught_;
  std::map<uint64_t, Waiter> waiters_;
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
