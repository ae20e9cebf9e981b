/*
 * Runs each listener on a thread of its own, waits for the first result or the signal, then drains
 * listeners and scheduler under one deadline. Threads and context callbacks report through a
 * shared Board, and the main thread sleeps on its condition variable. end_drain comes before that
 * wait and end_root after it, so requests in flight keep their context during the grace. Both ways
 * out join every thread.
 */
#include "shutdown.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "layers.h"

namespace quarnel::engine {

namespace {

// What the serving and shutdown tasks report to the main thread.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> first_result;  // guarded by mu
  int drains_left = 0;                // guarded by mu
  bool scheduler_done = false;        // guarded by mu
  bool signalled = false;             // guarded by mu
  std::atomic<bool> drain_failed{false};

  // For a change that mu does not guard, such as the deadline ending: taking mu keeps the wake-up
  // from falling between a waiter's check and its sleep.
  void notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

}  // namespace

Error serveUntilShutdown(ShutdownPlan plan) {
  auto board = std::make_shared<Board>();
  std::vector<std::shared_ptr<http::Server>> servers;
  for (auto& opts : plan.servers) {
    opts.handler = drainAdmission(plan.drain, std::move(opts.handler));
    opts.base = plan.root;
    servers.push_back(std::make_shared<http::Server>(std::move(opts)));
  }

  std::vector<std::thread> serving;
  for (size_t i = 0; i < servers.size(); ++i) {
    serving.emplace_back([board, srv = servers[i]] {
      Error err = srv->Serve();
      std::lock_guard lock(board->mu);
      // Only the first listener to return is recorded; the results that the drain itself brings
      // about come later and must not replace it.
      if (!board->first_result) board->first_result = err;
      board->cv.notify_all();
    });
  }

  auto on_signal = plan.signal.OnDone([board] {
    std::lock_guard lock(board->mu);
    board->signalled = true;
    board->cv.notify_all();
  });
  Error first;
  {
    std::unique_lock lock(board->mu);
    board->cv.wait(lock, [&] { return board->first_result.has_value() || board->signalled; });
    if (board->first_result && !Is(*board->first_result, http::ErrServerClosed)) first = *board->first_result;
  }

  plan.end_drain();
  if (plan.log) plan.log->Info("service draining", {{"grace", plan.grace}});
  // Derived from Background, since a child of the signal's context would already have ended and
  // leave no grace.
  auto [deadline, cancel_deadline] = WithTimeout(Context::Background(), plan.grace);

  {
    std::lock_guard lock(board->mu);
    // Set before any drain thread exists, because each one counts it down.
    board->drains_left = static_cast<int>(servers.size());
  }
  const log::Logger* log = plan.log;
  // Each drain ends by the deadline at the latest, so joining them below
  // waits no longer than the grace; none outlives this function.
  std::vector<std::thread> draining;
  for (auto& srv : servers) {
    draining.emplace_back([board, srv, deadline = deadline, log] {
      if (Error err = srv->Shutdown(deadline)) {
        board->drain_failed.store(true);
        if (log) log->Warn("listener drain", {{"err", err}});
      }
      std::lock_guard lock(board->mu);
      --board->drains_left;
      board->cv.notify_all();
    });
  }
  auto on_scheduler = plan.scheduler_done.OnDone([board] {
    std::lock_guard lock(board->mu);
    board->scheduler_done = true;
    board->cv.notify_all();
  });
  auto on_deadline = deadline.OnDone([board] { board->notify(); });

  auto all_done = [&] { return board->drains_left == 0 && board->scheduler_done; };
  bool clean;
  {
    std::unique_lock lock(board->mu);
    board->cv.wait(lock, [&] { return all_done() || deadline.Done(); });
    // A failed Shutdown counts down too, so drains_left reaching 0 does not by itself mean a clean
    // drain.
    clean = all_done() && !deadline.Done() && !board->drain_failed.load();
  }

  cancel_deadline();
  if (clean) {
    plan.end_root();
    for (auto& t : draining) t.join();
    for (auto& t : serving) t.join();
    if (plan.log) plan.log->Info("service drain complete");
    return first;
  }

  plan.end_root();
  for (auto& srv : servers) srv->Close();
  {
    std::unique_lock lock(board->mu);
    board->cv.wait_for(lock, kForcedWait, all_done);
  }
  for (auto& t : draining) t.join();
  for (auto& t : serving) t.join();
  // The listener's error goes in as text only; the wrapped error, which Is can find, is
  // ErrShutdownIncomplete.
  if (first) return Errorf("%s\n%w", first.message(), ErrShutdownIncomplete);
  return ErrShutdownIncomplete;
}

}  // namespace quarnel::engine
