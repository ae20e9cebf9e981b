/*
 * Carries the schema from extension routes through billing, DNS and cloud instances to navigation
 * slots, mixing SQL entries with data steps that are C++ functions. A data step comes after the
 * revision that prepares its columns or table, so the numbers encode a dependency as well as a
 * history. The SQL entries also build on the first range, for instance by adding columns to
 * subscriptions, organizations and invoices from revisions 18 and 21.
 */
#include "store/migration_list.h"

namespace quarnel::store::schema {

// Keep the data steps above the schema they work on: 42 follows 38, which adds org_id to
// financial_ledger; 43 follows 39, which adds it to events; 52 follows 51, which creates node_ips;
// 57 follows 56, which adds party_json to invoices. Reserved numbers still count as revisions and
// reach the journal, under names such as reserved_32, so do not reuse one for real statements.
std::vector<dovrindb::Migration> revisions031to060() {
  // The key narrows between revisions 50 and 51. ls_member_ips is unique on (ls_id, node_id, ip),
  // so one address on one node can have two rows under two logical servers; node_ips is unique on
  // (node_id, ip) and holds it once. In 31 the key is the prefix alone, so two extensions cannot
  // share a prefix, yet one extension may hold several.
  return {
      schemaRevision(31, "extension_http",
                     {"CREATE ROWS TABLE extension_http (ext_id TEXT, prefix TEXT, updated_at INT, UNIQUE (prefix))"}),
      reservedRevision(32),
      reservedRevision(33),
      reservedRevision(34),
      reservedRevision(35),
      reservedRevision(36),
      schemaRevision(37, "billing_cycle", {"ALTER TABLE subscriptions ADD COLUMN billed_through_ms INT"}),
      schemaRevision(38, "org_wallet",
                     {"ALTER TABLE financial_ledger ADD COLUMN org_id TEXT",
                      "ALTER TABLE organizations ADD COLUMN credit_limit_minor INT"}),
      schemaRevision(39, "event_org_index", {"ALTER TABLE events ADD COLUMN org_id TEXT"}),
      schemaRevision(40, "ledger_note", {"ALTER TABLE financial_ledger ADD COLUMN note TEXT"}),
      reservedRevision(41),
      dataRevision(42, "ledger_org_backfill", ledgerOrgBackfill),
      dataRevision(43, "event_org_backfill", eventOrgBackfill),
      reservedRevision(44),
      schemaRevision(45, "invoice_due", {"ALTER TABLE invoices ADD COLUMN due_ms INT"}),
      schemaRevision(46, "subscription_interval", {"ALTER TABLE subscriptions ADD COLUMN interval_json TEXT"}),
      schemaRevision(
          47, "dns_registry",
          {"CREATE ROWS TABLE dns_zones (zone_id TEXT, zone TEXT, provider_ext TEXT, provider_zone_ref TEXT, "
           "status TEXT, offer_subdomains INT, product TEXT, created INT, updated INT, UNIQUE (zone_id), "
           "UNIQUE (zone))",
           "CREATE ROWS TABLE dns_records (record_id TEXT, zone_id TEXT, name TEXT, rtype TEXT, value TEXT, "
           "ttl_seconds INT, provider_ref TEXT, sub_id TEXT, created INT, UNIQUE (record_id))"}),
      schemaRevision(48, "dns_zone_account", {"ALTER TABLE dns_zones ADD COLUMN provider_account TEXT"}),
      schemaRevision(49, "market_bundles",
                     {"CREATE ROWS TABLE market_bundles (ext_id TEXT, version TEXT, digest TEXT, bundle TEXT, "
                      "created INT, UNIQUE (ext_id, version))"}),
      schemaRevision(
          50, "ls_member_ips",
          {"CREATE ROWS TABLE ls_member_ips (ls_id TEXT, node_id TEXT, ip TEXT, role TEXT, assigned_sub TEXT, "
           "created INT, updated INT, UNIQUE (ls_id, node_id, ip))"}),
      schemaRevision(51, "node_ips",
                     {"CREATE ROWS TABLE node_ips (node_id TEXT, ip TEXT, role TEXT, assigned_sub TEXT, created INT, "
                      "updated INT, UNIQUE (node_id, ip))"}),
      dataRevision(52, "node_ips_backfill", nodeIPsBackfill),
      schemaRevision(53, "cloud_instances",
                     {"CREATE ROWS TABLE cloud_instances (inst_id TEXT, sub_id TEXT, node_id TEXT, zone_id TEXT, "
                      "hostname TEXT, ip_mode TEXT, ip TEXT, ports TEXT, limits TEXT, status TEXT, message TEXT, "
                      "created INT, updated INT, UNIQUE (inst_id), UNIQUE (sub_id))"}),
      schemaRevision(54, "cloud_admins",
                     {"CREATE ROWS TABLE cloud_admins (sub_id TEXT, admin_user TEXT, scram TEXT, updated INT, "
                      "UNIQUE (sub_id))"}),
      schemaRevision(55, "org_closure",
                     {"ALTER TABLE organizations ADD COLUMN closed_ms INT",
                      "ALTER TABLE organizations ADD COLUMN close_reason TEXT"}),
      schemaRevision(56, "invoice_parties", {"ALTER TABLE invoices ADD COLUMN party_json TEXT"}),
      dataRevision(57, "invoice_parties_backfill", invoicePartiesBackfill),
      schemaRevision(58, "org_purge", {"ALTER TABLE organizations ADD COLUMN purged_ms INT"}),
      schemaRevision(59, "node_origins",
                     {"CREATE ROWS TABLE node_origins (node_id TEXT, ext_id TEXT, account TEXT, provider_ref TEXT, "
                      "region TEXT, attrs TEXT, source TEXT, created INT, updated INT, UNIQUE (node_id))"}),
      schemaRevision(
          60, "extension_nav_slots",
          {"ALTER TABLE extension_nav ADD COLUMN slot TEXT", "ALTER TABLE extension_nav ADD COLUMN when_cond TEXT"}),
  };
}

}  // namespace quarnel::store::schema
