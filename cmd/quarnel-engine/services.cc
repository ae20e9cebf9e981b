/*
 * Keeps services and task threads as one stack of stop closures, so a task started after a service
 * is joined before that service is destroyed.
 */
#include "services.h"

namespace quarnel::engine {

void EngineServices::Start(std::string name, std::function<void(const Context&)> task) {
  auto [ctx, end] = WithCancel(root_);
  // A std::function needs a copyable closure and std::thread can only move, hence the shared_ptr.
  auto thread = std::make_shared<std::thread>([ctx = ctx, task = std::move(task)] { task(ctx); });
  entries_.push_back({std::move(name), [thread, end = std::move(end)] {
                        end();
                        if (thread->joinable()) thread->join();
                      }});
}

void EngineServices::Stop() {
  while (!entries_.empty()) {
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    e.stop();
  }
}

std::vector<std::string> EngineServices::Names() const {
  std::vector<std::string> names;
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

}  // namespace quarnel::engine
