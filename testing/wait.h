// Waiting in tests without hand-made poll loops or fixed sleeps. Stateless;
// safe from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace quarnel::testing {

// Polls cond (every `every`) until it holds or `timeout` passed; whether it
// held. Keep the timeout generous: a loaded machine is slow, not wrong.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

// Runs fn on a thread of its own; false when it has not returned within
// `limit`. A deadlock then fails the test instead of hanging it (the stuck
// thread is left behind, so fn must not capture what the test frees after a
// failure it goes on from: ASSERT on the result).
bool ReturnsWithin(std::function<void()> fn, std::chrono::milliseconds limit);

}  // namespace quarnel::testing
