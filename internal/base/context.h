// Cancellation and deadlines. A Context is a cheap handle on shared state; it
// ends once (cancelled, deadline passed or parent ended) and never restarts.
// Children end with their parent. Safe to use from any thread.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time_source.h"

namespace quarnel {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {
struct ContextState;
}

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root of every tree: never ends. A default-constructed Context is the
  // same, so records can hold one before they are given theirs.
  static Context Background();
  Context() = default;

  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded (or the cause
  // given to the cancel) once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks at most `timeout`; true when the context has ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs fn once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended). Keep fn short and
  // non-blocking. The returned handle unregisters fn when reset or destroyed,
  // so a finished waiter leaves nothing behind on a long-lived context; when
  // fn is running on another thread at that moment, reset waits until it
  // returned, so fn may use whatever lives as long as its handle. Resetting
  // from inside fn does not wait.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();
    // Leaves fn registered for the context's whole life.
    void release();

   private:
    friend class Context;
    Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point, const TimeSource&);
  friend std::pair<Context, CancelFunc> WithSignals(const Context&, std::initializer_list<int>);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// A child that ends when cancel() is called or the parent ends. Calling
// cancel more than once is harmless; call it when done to free the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The same, ending with the error given to cancel (ErrCanceled when empty).
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);

// A child that also ends when `ts` reaches the deadline (its monotonic
// time). Cancelling drops the timer at once. `ts` must outlive the child; a
// tree of contexts keeps to one time source.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline,
                                            const TimeSource& ts);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           const TimeSource& ts);
// The same on SystemTime().
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// A child that ends at the first of the given signals (SIGINT, SIGTERM). The
// signals stay caught until cancel is called, which restores their default.
std::pair<Context, CancelFunc> WithSignals(const Context& parent, std::initializer_list<int> signals);

// Sleeps for d or until ctx ends; returns ctx.Err() when it ended first.
Error SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace quarnel
