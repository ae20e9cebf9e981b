/*
 * Brings the schema to revision 93, adding durable job operations, plan changes, cloud migrations,
 * credit reservations, node releases and tenants. Several features are spread over entries:
 * job_operations is created in 70 and extended in 71 and 81, and the scheduling columns
 * JobExecution reads are added to `jobs` in 70, 71 and 73. Data steps follow the schema they need,
 * as 80 follows 79 and 84 follows 83. The artifact_hash and artifact_size that
 * MigrationTransferRecord carries come from 77.
 */
#include "store/migration_list.h"

namespace quarnel::store::schema {

// 90 to 93 stand after 89 in descending order, as they were added; the
// client applies by ascending revision whatever the list's order.
std::vector<dovrindb::Migration> revisions061to093() {
  // Ascending application matters at the tail: 93 adds a column to cloud_instance_endpoints, which
  // 92 creates, so running the entries as listed would alter a table that does not exist yet. The
  // data step 90 likewise needs plan_groups and plans.group_id from 89. Revision 87 drops
  // node_desired_state and node_resource_status from revision 12, and its statements copy none of
  // their rows into the new release tables. cloud_plan_changes and cloud_migrations are each
  // unique on sub_id, so a subscription has at most one row in each, finished or not.
  return {
      schemaRevision(61, "invoice_operations",
                     {"CREATE ROWS TABLE invoice_operations (operation_key TEXT, sub_id TEXT, invoice_id TEXT, "
                      "includes_usage INT, period_start INT, period_end INT, UNIQUE (operation_key))"}),
      schemaRevision(62, "node_certificate_renewal_recovery",
                     {"CREATE ROWS TABLE node_cert_renewals (node_id TEXT, old_fingerprint TEXT, public_key_hash TEXT, "
                      "new_fingerprint TEXT, cert_pem TEXT, cert_expires INT, recover_until INT, "
                      "UNIQUE (node_id, old_fingerprint))"}),
      schemaRevision(63, "cloud_provision_intents",
                     {"CREATE ROWS TABLE cloud_provision_intents (inst_id TEXT, ext_id TEXT, resource_key TEXT, "
                      "resources TEXT, applied INT, UNIQUE (inst_id))"}),
      schemaRevision(64, "billing_calendar_window",
                     {"ALTER TABLE subscriptions ADD COLUMN billed_from_ms INT",
                      "ALTER TABLE subscriptions ADD COLUMN billing_anchor_ms INT"}),
      reservedRevision(65),
      reservedRevision(66),
      schemaRevision(67, "plan_change_operations",
                     {"CREATE ROWS TABLE plan_change_operations (operation_key TEXT, sub_id TEXT, target_plan TEXT, "
                      "invoice_id TEXT, resource_keys TEXT, done INT, actor TEXT, created INT, "
                      "UNIQUE (operation_key))"}),
      schemaRevision(68, "plan_change_sold_window",
                     {"ALTER TABLE subscriptions ADD COLUMN plan_window_end_ms INT",
                      "ALTER TABLE subscriptions ADD COLUMN plan_window_days INT",
                      "ALTER TABLE subscriptions ADD COLUMN plan_window_fee_minor INT"}),
      schemaRevision(69, "node_enrollment_recovery",
                     {"CREATE ROWS TABLE node_enrollments (node_id TEXT, token_hash TEXT, public_key_hash TEXT, "
                      "device_fp TEXT, cert_fingerprint TEXT, cert_pem TEXT, cert_expires INT, recover_until INT, "
                      "UNIQUE (node_id, token_hash))"}),
      schemaRevision(
          70, "durable_job_operations",
          {"CREATE ROWS TABLE job_operations (sequence INT, operation_id TEXT, request_key TEXT, "
           "job_key TEXT, actor TEXT, origin TEXT, status TEXT, worker TEXT, created INT, started INT, "
           "heartbeat INT, finished INT, summary TEXT, cancel_actor TEXT, cancel_reason TEXT, "
           "cancel_revision INT, UNIQUE (operation_id), UNIQUE (request_key))",
           "ALTER TABLE jobs ADD COLUMN active_operation_id TEXT", "ALTER TABLE jobs ADD COLUMN next_due_ms INT",
           "ALTER TABLE jobs ADD COLUMN operation_sequence INT"}),
      schemaRevision(71, "temporal_job_dispatch",
                     {"ALTER TABLE jobs ADD COLUMN execution_runtime TEXT",
                      "ALTER TABLE job_operations ADD COLUMN execution_runtime TEXT",
                      "ALTER TABLE job_operations ADD COLUMN definition_version INT",
                      "ALTER TABLE job_operations ADD COLUMN input_params TEXT",
                      "ALTER TABLE job_operations ADD COLUMN effect_started INT",
                      "CREATE ROWS TABLE job_dispatch_outbox (operation_id TEXT, status TEXT, run_id TEXT, "
                      "UNIQUE (operation_id))"}),
      schemaRevision(72, "verified_sweeper_receipts",
                     {"CREATE ROWS TABLE job_sweep_receipts (operation_id TEXT, completed INT, command_count INT, "
                      "resolution_actor TEXT, resolution_reason TEXT, resolution_revision INT, "
                      "UNIQUE (operation_id))"}),
      schemaRevision(
          73, "job_definition_policy",
          {"ALTER TABLE jobs ADD COLUMN definition_version INT", "ALTER TABLE jobs ADD COLUMN temporal_target TEXT"}),
      schemaRevision(74, "payment_request_receipts",
                     {"CREATE ROWS TABLE payment_requests (request_id TEXT, sub_id TEXT, invoice_id TEXT, "
                      "amount_minor INT, method TEXT, actor TEXT, payment_id TEXT, UNIQUE (request_id))"}),
      schemaRevision(
          75, "shared_service_pauses",
          {"CREATE ROWS TABLE cloud_service_pauses (pause_key TEXT, inst_id TEXT, rkey TEXT, incarnation INT, "
           "enabled INT, running INT, UNIQUE (pause_key))"}),
      schemaRevision(76, "cloud_plan_delivery",
                     {"CREATE ROWS TABLE cloud_plan_changes (operation_key TEXT, sub_id TEXT, source_plan TEXT, "
                      "source_revision INT, target_plan TEXT, target_revision INT, actor TEXT, request_id TEXT, "
                      "state TEXT, UNIQUE (operation_key), UNIQUE (sub_id))"}),
      schemaRevision(77, "cloud_data_migrations",
                     {"CREATE ROWS TABLE cloud_migrations (migration_id TEXT, sub_id TEXT, state TEXT, message TEXT, "
                      "detail TEXT, artifact_hash TEXT, artifact_size INT, created INT, updated INT, "
                      "UNIQUE (migration_id), UNIQUE (sub_id))"}),
      schemaRevision(78, "cloud_admin_delivery", {"ALTER TABLE cloud_admins ADD COLUMN delivered INT"}),
      schemaRevision(79, "credit_policy_reservations",
                     {"ALTER TABLE organizations ADD COLUMN credit_mode TEXT",
                      "ALTER TABLE organizations ADD COLUMN credit_policy_set INT",
                      "CREATE ROWS TABLE credit_reservations (reservation_key TEXT, org_id TEXT, sub_id TEXT, "
                      "amount_minor INT, quote_minor INT, state TEXT, created INT, UNIQUE (reservation_key))"}),
      dataRevision(80, "credit_policy_backfill", creditPolicyBackfill),
      schemaRevision(81, "job_operation_resolution",
                     {"ALTER TABLE job_operations ADD COLUMN resolution_actor TEXT",
                      "ALTER TABLE job_operations ADD COLUMN resolution_reason TEXT",
                      "ALTER TABLE job_operations ADD COLUMN resolution_revision INT"}),
      dataRevision(82, "strip_migration_secrets", migrationSecretsStrip),
      schemaRevision(83, "subscription_setup_claimed", {"ALTER TABLE subscriptions ADD COLUMN setup_claimed INT"}),
      dataRevision(84, "grandfather_setup_fees", setupFeesGrandfather),
      schemaRevision(85, "provider_ops",
                     {"CREATE ROWS TABLE provider_ops (op_id TEXT, node TEXT, ext_id TEXT, account TEXT, kind TEXT, "
                      "provider_ref TEXT, op_ref TEXT, status TEXT, requested_by TEXT, requested_at INT, updated INT, "
                      "result TEXT, UNIQUE (op_id))"}),
      schemaRevision(
          86, "node_roles_and_command_spec",
          {"ALTER TABLE node_extensions ADD COLUMN mode TEXT", "ALTER TABLE node_extensions ADD COLUMN config TEXT",
           "ALTER TABLE node_extensions ADD COLUMN state TEXT", "ALTER TABLE node_extensions ADD COLUMN state_msg TEXT",
           "ALTER TABLE node_extensions ADD COLUMN checked INT", "ALTER TABLE node_commands ADD COLUMN spec TEXT"}),
      schemaRevision(87, "node_releases",
                     {"CREATE ROWS TABLE node_releases (node TEXT, owner TEXT, generation INT, ensure_state TEXT, "
                      "document TEXT, created INT, updated INT, UNIQUE (node, owner))",
                      "CREATE ROWS TABLE node_release_status (node TEXT, owner TEXT, generation INT, outcome TEXT, "
                      "step INT, message TEXT, steps TEXT, updated INT, UNIQUE (node, owner))",
                      "DROP TABLE node_desired_state", "DROP TABLE node_resource_status"}),
      schemaRevision(88, "extension_wasm_signature", {"ALTER TABLE extension_wasm ADD COLUMN signature TEXT"}),
      schemaRevision(89, "plan_groups",
                     {"CREATE ROWS TABLE plan_groups (group_id TEXT, name TEXT, sort INT, created INT, updated INT, "
                      "UNIQUE (group_id))",
                      "ALTER TABLE plans ADD COLUMN group_id TEXT"}),
      schemaRevision(93, "cloud_setup_claims",
                     {"CREATE ROWS TABLE cloud_setup_claims (sub_id TEXT, inst_id TEXT, token_hash TEXT, sent_to TEXT, "
                      "issued INT, expires INT, status TEXT, claimed INT, delivered INT, updated INT, UNIQUE (sub_id))",
                      "ALTER TABLE cloud_instance_endpoints ADD COLUMN setup TEXT"}),
      schemaRevision(92, "cloud_instance_endpoints",
                     {"CREATE ROWS TABLE cloud_instance_endpoints (inst_id TEXT, endpoints TEXT, updated INT, "
                      "UNIQUE (inst_id))"}),
      schemaRevision(91, "tenants",
                     {"CREATE ROWS TABLE tenants (tenant_id TEXT, sub_id TEXT, resource_key TEXT, node_id TEXT, "
                      "ext_id TEXT, db_name TEXT, user_name TEXT, host TEXT, port INT, tls INT, status TEXT, "
                      "command_id TEXT, message TEXT, provisioned INT, created INT, updated INT, UNIQUE (tenant_id), "
                      "UNIQUE (sub_id, resource_key))",
                      "ALTER TABLE node_extensions ADD COLUMN facts TEXT"}),
      dataRevision(90, "plan_groups_backfill", planGroupsBackfill),
  };
}

}  // namespace quarnel::store::schema
