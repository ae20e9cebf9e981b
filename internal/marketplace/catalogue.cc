// Where the marketplace's catalogue and bundles come from: a local
// publisher extension, else the upstream marketplace, whose catalogue is
// remembered for a while; and the upstream shelf for bundles this engine's
// own shelf lacks.
#include <cstdlib>

#include "base/strings.h"
#include "http/headers.h"
#include "marketplace/marketplace_api.h"

namespace quarnel::marketplace {

namespace {

// Also limits how long other callers wait, because remoteCatalog fetches while it holds
// remote_mu_.
constexpr std::chrono::seconds kCatalogTimeout{6};
constexpr size_t kCatalogBytes = size_t{8} << 20;
constexpr std::chrono::seconds kBundleTimeout{60};
// 64 shifted left by 20 bits is 64 MiB; the catalogue's limit is 8 MiB in the same way.
constexpr size_t kBundleBytes = size_t{64} << 20;

// What a "publisher@1" extension answers to "catalog".
struct Listing {
  json::Raw manifest;
  json::Raw price;
  bool featured = false;
};
template <class F>
void JsonFields(F& f, Listing& l) {
  f("manifest", l.manifest);
  f("price", l.price);
  f("featured", l.featured);
}
struct Listings {
  // Optional because publisherCatalog tells the two cases apart: an unset list is no answer at
  // all, an empty one is a catalogue without entries.
  std::optional<std::vector<Listing>> listings;
};
template <class F>
void JsonFields(F& f, Listings& l) {
  f("listings", l.listings);
}

struct RemoteCatalog {
  std::optional<std::vector<CatalogEntry>> catalog;
};
template <class F>
void JsonFields(F& f, RemoteCatalog& c) {
  f("catalog", c.catalog);
}

// GET of url with its own deadline, the body cut after `cap` bytes.
Result<http::ClientResponse> fetch(http::Client& client, const std::string& url, std::chrono::seconds timeout,
                                   size_t cap) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  http::ClientRequest req;
  req.url = url;
  std::string body;
  Result<http::ClientResponse> resp = client.Do(ctx, req, [&](std::string_view chunk) -> Error {
    // The body never grows past cap, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, a chunk of 5 adds 2 bytes and ends the read.
    body.append(chunk.substr(0, cap - body.size()));
    return body.size() >= cap ? http::ErrEndBody : Error();
  });
  cancel();
  if (resp.ok()) resp->body = std::move(body);
  return resp;
}

}  // namespace

// The first source that applies decides: the option when it is set, even if it returns an empty
// string, then a non-empty CP_MOTHERSHIP, then the build's default. Callers take an empty result
// to mean that there is no upstream.
std::string MarketplaceAPI::mothershipBase() const {
  if (opts_.mothership) return opts_.mothership();
  if (const char* env = std::getenv("CP_MOTHERSHIP"); env != nullptr && *env != '\0') return env;
  return QUARNEL_DEFAULT_MOTHERSHIP;
}

// The first match in the store's order wins. A failed store read looks the same to the caller as
// no match, and a row whose manifest does not decode is passed over.
std::optional<std::string> MarketplaceAPI::findByImplements(const Context& ctx, std::string_view contract) {
  Result<std::vector<InstalledExtension>> rows = store_.ListInstalled(ctx);
  if (!rows.ok()) return std::nullopt;
  for (const InstalledExtension& e : *rows) {
    Manifest m;
    if (e.Status == kStatusInstalled && !json::Decode(e.Manifest, m) && m.Provides(contract)) return e.ExtID;
  }
  return std::nullopt;
}

