// The DNS feature's storage: the rule for the subdomains customers pick,
// the zones' reads and the record ledger (ledger.cc), the release of the
// names a subscription claimed but never placed, and the platform records of
// nodes ("n-" and the start of the node's id, type A, no subscription),
// removed at their provider (through the extension host) and from the
// ledger before a node is deleted. DNSStore is stateless; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "exthost/invoker.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::dns {

// ---------------------------------------------------------------------------
// Subdomains, zones and the record ledger (ledger.cc).

inline const Error ErrNameReserved = Error::New("store: that name is reserved", ErrorKind::kInvalid);
inline const Error ErrSubdomainFormat =
    Error::New("store: a subdomain is 3-63 chars of a-z, 0-9 and inner dashes", ErrorKind::kInvalid);
inline const Error ErrNoSuchZone = Error::New("store: no such zone", ErrorKind::kNotFound);
inline const Error ErrNameInUse = Error::New("store: that name is already in use in this zone", ErrorKind::kConflict);

// A label customers may pick: 3 to 63 characters of a-z, 0-9 and inner dashes.
inline const std::regex kSubdomainPattern("^[a-z0-9]([a-z0-9-]{1,61}[a-z0-9])$");

// ErrNameReserved for a label of the reserved set or "ns" and at most two
// more characters, ErrSubdomainFormat for one kSubdomainPattern refuses;
// tested trimmed and lower-cased. Pure.
Error ValidSubdomain(std::string_view label);

struct DNSZone {
  std::string ZoneID;
  std::string Zone;
  std::string ProviderExt;
  std::string ProviderAccount;
  std::string ProviderZoneRef;
  std::string Status;
  bool OfferSubdomains = false;  // offer_subdomains is 1
};

// One ledger row: a name the system has claimed in a managed zone.
struct DNSRecord {
  std::string RecordID;
  std::string ZoneID;
  std::string Name;
  std::string Type;
  std::string Value;
  int64_t TTLSeconds = 0;
  std::string ProviderRef;  // empty while the name is only claimed
  std::string SubID;        // empty for platform and challenge records
  int64_t Created = 0;
};

template <class F>
void JsonFields(F& f, DNSRecord& r) {
  f("record_id", r.RecordID);
  f("zone_id", r.ZoneID);
  f("name", r.Name);
  f("rtype", r.Type);
  f("value", r.Value);
  f("ttl_seconds", r.TTLSeconds, json::kOmitEmpty);
  f("provider_ref", r.ProviderRef, json::kOmitEmpty);
  f("sub_id", r.SubID, json::kOmitEmpty);
  f("created", r.Created);
}

// A ledger row to add; the name is trimmed and lower-cased and the type
// upper-cased, the rest stored as given.
struct NewDNSRecord {
  std::string ZoneID;
  std::string Name;
  std::string Type;
  std::string Value;
  int64_t TTLSeconds = 0;
  std::string ProviderRef;
  std::string SubID;
};

// The zone of that id on the caller's connection; nothing for a missing one.
Result<std::optional<DNSZone>> dnsZoneByID(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id);
// Every ledger row of the zone, oldest first, on the caller's connection.
Result<std::vector<DNSRecord>> dnsRecordsOf(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id);

// What a release removed before it stopped, and why it stopped.
struct Released {
  int64_t Removed = 0;
  Error Err;
};

class DNSStore {
 public:
  // `ext` is the extension host that removes the records at their provider;
  // null when it is not available.
  DNSStore(store::Store& st, exthost::Invoker* ext) : st_(st), ext_(ext) {}

  // Nothing for a missing zone.
  Result<std::optional<DNSZone>> ZoneByID(const Context& ctx, std::string_view zone_id) const;
  // Claims the name in the zone: ErrNoSuchZone, or ErrNameInUse when a row
  // of that name and type is there; else the row with "dns.record_added"
  // (organisation: the subscription's owner). The test and the insert are
  // two statements, so two racing adds can both succeed.
  Result<std::string> AddDNSRecord(const Context& ctx, const NewDNSRecord& rec, std::string_view actor) const;
  Result<std::vector<DNSRecord>> ListDNSRecords(const Context& ctx, std::string_view zone_id) const;

  // Removes the node's platform records, each at its provider and then from
  // the ledger with a "dns.record_removed" event; a record that cannot be
  // removed stops the rest with its error.
  Error removeNodeDNS(const Context& ctx, std::string_view node_id, std::string_view actor) const;

  // The ledger rows of the subscription that no provider holds (an empty
  // provider_ref: claimed, never published), in the order read; none for an
  // empty id.
  Result<std::vector<std::string>> unplacedDNSRows(const Context& ctx, std::string_view sub_id) const;
  // Deletes the ledger row with a "dns.record_removed" event; a missing row
  // is success without a write. Ledger only: no provider is asked.
  Error RemoveDNSRecord(const Context& ctx, std::string_view record_id, std::string_view actor) const;
  // Removes the subscription's unplaced rows in turn; the first failure
  // stops it, with the number removed before.
  Released releaseUnplacedDNS(const Context& ctx, std::string_view sub_id, std::string_view actor) const;

 private:
  store::Store& st_;
  exthost::Invoker* const ext_;  // borrowed; null: not available
};

}  // namespace quarnel::dns
