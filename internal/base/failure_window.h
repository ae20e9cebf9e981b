// Counts failures per key (a client's address, a user name) in a sliding
// window, by the caller's clock in Unix seconds, so that a key with too
// many recent failures can be refused or slowed. Keeps at most a few
// thousand keys; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace quarnel {

class FailureWindow {
 public:
  FailureWindow(std::chrono::seconds window, int limit) : window_(window.count()), limit_(limit) {}
  // Seconds until key is under its limit again; 0 when it is now.
  int64_t Over(const std::string& key, int64_t now_unix);
  void Add(const std::string& key, int64_t now_unix);

 private:
  void Prune(std::vector<int64_t>& times, int64_t now_unix) const;
  int64_t window_;
  int limit_;
  Mutex mu_;
  std::map<std::string, std::vector<int64_t>> hits_ QUARNEL_GUARDED_BY(mu_);  // Unix seconds
};

}  // namespace quarnel
