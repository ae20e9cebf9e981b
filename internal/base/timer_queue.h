// Pending timers ordered by deadline, for the time sources. Not thread-safe:
// the owner holds its own lock around every call and runs what PopDue hands
// out after releasing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quarnel::detail {

class TimerQueue {
 public:
  using Time = std::chrono::steady_clock::time_point;

  uint64_t Add(Time when, std::function<void()> fn) {
    uint64_t id = next_id_++;
    by_time_.emplace(std::make_pair(when, id), std::move(fn));
    when_.emplace(id, when);
    return id;
  }

  bool Cancel(uint64_t id) {
    auto it = when_.find(id);
    if (it == when_.end()) return false;
    by_time_.erase(std::make_pair(it->second, id));
    when_.erase(it);
    return true;
  }

  std::optional<Time> Next() const {
    if (by_time_.empty()) return std::nullopt;
    return by_time_.begin()->first.first;
  }

  // The earliest timer due at `now`, removed; empty when none is due.
  std::function<void()> PopDue(Time now) {
    if (by_time_.empty() || by_time_.begin()->first.first > now) return nullptr;
    auto node = by_time_.extract(by_time_.begin());
    when_.erase(node.key().second);
    return std::move(node.mapped());
  }

  size_t size() const { return when_.size(); }

 private:
  uint64_t next_id_ = 1;  // 0 never names a timer
  std::map<std::pair<Time, uint64_t>, std::function<void()>> by_time_;
  std::unordered_map<uint64_t, Time> when_;
};

}  // namespace quarnel::detail
