// A client of the control API whose TLS identity is replaced as one step:
// each identity gets its own HTTP client (its own connection pool and TLS
// sessions), so after a renewal no request goes out on a connection made with
// the replaced certificate. A call that the engine refuses as "not the node's
// current" certificate while a renewal is under way, or after one finished
// since it started, is sent once more with the new identity. Thread-safe;
// built once per use at start-up and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "http/client.h"

namespace quarnel::agent {

// The engine's answer (403) to a certificate it no longer holds as the node's.
inline constexpr std::string_view kStaleIdentityRefusal = "certificate is not the node's current one";

class ControlClient {
 public:
  explicit ControlClient(http::ClientOptions options = {});
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // As http::Client. A call with a streamed body (body_reader) is never sent
  // twice.
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& request,
                                  const http::BodySink& sink = nullptr) QUARNEL_EXCLUDES(mu_);
  Result<http::ClientResponse> Get(const Context& ctx, std::string_view url) QUARNEL_EXCLUDES(mu_);
  Result<http::ClientResponse> Post(const Context& ctx, std::string_view url, std::string_view content_type,
                                    std::string body) QUARNEL_EXCLUDES(mu_);
  void CloseIdleConnections() QUARNEL_EXCLUDES(mu_);

  // A renewal brackets its exchange with the engine and the installation of
  // the new certificate with these, on one thread (whose own calls never wait
  // for the change). replaced: later calls go through a fresh pool.
  void BeginIdentityChange() QUARNEL_EXCLUDES(mu_);
  void EndIdentityChange(bool replaced) QUARNEL_EXCLUDES(mu_);

  // Test hook: runs after a call took its pool and before it is sent.
  void SetBeforeSendForTest(std::function<void()> hook) QUARNEL_EXCLUDES(mu_);

 private:
  struct Pool {
    std::shared_ptr<http::Client> client;
    uint64_t generation = 0;
  };
  Pool Current() QUARNEL_EXCLUDES(mu_);
  // Waits out a change under way (unless this thread makes it); true when the
  // identity is newer than generation.
  bool AwaitNewerThan(const Context& ctx, uint64_t generation) QUARNEL_EXCLUDES(mu_);
  Result<http::ClientResponse> Send(const Context& ctx, const Pool& pool, const http::ClientRequest& request,
                                    const http::BodySink& sink, bool* refused) QUARNEL_EXCLUDES(mu_);

  const http::ClientOptions opts_;
  Mutex mu_;
  CondVar changed_;
  std::shared_ptr<http::Client> current_ QUARNEL_GUARDED_BY(mu_);
  uint64_t generation_ QUARNEL_GUARDED_BY(mu_) = 0;
  bool changing_ QUARNEL_GUARDED_BY(mu_) = false;
  std::thread::id changer_ QUARNEL_GUARDED_BY(mu_);
  std::function<void()> before_send_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::agent
