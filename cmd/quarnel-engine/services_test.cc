/*
 * Checks the stop order with a probe whose destructor raises a flag and whose uses after that are
 * counted, then checks that a task ends once the root context does. The flag and the counters
 * belong to the test, so they can be read after the services are gone.
 */
#include "services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarnel::engine {
namespace {

// A service that notices use after its end.
struct Probe {
  std::atomic<bool>* gone;
  std::atomic<int>* misuse;
  explicit Probe(std::atomic<bool>* g, std::atomic<int>* m) : gone(g), misuse(m) {}
  ~Probe() { gone->store(true); }
  void Use() {
    if (gone->load()) misuse->fetch_add(1);
  }
};

TEST(EngineServices, StopsInReverseSoTasksEndBeforeWhatTheyUse) {
  std::atomic<bool> gone{false};
  std::atomic<int> misuse{0}, uses{0};
  std::vector<std::string> order;
  {
    EngineServices services(Context::Background());
    services.Own("first", std::make_unique<int>(1), std::function<void(int&)>([&](int&) { order.push_back("first"); }));
    Probe& feed = services.Own("feed", std::make_unique<Probe>(&gone, &misuse),
                               std::function<void(Probe&)>([&](Probe&) { order.push_back("feed"); }));
    // A task that keeps using the feed until its context ends, then once more
    // on its way out, as a publisher finishing a batch does.
    services.Start("publisher", [&](const Context& ctx) {
      while (!ctx.Done()) {
        feed.Use();
        // Tells the test that the task is running, so Stop meets it in mid-loop and not before its
        // first use.
        uses.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Had Stop not joined the thread, these 20 ms would leave it time to destroy the feed before
      // the last use.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      feed.Use();
    });
    EXPECT_EQ(services.Names(), (std::vector<std::string>{"first", "feed", "publisher"}));
    while (uses.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    services.Stop();
    EXPECT_TRUE(gone.load());
    EXPECT_TRUE(services.Names().empty());
    services.Stop();  // again: nothing left
  }
  EXPECT_EQ(misuse.load(), 0);
  // The publisher records nothing on stopping, so only the two owned services show, newest first.
  EXPECT_EQ(order, (std::vector<std::string>{"feed", "first"}));
}

TEST(EngineServices, TasksEndWithTheRoot) {
  auto [root, end_root] = WithCancel(Context::Background());
  EngineServices services(root);
  std::atomic<bool> ended{false};
  services.Start("waiter", [&](const Context& ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended.store(true);
  });
  end_root();
  // Joins the task, so ended is settled before it is read.
  services.Stop();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace quarnel::engine
