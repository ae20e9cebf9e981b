// The schema's data steps that belong to the store's own tables (events,
// node addresses), and the step entry points of the migration list.
#include <set>
#include <string>

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"
#include "store/migration_list.h"

namespace quarnel::store {

Result<int64_t> BackfillEventOrgs(const Context& ctx, dovrindb::Conn& conn) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Result<int64_t> {
    auto rs = c.Query(ctx, "SELECT xid, aggregate, aggregate_id, org_id FROM events");
    if (!rs.ok()) return rs.error();
    std::map<std::string, std::string> sub_of_invoice;
    OrgCache org_of_sub;
    int64_t updated = 0;
    for (const auto& row : rs->Rows) {
      if (row.size() < 4 || !cellText(row[3]).empty()) continue;
      const std::string aggregate = cellText(row[1]);
      const std::string id = cellText(row[2]);
      std::string org;
      if (aggregate == "invoice") {
        auto it = sub_of_invoice.find(id);
        if (it == sub_of_invoice.end()) {
          std::string sub;
          auto inv = c.Query(ctx, "SELECT sub_id FROM invoices WHERE invoice_id=" + dovrindb::Lit(id));
          if (inv.ok() && !inv->Rows.empty() && !inv->Rows[0].empty()) sub = cellText(inv->Rows[0][0]);
          it = sub_of_invoice.emplace(id, sub).first;
        }
        org = orgOfSubCached(ctx, c, it->second, org_of_sub);
      } else if (aggregate == "organization") {
        org = id;
      } else if (aggregate == "subscription") {
        org = orgOfSubCached(ctx, c, id, org_of_sub);
      }
      if (org.empty()) continue;
      Error err = c.Exec(
          ctx, "UPDATE events SET org_id=" + dovrindb::Lit(org) + " WHERE xid=" + dovrindb::Lit(cellText(row[0])));
      if (!err) ++updated;
    }
    return updated;
  });
}

namespace {

// The subscription's owner as this step reads it; empty when the
// subscription is missing or unreadable.
std::string ownerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  auto rs = c.Query(ctx, "SELECT owner_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return "";
  return cellText(rs->Rows[0][0]);
}

}  // namespace

std::string orgOfSubCached(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id, OrgCache& cache) {
  if (sub_id.empty()) return "";
  auto it = cache.find(sub_id);
  if (it != cache.end()) return it->second;
  std::string org = ownerOrgOn(ctx, c, sub_id);
  cache.emplace(sub_id, org);
  return org;
}

namespace schema {

Error ledgerOrgBackfill(const Context& ctx, dovrindb::Conn& c) { return BackfillLedgerOrgs(ctx, c).error(); }
Error eventOrgBackfill(const Context& ctx, dovrindb::Conn& c) { return BackfillEventOrgs(ctx, c).error(); }
Error invoicePartiesBackfill(const Context& ctx, dovrindb::Conn& c) { return BackfillInvoiceParties(ctx, c).error(); }
Error creditPolicyBackfill(const Context& ctx, dovrindb::Conn& c) { return backfillCreditPolicies(ctx, c); }
Error migrationSecretsStrip(const Context& ctx, dovrindb::Conn& c) { return stripMigrationSecrets(ctx, c); }
Error setupFeesGrandfather(const Context& ctx, dovrindb::Conn& c) { return grandfatherSetupFees(ctx, c); }
Error planGroupsBackfill(const Context& ctx, dovrindb::Conn& c) {
  return BackfillPlanGroups(ctx, c, SystemTime()).error();
}
Error loginConflictsMove(const Context& ctx, dovrindb::Conn& c) {
  return MoveLoginConflicts(ctx, c, SystemTime()).error();
}
Error dnsRecordKeysBackfill(const Context& ctx, dovrindb::Conn& c) { return BackfillDNSRecordKeys(ctx, c).error(); }

// Copies each distinct node and address that revision 50 kept per logical
// server into the per-node table; the first row read of a pair wins. Plain
// inserts, without batch or event row.
Error nodeIPsBackfill(const Context& ctx, dovrindb::Conn& c) {
  auto rs = c.Query(ctx, "SELECT node_id, ip, role, assigned_sub, created, updated FROM ls_member_ips");
  if (!rs.ok()) return Error();
  std::set<std::string> seen;
  for (const auto& row : rs->Rows) {
    if (row.size() < 6) continue;
    const std::string node = cellText(row[0]), ip = cellText(row[1]);
    if (!seen.insert(node + "|" + ip).second) continue;
    Error err =
        c.Exec(ctx, Format("INSERT INTO node_ips (node_id, ip, role, assigned_sub, created, updated) "
                           "VALUES (%s,%s,%s,%s,%d,%d)",
                           dovrindb::Lit(node), dovrindb::Lit(ip), dovrindb::Lit(cellText(row[2])),
                           dovrindb::Lit(cellText(row[3])), dovrindb::AsInt64(row[4]), dovrindb::AsInt64(row[5])));
    // A pair already copied (the step ran before its revision was recorded)
    // stays as it is.
    if (Is(err, dovrindb::ErrUniqueViolation)) continue;
    if (err) return err;
  }
  return Error();
}

}  // namespace schema

}  // namespace quarnel::store
