#include "base/failure_window.h"

#include <algorithm>

namespace quarnel {

namespace {

constexpr size_t kMaxTrackedKeys = 4096;

}  // namespace

void FailureWindow::Prune(std::vector<int64_t>& times, int64_t now) const {
  std::erase_if(times, [&](int64_t t) { return now - t >= window_; });
}

int64_t FailureWindow::Over(const std::string& key, int64_t now) {
  MutexLock lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) return 0;
  Prune(it->second, now);
  if (static_cast<int>(it->second.size()) < limit_) return 0;
  // The oldest failure that keeps the key at its limit leaves the window then.
  int64_t oldest = it->second[it->second.size() - static_cast<size_t>(limit_)];
  return std::max<int64_t>(1, oldest + window_ - now);
}

void FailureWindow::Add(const std::string& key, int64_t now) {
  MutexLock lock(mu_);
  if (hits_.size() >= kMaxTrackedKeys && !hits_.count(key)) {
    for (auto it = hits_.begin(); it != hits_.end();) {
      Prune(it->second, now);
      it = it->second.empty() ? hits_.erase(it) : std::next(it);
    }
    // Still full of live keys: forget the lot rather than grow without end.
    if (hits_.size() >= kMaxTrackedKeys) hits_.clear();
  }
  std::vector<int64_t>& times = hits_[key];
  Prune(times, now);
  times.push_back(now);
}

}  // namespace quarnel
