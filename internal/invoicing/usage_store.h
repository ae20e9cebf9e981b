// Usage metering: intervals during which a quantity of a metered resource
// was in use, opened when a provider confirms that the thing runs and closed
// when it stops; the drafter prices the intervals that overlap a period.
// Every "now" is the store's clock. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::invoicing {

inline const Error ErrNoSuchUsageInterval = Error::New("store: no such usage interval");
inline const Error ErrProviderRefRequired =
    Error::New("store: OpenUsage requires a non-empty provider_ref (provider-confirmed)");

inline constexpr std::string_view kUsageOpen = "open";
inline constexpr std::string_view kUsageClosed = "closed";

struct UsageInterval {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string IntervalID;
  std::string EntitlementID;
  std::string SubID;
  std::string ResourceKey;
  std::string CostOwner;
  std::string ProviderRef;
  int64_t Qty = 0;
  int64_t OpenedMs = 0;
  int64_t ClosedMs = 0;  // 0 while open
  std::string State;
  std::string Kind;
  int64_t Created = 0;
  int64_t Updated = 0;
};

// ID and Rev are never written.
template <class F>
void JsonFields(F& f, UsageInterval& u) {
  f("interval_id", u.IntervalID);
  f("entitlement_id", u.EntitlementID);
  f("sub_id", u.SubID);
  f("resource_key", u.ResourceKey);
  f("cost_owner", u.CostOwner);
  f("provider_ref", u.ProviderRef);
  f("qty", u.Qty);
  f("opened_ms", u.OpenedMs);
  f("closed_ms", u.ClosedMs);
  f("state", u.State);
  f("kind", u.Kind);
  f("created", u.Created);
  f("updated", u.Updated);
}

// A metered entitlement term of a subscription, what an interval bills.
struct MeteredTerm {
  std::string EntID;
  std::string ResourceKey;
  std::string CostOwner;

  friend bool operator==(const MeteredTerm&, const MeteredTerm&) = default;
};

inline constexpr std::string_view kUsageColumns =
    "xid, x_rev, interval_id, entitlement_id, sub_id, resource_key, cost_owner, provider_ref, qty, opened_ms, "
    "closed_ms, state, kind, created, updated";

// A row of kUsageColumns; none for a row of fewer cells.
std::optional<UsageInterval> scanUsage(const dovrindb::Row& r);

// Readers on the caller's connection; database errors come back unchanged.
Result<std::optional<UsageInterval>> intervalRow(const Context& ctx, dovrindb::Conn& c, std::string_view interval_id);
// The subscription's terms billed "metered", in the database's order.
Result<std::vector<MeteredTerm>> meteredTermsForSub(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
// Every interval of the subscription, in the database's order.
Result<std::vector<UsageInterval>> subscriptionUsage(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id);
Result<bool> hasOpenUsage(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                          std::string_view resource_key);

class UsageStore {
 public:
  explicit UsageStore(store::Store& st) : st_(st) {}

  // Opens an interval of the term with the "usage.opened" event; the new
  // interval's id. ErrProviderRefRequired, before anything is written, for
  // an empty reference. No guard against a second open interval: callers
  // that must hold one per resource use EnsureUsageOpen.
  Result<std::string> OpenUsage(const Context& ctx, std::string_view sub_id, const MeteredTerm& term,
                                std::string_view provider_ref, int64_t qty, std::string_view actor) const;
  // Closes the interval with the "usage.closed" event, keeping the stored
  // reference when provider_ref is empty. A closed interval is left as it
  // is, without error; ErrNoSuchUsageInterval for an unknown id.
  Error CloseUsage(const Context& ctx, std::string_view interval_id, std::string_view provider_ref,
                   std::string_view actor) const;
  // The subscription's intervals that overlap [from, to), an open one
  // counting as running until `to`; in the database's order.
  Result<std::vector<UsageInterval>> UsageIntervals(const Context& ctx, std::string_view sub_id, int64_t from,
                                                    int64_t to) const;
  // One open interval for each resource key of the subscription's metered
  // terms, opening what is missing. Each open is guarded by the
  // subscription row, so concurrent callers for one subscription open one
  // interval per key. The first failure stops it; what opened stays open.
  // store::ErrNoSuchSubscription when there are terms but no subscription.
  Error EnsureUsageOpen(const Context& ctx, std::string_view sub_id, std::string_view provider_ref, int64_t qty,
                        std::string_view actor) const;
  // Closes every open interval of the subscription; the first failure
  // stops it.
  Error CloseUsageForSub(const Context& ctx, std::string_view sub_id, std::string_view provider_ref,
                         std::string_view actor) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::invoicing
