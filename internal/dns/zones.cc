/*
 * Keeps the managed DNS zones in the database: it registers, reads, changes, binds to a provider
 * and deletes them. Each write puts its row change and a matching event into one atomic batch, so
 * the event history is written along with the table. Changes to an existing zone first read the
 * row's identity and stored binding through one helper, which also detects a missing zone. A new
 * zone starts without a provider reference, and does not count as serving until one is stored and
 * its status is active.
 */
#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dns/store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::dns {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

// scanZone reads these columns by position, so a change to the list must be made there and in
// kZoneColumnCount too.
constexpr const char* kZoneColumns =
    "zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, offer_subdomains, product, created";
constexpr size_t kZoneColumnCount = 9;

// The row must hold at least kZoneColumnCount cells, which both callers check first. Records is
// not a column of the zone and stays unset here; ListDNSZones fills it through countRecords.
DNSZone scanZone(const dovrindb::Row& r) {
  DNSZone z;
  z.ZoneID = cellText(r[0]);
  z.Zone = cellText(r[1]);
  z.ProviderExt = cellText(r[2]);
  z.ProviderAccount = cellText(r[3]);
  z.ProviderZoneRef = cellText(r[4]);
  z.Status = cellText(r[5]);
  z.OfferSubdomains = AsInt64(r[6]) == 1;
  z.Product = cellText(r[7]);
  z.Created = AsInt64(r[8]);
  return z;
}

// Fills the parts the zone events share. The caller still adds the dedupe key and the data.
store::EventSpec zoneEvent(std::string type, std::string_view zone_id, std::string_view actor) {
  store::EventSpec ev;
  ev.Type = std::move(type);
  ev.Aggregate = "dns_zone";
  ev.AggregateID = std::string(zone_id);
  ev.Actor = std::string(actor);
  return ev;
}

// The zone row's identity and the binding an update compares against.
struct ZoneRow {
  std::string xid;
  int64_t rev = 0;
  std::string zone, provider_ext, provider_account, provider_zone_ref;
};

// There are two ways to get no row: a failed query is the error of the Result, while a missing
// zone is a successful Result with an empty optional. Callers test them in that order and turn the
// second into ErrNoSuchZone.
Result<std::optional<ZoneRow>> zoneRow(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id) {
  auto rs = c.Query(ctx,
                    "SELECT xid, x_rev, zone, provider_ext, provider_account, provider_zone_ref FROM dns_zones WHERE "
                    "zone_id=" +
                        Lit(zone_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 6) return std::optional<ZoneRow>();
  const dovrindb::Row& r = rs->Rows[0];
  return std::optional<ZoneRow>(
      ZoneRow{cellText(r[0]), AsInt64(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4]), cellText(r[5])});
}

// Each zone's number of ledger rows, all asked in one round trip; when that
// fails, each on its own, and a count that fails leaves its zone at 0.
void countRecords(const Context& ctx, dovrindb::Conn& c, std::vector<DNSZone>& zones) {
  std::vector<std::string> counts;
  counts.reserve(zones.size());
  for (const DNSZone& z : zones) counts.push_back("SELECT count(*) FROM dns_records WHERE zone_id=" + Lit(z.ZoneID));
  // A result without a row or cell counts as 0.
  auto countOf = [](const dovrindb::ResultSet& rs) {
    return rs.Rows.empty() || rs.Rows[0].empty() ? int64_t{0} : AsInt64(rs.Rows[0][0]);
  };
  std::vector<dovrindb::ResultSet> results;
  // Multi returns an error that tests true on failure, so this branch is the success. Results come
  // back in the order of the statements, which is the order of the zones.
  if (!c.Multi(ctx, counts, &results)) {
    for (size_t i = 0; i < zones.size(); ++i) zones[i].Records = countOf(results[i]);
    return;
  }
  // The same statements again, one by one, so that one failing count does not cost the other zones
  // theirs.
  for (size_t i = 0; i < zones.size(); ++i) {
    auto n = c.Query(ctx, counts[i]);
    if (n.ok()) zones[i].Records = countOf(*n);
  }
}

}  // namespace

// Works on a connection the caller already holds. A missing zone is an empty optional and not an
// error.
Result<std::optional<DNSZone>> dnsZoneByID(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM dns_zones WHERE zone_id=%s", kZoneColumns, Lit(zone_id)));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < kZoneColumnCount) return std::optional<DNSZone>();
  return std::optional<DNSZone>(scanZone(rs->Rows[0]));
}

