// Node origins (table `node_origins`): which compute-provider extension and
// which of its servers a node is. The operations are methods of Store
// (store.h). Plain records; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "store/installed_extensions.h"
#include "store/plan_placement.h"

namespace quarnel::store {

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
inline const Error ErrNoExtensionHost = Error::New("extension host not available", ErrorKind::kUnavailable);
// The mark of every failure of the provider behind a refresh.
inline const Error ErrProviderFailed = Error::New("provider: failed", ErrorKind::kUnavailable);
inline const Error ErrInvalidDescribeReply =
    Error::Marked(Error::New("provider: invalid describe reply"), ErrProviderFailed);

}  // namespace quarnel::store
