/*
 * Serves the console's zone routes: each handler decodes the request, calls the store and writes
 * either a JSON reply or the fitting error. The request and reply structs carry their JSON keys in
 * JsonFields functions beside them. Verification is the one route that calls a provider: it loads
 * the zone, asks the candidate accounts for their zones, and stores a reference only if exactly
 * one account matches. The provider calls run between two separate store calls.
 */
#include "dns/zones_api.h"

#include <optional>

#include "base/strings.h"
#include "base/utf8.h"
#include "dns/provider_verbs.h"
#include "panel/reply.h"
#include "providers/accounts.h"

namespace quarnel::dns {

namespace {

using panel::Caller;

// Body of both create and change. Create ignores status, and change ignores zone, as a zone keeps
// its name.
struct ZoneRequest {
  std::string zone, provider_ext, provider_account, product, status;
  bool offer_subdomains = false;
};
template <class F>
void JsonFields(F& f, ZoneRequest& r) {
  f("zone", r.zone);
  f("provider_ext", r.provider_ext);
  f("provider_account", r.provider_account);
  f("product", r.product);
  f("offer_subdomains", r.offer_subdomains);
  f("status", r.status);
}

struct ZonesReply {
  std::vector<DNSZone> zones;
};
template <class F>
void JsonFields(F& f, ZonesReply& r) {
  f("zones", r.zones);
}

struct CreatedReply {
  std::string zone_id;
};
template <class F>
void JsonFields(F& f, CreatedReply& r) {
  f("zone_id", r.zone_id);
}

struct RecordsReply {
  std::vector<DNSRecord> records;
};
template <class F>
void JsonFields(F& f, RecordsReply& r) {
  f("records", r.records);
}

struct VerifiedReply {
  bool ok = true;
  std::string provider_zone_ref, account;
  int64_t project_zones = 0;
};
template <class F>
void JsonFields(F& f, VerifiedReply& r) {
  f("ok", r.ok);
  f("provider_zone_ref", r.provider_zone_ref);
  f("account", r.account);
  f("project_zones", r.project_zones);
}

// The provider zone holds the managed one: the same name in any letter
// case, or a parent domain of it spelt exactly as the zone spells it.
bool holdsZone(std::string_view listed, std::string_view zone) {
  while (!listed.empty() && listed.front() == '.') listed.remove_prefix(1);
  while (!listed.empty() && listed.back() == '.') listed.remove_suffix(1);
  // An empty listed name matches nothing: it differs from the zone, and the dot test below then
  // looks at the zone's last character, which normaliseZone never leaves as a dot.
  if (utf8::EqualFold(listed, zone)) return true;
  // The character before the tail must be a dot. For six.example.com (15 characters) and ample.com
  // (9) the tail fits, but index 15 - 9 - 1 = 5 holds an "x", so it is no parent.
  return zone.size() > listed.size() && zone.ends_with(listed) && zone[zone.size() - listed.size() - 1] == '.';
}

struct ZoneMatch {
  providers::accountRef account;
  std::string provider_ref;
  int64_t zones = 0;  // what that account's reply listed
};

// What a verification found: the matches, and the last failure of a call.
struct Verification {
  std::vector<ZoneMatch> matches;
  std::optional<std::string> failure;
};

// Asks the zone's set account alone, or else each account the provider lists. A failing account
// does not stop the search, so a later one can still match.
Verification findZone(const Context& ctx, exthost::Invoker& ext, const DNSZone& zone) {
  std::vector<providers::accountRef> accounts;
  if (!zone.ProviderAccount.empty()) {
    // A set account has no separate display name here, so the id stands in for it.
    accounts.push_back({zone.ProviderAccount, zone.ProviderAccount});
  } else {
    // A failure here is not recorded; it leaves the list empty, and the default account is asked
    // instead.
    Result<std::string> listed = ext.Invoke(ctx, {zone.ProviderExt, "accounts", "{}"});
    if (listed.ok()) accounts = providers::providerAccounts(*listed);
    // A provider that keeps no accounts is asked once, for its default.
    if (accounts.empty()) accounts.push_back({"", ""});
  }
  Verification out;
  for (const providers::accountRef& account : accounts) {
    Result<std::string> reply =
        ext.Invoke(ctx, {zone.ProviderExt, "zones", json::Encode(AccountRequest{account.ID})});
    if (!reply.ok()) {
      out.failure = reply.error().message();
      continue;
    }
    ProviderZones listed;
    // Decode returns an error that tests true, so this is the case of an unreadable reply.
    if (json::Decode(*reply, listed)) {
      out.failure = "invalid response";
      continue;
    }
    // The call itself can succeed while the reply carries an error of the provider.
    if (!listed.error.empty()) {
      out.failure = listed.error;
      continue;
    }
    for (const ProviderZone& z : listed.zones) {
      if (!holdsZone(z.name, zone.Zone)) continue;
      // The count is the length of the account's whole listing, not the number of matching zones.
      out.matches.push_back({account, z.provider_ref, static_cast<int64_t>(listed.zones.size())});
      // One match per account is enough. The number of matches is therefore the number of accounts
      // that hold the zone, which verifyDNSZone relies on.
      break;
    }
  }
  return out;
}

}  // namespace

// The handlers capture this object, so it must outlive the routes. Those that write also take the
// caller, whose user name becomes the event's actor.
std::vector<panel::Route> ZonesAPI::Routes() {
  return {
      {"GET /api/dns/zones", [this](auto& w, auto& r, const Caller&) { listDNSZones(w, r); }},
      {"POST /api/dns/zones", [this](auto& w, auto& r, const Caller& c) { createDNSZone(w, r, c); }},
      {"PATCH /api/dns/zones/{id}", [this](auto& w, auto& r, const Caller& c) { updateDNSZone(w, r, c); }},
      {"DELETE /api/dns/zones/{id}", [this](auto& w, auto& r, const Caller& c) { deleteDNSZone(w, r, c); }},
      {"GET /api/dns/zones/{id}/references", [this](auto& w, auto& r, const Caller&) { dnsZoneReferences(w, r); }},
      {"GET /api/dns/zones/{id}/records", [this](auto& w, auto& r, const Caller&) { listDNSRecords(w, r); }},
      {"POST /api/dns/zones/{id}/verify", [this](auto& w, auto& r, const Caller& c) { verifyDNSZone(w, r, c); }},
  };
}

void ZonesAPI::listDNSZones(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<DNSZone>> zones = zones_.ListDNSZones(r.Ctx());
  if (!zones.ok()) return panel::writeStoreErr(w, r, zones.error());
  panel::writeJSON(w, ZonesReply{std::move(*zones)});
}

void ZonesAPI::createDNSZone(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  ZoneRequest req;
  // A true result means the body was refused and the reply already written.
  if (panel::readJSON(w, r, req)) return;
  // The braces fill the struct by position. Four of the values are strings, so swapping two would
  // still compile.
  Result<std::string> id = zones_.CreateDNSZone(
      r.Ctx(), {req.zone, req.provider_ext, req.provider_account, req.product, req.offer_subdomains},
      caller.user.Username);
  if (!id.ok()) return panel::writeStoreErr(w, r, id.error());
  panel::writeJSON(w, CreatedReply{std::move(*id)});
}

void ZonesAPI::updateDNSZone(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  ZoneRequest req;
  if (panel::readJSON(w, r, req)) return;
  // A body without a status therefore also reactivates a paused zone. This must come before the
  // store call, which refuses an empty status.
  if (req.status.empty()) req.status = "active";
  Error err = zones_.UpdateDNSZone(
      r.Ctx(), r.PathValue("id"),
      {req.provider_ext, req.provider_account, req.product, req.offer_subdomains, req.status}, caller.user.Username);
  if (err) return panel::writeStoreErr(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

void ZonesAPI::deleteDNSZone(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  const std::string id(r.PathValue("id"));
  Error err = zones_.DeleteDNSZone(r.Ctx(), id, caller.user.Username);
  // This refusal gets a reply of its own that lists the users of the zone next to the message;
  // they are read afresh for it.
  if (Is(err, ErrDNSZoneReferenced)) {
    return panel::writeReferenced(w, err, [&] { return refs_.ZoneReferences(r.Ctx(), id); });
  }
  if (err) return panel::writeStoreErr(w, r, err);
  panel::writeJSON(w, panel::OkReply{});
}

void ZonesAPI::dnsZoneReferences(http::ResponseWriter& w, http::Request& r) {
  Result<placement::PlacementRefs> refs = refs_.ZoneReferences(r.Ctx(), r.PathValue("id"));
  if (!refs.ok()) return panel::writeBadGateway(w, r, refs.error());
  panel::writeJSON(w, *refs);
}

// Does not look up the zone, so an unknown id gives an empty list and not a 404.
void ZonesAPI::listDNSRecords(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<DNSRecord>> records = zones_.ListDNSRecords(r.Ctx(), r.PathValue("id"));
  if (!records.ok()) return panel::writeStoreErr(w, r, records.error());
  panel::writeJSON(w, RecordsReply{std::move(*records)});
}

void ZonesAPI::verifyDNSZone(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  // The zone alone: the listing would count every zone's ledger first.
  Result<std::optional<DNSZone>> zone = zones_.ZoneByID(r.Ctx(), r.PathValue("id"));
  if (!zone.ok()) return panel::writeStoreErr(w, r, zone.error());
  // Checked before the extension host, so an unknown zone is a 404 even where no host exists.
  if (!*zone) return panel::writeErr(w, 404, "no such zone");
  if (ext_ == nullptr) {
    return panel::writeErr(w, 409, "no extension host \u2014 install a dns provider extension first");
  }

  Verification found = findZone(r.Ctx(), *ext_, **zone);
  // A failure is told only when nothing matched. With one account failing and another matching,
  // the verification succeeds.
  if (found.matches.empty()) {
    if (found.failure) return panel::writeErr(w, 502, "provider: " + *found.failure);
    return panel::writeErr(w, 409, "no configured account manages this zone");
  }
  if (found.matches.size() > 1) {
    std::vector<std::string> names;
    // An account without a name is shown by its id, so the operator can tell which ones to choose
    // between.
    for (const ZoneMatch& m : found.matches) names.push_back(m.account.Name.empty() ? m.account.ID : m.account.Name);
    return panel::writeErr(w, 409,
                           "the zone matches in more than one account (" + Join(names, ", ") +
                               ") \u2014 bind it to one explicitly");
  }
  const ZoneMatch& match = found.matches.front();
  // Reads the row again by itself, so a zone deleted while the provider was being asked ends here
  // as an error. The account id is empty when the provider's default account matched.
  Error err = zones_.SetZoneProviderRef(r.Ctx(), (*zone)->ZoneID, match.provider_ref, match.account.ID,
                                        caller.user.Username);
  if (err) return panel::writeStoreErr(w, r, err);
  panel::writeJSON(w, VerifiedReply{true, match.provider_ref, match.account.ID, match.zones});
}

}  // namespace quarnel::dns