// Gives the one spelling under which a zone is stored and looked up for duplicates: " Example.COM.
// " is trimmed, loses its last dot and becomes "example.com". Space goes first, as it would
// otherwise hide the outer dots.
std::string normaliseZone(std::string_view zone) {
  std::string_view z = TrimSpace(zone);
  while (!z.empty() && z.front() == '.') z.remove_prefix(1);
  while (!z.empty() && z.back() == '.') z.remove_suffix(1);
  return utf8::AsciiLower(z);
}

// All three must hold: the zone exists, it is active, and it has a provider reference. A newly
// created zone is active but has no reference, so it is not serving yet.
bool zoneServing(const std::optional<DNSZone>& zone) {
  return zone && zone->Status == "active" && !zone->ProviderZoneRef.empty();
}

Result<std::optional<DNSZone>> DNSStore::ZoneByID(const Context& ctx, std::string_view zone_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return dnsZoneByID(ctx, c, zone_id); });
}

Result<std::string> DNSStore::CreateDNSZone(const Context& ctx, const NewDNSZone& zone, std::string_view actor) const {
  const std::string name = normaliseZone(zone.Zone);
  // Checked after normalising, so "localhost." or a name of dots alone is refused as well: its
  // outer dots are gone by now.
  if (name.find('.') == std::string::npos) {
    return Errorf("%w: a zone is a fqdn like hosting.example.com", store::ErrInvalidPlanSpec);
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> {
    // Answers the usual duplicate before anything is written; the unique key below covers the case
    // where another request inserts the name after this query.
    auto taken = c.Query(ctx, "SELECT zone_id FROM dns_zones WHERE zone=" + Lit(name));
    if (!taken.ok()) return taken.error();
    if (!taken->Rows.empty()) return ErrZoneExists;
    const std::string id = "zone_" + randHex(10);
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = zoneEvent("dns.zone_added", id, actor);
    // The id is new, and a zone is added once, so this key needs no time, unlike those of the
    // later events.
    ev.DedupeKey = "zone:" + id + ":added";
    ev.Data = {{"zone", name},
               {"provider_ext", zone.ProviderExt},
               {"provider_account", zone.ProviderAccount},
               {"product", zone.Product}};
    Error err = c.Atomic(
        ctx, {Format("INSERT INTO dns_zones (zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
                     "offer_subdomains, product, created, updated) VALUES (%s,%s,%s,%s,'','active',%d,%s,%d,%d)",
                     Lit(id), Lit(name), Lit(zone.ProviderExt), Lit(zone.ProviderAccount),
                     int64_t{zone.OfferSubdomains ? 1 : 0}, Lit(zone.Product), now, now),
              store::evInsert(ev, st_.Time())});
    // The unique key on the domain settles a registration racing this one.
    if (Is(err, dovrindb::ErrUniqueViolation)) return ErrZoneExists;
    if (err) return err;
    return id;
  });
}

// Stores the account together with the reference, because the reference is valid within that
// account. The account thereby becomes part of the binding that UpdateDNSZone compares.
Error DNSStore::SetZoneProviderRef(const Context& ctx, std::string_view zone_id, std::string_view provider_zone_ref,
                                   std::string_view provider_account, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<ZoneRow>> row = zoneRow(ctx, c, zone_id);
    if (!row.ok()) return row.error();
    if (!*row) return ErrNoSuchZone;
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = zoneEvent("dns.zone_verified", zone_id, actor);
    // A zone can be verified repeatedly, so the time in milliseconds keeps the keys of separate
    // verifications apart.
    ev.DedupeKey = Format("zone:%s:verified:%d", zone_id, now);
    ev.Data = {{"provider_zone_ref", std::string(provider_zone_ref)},
               {"provider_account", std::string(provider_account)}};
    // The UPDATE matches the row only while it still has the xid and x_rev read above.
    return c.Atomic(ctx, {Format("UPDATE dns_zones SET provider_zone_ref=%s, provider_account=%s, updated=%d WHERE "
                                 "xid=%s AND x_rev=%d",
                                 Lit(provider_zone_ref), Lit(provider_account), now, Lit((*row)->xid), (*row)->rev),
                          store::evInsert(ev, st_.Time())});
  });
}