// Nothing means that no local publisher gave a usable answer, whether there is no host, no such
// extension, a failed call or a reply that does not decode. An empty list is an answer.
std::optional<std::vector<CatalogEntry>> MarketplaceAPI::publisherCatalog(const Context& ctx, bool is_public) {
  if (opts_.host == nullptr) return std::nullopt;
  std::optional<std::string> publisher = findByImplements(ctx, "publisher@1");
  if (!publisher) return std::nullopt;
  const wasm::HostCall broker = opts_.broker_for(*publisher);
  Result<std::string> reply = is_public ? opts_.host->InvokePublic(ctx, *publisher, "catalog", broker, "{}")
                                        : opts_.host->Invoke(ctx, *publisher, "catalog", broker, "{}");
  Listings listed;
  if (!reply.ok() || json::Decode(*reply, listed) || !listed.listings) return std::nullopt;
  std::vector<CatalogEntry> out;
  for (const Listing& l : *listed.listings) {
    CatalogEntry e;
    // One unusable or hidden listing is dropped without losing the others.
    if (l.manifest.empty() || json::Decode(l.manifest.text, e.manifest) || e.manifest.id.empty() || e.manifest.hidden) {
      continue;
    }
    Price price;
    // The listing's price replaces the one in the manifest. When it is absent, null or unreadable,
    // the manifest keeps its own.
    if (!l.price.empty() && l.price.text != "null" && !json::Decode(l.price.text, price)) e.manifest.price = price;
    e.featured = l.featured;
    e.available = true;
    out.push_back(std::move(e));
  }
  return out;
}

// The lock is held during the fetch, so callers arriving together wait for one request and share
// its result.
std::optional<std::vector<CatalogEntry>> MarketplaceAPI::remoteCatalog() {
  MutexLock lock(remote_mu_);
  // A remembered failure is returned from here as well, so an upstream that is down is not asked
  // again until the time is up. The monotonic clock keeps changes of the system time out of this.
  if (remote_at_ && time_.Monotonic() - *remote_at_ < kRemoteCatalogTTL) return remote_entries_;
  const std::string base = mothershipBase();
  if (base.empty()) {
    // No upstream: a failed fetch, remembered like one.
    remote_at_ = time_.Monotonic();
    remote_entries_.reset();
    return std::nullopt;
  }
  Result<http::ClientResponse> resp = fetch(*upstream_, base + "/api/market/catalog", kCatalogTimeout, kCatalogBytes);
  // Taken after the request, so the period starts when the answer is in, and before the checks, so
  // that a failure counts too.
  remote_at_ = time_.Monotonic();
  RemoteCatalog doc;
  if (!resp.ok() || resp->status != 200 || json::Decode(resp->body, doc)) {
    // A failed refresh drops the earlier catalogue; old entries are not served in its place.
    remote_entries_.reset();
  } else {
    remote_entries_ = std::move(doc.catalog);
  }
  return remote_entries_;
}

std::optional<CatalogEntry> MarketplaceAPI::findCatalogEntry(const Context& ctx, std::string_view id) {
  // Takes the list by value, so the matching entry can be moved out without touching the
  // remembered catalogue.
  auto find = [id](std::optional<std::vector<CatalogEntry>> entries) -> std::optional<CatalogEntry> {
    if (!entries) return std::nullopt;
    for (CatalogEntry& e : *entries) {
      if (e.manifest.id == id) return std::move(e);
    }
    return std::nullopt;
  };
  // The upstream is asked also when the publisher answers without the id.
  if (std::optional<CatalogEntry> local = find(publisherCatalog(ctx))) return local;
  return find(remoteCatalog());
}

// Any failure, a status other than 200 and an empty body all give nothing, so the caller cannot
// tell an absent bundle from an upstream it could not reach. The id and the version are escaped
// separately, so that each stays a single path segment.
std::optional<std::string> MarketplaceAPI::downloadBundle(std::string_view id, std::string_view version) {
  const std::string base = mothershipBase();
  if (base.empty()) return std::nullopt;
  Result<http::ClientResponse> resp =
      fetch(*upstream_, base + "/api/market/bundle/" + http::PathEscape(id) + "/" + http::PathEscape(version),
            kBundleTimeout, kBundleBytes);
  if (!resp.ok() || resp->status != 200 || resp->body.empty()) return std::nullopt;
  return std::move(resp->body);
}

}  // namespace quarnel::marketplace
