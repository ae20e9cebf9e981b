// Test support: a transport that keeps what it is given and can be told to
// answer a status or to hang until its context ends, and helpers to read an
// envelope back. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs/transport.h"

namespace quarnel::obs::testing {

struct Sent {
  std::string url;
  HeaderList headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

class RecordingTransport : public Transport {
 public:
  Result<Delivery> Send(const Context& ctx, const std::string& url, const HeaderList& headers,
                        const std::string& body) override {
    // Registered before the lock: on an ended context it runs at once.
    auto reg = ctx.OnDone([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    if (hang_) {
      cv_.wait(lock, [&] { return !hang_ || ctx.Done(); });
      if (ctx.Done()) return ctx.Err();
    }
    sent_.push_back(Sent{url, headers, body});
    cv_.notify_all();
    return Delivery{status_, retry_after_};
  }

  void Hang(bool on) {
    std::lock_guard lock(mu_);
    hang_ = on;
    cv_.notify_all();
  }
  void Answer(int status, std::string retry_after = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    retry_after_ = std::move(retry_after);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until at least n sends have begun.
  bool WaitCalls(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  int status_ = 200;
  std::string retry_after_;
  int calls_ = 0;
  std::vector<Sent> sent_;
};

// The event payload of an envelope body (its third line).
inline nlohmann::json EventOf(const std::string& envelope) {
  size_t first = envelope.find('\n');
  size_t second = envelope.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  std::string payload = envelope.substr(second + 1);
  while (!payload.empty() && payload.back() == '\n') payload.pop_back();
  return nlohmann::json::parse(payload, nullptr, false);
}

}  // namespace quarnel::obs::testing
