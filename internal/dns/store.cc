/*
 * Deletes DNS ledger rows along two paths: a node's platform records, withdrawn at their provider
 * first, and a subscription's names without a provider reference, which need the ledger alone.
 * Both end in the same statement builder, run as one atomic batch so that row, key and event
 * change together. Each record has its own batch, so a failure keeps earlier removals and a
 * repeated call takes up the rows that remain.
 */
#include "dns/store.h"

#include <optional>

#include "base/json.h"
#include "dns/provider_verbs.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::dns {

namespace {

using dovrindb::Lit;

// Joins a ledger row with its zone's provider settings, so the provider loop needs no further
// reads. Only the members which that loop and removeRecordStatements use are filled in row.
struct PlatformRecord {
  DNSRecord row;
  std::string provider_ext, account, zone_ref;
};

}  // namespace

Error DNSStore::removeNodeDNS(const Context& ctx, std::string_view node_id, std::string_view actor) const {
  const std::string label = nodeLabel(node_id);
  // The records, read first: the provider is asked holding no connection.
  Result<std::vector<PlatformRecord>> records =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<PlatformRecord>> {
        std::vector<PlatformRecord> out;
        Result<dovrindb::ResultSet> nodes = c.Query(ctx, "SELECT xid FROM nodes");
        if (!nodes.ok()) return nodes.error();
        for (const dovrindb::Row& r : nodes->Rows) {
          std::string other = r.empty() ? "" : store::cellText(r[0]);
          // The list is still empty here, so the call succeeds and removes nothing: if nodes A and
          // B yield one label, deleting A keeps the record B relies on.
          if (other != node_id && nodeLabel(other) == label) return out;  // a shared label is left alone
        }
        Result<dovrindb::ResultSet> zones =
            c.Query(ctx, "SELECT zone_id, provider_ext, provider_account, provider_zone_ref FROM dns_zones");
        if (!zones.ok()) return zones.error();
        for (const dovrindb::Row& z : zones->Rows) {
          if (z.size() < 4) continue;
          Result<dovrindb::ResultSet> rows = c.Query(
              ctx, Format("SELECT record_id, rtype, provider_ref, sub_id FROM dns_records WHERE zone_id = %s AND "
                          "name = %s",
                          Lit(store::cellText(z[0])), Lit(label)));
          if (!rows.ok()) return rows.error();
          for (const dovrindb::Row& r : rows->Rows) {
            // A row with a subscription belongs to a customer even when its name equals the node's
            // label, so only "A" rows without one are taken.
            if (r.size() < 4 || store::cellText(r[1]) != "A" || !store::cellText(r[3]).empty()) continue;
            DNSRecord row;
            row.RecordID = store::cellText(r[0]);
            row.ZoneID = store::cellText(z[0]);
            row.Name = label;
            row.Type = "A";
            row.ProviderRef = store::cellText(r[2]);
            out.push_back({std::move(row), store::cellText(z[1]), store::cellText(z[2]), store::cellText(z[3])});
          }
        }
        return out;
      });
  if (!records.ok()) return records.error();
  for (const PlatformRecord& rec : *records) {
    // Refusing keeps the ledger row, which holds the reference needed to withdraw the record
    // later. The test is made per record, so a node without records succeeds even when ext_ is
    // null.
    if (!ext_ || rec.zone_ref.empty() || rec.row.ProviderRef.empty()) {
      return Errorf("platform DNS cleanup for node %s is not available", node_id);
    }
    Result<std::string> reply =
        ext_->Invoke(ctx, {rec.provider_ext, "delete_record",
                           json::Encode(DeleteRecordRequest{rec.account, rec.zone_ref, rec.row.ProviderRef})});
    if (!reply.ok()) return reply.error();
    DeleteRecordReply answer;
    if (Error err = json::Decode(*reply, answer)) return err;
    if (!answer.error.empty()) return Errorf("platform DNS cleanup: %s", answer.error);
    // A status such as "pending" ends the call before the ledger write, so the row stays and the
    // next call sends delete_record again.
    if (!answer.status.empty() && answer.status != "done") return Errorf("platform DNS cleanup is %s", answer.status);
    // The ledger follows the provider: deleting the row first would lose the provider reference if
    // the provider then failed.
    Error err = st_.WithConn(
        ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, removeRecordStatements(rec.row, st_.Time(), actor)); });
    if (err) return err;
  }
  return Error();
}

Result<std::vector<std::string>> DNSStore::unplacedDNSRows(const Context& ctx, std::string_view sub_id) const {
  // Platform rows have an empty sub_id, so querying with an empty one could list them for release.
  if (sub_id.empty()) return std::vector<std::string>();
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    Result<dovrindb::ResultSet> rs =
        c.Query(ctx, "SELECT record_id, provider_ref FROM dns_records WHERE sub_id = " + Lit(sub_id));
    if (!rs.ok()) return rs.error();
    std::vector<std::string> ids;
    for (const dovrindb::Row& r : rs->Rows) {
      // Rows with a provider reference are left out because RemoveDNSRecord asks no provider:
      // their published records would outlive the ledger row.
      if (r.size() < 2 || !store::cellText(r[1]).empty()) continue;
      ids.push_back(store::cellText(r[0]));
    }
    return ids;
  });
}

// Only builds the statements; the caller must run them in one batch. It reads just RecordID,
// ZoneID and Name, so the callers here leave other members unset.
std::vector<std::string> removeRecordStatements(const DNSRecord& row, const TimeSource& time,
                                                std::string_view actor) {
  store::EventSpec ev;
  ev.Type = "dns.record_removed";
  ev.Aggregate = "dns_zone";
  ev.AggregateID = row.ZoneID;
  ev.Actor = std::string(actor);
  // Record "r1" removed at millisecond 5000 gives "rec:r1:removed:5000"; a removal at a later
  // millisecond gets a different key.
  ev.DedupeKey = Format("rec:%s:removed:%d", row.RecordID, time.NowMillis());
  ev.Data = {{"name", row.Name}};
  // By the record's id: a row from before the keys that lost its key to an
  // older namesake has none, and must not take the namesake's.
  return {"DELETE FROM dns_records WHERE record_id = " + Lit(row.RecordID),
          "DELETE FROM dns_record_keys WHERE record_id = " + Lit(row.RecordID), store::evInsert(ev, time)};
}

Error DNSStore::RemoveDNSRecord(const Context& ctx, std::string_view record_id, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<dovrindb::ResultSet> rs =
        c.Query(ctx, "SELECT zone_id, name FROM dns_records WHERE record_id = " + Lit(record_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 2) return Error();
    DNSRecord row;
    row.RecordID = std::string(record_id);
    row.ZoneID = store::cellText(rs->Rows[0][0]);
    row.Name = store::cellText(rs->Rows[0][1]);
    return c.Atomic(ctx, removeRecordStatements(row, st_.Time(), actor));
  });
}

Released DNSStore::releaseUnplacedDNS(const Context& ctx, std::string_view sub_id, std::string_view actor) const {
  Result<std::vector<std::string>> ids = unplacedDNSRows(ctx, sub_id);
  if (!ids.ok()) return Released{0, ids.error()};
  Released out;
  // With three ids and a failure on the second, the result is Removed 1 with that error, and the
  // third is not tried. A row that disappeared after the listing still counts, since
  // RemoveDNSRecord reports success for it.
  for (const std::string& id : *ids) {
    Error err = RemoveDNSRecord(ctx, id, actor);
    if (err) {
      out.Err = err;
      return out;
    }
    ++out.Removed;
  }
  return out;
}

}  // namespace quarnel::dns