// Replaces every changeable field with the value in the change, including empty ones; the zone's
// name cannot be changed here.
Error DNSStore::UpdateDNSZone(const Context& ctx, std::string_view zone_id, const DNSZoneChange& change,
                              std::string_view actor) const {
  if (change.Status != "active" && change.Status != "paused") {
    return Errorf("%w: status is active or paused", store::ErrInvalidPlanSpec);
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<ZoneRow>> row = zoneRow(ctx, c, zone_id);
    if (!row.ok()) return row.error();
    if (!*row) return ErrNoSuchZone;
    const ZoneRow& was = **row;
    // The reference names a zone of that extension's account; another
    // binding must find its own.
    const bool same_binding = change.ProviderExt == was.provider_ext && change.ProviderAccount == was.provider_account;
    // Suppose a zone was created without an account and verification stored "a2". A change that
    // sends an empty account then differs from the stored binding and clears the reference, so the
    // zone stops serving until it is verified again.
    const std::string zone_ref = same_binding ? was.provider_zone_ref : "";
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = zoneEvent("dns.zone_updated", zone_id, actor);
    ev.DedupeKey = Format("zone:%s:updated:%d", zone_id, now);
    // rebind_needed is true only if this change drops a reference that existed; a new binding on a
    // zone never verified leaves it false.
    ev.Data = {{"provider_ext", change.ProviderExt},
               {"provider_account", change.ProviderAccount},
               {"product", change.Product},
               {"offer_subdomains", change.OfferSubdomains},
               {"status", change.Status},
               {"rebind_needed", !same_binding && !was.provider_zone_ref.empty()}};
    return c.Atomic(ctx, {Format("UPDATE dns_zones SET provider_ext=%s, provider_account=%s, provider_zone_ref=%s, "
                                 "product=%s, offer_subdomains=%d, status=%s, updated=%d WHERE xid=%s AND x_rev=%d",
                                 Lit(change.ProviderExt), Lit(change.ProviderAccount), Lit(zone_ref),
                                 Lit(change.Product), int64_t{change.OfferSubdomains ? 1 : 0}, Lit(change.Status),
                                 now, Lit(was.xid), was.rev),
                          store::evInsert(ev, st_.Time())});
  });
}

Error DNSStore::DeleteDNSZone(const Context& ctx, std::string_view zone_id, std::string_view actor) const {
  // References are looked up before the zone itself. One that is still in use yields
  // ErrDNSZoneReferenced, wrapped with %w so that the API can recognise it with Is and add the
  // list of users.
  Result<placement::PlacementRefs> refs = refs_.ZoneReferences(ctx, zone_id);
  if (!refs.ok()) return refs.error();
  if (refs->Total() > 0) {
    return Errorf("%w by %s \u2014 rebind the plans and let the ledger empty first", ErrDNSZoneReferenced,
                  refs->Describe());
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<std::optional<ZoneRow>> row = zoneRow(ctx, c, zone_id);
    if (!row.ok()) return row.error();
    if (!*row) return ErrNoSuchZone;
    const int64_t now = st_.NowMillis();
    store::EventSpec ev = zoneEvent("dns.zone_removed", zone_id, actor);
    ev.DedupeKey = Format("zone:%s:removed:%d", zone_id, now);
    // The name comes from the row read before the delete; afterwards the event is where it can
    // still be found.
    ev.Data = {{"zone", (*row)->zone}};
    return c.Atomic(ctx, {"DELETE FROM dns_zones WHERE xid=" + Lit((*row)->xid), store::evInsert(ev, st_.Time())});
  });
}

Result<std::vector<DNSZone>> DNSStore::ListDNSZones(const Context& ctx) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<DNSZone>> {
    auto rs = c.Query(ctx, Format("SELECT %s FROM dns_zones", kZoneColumns));
    if (!rs.ok()) return rs.error();
    std::vector<DNSZone> out;
    out.reserve(rs->Rows.size());
    for (const dovrindb::Row& r : rs->Rows) {
      // A row with too few cells is left out, since scanZone would read past its end.
      if (r.size() >= kZoneColumnCount) out.push_back(scanZone(r));
    }
    countRecords(ctx, c, out);
    // The query has no ORDER BY, so the order is made here: oldest first, and zones with equal
    // times keep the order in which the database returned them.
    std::stable_sort(out.begin(), out.end(), [](const DNSZone& a, const DNSZone& b) { return a.Created < b.Created; });
    return out;
  });
}

}  // namespace quarnel::dns
