// The control API: the engine's mutually authenticated listener for enrolled
// node agents (reports, command delivery, desired state). One Server per
// engine, filled once at start-up; its handlers keep no state between
// requests but the count of each node's long polls, and are safe from any
// thread. Route registration (Handle,
// HTTPServer) belongs to start-up's thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "ca/ca.h"
#include "commands/notifier.h"
#include "commands/relay.h"
#include "commands/store.h"
#include "events/feed.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/tls.h"

namespace quarnel::fleet {
struct Node;
}

namespace quarnel::store {
class Store;
}

namespace quarnel::control {

// How long a command long poll waits before it answers 204; it stays below
// the agent's 40 s client time-out.
inline constexpr std::chrono::seconds kPollBudget{25};
// The listener's limits for reading a request and writing its reply.
inline constexpr std::chrono::seconds kReadTimeout{15};
inline constexpr std::chrono::seconds kWriteTimeout{15};
// The time a connection has to finish its handshake once the listener holds
// three quarters of its cap, those already handshaking too (else the HTTP
// layer's 10 s).
inline constexpr std::chrono::seconds kBusyHandshakeTimeout{2};
// Handshaking connections from one address at once. Nodes behind one NAT
// share an address; their handshakes are short, so this rarely bites them.
inline constexpr size_t kMaxHandshakingPerAddr = 64;
// Long polls of one node at once: an agent restart leaves the old one
// waiting until its budget ends.
inline constexpr int kMaxPollsPerNode = 2;
// Where transfer staging lives when Options::TransferDir is empty.
inline constexpr std::string_view kDefaultTransferDir = "/var/lib/quarnel-engine/transfers";

// What start-up fills once; pointers are borrowed and must outlive the
// Server. An absent Log, Hub or Notify turns its use off.
struct Options {
  commands::SecretRelay* Relay = nullptr;
  // The engine's one command queue, whose completions also record the
  // verdicts of the features above it; null: a queue of the server's own,
  // which records the role verdict only.
  commands::CommandStore* Commands = nullptr;
  std::string TransferDir;
  store::Store* Store = nullptr;
  http::Certificate ServerCert;
  http::CertPool CAPool;  // the control-plane root alone
  ca::Root CA;
  std::string Listen;
  std::shared_ptr<const log::Logger> Log;
  events::Hub* Hub = nullptr;
  commands::Notifier* Notify = nullptr;
  std::string SentryDSN;
  std::string Environment;
  std::vector<std::string> ControlURLs;
  // The listener's connection cap, from start-up's share of the descriptor
  // limit; zero leaves the HTTP layer's default.
  size_t MaxConnections = 0;

  // Its end answers every waiting command poll at once (the engine's
  // shutdown), as a spent budget does.
  Context Stopping = Context::Background();
  // Report times come from here.
  const TimeSource* Time = &SystemTime();
  // Test-only: a long-poll budget other than kPollBudget (zero keeps it).
  std::chrono::milliseconds TestOnlyPollBudget{0};
};

// Whether a transfer or migration id may name a staging directory.
bool ValidTransferID(std::string_view id);
// The transfer root the options select: TransferDir, or the default.
std::string TransferRoot(const Options& o);

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one of the table's routes whose feature is built elsewhere
  // (renewal, transfers); until given a handler they answer 404. Fails for
  // another pattern, a second handler, or after HTTPServer.
  Error Handle(std::string_view pattern, http::Handler handler);

  // The listener: Listen, TLS 1.2+ with client certificates required and
  // verified against CAPool, the time-outs and the route table. The Server
  // must outlive the http::Server built from it.
  Result<http::ServerOptions> HTTPServer();

  // The node the request's client certificate belongs to, or nothing after
  // answering the request itself (401, 403 or 503).
  std::optional<fleet::Node> authNode(http::ResponseWriter& w, http::Request& r) const;

  const Options& options() const { return o_; }

  // Long polls waiting now, over all nodes.
  size_t PollsWaiting() const;

 private:
  class Poll;

  // Long polls in flight by node; a node may hold kMaxPollsPerNode.
  class PollSlots {
   public:
    bool Take(const std::string& node) QUARNEL_EXCLUDES(mu_);
    void Give(const std::string& node) QUARNEL_EXCLUDES(mu_);
    size_t Total() const QUARNEL_EXCLUDES(mu_);

   private:
    mutable Mutex mu_;
    std::map<std::string, int, std::less<>> held_ QUARNEL_GUARDED_BY(mu_);  // no zero counts
    size_t total_ QUARNEL_GUARDED_BY(mu_) = 0;
  };

  void report(http::ResponseWriter& w, http::Request& r);
  void agentConfig(http::ResponseWriter& w, http::Request& r);
  void commands(http::ResponseWriter& w, http::Request& r);
  void commandResult(http::ResponseWriter& w, http::Request& r);
  void payload(http::ResponseWriter& w, http::Request& r);
  void extBundle(http::ResponseWriter& w, http::Request& r);
  void desiredState(http::ResponseWriter& w, http::Request& r);
  void status(http::ResponseWriter& w, http::Request& r);

  void removeFinishedTransfers(const Context& ctx, const std::string& node_id);
  std::chrono::milliseconds pollBudget() const;
  void warn(std::string_view msg, std::initializer_list<log::Attr> attrs) const;
  void info(std::string_view msg, std::initializer_list<log::Attr> attrs) const;

  const Options o_;
  std::map<std::string, http::Handler, std::less<>> reserved_;  // the reserved routes given a handler
  std::unique_ptr<http::Mux> mux_;                              // built by the first HTTPServer
  mutable PollSlots polls_;                                     // the one state shared by requests
};

}  // namespace quarnel::control
