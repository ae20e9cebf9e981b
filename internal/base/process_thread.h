// A thread that lives as long as the process (the timer and signal watchers):
// started on first use, stopped and joined while static objects are destroyed
// at exit, so it never runs during the rest of the teardown. Whatever the
// thread and its callers share must itself never be destroyed (allocate it
// and keep it), since other threads may still call in after the join.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace quarnel::detail {

class ProcessThread {
 public:
  // `stop` must make `run` return promptly.
  ProcessThread(std::function<void()> run, std::function<void()> stop)
      : stop_(std::move(stop)), thread_(std::move(run)) {}
  ProcessThread(const ProcessThread&) = delete;
  ProcessThread& operator=(const ProcessThread&) = delete;

  ~ProcessThread() {
    stop_();
    // exit() called from the thread itself cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace quarnel::detail
