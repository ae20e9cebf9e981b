// Node origins (table `node_origins`): which compute-provider extension and
// which of its servers a node is. The operations are methods of store::Store
// (store.h). Plain records; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "dovrin-db-clients/dovrindb.h"
#include "exthost/invoker.h"

namespace quarnel::marketplace {
struct InstalledExtension;
}
namespace quarnel::plans {
struct GrantPlacement;
}
namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

struct NodeOrigin {
  std::string NodeID;
  std::string ExtID;
  std::string ExtName;  // filled on read from the installed extension
  std::string ExtSlug;  // the `slug` of its manifest, filled on read
  std::string Account;
  std::string ProviderRef;
  std::string Region;
  json::Raw Attrs;      // the provider's last description; empty when none
  std::string Source;   // "declared", "discovered" or "created"
  int64_t Created = 0;  // Unix milliseconds
  int64_t Updated = 0;
};

template <class F>
void JsonFields(F& f, NodeOrigin& o) {
  f("node_id", o.NodeID);
  f("ext_id", o.ExtID);
  f("ext_name", o.ExtName, json::kOmitEmpty);
  f("ext_slug", o.ExtSlug, json::kOmitEmpty);
  f("account", o.Account, json::kOmitEmpty);
  f("provider_ref", o.ProviderRef);
  f("region", o.Region, json::kOmitEmpty);
  f("attrs", o.Attrs, json::kOmitEmpty);
  f("source", o.Source);
  f("created", o.Created);
  f("updated", o.Updated);
}

// An origin with the row it was read from, for guarded writes.
struct OriginRow {
  std::string RowID;
  int64_t Rev = 0;
  NodeOrigin Origin;
};

inline constexpr std::string_view kComputeContract = "compute-provider@1";

inline const Error ErrNotBoundToProvider = Error::New("store: node is not bound to a provider", ErrorKind::kNotFound);
inline const Error ErrServerBoundElsewhere =
    Error::New("store: that provider server is already bound to another node", ErrorKind::kConflict);
inline const Error ErrNotComputeProvider =
    Error::New("store: extension does not implement compute-provider@1", ErrorKind::kInvalid);
// Always returned wrapped with the reason, so callers still recognise it.
inline const Error ErrOriginInvalid = Error::New("store: origin is invalid", ErrorKind::kInvalid);
// The mark of every failure of the provider behind a refresh.
inline const Error ErrProviderFailed = Error::New("provider: failed", ErrorKind::kUnavailable);
inline const Error ErrInvalidDescribeReply =
    Error::Marked(Error::New("provider: invalid describe reply"), ErrProviderFailed);

// On one connection: the node's origin row; the node's origin with its
// extension's name and slug; those names and slugs for several origins.
Result<std::optional<OriginRow>> originRowOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);
Result<std::optional<NodeOrigin>> nodeOriginOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);
void decorateOrigins(const Context& ctx, dovrindb::Conn& c, std::vector<NodeOrigin>& origins);

// The nodes' origins over the store's connections. Built once at start-up:
// it holds the lock that keeps one provider server bound to one node.
class OriginStore {
 public:
  // `extensions` is the extension host the refresh asks the provider
  // through; null when it is not available.
  OriginStore(store::Store& st, exthost::Invoker* extensions) : st_(st), ext_(extensions) {}

  Result<std::optional<OriginRow>> originRowOf(const Context& ctx, std::string_view node_id);
  Result<std::optional<NodeOrigin>> NodeOriginOf(const Context& ctx, std::string_view node_id);
  Result<std::vector<NodeOrigin>> ListNodeOrigins(const Context& ctx, std::string_view ext_id);
  // The installed, enabled extension when it implements compute-provider@1.
  Result<marketplace::InstalledExtension> ComputeProvider(const Context& ctx, std::string_view ext_id);
  // Binds or rebinds the node; one provider server is bound to one node at
  // most, even when two bindings race.
  Result<NodeOrigin> SetNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view actor,
                                   const NodeOrigin& input);
  Error RefreshNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view region, std::string_view actor,
                          std::string_view description);
  Error ClearNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view actor);
  // Asks the provider (through the extension host, verb "describe") and
  // refreshes the origin with its answer; no origin or an unknown server
  // changes nothing; without a host, exthost::ErrNoExtensionHost.
  Error RefreshOriginFromProvider(const Context& ctx, std::string_view node_id, std::string_view actor);
  // Why the node does not fit the placement's provider and regions; empty
  // when it fits.
  std::string placementReason(const Context& ctx, std::string_view node_id, const plans::GrantPlacement& placement);

 private:
  store::Store& st_;
  exthost::Invoker* const ext_;  // borrowed; null: not available
  // Held from the check that a provider server is free to the batch that
  // binds it.
  Mutex origin_bind_mu_;
};

}  // namespace quarnel::fleet
