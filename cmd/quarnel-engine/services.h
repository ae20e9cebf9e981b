// The engine's long-lived services, built once at start-up in named phases
// and stopped in reverse: a task is joined before anything it uses is
// destroyed, and the store closes last. Used by start-up and shutdown on the
// main thread only; the services themselves are shared by request threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace quarnel::engine {

class EngineServices {
 public:
  // Every task's context derives from root.
  explicit EngineServices(Context root) : root_(std::move(root)) {}
  ~EngineServices() { Stop(); }
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  // Takes a service; at Stop its stop (if any) runs and it is destroyed, in
  // reverse order of adding.
  template <typename T>
  T& Own(std::string name, std::unique_ptr<T> service, std::function<void(T&)> stop = nullptr) {
    T* raw = service.get();
    std::shared_ptr<T> held(std::move(service));
    entries_.push_back({std::move(name), [held, stop = std::move(stop)]() mutable {
                          if (stop) stop(*held);
                          held.reset();
                        }});
    return *raw;
  }

  // Runs task on a thread of its own with a context that ends at Stop (or
  // with root); Stop ends it and joins the thread at this task's place in
  // the order.
  void Start(std::string name, std::function<void(const Context&)> task);

  // Stops and destroys everything added, newest first; later calls do nothing.
  void Stop();

  const Context& root() const { return root_; }
  // The names added so far, oldest first.
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    std::function<void()> stop;
  };
  Context root_;
  std::vector<Entry> entries_;
};

}  // namespace quarnel::engine
