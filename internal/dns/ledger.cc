#include <algorithm>
#include <array>

#include "accounts/store.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dns/store.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::dns {

namespace {

using dovrindb::Lit;
using store::cellText;

constexpr std::array<std::string_view, 16> kReservedLabels = {
    "www", "mail", "smtp", "imap", "pop", "ns", "ns1", "ns2", "api", "cp", "admin", "apt", "docs", "status", "portal", "@",
};

constexpr const char* kRecordColumns = "record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, created";

DNSRecord scanRecord(const dovrindb::Row& r) {
  DNSRecord rec;
  if (r.size() < 9) return rec;
  rec.RecordID = cellText(r[0]);
  rec.ZoneID = cellText(r[1]);
  rec.Name = cellText(r[2]);
  rec.Type = cellText(r[3]);
  rec.Value = cellText(r[4]);
  rec.TTLSeconds = dovrindb::AsInt64(r[5]);
  rec.ProviderRef = cellText(r[6]);
  rec.SubID = cellText(r[7]);
  rec.Created = dovrindb::AsInt64(r[8]);
  return rec;
}

}  // namespace

Error ValidSubdomain(std::string_view label) {
  const std::string l = utf8::AsciiLower(TrimSpace(label));
  const bool reserved = std::find(kReservedLabels.begin(), kReservedLabels.end(), l) != kReservedLabels.end() ||
                        (l.size() >= 2 && l.size() <= 4 && l.starts_with("ns"));
  if (reserved) return ErrNameReserved;
  if (!std::regex_match(l, kSubdomainPattern)) return ErrSubdomainFormat;
  return Error();
}

Result<std::optional<DNSZone>> dnsZoneByID(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id) {
  auto rs = c.Query(ctx, "SELECT zone_id, zone, provider_ext, provider_account, provider_zone_ref, status, "
                         "offer_subdomains FROM dns_zones WHERE zone_id=" +
                             Lit(zone_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 7) return std::optional<DNSZone>();
  const dovrindb::Row& r = rs->Rows[0];
  return std::optional<DNSZone>(DNSZone{cellText(r[0]), cellText(r[1]), cellText(r[2]), cellText(r[3]),
                                        cellText(r[4]), cellText(r[5]), dovrindb::AsInt64(r[6]) == 1});
}

Result<std::vector<DNSRecord>> dnsRecordsOf(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM dns_records WHERE zone_id=%s", kRecordColumns, Lit(zone_id)));
  if (!rs.ok()) return rs.error();
  std::vector<DNSRecord> out;
  out.reserve(rs->Rows.size());
  for (const dovrindb::Row& r : rs->Rows) out.push_back(scanRecord(r));
  std::stable_sort(out.begin(), out.end(),
                   [](const DNSRecord& a, const DNSRecord& b) { return a.Created < b.Created; });
  return out;
}

Result<std::optional<DNSZone>> DNSStore::ZoneByID(const Context& ctx, std::string_view zone_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return dnsZoneByID(ctx, c, zone_id); });
}

Result<std::vector<DNSRecord>> DNSStore::ListDNSRecords(const Context& ctx, std::string_view zone_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return dnsRecordsOf(ctx, c, zone_id); });
}

Result<std::string> DNSStore::AddDNSRecord(const Context& ctx, const NewDNSRecord& rec, std::string_view actor) const {
  const std::string name = utf8::AsciiLower(TrimSpace(rec.Name));
  const std::string type = utf8::AsciiUpper(rec.Type);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> {
    auto zone = c.Query(ctx, "SELECT zone_id FROM dns_zones WHERE zone_id=" + Lit(rec.ZoneID));
    if (!zone.ok()) return zone.error();
    if (zone->Rows.empty()) return ErrNoSuchZone;
    auto taken = c.Query(ctx, Format("SELECT record_id FROM dns_records WHERE zone_id=%s AND name=%s AND rtype=%s",
                                     Lit(rec.ZoneID), Lit(name), Lit(type)));
    if (!taken.ok()) return taken.error();
    if (!taken->Rows.empty()) return ErrNameInUse;

    const std::string id = "rec_" + randHex(10);
    store::EventSpec ev;
    ev.Type = "dns.record_added";
    ev.Aggregate = "dns_zone";
    ev.AggregateID = rec.ZoneID;
    ev.Actor = std::string(actor);
    ev.OrgID = accounts::ownerOrgOf(ctx, c, rec.SubID);
    ev.DedupeKey = "rec:" + id + ":added";
    ev.Data = {{"name", name}, {"type", type}, {"value", rec.Value}, {"sub_id", rec.SubID}};
    Error err = c.Atomic(
        ctx, {Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, "
                     "sub_id, created) VALUES (%s,%s,%s,%s,%s,%d,%s,%s,%d)",
                     Lit(id), Lit(rec.ZoneID), Lit(name), Lit(type), Lit(rec.Value), rec.TTLSeconds,
                     Lit(rec.ProviderRef), Lit(rec.SubID), st_.NowMillis()),
              store::evInsert(ev, st_.Time())});
    if (err) return err;
    return id;
  });
}

}  // namespace quarnel::dns
