// A bounded multi-producer channel whose publish never waits: a value that
// finds the channel full is dropped and counted. Receivers either block with
// a Context or are woken through a notify hook (for asynchronous waiters).
// Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace quarnel {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v unless the channel is full or closed; never blocks.
  bool TryPublish(T v) {
    std::function<void()> notify;
    {
      MutexLock lock(mu_);
      if (closed_ || queue_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      queue_.push_back(std::move(v));
      notify = notify_;
    }
    cv_.NotifyOne();
    if (notify) notify();
    return true;
  }

  // Next value; nullopt once the channel is closed and drained, or ctx ends.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      { MutexLock lock(mu_); }
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    while (queue_.empty() && !closed_ && !ctx.Done()) cv_.Wait(mu_);
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  // Wakes receivers; values already queued can still be received.
  void Close() {
    std::function<void()> notify;
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      notify = notify_;
    }
    cv_.NotifyAll();
    if (notify) notify();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // Called after each queued value and on close, outside the lock. The hook
  // must not block; it typically posts a read to an I/O loop.
  void SetNotify(std::function<void()> fn) {
    MutexLock lock(mu_);
    notify_ = std::move(fn);
  }

  size_t Size() const {
    MutexLock lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }
  uint64_t Dropped() const {
    MutexLock lock(mu_);
    return dropped_;
  }

 private:
  std::optional<T> PopLocked() QUARNEL_REQUIRES(mu_) {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> queue_ QUARNEL_GUARDED_BY(mu_);
  bool closed_ QUARNEL_GUARDED_BY(mu_) = false;
  uint64_t dropped_ QUARNEL_GUARDED_BY(mu_) = 0;
  std::function<void()> notify_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel
