// A one-shot hand-off from one thread to another that waits for it: the
// waiter blocks until the poster gives it a value. The poster never touches
// the object after the value is visible, only the futex word's address (a
// wake on a stale word is at most a spurious wake-up for whoever uses that
// memory next, which every futex user tolerates), so a Wakeup may live on
// the waiter's stack and be gone as soon as Wait returns. One waiter, one
// post. Linux only.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace quarnel::dovrindb_server {

class Wakeup {
 public:
  // Values a poster may give; 0 and 1 are the word's own states.
  static constexpr uint32_t kFirstValue = 2;

  // Blocks until Post; returns its value.
  uint32_t Wait() {
    for (;;) {
      uint32_t v = word_.load(std::memory_order_acquire);
      if (v >= kFirstValue) return v;
      if (v == kEmpty && !word_.compare_exchange_weak(v, kSleeping, std::memory_order_acq_rel)) continue;
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }

  // value >= kFirstValue. Wakes the waiter only when it sleeps.
  void Post(uint32_t value) {
    auto* word = reinterpret_cast<uint32_t*>(&word_);
    if (word_.exchange(value, std::memory_order_acq_rel) == kSleeping) {
      syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kSleeping = 1;
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t> word_{kEmpty};
};

}  // namespace quarnel::dovrindb_server
