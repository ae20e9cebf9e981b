#include "dns/store.h"

#include <optional>

#include "base/json.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::dns {

namespace {

using dovrindb::Lit;

std::string nodeLabel(std::string_view node_id) { return "n-" + utf8::AsciiLower(node_id).substr(0, 12); }

struct PlatformRecord {
  std::string row_id, record_id, zone_id, name, provider_ref;
  std::string provider_ext, account, zone_ref;
};

struct DeleteRecordRequest {
  std::string account, zone_ref, record_ref;
};
template <class F>
void JsonFields(F& f, DeleteRecordRequest& r) {
  f("account", r.account);
  f("zone_ref", r.zone_ref);
  f("record_ref", r.record_ref);
}

struct DeleteRecordReply {
  std::string error, status;
};
template <class F>
void JsonFields(F& f, DeleteRecordReply& r) {
  f("error", r.error);
  f("status", r.status);
}

// The deletion of one ledger row by its row id, with its event, as one batch.
Error removeRow(const Context& ctx, store::Store& st, std::string_view row_xid, std::string_view zone_id,
                std::string_view record_id, std::string_view name, std::string_view actor) {
  store::EventSpec ev;
  ev.Type = "dns.record_removed";
  ev.Aggregate = "dns_zone";
  ev.AggregateID = std::string(zone_id);
  ev.Actor = std::string(actor);
  ev.DedupeKey = Format("rec:%s:removed:%d", record_id, st.NowMillis());
  ev.Data = {{"name", std::string(name)}};
  return st.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Atomic(ctx, {"DELETE FROM dns_records WHERE xid = " + Lit(row_xid), store::evInsert(ev, st.Time())});
  });
}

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
          if (other != node_id && nodeLabel(other) == label) return out;  // a shared label is left alone
        }
        Result<dovrindb::ResultSet> zones =
            c.Query(ctx, "SELECT zone_id, provider_ext, provider_account, provider_zone_ref FROM dns_zones");
        if (!zones.ok()) return zones.error();
        for (const dovrindb::Row& z : zones->Rows) {
          if (z.size() < 4) continue;
          Result<dovrindb::ResultSet> rows = c.Query(
              ctx, Format("SELECT xid, record_id, rtype, provider_ref, sub_id FROM dns_records WHERE zone_id = %s AND "
                          "name = %s",
                          Lit(store::cellText(z[0])), Lit(label)));
          if (!rows.ok()) return rows.error();
          for (const dovrindb::Row& r : rows->Rows) {
            if (r.size() < 5 || store::cellText(r[2]) != "A" || !store::cellText(r[4]).empty()) continue;
            out.push_back({store::cellText(r[0]), store::cellText(r[1]), store::cellText(z[0]), label,
                           store::cellText(r[3]), store::cellText(z[1]), store::cellText(z[2]), store::cellText(z[3])});
          }
        }
        return out;
      });
  if (!records.ok()) return records.error();
  for (const PlatformRecord& rec : *records) {
    if (!ext_ || rec.zone_ref.empty() || rec.provider_ref.empty()) {
      return Errorf("platform DNS cleanup for node %s is not available", node_id);
    }
    Result<std::string> reply =
        ext_->Invoke(ctx, {rec.provider_ext, "delete_record",
                           json::Encode(DeleteRecordRequest{rec.account, rec.zone_ref, rec.provider_ref})});
    if (!reply.ok()) return reply.error();
    DeleteRecordReply answer;
    if (Error err = json::Decode(*reply, answer)) return err;
    if (!answer.error.empty()) return Errorf("platform DNS cleanup: %s", answer.error);
    if (!answer.status.empty() && answer.status != "done") return Errorf("platform DNS cleanup is %s", answer.status);
    if (Error err = removeRow(ctx, st_, rec.row_id, rec.zone_id, rec.record_id, rec.name, actor)) return err;
  }
  return Error();
}

Result<std::vector<std::string>> DNSStore::unplacedDNSRows(const Context& ctx, std::string_view sub_id) const {
  if (sub_id.empty()) return std::vector<std::string>();
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> {
    Result<dovrindb::ResultSet> rs =
        c.Query(ctx, "SELECT record_id, provider_ref FROM dns_records WHERE sub_id = " + Lit(sub_id));
    if (!rs.ok()) return rs.error();
    std::vector<std::string> ids;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 2 || !store::cellText(r[1]).empty()) continue;
      ids.push_back(store::cellText(r[0]));
    }
    return ids;
  });
}

Error DNSStore::RemoveDNSRecord(const Context& ctx, std::string_view record_id, std::string_view actor) const {
  struct Row {
    std::string xid, zone_id, name;
  };
  Result<std::optional<Row>> row = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<Row>> {
    Result<dovrindb::ResultSet> rs =
        c.Query(ctx, "SELECT xid, zone_id, name FROM dns_records WHERE record_id = " + Lit(record_id));
    if (!rs.ok()) return rs.error();
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() >= 3) return std::optional<Row>(Row{store::cellText(r[0]), store::cellText(r[1]), store::cellText(r[2])});
    }
    return std::optional<Row>();
  });
  if (!row.ok()) return row.error();
  if (!*row) return Error();
  return removeRow(ctx, st_, (*row)->xid, (*row)->zone_id, record_id, (*row)->name, actor);
}

Released DNSStore::releaseUnplacedDNS(const Context& ctx, std::string_view sub_id, std::string_view actor) const {
  Result<std::vector<std::string>> ids = unplacedDNSRows(ctx, sub_id);
  if (!ids.ok()) return Released{0, ids.error()};
  Released out;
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
