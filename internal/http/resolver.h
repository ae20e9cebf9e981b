// Name resolution that a caller can stop waiting for: each lookup runs a
// HostResolver on a thread of its own, and the object joins the threads
// still running when it goes. Safe to use from several threads.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/client.h"

namespace quarnel::http {

class ResolverThreads {
 public:
  ResolverThreads() = default;
  ~ResolverThreads() { Join(); }
  ResolverThreads(const ResolverThreads&) = delete;
  ResolverThreads& operator=(const ResolverThreads&) = delete;

  // The resolver's answer, or nullopt when the deadline passed or ctx ended
  // first; then the resolver's context ends and a late answer is dropped, so
  // it never starts a connection.
  std::optional<Result<std::vector<std::string>>> Resolve(const Context& ctx,
                                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                                          const HostResolver& fn, const std::string& host);

  // Waits for the lookups still running.
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::future<void>> running_;  // one per lookup; finished ones are pruned
};

}  // namespace quarnel::http
