// The DNS feature's storage: the managed zones (zones.cc), the rule for the
// subdomains customers pick and the record ledger (ledger.cc), whose one
// row per zone, name and type the table dns_record_keys keeps, the release
// of the names a subscription claimed but never placed, the platform
// records of nodes (nodeLabel, type A, no subscription), removed at their
// provider (through the extension host) and from the ledger before a node
// is deleted, and the records of hosted instances, published at the zone's
// provider and kept in the ledger (instance_dns.cc). DNSStore is
// stateless; safe from any thread.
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
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"
#include "exthost/invoker.h"
#include "placement/store.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::dns {

// ---------------------------------------------------------------------------
// Subdomains, zones (zones.cc) and the record ledger (ledger.cc).

inline const Error ErrNameReserved = Error::New("store: that name is reserved", ErrorKind::kInvalid);
inline const Error ErrSubdomainFormat =
    Error::New("store: a subdomain is 3-63 chars of a-z, 0-9 and inner dashes", ErrorKind::kInvalid);
inline const Error ErrNoSuchZone = Error::New("store: no such zone", ErrorKind::kNotFound);
inline const Error ErrNameInUse = Error::New("store: that name is already in use in this zone", ErrorKind::kConflict);
inline const Error ErrZoneExists = Error::New("store: that zone is already registered", ErrorKind::kConflict);
inline const Error ErrDNSZoneReferenced = Error::New("store: DNS zone is still referenced", ErrorKind::kConflict);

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
  std::string ProviderZoneRef;  // empty until verified
  std::string Status;
  bool OfferSubdomains = false;  // offer_subdomains is 1
  std::string Product;
  int64_t Created = 0;
  int64_t Records = 0;  // ledger rows; counted by ListDNSZones only
};

template <class F>
void JsonFields(F& f, DNSZone& z) {
  f("zone_id", z.ZoneID);
  f("zone", z.Zone);
  f("provider_ext", z.ProviderExt);
  f("provider_account", z.ProviderAccount);
  f("provider_zone_ref", z.ProviderZoneRef, json::kOmitEmpty);
  f("status", z.Status);
  f("offer_subdomains", z.OfferSubdomains);
  f("product", z.Product, json::kOmitEmpty);
  f("created", z.Created);
  f("records", z.Records, json::kOmitEmpty);
}

// A zone to register; the domain is normalised, the rest stored as given.
struct NewDNSZone {
  std::string Zone;
  std::string ProviderExt;
  std::string ProviderAccount;
  std::string Product;
  bool OfferSubdomains = false;
};

