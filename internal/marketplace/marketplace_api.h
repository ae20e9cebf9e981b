// The operators' side of the marketplace in the console: the installed
// extensions and the contracts they serve, installing a signed bundle,
// status changes, uninstalling, an administrator's call of any verb, and
// compiling the installed modules at start-up. Built once at start-up over
// the extension storage, the release key and the extension host (which may
// be absent); safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time_source.h"
#include "http/client.h"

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
  // The broker of one call of an extension (exthost::Broker::brokerFor);
  // given with the host.
  std::function<wasm::HostCall(const std::string& ext_id)> broker_for;
  // The upstream marketplace's base URL (no trailing "/"), asked at every
  // fetch; "" means no upstream. Null: CP_MOTHERSHIP, else the build's
  // default.
  std::function<std::string()> mothership;
  // When the upstream catalogue was fetched; null: SystemTime().
  const TimeSource* time = nullptr;
  // Told after an install or uninstall may have changed the stored public
  // prefixes (PublicRoutes::Refresh); may be null.
  std::function<void(const Context&)> prefixes_changed;
};

class MarketplaceAPI : public panel::RouteGroup {
 public:
  MarketplaceAPI(ExtensionStore& store, MarketplaceOptions opts);
  ~MarketplaceAPI() override;
  std::string_view Name() const override { return "extensions.marketplace"; }
  std::vector<panel::Route> Routes() override;

  struct Loaded {
    int loaded = 0;
    int skipped = 0;  // no module, an unreadable one, or a compile error
  };
  // Compiles the module of every installed row that is not disabled; once,
  // at start-up, before the listeners serve.
  Result<Loaded> LoadExtensions(const Context& ctx);

  // The upstream catalogue is remembered this long, a failed fetch too.
  static constexpr std::chrono::seconds kRemoteCatalogTTL{300};
  // The public catalogue is answered from the publisher's listing of at
  // most this age (a shelf upload shows at once).
  static constexpr std::chrono::seconds kPublicCatalogTTL{30};
  // Anonymous catalogue requests held at once (waiting or asking the
  // publisher), as many as the public web routes may hold; more are
  // answered 503 at once.
  static constexpr int kMaxPublicCatalogHeld = exthost::Host::kPublicSlots * 2;

 private:
  void installed(http::ResponseWriter& w, http::Request& r);
  void implements(http::ResponseWriter& w, http::Request& r);
  void status(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void installBundle(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void uninstall(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void invoke(http::ResponseWriter& w, http::Request& r);
  void catalog(http::ResponseWriter& w, http::Request& r);
  void extension(http::ResponseWriter& w, http::Request& r);
  void install(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void marketCatalog(http::ResponseWriter& w, http::Request& r);
  void marketBundle(http::ResponseWriter& w, http::Request& r);
  void publisherBundlePut(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  // The catalogue (catalogue.cc). The first enabled extension serving the
  // contract.
  std::optional<std::string> findByImplements(const Context& ctx, std::string_view contract);
  // The local publisher's listings, asked anew each time (in a public slot
  // for an anonymous caller); nullopt when there is no publisher or it
  // answers garbage.
  std::optional<std::vector<CatalogEntry>> publisherCatalog(const Context& ctx, bool is_public = false);
  // The public catalogue's reply body, through its cache.
  Result<std::string> publicCatalogReply(const Context& ctx) QUARNEL_EXCLUDES(public_mu_);
  // The upstream's listings through the cache; nullopt when there are none.
  std::optional<std::vector<CatalogEntry>> remoteCatalog() QUARNEL_EXCLUDES(remote_mu_);
  std::optional<CatalogEntry> findCatalogEntry(const Context& ctx, std::string_view id);
  // The bundle text from the upstream shelf.
  std::optional<std::string> downloadBundle(std::string_view id, std::string_view version);
  std::string mothershipBase() const;

  // The bundle installation: every check, the claim of its prefixes, then
  // every other write, then the module enters the host; writes the reply.
  void applyBundle(http::ResponseWriter& w, http::Request& r, const Bundle& b, std::string_view actor);
  // Records the extension's prefixes; the one another extension holds when
  // that stops the claim.
  Result<std::optional<std::string>> claimPrefixes(const Context& ctx, const std::string& id,
                                                   const std::vector<std::string>& prefixes);
  // Every row of the extension: the install, module, nav, prefixes and UI.
  Error removeExtension(const Context& ctx, std::string_view id, std::string_view actor);
  // Every installed row's version, disabled ones too.
  Result<std::map<std::string, InstalledInfo>> installedInfo(const Context& ctx);

  ExtensionStore& store_;
  const MarketplaceOptions opts_;
  const TimeSource& time_;
  std::unique_ptr<http::Client> upstream_;
  // Held across the whole upstream fetch, so one fetch serves every waiter.
  Mutex remote_mu_;
  std::optional<MonoTime> remote_at_ QUARNEL_GUARDED_BY(remote_mu_);
  std::optional<std::vector<CatalogEntry>> remote_entries_ QUARNEL_GUARDED_BY(remote_mu_);
  // Held across the publisher call, so one call serves every waiter.
  Mutex public_mu_;
  std::optional<MonoTime> public_at_ QUARNEL_GUARDED_BY(public_mu_);
  uint64_t public_shelf_ QUARNEL_GUARDED_BY(public_mu_) = 0;  // shelf_uploads_ the body was made at
  std::string public_body_ QUARNEL_GUARDED_BY(public_mu_);
  std::atomic<uint64_t> shelf_uploads_{0};
  std::atomic<int> public_held_{0};
};

}  // namespace quarnel::marketplace
