/*
 * Keeps the ledger of DNS records: checks labels, lists rows and adds new ones, without calling a
 * DNS provider. An add is built in two halves: addRecordStatements reads the zone and the rows
 * already there and returns statements, and the caller commits them in one atomic batch, alone as
 * in AddDNSRecord or joined with a removal. The reads give the plain refusal; the unique key
 * inserted with the row decides between writers that read at the same time, and addRefusal turns
 * that collision into the same error.
 */
#include <algorithm>
#include <array>

#include "accounts/store.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dns/store.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::dns {

namespace {

using dovrindb::Lit;
using store::cellText;

// Compared with a trimmed, lower-cased label, so entries must be in lower case.
constexpr std::array<std::string_view, 16> kReservedLabels = {
    "www", "mail", "smtp",  "imap", "pop",  "ns",     "ns1",    "ns2",
    "api", "cp",   "admin", "apt",  "docs", "status", "portal", "@",
};

// scanRecord reads cells by position, so a change of order or number here needs the same change
// there.
constexpr const char* kRecordColumns =
    "record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, created";

DNSRecord scanRecord(const dovrindb::Row& r) {
  DNSRecord rec;
  // A row that is too short gives an empty record instead of reading past its end.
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

// The rows of the zone that also match `also` (a condition or nothing),
// oldest first.
Result<std::vector<DNSRecord>> recordsWhere(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id,
                                            std::string_view also) {
  // The condition is pasted in as it stands; callers quote their values with Lit and begin with "
  // AND".
  auto rs = c.Query(ctx, Format("SELECT %s FROM dns_records WHERE zone_id=%s%s", kRecordColumns, Lit(zone_id), also));
  if (!rs.ok()) return rs.error();
  std::vector<DNSRecord> out;
  out.reserve(rs->Rows.size());
  for (const dovrindb::Row& r : rs->Rows) out.push_back(scanRecord(r));
  // The query states no order. Rows created in the same millisecond keep the order the database
  // returned.
  std::stable_sort(out.begin(), out.end(),
                   [](const DNSRecord& a, const DNSRecord& b) { return a.Created < b.Created; });
  return out;
}

}  // namespace

Error ValidSubdomain(std::string_view label) {
  const std::string l = utf8::AsciiLower(TrimSpace(label));
  // Besides the list, "ns" plus up to two characters is reserved: ns3 and nsab are, nsabc with its
  // five is not.
  const bool reserved = std::find(kReservedLabels.begin(), kReservedLabels.end(), l) != kReservedLabels.end() ||
                        (l.size() >= 2 && l.size() <= 4 && l.starts_with("ns"));
  // Tested before the pattern, so that "@" or "cp" is reported as reserved and not as badly
  // formed.
  if (reserved) return ErrNameReserved;
  if (!std::regex_match(l, kSubdomainPattern)) return ErrSubdomainFormat;
  return Error();
}

Result<std::vector<DNSRecord>> dnsRecordsOf(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id) {
  return recordsWhere(ctx, c, zone_id, "");
}

Result<std::vector<DNSRecord>> dnsRecordsNamed(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id,
                                               std::string_view name) {
  return recordsWhere(ctx, c, zone_id, " AND name=" + Lit(name));
}

Result<std::vector<DNSRecord>> dnsRecordsOfSub(const Context& ctx, dovrindb::Conn& c, std::string_view zone_id,
                                               std::string_view sub_id) {
  return recordsWhere(ctx, c, zone_id, " AND sub_id=" + Lit(sub_id));
}

Result<std::vector<DNSRecord>> DNSStore::ListDNSRecords(const Context& ctx, std::string_view zone_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return dnsRecordsOf(ctx, c, zone_id); });
}

// Joins the parts as given, so callers must normalise name and type first or one name could get
// two keys.
std::string recordKey(std::string_view zone_id, std::string_view name, std::string_view rtype) {
  return Format("%s|%s|%s", zone_id, name, rtype);
}

// Only reads; nothing is stored until the caller runs the returned statements, which belong in one
// batch.
Result<LedgerWrite> addRecordStatements(const Context& ctx, dovrindb::Conn& c, const TimeSource& time,
                                        const NewDNSRecord& rec, std::string_view actor, std::string_view replaces) {
  const std::string name = utf8::AsciiLower(TrimSpace(rec.Name));
  const std::string type = utf8::AsciiUpper(rec.Type);
  auto zone = c.Query(ctx, "SELECT zone_id FROM dns_zones WHERE zone_id=" + Lit(rec.ZoneID));
  if (!zone.ok()) return zone.error();
  if (zone->Rows.empty()) return ErrNoSuchZone;
  // Read first for the plain refusal, and for rows from before the keys
  // that share a name and type with an older row: only the oldest holds
  // the key.
  auto taken = c.Query(ctx, Format("SELECT record_id FROM dns_records WHERE zone_id=%s AND name=%s AND rtype=%s",
                                   Lit(rec.ZoneID), Lit(name), Lit(type)));
  if (!taken.ok()) return taken.error();
  for (const dovrindb::Row& r : taken->Rows) {
    // Each row found must be the one being replaced. With a different or empty `replaces`, one
    // existing row is enough to refuse.
    if (r.empty() || cellText(r[0]) != replaces) return ErrNameInUse;
  }

  LedgerWrite out;
  out.RecordID = "rec_" + randHex(10);
  store::EventSpec ev;
  ev.Type = "dns.record_added";
  ev.Aggregate = "dns_zone";
  ev.AggregateID = rec.ZoneID;
  ev.Actor = std::string(actor);
  ev.OrgID = accounts::ownerOrgOf(ctx, c, rec.SubID);
  // The record id is fresh for each add, so adding a name again after its removal is a new event.
  ev.DedupeKey = "rec:" + out.RecordID + ":added";
  ev.Data = {{"name", name}, {"type", type}, {"value", rec.Value}, {"sub_id", rec.SubID}};
  out.Stmts = {
      Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, sub_id, "
             "created) VALUES (%s,%s,%s,%s,%s,%d,%s,%s,%d)",
             Lit(out.RecordID), Lit(rec.ZoneID), Lit(name), Lit(type), Lit(rec.Value), rec.TTLSeconds,
             Lit(rec.ProviderRef), Lit(rec.SubID), time.NowMillis()),
      Format("INSERT INTO dns_record_keys (rec_key, record_id) VALUES (%s,%s)", Lit(recordKey(rec.ZoneID, name, type)),
             Lit(out.RecordID)),
      store::evInsert(ev, time),
  };
  return out;
}

// Success passes through as the empty error, and other failures keep their own cause.
Error addRefusal(const Error& batch_err) {
  if (Is(batch_err, dovrindb::ErrUniqueViolation)) return ErrNameInUse;
  return batch_err;
}

Result<std::string> DNSStore::AddDNSRecord(const Context& ctx, const NewDNSRecord& rec, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> {
    Result<LedgerWrite> add = addRecordStatements(ctx, c, st_.Time(), rec, actor);
    if (!add.ok()) return add.error();
    if (Error err = addRefusal(c.Atomic(ctx, add->Stmts))) return err;
    return add->RecordID;
  });
}

}  // namespace quarnel::dns
