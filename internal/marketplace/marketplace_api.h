// The operators' side of the marketplace in the console: the installed
// extensions and the contracts they serve, installing a signed bundle,
// status changes, uninstalling, an administrator's call of any verb, and
// compiling the installed modules at start-up. Built once at start-up over
// the extension storage, the release key and the extension host (which may
// be absent); safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "exthost/broker.h"
#include "exthost/host.h"
#include "marketplace/manifest.h"
#include "marketplace/store.h"
#include "panel/route_group.h"
#include "trust/trust.h"

namespace quarnel::marketplace {

struct MarketplaceOptions {
  // Preflight bounds are judged against it.
  std::string engine_version;
  // Checks module, manifest and UI signatures.
  const trust::Verifier* release = nullptr;
  // Null: no extension host; installs and calls answer 503.
  exthost::Host* host = nullptr;
  // Binds each call's host calls; given with the host.
  exthost::Broker* broker = nullptr;
};

class MarketplaceAPI : public panel::RouteGroup {
 public:
  MarketplaceAPI(ExtensionStore& store, MarketplaceOptions opts) : store_(store), opts_(std::move(opts)) {}
  std::string_view Name() const override { return "extensions.marketplace"; }
  std::vector<panel::Route> Routes() override;

  struct Loaded {
    int loaded = 0;
    int skipped = 0;  // no module, an unreadable one, or a compile error
  };
  // Compiles the module of every installed row that is not disabled; once,
  // at start-up, before the listeners serve.
  Result<Loaded> LoadExtensions(const Context& ctx);

 private:
  void installed(http::ResponseWriter& w, http::Request& r);
  void implements(http::ResponseWriter& w, http::Request& r);
  void status(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void installBundle(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void uninstall(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void invoke(http::ResponseWriter& w, http::Request& r);

  // The bundle installation: every check, then every write, then the
  // module enters the host; writes the reply.
  void applyBundle(http::ResponseWriter& w, http::Request& r, const Bundle& b, std::string_view actor);
  // Every installed row's version, disabled ones too.
  Result<std::map<std::string, InstalledInfo>> installedInfo(const Context& ctx);

  ExtensionStore& store_;
  const MarketplaceOptions opts_;
};

}  // namespace quarnel::marketplace
