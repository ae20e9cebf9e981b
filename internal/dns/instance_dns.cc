#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dns/provider_verbs.h"
#include "dns/store.h"
#include "store/store.h"

namespace quarnel::dns {

namespace {

// A 26-character id carries a counter or a time in its first 13
// characters (64 bits and one more) and random bytes in the rest.
constexpr size_t kIDChars = 26;
constexpr size_t kRandomFrom = 13;
constexpr size_t kLabelChars = 12;

std::string idLabel(std::string_view prefix, std::string_view id) {
  const std::string lower = utf8::AsciiLower(id);
  const size_t from = lower.size() == kIDChars ? kRandomFrom : 0;
  return std::string(prefix) + lower.substr(from, kLabelChars);
}

std::string normalName(std::string_view name) { return utf8::AsciiLower(TrimSpace(name)); }

// One record an instance needs; an empty SubID is the node's record.
struct WantedRecord {
  std::string Name, Type, Value, SubID;
};

std::vector<WantedRecord> wantedRecords(const InstanceDNS& inst, const DNSZone& zone) {
  std::string label = normalName(inst.Hostname);
  const std::string suffix = "." + zone.Zone;
  if (label.size() > suffix.size() && label.ends_with(suffix)) label.resize(label.size() - suffix.size());
  if (inst.IPMode == "dedicated") return {{label, "A", inst.IP, inst.SubID}};
  const std::string node = nodeLabel(inst.NodeID);
  return {{node, "A", inst.IP, ""}, {label, "CNAME", node + "." + zone.Zone + ".", inst.SubID}};
}

// A host record's name carries only its subscription's rows, a node
// record's only rows of no subscription: anything else would be taken from
// its owner.
bool ownedOtherwise(const std::vector<DNSRecord>& rows, const WantedRecord& want) {
  for (const DNSRecord& r : rows) {
    if (r.SubID != want.SubID) return true;
  }
  return false;
}

std::optional<DNSRecord> rowOfType(const std::vector<DNSRecord>& rows, std::string_view type) {
  for (const DNSRecord& r : rows) {
    if (r.Type == type) return r;
  }
  return std::nullopt;
}

bool sameRecord(const DNSRecord& row, const WantedRecord& want) {
  return row.Type == want.Type && row.Value == want.Value && row.SubID == want.SubID;
}

// Writes the published record's ledger row, in place of the stale one.
Error putInstanceRecord(const Context& ctx, store::Store& st, std::string_view zone_id, const WantedRecord& want,
                        std::string_view provider_ref, const std::optional<DNSRecord>& stale) {
  const NewDNSRecord rec{std::string(zone_id), want.Name,   want.Type, want.Value,
                         kRecordTTL,           std::string(provider_ref), want.SubID};
  return st.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The stale row goes in the batch that adds its successor, so that the
    // name is never free for another claim in between.
    Result<LedgerWrite> add =
        addRecordStatements(ctx, c, st.Time(), rec, kInstanceDNSActor, stale ? stale->RecordID : "");
    Error err = add.error();
    if (add.ok()) {
      std::vector<std::string> batch;
      if (stale) batch = removeRecordStatements(*stale, st.Time(), kInstanceDNSActor);
      batch.insert(batch.end(), add->Stmts.begin(), add->Stmts.end());
      err = addRefusal(c.Atomic(ctx, batch));
    }
    if (!Is(err, ErrNameInUse)) return err;
    // A concurrent ensure stored the same record first: that is success;
    // any other row under the name is not.
    Result<std::vector<DNSRecord>> now = dnsRecordsNamed(ctx, c, zone_id, want.Name);
    if (!now.ok()) return now.error();
    for (const DNSRecord& r : *now) {
      if (sameRecord(r, want)) return Error();
    }
    return err;
  });
}

}  // namespace

std::string nodeLabel(std::string_view node_id) { return idLabel("n-", node_id); }

std::string instanceHostLabel(std::string_view inst_id) {
  if (inst_id.starts_with("ins_")) inst_id.remove_prefix(4);
  return idLabel("i-", inst_id);
}

std::string providerRelativeName(std::string_view name, std::string_view zone, std::string_view parent) {
  const std::string full = name == "@" ? std::string(zone) : Format("%s.%s", name, zone);
  if (full == parent) return "@";
  const std::string suffix = "." + std::string(parent);
  if (full.size() > suffix.size() && full.ends_with(suffix)) return full.substr(0, full.size() - suffix.size());
  return full;
}

Result<std::string> DNSStore::providerParent(const Context& ctx, const DNSZone& zone) const {
  if (!ext_) return exthost::ErrNoExtensionHost;
  Result<std::string> reply =
      ext_->Invoke(ctx, {zone.ProviderExt, "zones", json::Encode(AccountRequest{zone.ProviderAccount})});
  if (!reply.ok()) return reply.error();
  ProviderZones listed;
  if (json::Decode(*reply, listed)) return ErrProviderZonesUnreadable;
  if (!listed.error.empty()) return Error::New(listed.error);
  for (const ProviderZone& z : listed.zones) {
    // As a verification matched it: the provider may spell its zone with
    // a final dot or capitals, which must not keep names from being made
    // relative to it.
    if (z.provider_ref == zone.ProviderZoneRef) return normaliseZone(z.name);
  }
  return Errorf("provider no longer lists zone ref %s", zone.ProviderZoneRef);
}

