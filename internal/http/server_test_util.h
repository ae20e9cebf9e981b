// Shared by the server's test files (one test binary): dialling a running
// server, one request and its reply, and a value handed from a handler to
// the test. Failures fail the calling test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "http/testing_server.h"

namespace quarnel::http::testing {

inline std::unique_ptr<RawConn> Dial(const RunningServer& s) {
  auto c = RawConn::Dial(s.addr());
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

inline RawResponse Roundtrip(RawConn& c, std::string_view request, bool head = false) {
  EXPECT_FALSE(c.Send(request)) << "send";
  auto r = c.ReadResponse(head);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : RawResponse{};
}

// A value handed from a handler to the test, once.
// As Slot, but every value put is kept until taken, in order: for several
// handlers reporting at about the same time.
template <typename T>
class Queue {
 public:
  void Put(T v) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(v));
    cv_.notify_all();
  }
  T Take(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !values_.empty(); });
    if (values_.empty()) return T{};
    T v = std::move(values_.front());
    values_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> values_;
};

template <class T>
class Slot {
 public:
  void Put(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    cv_.notify_all();
  }
  T Take(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    T v = value_.has_value() ? std::move(*value_) : T{};
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace quarnel::http::testing
