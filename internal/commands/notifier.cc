/*
 * Passes a node's wake to its waiters, each of which remembers the signal. The notifier's lock and
 * a waiter's lock are never held together. Callbacks run with neither held, so they may call back
 * into both objects.
 */
#include "commands/notifier.h"

#include <algorithm>

namespace quarnel::commands {

std::shared_ptr<Waiter> Notifier::Register(const std::string& node) {
  std::shared_ptr<Waiter> w(new Waiter(this, node));
  MutexLock lock(mu_);
  waiters_[node].push_back(w);
  return w;
}

void Notifier::Wake(const std::string& node) {
  // Holds the waiters alive while they are signalled, even if their owners have let go.
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    MutexLock lock(mu_);
    auto it = waiters_.find(node);
    if (it == waiters_.end()) return;
    taken = std::move(it->second);
    waiters_.erase(it);
  }
  for (const auto& w : taken) w->signal();
}

void Notifier::remove(const Waiter* w) {
  MutexLock lock(mu_);
  auto it = waiters_.find(w->node());
  if (it == waiters_.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [w](const auto& x) { return x.get() == w; }), list.end());
  if (list.empty()) waiters_.erase(it);
}

void Waiter::signal() {
  std::function<void(bool)> fn;
  {
    MutexLock lock(mu_);
    if (signaled_) return;
    signaled_ = true;
    if (!finished_ && callback_) {
      // Set under the lock, so a racing Cancel does not run the callback a second time.
      finished_ = true;
      fn = std::move(callback_);
    }
  }
  cv_.NotifyAll();
  if (fn) fn(true);
}

bool Waiter::Wait(const Context& ctx) {
  // Taking the lock for a moment keeps this notify from falling between the loop's test of the
  // context and its sleep, where it would be lost.
  Context::Registration reg = ctx.OnDone([this] {
    { MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
  bool woken;
  {
    MutexLock lock(mu_);
    while (!signaled_ && !ctx.Done()) cv_.Wait(mu_);
    woken = signaled_;
  }
  reg.reset();
  Cancel();
  return woken;
}

void Waiter::OnWake(std::function<void(bool)> fn) {
  bool woken;
  {
    MutexLock lock(mu_);
    if (finished_) return;
    if (!signaled_ && !cancelled_) {
      callback_ = std::move(fn);
      return;
    }
    finished_ = true;
    woken = signaled_;
  }
  fn(woken);
}

void Waiter::Cancel() {
  n_->remove(this);
  std::function<void(bool)> fn;
  {
    MutexLock lock(mu_);
    cancelled_ = true;
    if (finished_ || !callback_) return;
    finished_ = true;
    fn = std::move(callback_);
  }
  fn(false);
}

}  // namespace quarnel::commands