// What an update sets of a zone, all of it: its binding, product, offer
// and status ("active" or "paused").
struct DNSZoneChange {
  std::string ProviderExt;
  std::string ProviderAccount;
  std::string Product;
  bool OfferSubdomains = false;
  std::string Status;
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

// One ledger change as statements, for a batch of the caller's: the record's
// row, its key row in dns_record_keys and its event.
struct LedgerWrite {
  std::string RecordID;
  std::vector<std::string> Stmts;
};

// The add of rec, read on the caller's connection: ErrNoSuchZone, or
// ErrNameInUse when a row of that name and type is there other than the
// row `replaces` (which the same batch removes); else a new row with its key
// and "dns.record_added" (organisation: the subscription's owner). A batch
// that holds them fails with dovrindb::ErrUniqueViolation when a concurrent
// add took the name first: addRefusal reads that as ErrNameInUse.
Result<LedgerWrite> addRecordStatements(const Context& ctx, dovrindb::Conn& c, const TimeSource& time,
                                        const NewDNSRecord& rec, std::string_view actor,
                                        std::string_view replaces = {});
Error addRefusal(const Error& batch_err);
// The removal of the row, its key row and "dns.record_removed".
std::vector<std::string> removeRecordStatements(const DNSRecord& row, const TimeSource& time,
                                                std::string_view actor);

// The key that keeps one row per zone, name and type.
std::string recordKey(std::string_view zone_id, std::string_view name, std::string_view rtype);

// A domain as zones are stored: trimmed, without dots at either end,
// lower-cased. Pure.
std::string normaliseZone(std::string_view zone);
// The zone of that id on the caller's connection; nothing for a missing one.
Result<std::optional<DNSZone>> dnsZoneByID(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id);
// Whether instances and their certificates may use the zone: found,
// "active" and verified (a provider zone reference).
bool zoneServing(const std::optional<DNSZone>& zone);
// Ledger rows of the zone, oldest first, on the caller's connection: every
// one, those of a name (any type), those of a subscription.
Result<std::vector<DNSRecord>> dnsRecordsOf(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id);
Result<std::vector<DNSRecord>> dnsRecordsNamed(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id,
                                               std::string_view name);
Result<std::vector<DNSRecord>> dnsRecordsOfSub(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id,
                                               std::string_view sub_id);

// ---------------------------------------------------------------------------
// Records of hosted instances (instance_dns.cc).

// Replies of a DNS provider that do not decode.
inline const Error ErrProviderZonesUnreadable = Error::New("provider zones unreadable");
inline const Error ErrProviderAnswerUnreadable = Error::New("provider answer unreadable");

// The actor of the instance records' ledger writes.
inline constexpr std::string_view kInstanceDNSActor = "saga";
// Every record the system writes lives this long.
inline constexpr int64_t kRecordTTL = 300;

// Labels from the random half of an id: "n-" or "i-" and 12 lower-cased
// characters. A 26-character id (a row id or an instance id without "ins_")
// begins with a counter or a mint time, equal for ids made close together
// and predictable, and carries its random bytes from the 14th character on;
// a shorter id gives its first 12 characters, all of it when shorter still.
// Pure.
std::string nodeLabel(std::string_view node_id);
std::string instanceHostLabel(std::string_view inst_id);

// A provider-relative record name: `name` (relative to the managed zone,
// "@" its apex) made full, then "@" when that is the provider zone
// `parent`, without the suffix "." + parent when it ends so, else the full
// name. Pure.
std::string providerRelativeName(std::string_view name, std::string_view zone, std::string_view parent);

// What a hosted instance's records are made of, as its row holds them.
struct InstanceDNS {
  std::string SubID;
  std::string ZoneID;  // empty: the instance has no records
  std::string Hostname;
  std::string IPMode;  // "dedicated", or shared in any other case
  std::string IP;
  std::string NodeID;
};

// What a release removed before it stopped, and why it stopped.
struct Released {
  int64_t Removed = 0;
  Error Err;
};

class DNSStore {
 public:
  // `ext` is the extension host that publishes and removes the records at
  // their provider; null when it is not available, and the instance
  // records' provider calls answer exthost::ErrNoExtensionHost.
  DNSStore(store::Store& st, exthost::Invoker* ext) : st_(st), ext_(ext), refs_(st) {}

  // Registers the zone, trimmed, without dots at its ends and lower-cased,
  // "active" and unverified: ErrInvalidPlanSpec (wrapped) for a name without
  // a dot, ErrZoneExists for a domain registered already.
  Result<std::string> CreateDNSZone(const Context& ctx, const NewDNSZone& zone, std::string_view actor) const;
  // The end of a verification: the provider's reference of the zone that
  // holds it and the account that manages it.
  Error SetZoneProviderRef(const Context& ctx, std::string_view zone_id, std::string_view provider_zone_ref,
                           std::string_view provider_account, std::string_view actor) const;
  // Replaces the zone's settings; the provider zone reference survives only
  // when extension and account stay, otherwise the zone waits for another
  // verification.
  Error UpdateDNSZone(const Context& ctx, std::string_view zone_id, const DNSZoneChange& change,
                      std::string_view actor) const;
  // ErrDNSZoneReferenced (wrapped with what refers) while a plan, a live
  // instance or a ledger row refers to the zone; ErrNoSuchZone.
  Error DeleteDNSZone(const Context& ctx, std::string_view zone_id, std::string_view actor) const;
  // Every zone with its number of ledger rows, oldest first.
  Result<std::vector<DNSZone>> ListDNSZones(const Context& ctx) const;

