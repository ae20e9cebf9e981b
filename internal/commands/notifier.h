// Wake-up of a node's command long polls: a poller registers a Waiter for
// its node before it reads the queue, then waits (blocking, or with a
// callback so that no thread is held); whoever queues a command wakes every
// waiter of that node. One Notifier per engine, shared; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace quarnel::commands {

class Notifier;

// One wait of one poller. A signal that arrives before the wait is kept (the
// channel holds one), so a command queued between Register and Wait is not
// missed. Used once; any thread may wake or cancel it.
class Waiter {
 public:
  // Blocks until woken (true) or ctx ends (false); cancels the waiter.
  bool Wait(const Context& ctx);
  // Runs fn exactly once: with true when woken, with false when cancelled
  // first; at once when the waiter is already woken. fn must not block.
  void OnWake(std::function<void(bool woken)> fn);
  // Unregisters the waiter; a pending callback runs with false. Harmless
  // after a wake and when repeated.
  void Cancel();

  const std::string& node() const { return node_; }

 private:
  friend class Notifier;
  Waiter(Notifier* n, std::string node) : n_(n), node_(std::move(node)) {}
  void signal();

  Notifier* n_;
  const std::string node_;
  Mutex mu_;
  CondVar cv_;
  bool signaled_ QUARNEL_GUARDED_BY(mu_) = false;
  bool cancelled_ QUARNEL_GUARDED_BY(mu_) = false;
  bool finished_ QUARNEL_GUARDED_BY(mu_) = false;  // the callback has been handed out
  std::function<void(bool)> callback_ QUARNEL_GUARDED_BY(mu_);
};

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A new waiter, registered for node until a wake takes it or it is
  // cancelled. The Notifier must outlive it.
  std::shared_ptr<Waiter> Register(const std::string& node);
  // Signals every waiter registered for node and unregisters them; the
  // signals go out after the lock is released and never block.
  void Wake(const std::string& node);

 private:
  friend class Waiter;
  void remove(const Waiter* w);

  Mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> waiters_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::commands
