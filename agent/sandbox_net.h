// The capability broker of one extension invocation on a node: "log" writes
// a line to the agent's log, "net@1" opens byte streams to loopback TCP
// addresses and unix sockets and reads the node's CA bundle; every other
// capability is refused. Streams never outlive the invocation: the broker
// closes them when the invocation's context ends (Bind) or when it is shut
// down (CloseAll). Call may be used from several threads; CloseAll and Bind's
// watcher may run while a read or write waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quarnel::agent {

// One line of the agent's log (which also feeds the log ring shipped with
// health reports).
using AgentLog = std::function<void(std::string_view line)>;
// Writes the line to standard error.
void StderrLog(std::string_view line);

// The whole content of a file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);

// True for a loopback IP literal (127.0.0.0/8, ::1, ::ffff:127.x.y.z), with
// surrounding white space and brackets ignored. Names never pass.
bool LocalOnly(std::string_view host);

// How long a read or write may wait: timeout_ms when 1..30000, else 30 s;
// never past ctx's deadline; never below zero.
std::chrono::milliseconds WaitBudget(const Context& ctx, int64_t timeout_ms);

class LocalBroker {
 public:
  // roots: the CA bundle files tried in order by "roots".
  LocalBroker(std::string ext_id, AgentLog log, std::vector<std::string> roots = DefaultRoots());
  ~LocalBroker();
  LocalBroker(const LocalBroker&) = delete;
  LocalBroker& operator=(const LocalBroker&) = delete;

  static std::vector<std::string> DefaultRoots();

  // Shuts the broker down when ctx ends before CloseAll.
  void Bind(const Context& ctx);
  // Closes every open stream; later operations find none.
  void CloseAll();
  // The host call function of the invocation.
  Result<std::string> Call(const Context& ctx, std::string_view capability, std::string_view operation,
                           std::string_view payload);

  size_t OpenStreams() const;

 private:
  struct Stream;
  Result<std::string> Net(const Context& ctx, std::string_view operation, std::string_view payload);
  Result<std::string> Connect(const Context& ctx, std::string_view payload);
  Result<std::string> Read(const Context& ctx, std::string_view payload);
  Result<std::string> Write(const Context& ctx, std::string_view payload);
  Result<std::string> Close(std::string_view payload);
  Result<std::string> Roots() const;
  std::shared_ptr<Stream> Find(const std::string& id) const;

  const std::string ext_id_;
  const AgentLog log_;
  const std::vector<std::string> roots_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> conns_ QUARNEL_GUARDED_BY(mu_);
  int seq_ QUARNEL_GUARDED_BY(mu_) = 0;
  bool done_ QUARNEL_GUARDED_BY(mu_) = false;  // shut down: no stream may be added
  Context::Registration watcher_;
};

}  // namespace quarnel::agent
