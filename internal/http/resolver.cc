/*
 * Runs each lookup on its own thread while the caller waits for an answer, a deadline or the end
 * of its context. Both sides share ownership of one State, so a late answer still has somewhere to
 * go after the caller has left.
 */
#include "http/resolver.h"

#include <condition_variable>
#include <exception>
#include <memory>

namespace quarnel::http {

std::optional<Result<std::vector<std::string>>> ResolverThreads::Resolve(
    const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline, const HostResolver& fn,
    const std::string& host) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result = Error::New("no answer");
  };
  auto st = std::make_shared<State>();
  auto [rctx, stop_resolver] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // Destroying a future from std::async waits for its thread, so only finished ones are erased
    // here.
    std::erase_if(running_, [](std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    running_.push_back(std::async(std::launch::async, [st, fn, rctx = rctx, host] {
      Result<std::vector<std::string>> r = Error::New("resolver failed");
      try {
        r = fn(rctx, host);
      } catch (const std::exception& e) {
        r = Errorf("resolver failed: %s", e.what());
      }
      {
        std::lock_guard lock(st->mu);
        st->result = std::move(r);
        st->done = true;
      }
      st->cv.notify_all();
    }));
  }
  Context::Registration wake = ctx.OnDone([st] { st->cv.notify_all(); });
  std::unique_lock lock(st->mu);
  auto ready = [&] { return st->done || ctx.Done(); };
  bool answered = deadline ? st->cv.wait_until(lock, *deadline, ready) : (st->cv.wait(lock, ready), true);
  // The wait also ends when ctx does, so done must be checked before result counts as an answer.
  answered = answered && st->done;
  std::optional<Result<std::vector<std::string>>> out;
  if (answered) out = st->result;
  lock.unlock();
  stop_resolver();
  return out;
}

void ResolverThreads::Join() {
  std::lock_guard lock(mu_);
  // Clearing blocks until each lookup has returned.
  running_.clear();
}

}  // namespace quarnel::http
