/*
 * Gives placement read-only access to plans and their revisions, DNS zones and records, cloud
 * instances and installed extensions. The SQL readers send a statement through query and copy the
 * rows into plain values, quoting the caller's ids with Lit before they join the text.
 * findProvisioner goes through the extension store and decodes manifests instead. A failed read is
 * returned as its error, so an empty result means that nothing was found.
 */
#include "placement/neighbours.h"

#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::placement {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// The connection is used only inside the callback; callers work on the returned rows afterwards.
Result<dovrindb::ResultSet> query(const Context& ctx, store::Store& st, const std::string& stmt) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Query(ctx, stmt); });
}

// What findProvisioner reads of a manifest besides its contracts.
struct ProvisionsDecl {
  std::string provisions;
};
template <class F>
void JsonFields(F& f, ProvisionsDecl& p) {
  f("provisions", p.provisions);
}

constexpr std::string_view kProvisionerContract = "provisioner@1";

}  // namespace

Result<std::vector<PlanListing>> ListPlans(const Context& ctx, store::Store& st) {
  Result<dovrindb::ResultSet> rs = query(ctx, st, "SELECT plan_id, name, head_revision FROM plans");
  if (!rs.ok()) return rs.error();
  std::vector<PlanListing> out;
  for (const dovrindb::Row& r : rs->Rows) {
    // Guards the indexing below against a row narrower than the three columns selected.
    if (r.size() < 3) continue;
    out.push_back({store::cellText(r[0]), store::cellText(r[1]), AsInt64(r[2])});
  }
  return out;
}

Result<std::vector<RevisionRow>> planRevisions(const Context& ctx, store::Store& st) {
  Result<dovrindb::ResultSet> rs = query(ctx, st, "SELECT plan_id, revision, spec FROM plan_revisions");
  if (!rs.ok()) return rs.error();
  std::vector<RevisionRow> out;
  out.reserve(rs->Rows.size());
  // Not const, unlike the other loops, so that the spec text can be moved out of the row instead
  // of copied.
  for (dovrindb::Row& r : rs->Rows) {
    if (r.size() < 3 || std::holds_alternative<std::monostate>(r[0]) ||
        std::holds_alternative<std::monostate>(r[1]) || std::holds_alternative<std::monostate>(r[2])) {
      continue;
    }
    // A spec that is present but not text keeps its revision in the list, with an empty spec; only
    // rows with a missing cell are dropped.
    std::string* spec = std::get_if<std::string>(&r[2]);
    out.push_back({store::cellText(r[0]), AsInt64(r[1]), spec ? std::move(*spec) : std::string()});
  }
  return out;
}

Result<bool> dnsZoneByID(const Context& ctx, store::Store& st, std::string_view zone_id) {
  Result<dovrindb::ResultSet> rs = query(ctx, st, "SELECT zone_id FROM dns_zones WHERE zone_id=" + Lit(zone_id));
  if (!rs.ok()) return rs.error();
  return !rs->Rows.empty();
}

Result<std::vector<ZoneInstance>> cloudInstancesInZone(const Context& ctx, store::Store& st,
                                                       std::string_view zone_id) {
  Result<dovrindb::ResultSet> rs =
      query(ctx, st, "SELECT sub_id, hostname, status FROM cloud_instances WHERE zone_id=" + Lit(zone_id));
  if (!rs.ok()) return rs.error();
  std::vector<ZoneInstance> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 3 || std::holds_alternative<std::monostate>(r[0]) ||
        std::holds_alternative<std::monostate>(r[1]) || std::holds_alternative<std::monostate>(r[2])) {
      continue;
    }
    out.push_back({store::cellText(r[0]), store::cellText(r[1]), store::cellText(r[2])});
  }
  return out;
}

Result<int64_t> dnsRecordCount(const Context& ctx, store::Store& st, std::string_view zone_id) {
  Result<dovrindb::ResultSet> rs = query(ctx, st, "SELECT count(*) FROM dns_records WHERE zone_id=" + Lit(zone_id));
  if (!rs.ok()) return rs.error();
  // Keeps the indexing below within bounds; a reply without a cell counts as zero.
  if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
  return AsInt64(rs->Rows[0][0]);
}

// An extension that declares exactly this resource key wins at once. One that declares nothing is
// a fallback, used only when it is alone: with A declaring "x.db" and B declaring nothing, "x.db"
// gives A and "y" gives B, while a second one like B would make "y" an error.
Result<std::string> findProvisioner(const Context& ctx, store::Store& st, std::string_view resource_key) {
  Result<std::vector<marketplace::InstalledExtension>> installed = marketplace::ExtensionStore(st).ListInstalled(ctx);
  if (!installed.ok()) return installed.error();
  std::vector<std::string> generic;
  for (const marketplace::InstalledExtension& ext : *installed) {
    if (ext.Status != "installed" || !marketplace::implementsContract(ext, kProvisionerContract)) continue;
    ProvisionsDecl decl;
    // Decode returns an error, so true means the manifest could not be read; that extension is
    // passed over and the search goes on.
    if (json::Decode(ext.Manifest, decl)) continue;
    if (decl.provisions == resource_key) return ext.ExtID;
    if (decl.provisions.empty()) generic.push_back(ext.ExtID);
  }
  if (generic.size() == 1) return generic.front();
  if (generic.size() > 1) {
    // The mark lets callers test for ErrNoProvisioner whichever of the two messages they get.
    return Error::Marked(Error::New(Format("%d generic provisioners installed \u2014 each must declare what it provisions",
                                           static_cast<int64_t>(generic.size()))),
                         ErrNoProvisioner);
  }
  return Error::Marked(Error::New(Format("no provisioner installed for %s", resource_key)), ErrNoProvisioner);
}

}  // namespace quarnel::placement
