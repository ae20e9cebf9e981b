// The DNS provider verbs' documents as this package sends and reads them:
// "zones", "upsert_record" and "delete_record". Plain records; every reply
// may carry "error", a refusal when not empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::dns {

// Maps the provider verbs' requests and replies to JSON through one JsonFields overload per
// struct, which hands a visitor each wire key with a reference to its member. Because the
// references are mutable, the same list can serve json::Encode and json::Decode, so a key changed
// here changes in both directions. Nested values go through the visitor too, as with the zone list
// and the upserted record.
struct AccountRequest {
  std::string account;
};
template <class F>
void JsonFields(F& f, AccountRequest& r) {
  f("account", r.account);
}

struct ProviderZone {
  std::string provider_ref, name;
};
template <class F>
void JsonFields(F& f, ProviderZone& z) {
  f("provider_ref", z.provider_ref);
  f("name", z.name);
}
struct ProviderZones {
  std::string error;
  std::vector<ProviderZone> zones;
};
template <class F>
void JsonFields(F& f, ProviderZones& r) {
  f("error", r.error);
  f("zones", r.zones);
}

struct UpsertRecordRequest {
  std::string account, zone_ref, name, type, value;
  int64_t ttl_seconds = 0;
};
template <class F>
void JsonFields(F& f, UpsertRecordRequest& r) {
  f("account", r.account);
  f("zone_ref", r.zone_ref);
  f("name", r.name);
  f("type", r.type);
  f("value", r.value);
  f("ttl_seconds", r.ttl_seconds);
}

struct ProviderRecordRef {
  std::string provider_ref;
};
template <class F>
void JsonFields(F& f, ProviderRecordRef& r) {
  f("provider_ref", r.provider_ref);
}
struct UpsertRecordReply {
  std::string error;
  ProviderRecordRef record;
};
template <class F>
void JsonFields(F& f, UpsertRecordReply& r) {
  f("error", r.error);
  f("record", r.record);
}

// removeNodeDNS fills this by position, and all three members are strings: reordering them would
// still compile but send values under the wrong keys.
struct DeleteRecordRequest {
  std::string account, zone_ref, record_ref;
};
template <class F>
void JsonFields(F& f, DeleteRecordRequest& r) {
  f("account", r.account);
  f("zone_ref", r.zone_ref);
  f("record_ref", r.record_ref);
}
// For removeNodeDNS an empty status or "done" completes the deletion; any other status is an error
// and keeps the ledger row.
struct DeleteRecordReply {
  std::string error, status;
};
template <class F>
void JsonFields(F& f, DeleteRecordReply& r) {
  f("error", r.error);
  f("status", r.status);
}

}  // namespace quarnel::dns