  // Nothing for a missing zone.
  Result<std::optional<DNSZone>> ZoneByID(const Context& ctx, std::string_view zone_id) const;
  // Claims the name in the zone (addRecordStatements) in one batch, so two
  // racing adds of one name and type leave one row.
  Result<std::string> AddDNSRecord(const Context& ctx, const NewDNSRecord& rec, std::string_view actor) const;
  Result<std::vector<DNSRecord>> ListDNSRecords(const Context& ctx, std::string_view zone_id) const;

  // The records of a hosted instance in its zone. A dedicated one has its
  // host label's "A" at its address; any other its node's record (the node
  // label's "A" at the address, no subscription, shared by the node's
  // instances) and its host label's "CNAME" to that record. Each record not
  // in the ledger with a provider reference and its value is published at
  // the zone's provider, then its ledger row written, replacing in the same
  // batch a stale or reserved row of that name and type. Refuses with
  // "zone %s is not serving (unverified or paused)", and with ErrNameInUse,
  // before any provider call, when a row of a record's name belongs to
  // another owner (another subscription or the platform for a host record,
  // any subscription for a node record). No zone or no host name: nothing.
  Error ensureCloudDNS(const Context& ctx, const InstanceDNS& inst) const;
  // Withdraws every ledger row of the subscription in the zone, oldest
  // first: at the provider when the zone still exists and both the row and
  // the zone carry their reference, then from the ledger. The node's record
  // stays. A missing zone still cleans the ledger; the first failure stops
  // the rest and leaves its row.
  Error removeCloudDNS(const Context& ctx, std::string_view zone_id, std::string_view sub_id) const;
  // The provider zone that holds the managed zone: its name as the zone's
  // provider lists it for the zone's reference, without dots at its ends
  // and lower-cased (as a verification compares it).
  Result<std::string> providerParent(const Context& ctx, const DNSZone& zone) const;
  // Creates or replaces the record of that provider-relative name and type
  // at the zone's provider (TTL kRecordTTL); the provider's reference.
  Result<std::string> upsertProviderRecord(const Context& ctx, std::string_view name, std::string_view type,
                                           std::string_view value, const DNSZone& zone) const;
  // The name of the subscription's oldest ledger row in the zone (the
  // subdomain its signup reserved); empty when there is none or the ledger
  // cannot be read.
  std::string reservedLabelFor(const Context& ctx, std::string_view zone_id, std::string_view sub_id) const;
  // A new instance's host label in the zone: the subscription's reserved
  // name, else instanceHostLabel of its id.
  std::string instanceLabel(const Context& ctx, std::string_view zone_id, std::string_view sub_id,
                            std::string_view inst_id) const;

  // Removes the node's platform records, each at its provider and then from
  // the ledger with a "dns.record_removed" event; a record that cannot be
  // removed stops the rest with its error.
  Error removeNodeDNS(const Context& ctx, std::string_view node_id, std::string_view actor) const;

  // The ledger rows of the subscription that no provider holds (an empty
  // provider_ref: claimed, never published), in the order read; none for an
  // empty id.
  Result<std::vector<std::string>> unplacedDNSRows(const Context& ctx, std::string_view sub_id) const;
  // Deletes the ledger row and its key with a "dns.record_removed" event; a
  // missing row is success without a write. Ledger only: no provider is
  // asked.
  Error RemoveDNSRecord(const Context& ctx, std::string_view record_id, std::string_view actor) const;
  // Removes the subscription's unplaced rows in turn; the first failure
  // stops it, with the number removed before.
  Released releaseUnplacedDNS(const Context& ctx, std::string_view sub_id, std::string_view actor) const;

 private:
  store::Store& st_;
  exthost::Invoker* const ext_;  // borrowed; null: not available
  const placement::ReferenceStore refs_;
};

}  // namespace quarnel::dns
