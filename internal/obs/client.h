// The error-reporting client and its hubs. A Client owns one bounded queue
// and one sender thread: capturing never waits for the network (a full queue
// drops the event and counts it), and Flush waits at most its timeout. A Hub
// pairs a client with a scope; the process-wide hub is bound by Init. Client
// and Hub are safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "obs/dsn.h"
#include "obs/event.h"
#include "obs/transport.h"

namespace quarnel::obs {

struct ClientOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  bool attach_stacktrace = false;  // message events carry the capturing thread's stack
  std::string server_name;         // empty: the host name
  size_t queue_capacity = 64;
  std::chrono::milliseconds send_timeout{10000};
  std::shared_ptr<Transport> transport;  // empty: the HTTP transport
  // Event times, back-off and send timeouts; null: the system's.
  const TimeSource* clock = nullptr;
};

struct ClientStats {
  uint64_t sent = 0;     // accepted by the collector (2xx)
  uint64_t dropped = 0;  // queue full, or the collector asked us to back off
  uint64_t failed = 0;   // refused or not delivered
};

class Client {
 public:
  // Fails wrapping ErrBadDSN for an unusable DSN.
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  // Stops the sender at once; events still queued are lost (flush first).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Completes ev from the options and scope, scrubs it and queues it. Returns
  // its event id, or "" when the queue was full.
  std::string Capture(Event ev, const Scope& scope);
  // Waits until every queued event has been handed over, at most timeout.
  // True when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  ClientStats Stats() const;
  const ClientOptions& options() const { return opts_; }

 private:
  Client(ClientOptions opts, DSN dsn);
  void Run();
  void Deliver(const Event& ev);
  void Settle();

  const ClientOptions opts_;
  const DSN dsn_;
  const std::string auth_;
  const std::string url_;
  Channel<Event> queue_;
  Context stop_;
  CancelFunc cancel_;

  Mutex mu_;
  CondVar idle_;
  size_t pending_ QUARNEL_GUARDED_BY(mu_) = 0;  // queued or being sent
  std::atomic<uint64_t> sent_{0}, failed_{0}, backed_off_{0};
  int64_t backoff_until_ms_ = 0;  // touched by the sender thread only

  std::thread sender_;  // last: starts after everything it uses
};

class Hub {
 public:
  Hub() = default;
  Hub(std::shared_ptr<Client> client, Scope scope) : client_(std::move(client)), scope_(std::move(scope)) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::shared_ptr<Client> client() const;
  // Replaces the client (null: reporting off); the scope stays.
  void BindClient(std::shared_ptr<Client> client);
  // The same client with a copy of the scope, changed independently.
  Hub Clone() const;
  // Changes the hub's own scope (tags every later event carries).
  void ConfigureScope(const std::function<void(Scope&)>& fn);
  // A copy of the scope, to decorate one capture without touching the hub.
  Scope CopyScope() const;

  // Each returns the event id, or "" when nothing was queued (no client, or
  // a full queue).
  std::string CaptureMessage(std::string_view message, const Scope& scope, std::string_view logger = "") const;
  std::string CaptureMessage(std::string_view message) const { return CaptureMessage(message, CopyScope()); }
  std::string CaptureError(const Error& err) const;
  // A caught exception that unwound a unit of work (a request, a command).
  std::string Recover(std::exception_ptr panic, const Scope& scope) const;

  // True when nothing is left queued (or there is no client).
  bool Flush(std::chrono::milliseconds timeout) const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<Client> client_ QUARNEL_GUARDED_BY(mu_);
  Scope scope_ QUARNEL_GUARDED_BY(mu_);
};

// The process-wide hub: no client until Init binds one.
Hub& CurrentHub();

}  // namespace quarnel::obs
