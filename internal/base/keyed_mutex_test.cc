#include "base/keyed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

TEST(KeyedMutex, OneHolderPerKeyAndOtherKeysFree) {
  KeyedMutex locks;
  {
    KeyedMutex::Guard a = locks.Lock("a");
    // Another key is taken at once while "a" is held (no wait, or this hangs).
    std::thread other([&] { KeyedMutex::Guard b = locks.Lock("b"); });
    other.join();
    EXPECT_EQ(locks.Size(), 1u) << "b's entry went with its guard";
  }
  EXPECT_EQ(locks.Size(), 0u);

  // Many threads on two keys: never two inside one key at once, every turn
  // taken, and no entry left behind.
  std::atomic<int> inside[2] = {0, 0};
  std::atomic<int> overlaps = 0;
  int turns[2] = {0, 0};  // written under the key only
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int k = t % 2;
      for (int i = 0; i < 500; ++i) {
        KeyedMutex::Guard g = locks.Lock(k == 0 ? "x" : "y");
        if (inside[k].fetch_add(1) != 0) overlaps.fetch_add(1);
        ++turns[k];
        inside[k].fetch_sub(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(turns[0], 2000);
  EXPECT_EQ(turns[1], 2000);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace quarnel
