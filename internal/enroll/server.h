// The enrolment service on the console listener: a pending node's agent
// trades its one-time token and a certificate request for a client
// certificate, fetches its install script and its binary, and a rented
// server turns a signed bootstrap handle into a fresh token. No session,
// role or origin guard: the token, the node id, the request's key and the
// handle are the only credentials, and none of them is ever logged. Built
// once at start-up and shared; read-only afterwards, so any request thread
// may use it (the binaries' cache has its own lock).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/failure_window.h"
#include "base/log.h"
#include "base/random.h"
#include "base/time_source.h"
#include "ca/ca.h"
#include "enroll/agent_files.h"
#include "http/mux.h"

namespace quarnel::fleet {
struct Node;
}

namespace quarnel::store {
class Store;
}

namespace quarnel::enroll {

// What start-up settles for the service.
struct Settings {
  ca::Root CA;
  std::string PublicURL;                 // the setting public_url
  std::vector<std::string> ControlURLs;  // in order; the last is the public URL's host
  std::string Version;                   // the engine's; no route reads it
  std::string AgentDir;                  // "agents" beside the configuration file
};

// How long a fresh token from a bootstrap handle stays valid.
inline constexpr std::chrono::minutes kBootstrapTokenLife{30};
// The certificates handed to agents.
inline constexpr std::chrono::hours kAgentCertValidity{24 * 90};
// As with sign-in: an address with this many credential failures (unknown
// or spent tokens, forged handles) inside the window is refused (429).
inline constexpr std::chrono::seconds kFailureWindow{60};
inline constexpr int kFailuresPerAddress = 10;

class Server {
 public:
  Server(store::Store& st, Settings settings, const TimeSource& time, RandomSource& random = SystemRandom(),
         std::shared_ptr<const log::Logger> log = log::Default());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The four "/bootstrap/" routes; each keeps a failure of its own inside,
  // so that no report carries the secret in its path.
  Error Routes(http::Mux& mux);

  const Settings& settings() const { return settings_; }
  AgentFiles& agents() { return agents_; }

  // The console's command for a pending node, and the one a rented
  // server's first boot runs.
  std::string InstallCommand(std::string_view token) const;
  std::string BootstrapCommand(std::string_view handle) const;
  // A handle for the node valid until now plus lifetime; fails only when
  // the bootstrap key can be neither read nor made.
  Result<std::string> MintBootstrapHandle(const Context& ctx, std::string_view node_id, std::chrono::seconds lifetime);

 private:
  void enroll(http::ResponseWriter& w, http::Request& r);
  void install(http::ResponseWriter& w, http::Request& r);
  void bootstrapNode(http::ResponseWriter& w, http::Request& r);
  void serveAgent(http::ResponseWriter& w, http::Request& r);

  // Answers 429 (a script's "#" line when script is set) when the
  // request's address is over its failures; true when it did.
  bool refuseFailingAddress(http::ResponseWriter& w, const http::Request& r, bool script);
  void countFailure(const http::Request& r);
  // The pending node whose unexpired token this is.
  Result<fleet::Node> pendingByToken(const Context& ctx, std::string_view token);
  // The key is made on first use and never changes; a failed read never
  // makes one.
  Result<std::string> bootstrapKey(const Context& ctx);
  int64_t nowSeconds() const { return time_.NowMillis() / 1000; }

  store::Store& store_;
  const Settings settings_;
  AgentFiles agents_;
  const TimeSource& time_;
  RandomSource& random_;
  const std::shared_ptr<const log::Logger> log_;
  FailureWindow failures_{kFailureWindow, kFailuresPerAddress};  // by client address
};

// RFC 3339 in UTC with whole seconds and "Z", as agents read expiries.
std::string ExpiryText(int64_t unix_seconds);

}  // namespace quarnel::enroll