Result<std::string> DNSStore::upsertProviderRecord(const Context& ctx, std::string_view name, std::string_view type,
                                                   std::string_view value, const DNSZone& zone) const {
  if (!ext_) return exthost::ErrNoExtensionHost;
  const UpsertRecordRequest request{zone.ProviderAccount, zone.ProviderZoneRef, std::string(name),
                                    std::string(type),    std::string(value),   kRecordTTL};
  Result<std::string> reply = ext_->Invoke(ctx, {zone.ProviderExt, "upsert_record", json::Encode(request)});
  if (!reply.ok()) return reply.error();
  UpsertRecordReply answer;
  if (json::Decode(*reply, answer)) return ErrProviderAnswerUnreadable;
  if (!answer.error.empty()) return Error::New(answer.error);
  return answer.record.provider_ref;
}

Error DNSStore::ensureCloudDNS(const Context& ctx, const InstanceDNS& inst) const {
  if (inst.ZoneID.empty() || inst.Hostname.empty()) return Error();
  Result<std::optional<DNSZone>> found = ZoneByID(ctx, inst.ZoneID);
  if (!found.ok()) return found.error();
  if (!zoneServing(*found)) return Errorf("zone %s is not serving (unverified or paused)", inst.ZoneID);
  const DNSZone& zone = **found;
  const std::vector<WantedRecord> wanted = wantedRecords(inst, zone);

  // Only the rows of the names ensured: a zone's ledger may be large.
  Result<std::vector<std::vector<DNSRecord>>> rows =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<std::vector<DNSRecord>>> {
        std::vector<std::vector<DNSRecord>> out;
        for (const WantedRecord& want : wanted) {
          Result<std::vector<DNSRecord>> named = dnsRecordsNamed(ctx, c, zone.ZoneID, want.Name);
          if (!named.ok()) return named.error();
          out.push_back(std::move(*named));
        }
        return out;
      });
  if (!rows.ok()) return rows.error();
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (ownedOtherwise((*rows)[i], wanted[i])) return ErrNameInUse;
  }

  std::optional<std::string> parent;  // asked once, for the first record to publish
  for (size_t i = 0; i < wanted.size(); ++i) {
    const WantedRecord& want = wanted[i];
    const std::optional<DNSRecord> current = rowOfType((*rows)[i], want.Type);
    if (current && !current->ProviderRef.empty() && current->Value == want.Value) continue;
    if (!parent) {
      Result<std::string> p = providerParent(ctx, zone);
      if (!p.ok()) return p.error();
      parent = std::move(*p);
    }
    Result<std::string> ref =
        upsertProviderRecord(ctx, providerRelativeName(want.Name, zone.Zone, *parent), want.Type, want.Value, zone);
    if (!ref.ok()) return ref.error();
    if (Error err = putInstanceRecord(ctx, st_, zone.ZoneID, want, *ref, current)) return err;
  }
  return Error();
}

Error DNSStore::removeCloudDNS(const Context& ctx, std::string_view zone_id, std::string_view sub_id) const {
  // No subscription would name the platform's rows.
  if (zone_id.empty() || sub_id.empty()) return Error();
  Result<std::optional<DNSZone>> zone = ZoneByID(ctx, zone_id);
  if (!zone.ok()) return zone.error();
  Result<std::vector<DNSRecord>> rows =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return dnsRecordsOfSub(ctx, c, zone_id, sub_id); });
  if (!rows.ok()) return rows.error();
  for (const DNSRecord& row : *rows) {
    if (*zone && !row.ProviderRef.empty() && !(*zone)->ProviderZoneRef.empty()) {
      if (!ext_) return exthost::ErrNoExtensionHost;
      const DNSZone& z = **zone;
      Result<std::string> reply = ext_->Invoke(
          ctx, {z.ProviderExt, "delete_record",
                json::Encode(DeleteRecordRequest{z.ProviderAccount, z.ProviderZoneRef, row.ProviderRef})});
      if (!reply.ok()) return reply.error();
      // An answer that cannot be read may mean the record lives on, at an
      // address that may later serve someone else: the row stays, for the
      // next attempt to find.
      DeleteRecordReply answer;
      if (json::Decode(*reply, answer)) return ErrProviderAnswerUnreadable;
      if (!answer.error.empty()) return Error::New(answer.error);
    }
    if (Error err = RemoveDNSRecord(ctx, row.RecordID, kInstanceDNSActor)) return err;
  }
  return Error();
}

std::string DNSStore::reservedLabelFor(const Context& ctx, std::string_view zone_id, std::string_view sub_id) const {
  if (sub_id.empty()) return "";
  Result<std::vector<DNSRecord>> rows =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return dnsRecordsOfSub(ctx, c, zone_id, sub_id); });
  if (!rows.ok() || rows->empty()) return "";
  return rows->front().Name;
}

std::string DNSStore::instanceLabel(const Context& ctx, std::string_view zone_id, std::string_view sub_id,
                                    std::string_view inst_id) const {
  std::string reserved = reservedLabelFor(ctx, zone_id, sub_id);
  return reserved.empty() ? instanceHostLabel(inst_id) : reserved;
}

}  // namespace quarnel::dns
