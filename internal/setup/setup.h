// The install wizard: the HTTP API under "/api/setup/" and the embedded
// installer application, served while no configuration file exists. A
// finish or reconnect writes the configuration and restarts the process
// into console mode. A Server is filled before serving; while it serves its
// handler is safe from any number of request threads, and the one state it
// changes (whether setup has finished, the restart) is behind its own lock.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "http/server.h"

namespace quarnel::setup {

// The engine's entry point for the wizard road. Makes sure a setup key
// exists when `listen` is not a loopback address, prints the install banner
// on `term`, then serves the wizard on `listen` until a finish or reconnect
// replaces the process image with console mode. Returns the exit status:
// 1 when no key could be made or the listener failed, 0 when ctx ended
// first (the engine normally dies by the signal's default action instead).
//
//   servers.InstallWizard = [&](const std::string& path, const std::string& listen, const log::Logger& logger) {
//     return setup::Serve(root, listen, path, kVersion, logger, std::cerr);
//   };
int Serve(const Context& ctx, const std::string& listen, const std::string& config_path, const std::string& version,
          const log::Logger& logger, std::ostream& term);

// True exactly when nothing exists at the configuration path; any other
// outcome of the lookup (a permission error too) means console mode.
bool NeedsSetup(const std::string& config_path);

// Console mode's stand-in for the whole wizard API: 410 for every request.
http::Handler GoneHandler();

// 127.0.0.0/8, ::1 and "localhost", with or without a port.
bool isLoopback(std::string_view addr);

// The host of "host:port", "[v6]:port", "[v6]" or a bare host, without
// brackets and in lower case; "" when the text is none of these.
std::string hostOnly(std::string_view addr);

// The listen address as a browser on this machine reaches it: a wildcard or
// empty host becomes 127.0.0.1, an IPv6 host is bracketed; an address that
// does not split into host and port comes back unchanged.
std::string browserHost(std::string_view addr);

// The canonical form of a typed setup key: upper case, separators dropped,
// the look-alikes I, L and O read as 1, 1 and 0.
std::string normalizeKey(std::string_view key);

// A new key "XXX-XXX-XXXX" over the Crockford base32 alphabet.
Result<std::string> genToken();

class Server {
 public:
  Server() = default;
  // Waits for a restart that has begun: nothing it runs outlives the Server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string ConfigPath;
  std::string Listen;   // the wizard's own listen address
  std::string Token;    // empty: no key is asked for
  std::string Version;  // the engine's version text
  const log::Logger* Log = nullptr;
  // Runs on a thread the Server owns after a successful finish or reconnect
  // has replied; replaces the process image by default. Tests replace it.
  std::function<void()> Restart;

  // "setup-token" in the configuration file's directory.
  std::string tokenPath() const;
  // Reads the kept key or mints and keeps a new one; sets Token. The flag
  // says whether the key was minted by this call.
  Result<std::pair<std::string, bool>> EnsureToken();
  // Constant-time comparison of the normalised forms; everything matches
  // when Token is empty, nothing that normalises to "" otherwise.
  bool matches(std::string_view presented) const;
  // The key in the query parameter "key", else the header "X-Setup-Key".
  bool authorized(const http::Request& r) const;

  // Whether a request naming this Host may be served. Without a key only a
  // loopback name or the listen host passes, so that a page of another site
  // whose name was rebound to this machine cannot drive the wizard; with a
  // key any name passes, the key being what such a page lacks. A request
  // without Host comes from no browser and passes.
  bool servesHost(std::string_view host) const;

  // The wizard's routes and application behind the guards every request
  // passes (servesHost, the cross-origin check; a JSON type for every body),
  // each reply with the security headers. The Server must outlive it.
  http::Handler Handler();

  void serveUI(http::ResponseWriter& w, const http::Request& r) const;
  // The public URL to store: the typed one, else from the request's Host,
  // else from the listen address; one trailing "/" removed.
  std::string resolvePublicURL(const http::Request& r, std::string_view public_url, std::string_view listen) const;

 private:
  void version(http::ResponseWriter& w, http::Request& r) const;
  void status(http::ResponseWriter& w, http::Request& r) const;
  void testDB(http::ResponseWriter& w, http::Request& r) const;
  void finish(http::ResponseWriter& w, http::Request& r);
  void reconnect(http::ResponseWriter& w, http::Request& r);

  // Answers 409 and returns true once setup has finished.
  bool refuseWhenFinished(http::ResponseWriter& w) const;
  // Saves the configuration for console mode, removes the key file, replies
  // and starts the restart. A failed save answers 500 and is returned.
  // Called with finishing_ held.
  Error writeConfigAndFinish(http::ResponseWriter& w, std::string_view listen, std::string_view public_url,
                             const config::Engine& eng);

  // One finish or reconnect at a time: two interleaved ones would each give
  // the application login a new password, and the file could keep the stale one.
  std::mutex finishing_;
  // Set under finishing_ once a finish or reconnect has written the
  // configuration; from then on it stands until the process is replaced.
  std::atomic<bool> finished_{false};
  // The restart, started under finishing_; joined by the destructor.
  std::thread restarter_;
};

// Replaces the running program with itself (same arguments, same
// environment) after 300 ms; exits with status 1 when that fails.
void reexec();

}  // namespace quarnel::setup
