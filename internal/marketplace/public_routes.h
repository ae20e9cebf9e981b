// The public web routes of extensions: a GET under a prefix an enabled
// extension serves is answered by that extension's "http_request" verb in
// a public slot of the host; every other request goes to the console
// application. The catch-all runs on the I/O thread, so which requests can
// match is decided from a copy of the stored prefixes (Refresh at start and
// after every change this engine makes), and only those run on a worker.
// Built once at start-up; safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_mutex.h"
#include "exthost/host.h"
#include "http/server.h"
#include "marketplace/store.h"

namespace quarnel::marketplace {

// Every reply of an extension's public page carries it as its
// Content-Security-Policy.
inline constexpr std::string_view kPublicPagePolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox";

class PublicRoutes {
 public:
  // At most this many public requests hold a console worker (running or
  // waiting for a public slot); more are answered at once.
  static constexpr int kMaxHeld = exthost::Host::kPublicSlots * 2;

  // host null: no extension host, every request goes to the application.
  PublicRoutes(ExtensionStore& store, exthost::Host* host,
               std::function<wasm::HostCall(const std::string& ext_id)> broker_for)
      : store_(store), host_(host), broker_for_(std::move(broker_for)) {}

  // Reads the stored prefixes into the copy; a failed read keeps the old one.
  Error Refresh(const Context& ctx) QUARNEL_EXCLUDES(mu_);
  // Whether a GET of path may reach an extension (from the copy alone).
  bool MayMatch(std::string_view path) const QUARNEL_EXCLUDES(mu_);
  // For ServerOptions::runs_inline: a request the inner predicate would run
  // inline, unless it may reach an extension.
  std::function<bool(const http::Request&)> RunsInline(std::function<bool(const http::Request&)> inner) const;
  // The catch-all: an extension's page, else `app`.
  http::Handler Handler(http::Handler app);

  // Which enabled extension serves the path: the longest stored prefix,
  // and only when its extension is installed and enabled.
  std::optional<std::string> matchPublicHTTP(const Context& ctx, std::string_view path);
  void servePublicExt(http::ResponseWriter& w, http::Request& r, const std::string& ext_id);

 private:
  ExtensionStore& store_;
  exthost::Host* const host_;
  const std::function<wasm::HostCall(const std::string&)> broker_for_;
  mutable SharedMutex mu_;
  std::vector<std::string> prefixes_ QUARNEL_GUARDED_BY(mu_);
  std::atomic<int> held_{0};
};

}  // namespace quarnel::marketplace
