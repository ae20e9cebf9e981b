#include "dovrin-db-clients/pool.h"

#include <algorithm>

namespace quarnel::dovrindb {

namespace {

// The pools whose lease this thread holds now; a lease is used and returned
// on the thread that took it.
thread_local std::vector<const Pool*> held;

bool holds(const Pool* p) { return std::find(held.begin(), held.end(), p) != held.end(); }

void forget(const Pool* p) {
  auto it = std::find(held.begin(), held.end(), p);
  if (it != held.end()) held.erase(it);
}

}  // namespace

Result<std::unique_ptr<Pool>> Pool::Open(const Context& ctx, const Config& cfg, int size) {
  std::unique_ptr<Pool> p(new Pool());
  for (int i = 0; i < std::max(size, 1); ++i) {
    auto c = Connect(ctx, cfg);
    if (!c.ok()) return c.error();  // ~Pool closes what was made
    p->conns_.push_back(std::move(*c));
  }
  for (auto it = p->conns_.rbegin(); it != p->conns_.rend(); ++it) p->free_.push_back(it->get());
  return p;
}

Pool::~Pool() { Close(); }

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  if (holds(this)) return ErrNestedLease;
  auto lend = [this](Conn* c) -> Lease {
    held.push_back(this);
    return Lease(this, c);
  };
  auto take = [&]() -> Lease {
    Conn* c = free_.back();
    free_.pop_back();
    return lend(c);
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrPoolClosed;
    if (!free_.empty() && waiters_.empty()) return take();
  }
  if (ctx.Done()) return ctx.Err();
  Waiter me;
  // Registered before the lock is taken, and dropped after it is let go:
  // the callback takes the lock itself.
  auto reg = ctx.OnDone([this, &me] {
    std::lock_guard<std::mutex> lock(mu_);
    me.wake.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return ErrPoolClosed;
  if (!free_.empty() && waiters_.empty()) return take();
  waiters_.push_back(&me);
  me.wake.wait(lock, [&] { return closed_ || me.given || ctx.Done(); });
  if (me.given) return lend(me.given);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  if (closed_) return ErrPoolClosed;
  return ctx.Err();
}

// A connection given back goes to the longest waiter: left free, it would
// go to whoever asks next, often the thread that just gave it back, and a
// waiter could wait while others are served again and again.
void Pool::giveBack(Conn* c) {
  forget(this);
  std::lock_guard<std::mutex> lock(mu_);
  if (waiters_.empty() || closed_) {
    free_.push_back(c);
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->given = c;
  // Under the lock: a waiter is gone once it sees its connection.
  w->wake.notify_one();
}

Pool::Lease::~Lease() {
  if (pool_) pool_->giveBack(conn_);
}

size_t Pool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_.size();
}

void Pool::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (Waiter* w : waiters_) w->wake.notify_one();
  }
  for (auto& c : conns_) c->Close();
}

}  // namespace quarnel::dovrindb
