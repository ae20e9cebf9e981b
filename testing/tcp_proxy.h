// A fault-injecting TCP proxy for tests: listens on a free 127.0.0.1 port
// and forwards each connection to a target, and on request cuts every
// connection, refuses new ones or delays the bytes it forwards. Owns one
// thread for accepting and one per connection; all methods are thread-safe.
//
//   auto proxy = quarnel::testing::TcpProxy::Start("127.0.0.1", db.port());
//   ASSERT_TRUE(proxy.ok()) << proxy.error().message();
//   connect to (*proxy)->addr() ...; (*proxy)->CutAll();
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quarnel::testing {

class TcpProxy {
 public:
  static Result<std::unique_ptr<TcpProxy>> Start(std::string target_host, int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:PORT"

  // Closes both sides of every open connection now.
  void CutAll();
  // While set, a new connection is closed as soon as it is accepted.
  void RefuseNew(bool refuse) { refuse_ = refuse; }
  // Each chunk waits this long before it is forwarded (either direction).
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  // Connections accepted and forwarded so far (refused ones not counted).
  int Accepted() const { return accepted_; }

 private:
  TcpProxy() = default;
  void AcceptLoop();
  void Pump(int client, int server);

  std::string target_host_;
  int target_port_ = 0;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the accept loop
  std::atomic<bool> refuse_{false};
  std::atomic<int64_t> delay_ms_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  Mutex mu_;
  struct Link {
    int client, server;
  };
  std::vector<Link> links_ QUARNEL_GUARDED_BY(mu_);  // open connections
  std::vector<std::thread> pumps_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::testing
