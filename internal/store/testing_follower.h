// Test support: a followed cache (the session cache, the logins'
// organisations) following its table on a thread of its own, from
// construction until Stop or destruction. For tests only.
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"
#include "store/followed.h"

namespace quarnel::store::testing {

class Follower {
 public:
  // Returns once the cache follows the table, or after 30 s (see following).
  explicit Follower(FollowedTable& cache) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&cache, ctx = ctx] { cache.Run(ctx); });
    following_ = cache.WaitFollowing(std::chrono::seconds(30));
  }
  ~Follower() { Stop(); }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  bool following() const { return following_; }
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
  bool following_ = false;
};

}  // namespace quarnel::store::testing
