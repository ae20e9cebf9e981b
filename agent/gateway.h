// The node's TLS gateway: reads the server name from each client's
// ClientHello, relays the connection unchanged (TLS is never terminated here)
// to the instance's loopback listener named by the routes file, and
// redirects plain HTTP to https. One Gateway per process; its route table and
// counters may be read from any thread, Run is called once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/sandbox_net.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "http/conn_shares.h"

namespace quarnel::http {
class ResponseWriter;
class Request;
}  // namespace quarnel::http

namespace quarnel::agent {

// Where the gateway sends one host name.
struct RouteEntry {
  std::string target;  // "127.0.0.1:9000", "[::1]:9000"
  std::string proxy;   // "v2": a PROXY version 2 header goes first
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};
template <class F>
void JsonFields(F& f, RouteEntry& e) {
  f("target", e.target);
  f("proxy", e.proxy, json::kOmitEmpty);
}

// Normalised host name to its route.
using RouteTable = std::map<std::string, RouteEntry>;

inline const Error ErrRoutesVersion = Error::New("routes file: unknown version");

// The routes file (version 1 or 2; a member is an entry object or the bare
// target text). Invalid names and empty targets are dropped.
Result<RouteTable> ParseRoutes(std::string_view data);

struct ServerName {
  std::string name;  // trimmed, one trailing dot removed, lower case
  bool valid = false;
};
ServerName NormalizeServerName(std::string_view name);

// The normalised host name of a ClientHello's server_name extension, "" when
// it has none. body is the handshake message without its 4-byte header.
Result<std::string> ParseClientHelloSNI(std::string_view body);

// Collects a client's first TLS records until its ClientHello is complete,
// fed with whatever the socket returns. Everything fed is kept so that it can
// be forwarded unchanged. Used from one thread.
class ClientHelloReader {
 public:
  enum class Status { kNeedMore, kDone, kFailed };
  Status Feed(std::string_view bytes);
  // Every byte fed, in order: the records read and anything after them.
  const std::string& raw() const { return raw_; }
  const std::string& server_name() const { return name_; }
  const Error& error() const { return err_; }

 private:
  Status Fail(Error err);
  std::string raw_;
  size_t records_end_ = 0;  // bytes of raw_ that are whole records
  std::string handshake_;   // the records' payloads
  std::string name_;
  Error err_;
  Status status_ = Status::kNeedMore;
};

// The plain listener's handler: 301 to the same host and target under
// https, 400 "bad host" for a Host that is not a valid name.
void RedirectHTTPS(http::ResponseWriter& w, http::Request& r);

// The status file the agent's health report reads (readGatewayStatus).
struct GatewayStatus {
  std::string version;
  int64_t routes = 0;
  int64_t active = 0;
  int64_t accepted = 0;
  int64_t refused = 0;
  int64_t updated = 0;  // Unix milliseconds
};
template <class F>
void JsonFields(F& f, GatewayStatus& s) {
  f("version", s.version);
  f("routes", s.routes);
  f("active", s.active);
  f("accepted", s.accepted);
  f("refused", s.refused);
  f("updated", s.updated);
}

// The options of the "gateway" subcommand.
struct GatewayFlags {
  std::string routes;  // routes file the agent maintains
  std::string status;  // status file for the agent's health report; empty: none
  std::string https;   // TLS listener
  std::string http;    // plain listener; empty: off
};

class GatewayNet;

// The time a gateway's connection has to send its hello; once fewer than a
// quarter of the slots are free the crowded one holds, for hellos already
// waiting too, so that slow hellos from many addresses give their slots
// back sooner.
struct GatewayHelloDeadlines {
  std::chrono::nanoseconds usual = std::chrono::seconds(10);
  std::chrono::nanoseconds crowded = std::chrono::seconds(2);
};

class Gateway {
 public:
  static constexpr size_t kSlots = 4096;
  // Connections of one source address still in their hello at once: one
  // address must not be able to hold every slot with hellos that never end.
  static constexpr size_t kSlotsPerHelloSource = 32;  // of all slots, one in this many
  // All connections of one source address, and of its network (a /24 of
  // IPv4, a /64 of IPv6): of all slots, one in this many.
  static constexpr size_t kSlotsPerSource = 4;
  static constexpr size_t kSlotsPerNetwork = 2;
  // A relay whose two sides both stay silent this long is closed.
  static constexpr std::chrono::minutes kRelayIdle{10};

  // An empty route table and `slots` free connection slots (tests give
  // fewer, and other hello deadlines). A newcomer past the slots or a share of them takes the place of
  // the oldest connection still in its hello of the heaviest source within
  // that share's reach, and is closed itself only when none is. An empty
  // status path writes no status file. Relays' idle time is measured on
  // time, which must outlive the gateway.
  Gateway(std::string routes_path, std::string status_path, std::string version, AgentLog log, size_t slots = kSlots,
          const TimeSource& time = SystemTime(), GatewayHelloDeadlines hello = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Loads the routes file when its modification time changed and it parses;
  // otherwise the current table stays.
  void Reload();
  void WriteStatus() const;

  // Opens the TLS listener and, unless http_addr is empty, the plain one:
  // "gateway: listen %s: %w".
  Error Listen(const std::string& https_addr, const std::string& http_addr);
  // Bound addresses once listening ("127.0.0.1:4431"; "" for no listener).
  std::string HttpsAddr() const;
  std::string HttpAddr() const;

  // Serves until ctx ends, reloading every second and writing the status
  // every fifth; then stops accepting, waits up to 10 s for open connections,
  // writes the status and logs how many are still open.
  void Run(const Context& ctx);

  std::shared_ptr<const RouteTable> Routes() const QUARNEL_EXCLUDES(routes_mu_) {
    MutexLock lock(routes_mu_);
    return routes_;
  }
  uint64_t Active() const { return active_.load(); }
  uint64_t Accepted() const { return accepted_.load(); }
  uint64_t Refused() const { return refused_.load(); }

 private:
  friend class GatewayNet;
  friend class GatewayConn;

  // The shares of the slots; a handful for hellos even when slots are few
  // (tests), and never less than that for a source or a network.
  static http::ConnShares::Bounds Shares(size_t slots);

  const std::string routes_path_;
  const std::string status_path_;
  const std::string version_;
  const AgentLog log_;
  // A lock, not std::atomic<std::shared_ptr>: this standard library's
  // version ends a load with a relaxed unlock, so nothing orders that read
  // before the next store (ThreadSanitizer reports it).
  mutable Mutex routes_mu_;
  std::shared_ptr<const RouteTable> routes_ QUARNEL_GUARDED_BY(routes_mu_);
  std::atomic<int64_t> mtime_{-1};  // of the table loaded; -1: none yet
  std::atomic<uint64_t> active_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> refused_{0};
  http::ConnShares shares_;  // the slots
  const TimeSource& time_;
  const GatewayHelloDeadlines hello_;
  // Last: its threads use the members above until they are joined.
  std::unique_ptr<GatewayNet> net_;
};

// The "gateway" subcommand: serves until SIGINT or SIGTERM. Fails only when a
// listener cannot be opened.
Error RunGateway(const GatewayFlags& flags, std::string_view version, AgentLog log);

}  // namespace quarnel::agent
