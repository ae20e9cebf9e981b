/*
 * Supplies the schema's earliest revisions as plain data: building the list touches no database,
 * and its SQL runs only once applyMigrations passes the joined list to the client. Entries depend
 * on one another through table names, because later ones alter, drop or recreate what earlier ones
 * create. The columns the store reads are therefore the sum of several entries, some of them in
 * later ranges. For example, revision 10 creates `jobs` without active_operation_id, which
 * kJobColumns names and revision 70 adds.
 */
#include "store/migration_list.h"

namespace quarnel::store::schema {

// To change a table, append a new revision rather than edit an old entry: Status compares only
// numbers, so an edit at or below a database's revision never shows as pending there. Revision 6
// works this way, dropping the node_processes of revision 5 and creating it again with a single
// `procs` column; the drop must come first because the name is the same, and the old rows go with
// it. Likewise 27 drops node_extensions and node_ext_caps, created by 24 and 25, and 28 creates
// both again, empty, so 28 must run after 27.
std::vector<dovrindb::Migration> revisions001to030() {
  // The UNIQUE clauses carry rules that writers rely on. In revision 1 usernames differing only in
  // case collide, so "Ann" and "ann" cannot both exist. In revision 18 org_relationship is unique
  // on customer_org, so a customer organization has at most one such row, whatever its status.
  // Reservations there are unique on subscription, entitlement and client_token together, so
  // repeating a token for the same pair cannot add a second row, while another entitlement may
  // reuse it. Tables declared WITH (RETENTION) are time-limited: 30 days for metrics and
  // processes, 14 for logs.
  return {
      baselineRevision(1, "baseline",
                       {"CREATE ROWS TABLE settings (skey TEXT, sval TEXT, UNIQUE (skey))",
                        "CREATE ROWS TABLE users (username TEXT, email TEXT, name TEXT, role TEXT, password_hash TEXT, "
                        "UNIQUE (username) CASE INSENSITIVE)"}),
      schemaRevision(2, "nodes",
                     {"CREATE ROWS TABLE nodes (name TEXT, status TEXT, enroll_token_hash TEXT, enroll_expires INT, "
                      "cert_fingerprint TEXT, cert_expires INT, device_fp TEXT, public_url TEXT, last_seen INT, "
                      "created INT, UNIQUE (name))"}),
      schemaRevision(3, "groups",
                     {"CREATE ROWS TABLE groups (name TEXT, color TEXT, created INT, UNIQUE (name))",
                      "ALTER TABLE nodes ADD COLUMN grp TEXT"}),
      schemaRevision(4, "health",
                     {"ALTER TABLE nodes ADD COLUMN agent_version TEXT", "ALTER TABLE nodes ADD COLUMN os TEXT",
                      "ALTER TABLE nodes ADD COLUMN hostname TEXT",
                      "CREATE ROWS TABLE node_health (node TEXT, snapshot TEXT, updated INT, UNIQUE (node))",
                      "CREATE TABLE node_metrics (cpu_pct INT, mem_used INT, mem_total INT, disk_used INT, "
                      "disk_total INT, net_in INT, net_out INT) WITH (RETENTION 30 d)"}),
      schemaRevision(5, "process_history",
                     {"CREATE TABLE node_processes (pid INT, name TEXT, owner TEXT, priority INT, cpu_pct FLOAT64, "
                      "mem_kb INT, threads INT, command TEXT) WITH (RETENTION 30 d)"}),
      schemaRevision(6, "process_history_json",
                     {"DROP TABLE node_processes", "CREATE TABLE node_processes (procs TEXT) WITH (RETENTION 30 d)"}),
      schemaRevision(7, "agent_logs", {"CREATE TABLE node_logs (lines TEXT) WITH (RETENTION 14 d)"}),
      schemaRevision(8, "eventlog_commands",
                     {"CREATE ROWS TABLE events (event_type TEXT, event_version INT, occurred_at INT, producer TEXT, "
                      "actor TEXT, aggregate TEXT, aggregate_id TEXT, dedupe_key TEXT, data TEXT, UNIQUE (dedupe_key))",
                      "CREATE ROWS TABLE node_commands (command_id TEXT, node TEXT, action TEXT, pid INT, sig TEXT, "
                      "status TEXT, requested_by TEXT, requested_at INT, delivered_at INT, completed_at INT, "
                      "result TEXT, UNIQUE (command_id))"}),
      schemaRevision(9, "command_pname", {"ALTER TABLE node_commands ADD COLUMN pname TEXT"}),
      schemaRevision(10, "jobs",
                     {"CREATE ROWS TABLE jobs (jkey TEXT, enabled INT, interval_sec INT, params TEXT, last_run INT, "
                      "last_status TEXT, last_summary TEXT, last_error TEXT, last_duration_ms INT, run_count INT, "
                      "UNIQUE (jkey))"}),
      schemaRevision(11, "node_group_by_id", {"ALTER TABLE nodes ADD COLUMN grp_id TEXT"}),
      schemaRevision(12, "desired_state",
                     {"CREATE ROWS TABLE node_desired_state (node TEXT, rtype TEXT, rkey TEXT, spec TEXT, "
                      "ensure_state TEXT, generation INT, incarnation INT, owner TEXT, created INT, updated INT, "
                      "UNIQUE (node, rtype, rkey))",
                      "CREATE ROWS TABLE node_resource_status (node TEXT, rtype TEXT, rkey TEXT, generation INT, "
                      "incarnation INT, outcome TEXT, message TEXT, updated INT, UNIQUE (node, rtype, rkey))"}),
      schemaRevision(13, "marketplace",
                     {"CREATE ROWS TABLE marketplace_installed (ext_id TEXT, name TEXT, version TEXT, manifest TEXT, "
                      "status TEXT, params TEXT, installed_at INT, updated_at INT, UNIQUE (ext_id))"}),
      schemaRevision(
          14, "extension_store",
          {"CREATE ROWS TABLE extension_kv (ext_id TEXT, k TEXT, v TEXT, updated_at INT, UNIQUE (ext_id, k))",
           "CREATE ROWS TABLE extension_secret (ext_id TEXT, k TEXT, v TEXT, updated_at INT, "
           "UNIQUE (ext_id, k))"}),
      schemaRevision(15, "extension_wasm",
                     {"CREATE ROWS TABLE extension_wasm (ext_id TEXT, wasm BYTES, digest TEXT, updated_at INT, "
                      "UNIQUE (ext_id))"}),
      schemaRevision(16, "extension_nav",
                     {"CREATE ROWS TABLE extension_nav (ext_id TEXT, nav_id TEXT, label TEXT, icon TEXT, section TEXT, "
                      "page TEXT, position INT, updated_at INT, UNIQUE (ext_id, nav_id))"}),
      schemaRevision(17, "extension_ui",
                     {"CREATE ROWS TABLE extension_ui (ext_id TEXT, js TEXT, updated_at INT, UNIQUE (ext_id))"}),
      schemaRevision(
          18, "commercial_core",
          {"CREATE ROWS TABLE organizations (org_id TEXT, name TEXT, kind TEXT, tax_identity TEXT, status TEXT, "
           "created INT, updated INT, UNIQUE (org_id))",
           "CREATE ROWS TABLE org_membership (org_id TEXT, username TEXT, role TEXT, created INT, "
           "UNIQUE (org_id, username))",
           "CREATE ROWS TABLE org_relationship (rel_id TEXT, provider_org TEXT, customer_org TEXT, rel_type TEXT, "
           "grants TEXT, status TEXT, created INT, updated INT, UNIQUE (rel_id), UNIQUE (customer_org))",
           "CREATE ROWS TABLE subscriptions (sub_id TEXT, owner_org TEXT, payer_org TEXT, plan_id TEXT, "
           "plan_revision INT, currency TEXT, status TEXT, billed INT, trial_ends_at INT, period_start INT, "
           "period_end INT, created INT, updated INT, UNIQUE (sub_id))",
           "CREATE ROWS TABLE plenths (plenth_id TEXT, sub_id TEXT, owner_org TEXT, name TEXT, status TEXT, "
           "created INT, updated INT, UNIQUE (plenth_id))",
           "CREATE ROWS TABLE plans (plan_id TEXT, owner_org TEXT, base_plan_id TEXT, name TEXT, is_base INT, "
           "status TEXT, head_revision INT, created INT, updated INT, UNIQUE (plan_id))",
           "CREATE ROWS TABLE plan_revisions (rev_key TEXT, plan_id TEXT, revision INT, effective_from INT, "
           "spec TEXT, created INT, UNIQUE (rev_key))",
           "CREATE ROWS TABLE tariffs (tariff_id TEXT, tariff_type TEXT, spec TEXT, created INT, "
           "UNIQUE (tariff_id))",
           "CREATE ROWS TABLE resource_registry (sku_id TEXT, resource_key TEXT, ext_id TEXT, source TEXT, "
           "label TEXT, unit TEXT, scope TEXT, enforcement_default TEXT, status TEXT, created INT, updated INT, "
           "UNIQUE (resource_key))",
           "CREATE ROWS TABLE provider_bindings (binding_id TEXT, resource_key TEXT, provider TEXT, "
           "credential_ref TEXT, mode TEXT, handler_ext_id TEXT, status TEXT, created INT, updated INT, "
           "UNIQUE (binding_id))",
           "CREATE ROWS TABLE entitlements (ent_id TEXT, subject_type TEXT, subject_id TEXT, resource_key TEXT, "
           "max_qty INT, reserved_qty INT, enforcement TEXT, status TEXT, created INT, updated INT, "
           "UNIQUE (ent_id), UNIQUE (subject_type, subject_id, resource_key))",
           "CREATE ROWS TABLE entitlement_terms (term_id TEXT, ent_id TEXT, sub_id TEXT, resource_key TEXT, "
           "cost_owner TEXT, credential_owner TEXT, invoice_party TEXT, billing_model TEXT, meter_unit TEXT, "
           "included_qty INT, tariff_id TEXT, status TEXT, created INT, updated INT, UNIQUE (term_id), "
           "UNIQUE (ent_id, sub_id))",
           "CREATE ROWS TABLE reservations (resv_id TEXT, ent_id TEXT, sub_id TEXT, plenth_id TEXT, qty INT, "
           "state TEXT, saga_id TEXT, provider_ref TEXT, client_token TEXT, expires_at INT, created INT, "
           "updated INT, UNIQUE (resv_id), UNIQUE (sub_id, ent_id, client_token))"}),
      schemaRevision(
          19, "subscription_holds",
          {"CREATE ROWS TABLE subscription_holds (hold_id TEXT, sub_id TEXT, hold_class TEXT, hold_key TEXT, "
           "actor TEXT, reason TEXT, active INT, created INT, updated INT, UNIQUE (hold_id), "
           "UNIQUE (hold_key))"}),
      schemaRevision(20, "usage_intervals",
                     {"CREATE ROWS TABLE usage_intervals (interval_id TEXT, entitlement_id TEXT, sub_id TEXT, "
                      "resource_key TEXT, cost_owner TEXT, provider_ref TEXT, qty INT, opened_ms INT, closed_ms INT, "
                      "state TEXT, kind TEXT, created INT, updated INT, UNIQUE (interval_id))"}),
      schemaRevision(21, "accounting",
                     {"CREATE ROWS TABLE invoices (invoice_id TEXT, sub_id TEXT, currency TEXT, status TEXT, "
                      "period_start INT, period_end INT, total_minor INT, issued_ms INT, created INT, updated INT, "
                      "UNIQUE (invoice_id))",
                      "CREATE ROWS TABLE invoice_lines (line_id TEXT, invoice_id TEXT, resource_key TEXT, ent_id TEXT, "
                      "tariff_id TEXT, qty INT, flat_minor INT, unit_price_minor INT, included_qty INT, "
                      "amount_minor INT, created INT, UNIQUE (line_id))",
                      "CREATE ROWS TABLE payments (payment_id TEXT, sub_id TEXT, invoice_id TEXT, amount_minor INT, "
                      "method TEXT, created INT, UNIQUE (payment_id))",
                      "CREATE ROWS TABLE credits (credit_id TEXT, sub_id TEXT, amount_minor INT, reason TEXT, "
                      "applied_invoice_id TEXT, created INT, UNIQUE (credit_id))",
                      "CREATE ROWS TABLE financial_ledger (entry_id TEXT, sub_id TEXT, kind TEXT, ref_id TEXT, "
                      "amount_minor INT, currency TEXT, created INT, UNIQUE (entry_id))"}),
      schemaRevision(22, "org_members",
                     {"CREATE ROWS TABLE org_members (member_id TEXT, org_id TEXT, email TEXT, name TEXT, "
                      "member_role TEXT, status TEXT, mem_key TEXT, created INT, updated INT, UNIQUE (member_id), "
                      "UNIQUE (mem_key))"}),
      schemaRevision(23, "extension_resource_defaults",
                     {"CREATE ROWS TABLE extension_resource_defaults (def_key TEXT, ext_id TEXT, resource_key TEXT, "
                      "defaults TEXT, updated INT, UNIQUE (def_key))"}),
      schemaRevision(24, "node_extensions_features",
                     {"CREATE ROWS TABLE node_extensions (asg_key TEXT, node_id TEXT, ext_id TEXT, created INT, "
                      "UNIQUE (asg_key))",
                      "CREATE ROWS TABLE feature_registry (feat_key TEXT, ext_id TEXT, label TEXT, help TEXT, "
                      "status TEXT, created INT, updated INT, UNIQUE (feat_key))"}),
      schemaRevision(25, "node_ext_caps",
                     {"CREATE ROWS TABLE node_ext_caps (cap_key TEXT, node_id TEXT, ext_id TEXT, resource_key TEXT, "
                      "created INT, UNIQUE (cap_key))"}),
      schemaRevision(26, "node_quotas",
                     {"ALTER TABLE nodes ADD COLUMN quota_cpu INT", "ALTER TABLE nodes ADD COLUMN quota_mem_mb INT",
                      "ALTER TABLE nodes ADD COLUMN quota_disk_gb INT"}),
      schemaRevision(27, "logical_servers",
                     {"CREATE ROWS TABLE logical_servers (ls_id TEXT, name TEXT, created INT, updated INT, "
                      "UNIQUE (ls_id), UNIQUE (name) CASE INSENSITIVE)",
                      "CREATE ROWS TABLE logical_server_members (mem_key TEXT, ls_id TEXT, node_id TEXT, ext_id TEXT, "
                      "resource_key TEXT, created INT, UNIQUE (mem_key))",
                      "DROP TABLE node_extensions", "DROP TABLE node_ext_caps"}),
      schemaRevision(28, "roles_on_nodes",
                     {"CREATE ROWS TABLE node_extensions (asg_key TEXT, node_id TEXT, ext_id TEXT, created INT, "
                      "UNIQUE (asg_key))",
                      "CREATE ROWS TABLE node_ext_caps (cap_key TEXT, node_id TEXT, ext_id TEXT, resource_key TEXT, "
                      "created INT, UNIQUE (cap_key))",
                      "DROP TABLE logical_server_members",
                      "CREATE ROWS TABLE logical_server_nodes (mem_key TEXT, ls_id TEXT, node_id TEXT, created INT, "
                      "UNIQUE (mem_key))"}),
      schemaRevision(29, "sku_fulfillment", {"ALTER TABLE resource_registry ADD COLUMN fulfillment TEXT"}),
      reservedRevision(30),
  };
}

}  // namespace quarnel::store::schema
