#include "store/migration_list.h"

namespace quarnel::store::schema {

std::vector<dovrindb::Migration> revisions094to120() {
  return {
      // A credit grant made repeatable by its request id, as a payment is.
      schemaRevision(94, "credit_requests",
                     {"CREATE ROWS TABLE credit_requests (request_id TEXT, org_id TEXT, amount_minor INT, "
                      "reason TEXT, actor TEXT, credit_id TEXT, UNIQUE (request_id))"}),
      // A user name signs in for one organisation at most: its other
      // memberships are moved into events, then the name becomes a key.
      dataRevision(95, "org_login_conflicts", loginConflictsMove),
      schemaRevision(96, "org_login_unique_name",
                     {"ALTER TABLE org_membership ADD UNIQUE (username) CASE INSENSITIVE"}),
      // One DNS ledger row per zone, name and type: the key is zone id, name
      // and type joined by "|", held by the row that claimed it.
      schemaRevision(99, "dns_record_keys",
                     {"CREATE ROWS TABLE dns_record_keys (rec_key TEXT, record_id TEXT, UNIQUE (rec_key))"}),
      dataRevision(100, "dns_record_keys_backfill", dnsRecordKeysBackfill),
      // A sale made repeatable by its request id: a retry after a lost
      // answer finds the subscription the first try sold.
      schemaRevision(109, "sale_requests",
                     {"CREATE ROWS TABLE sale_requests (request_id TEXT, owner_org TEXT, payer_org TEXT, "
                      "plan_id TEXT, actor TEXT, sub_id TEXT, UNIQUE (request_id))"}),
      // What the public shelf serves of a bundle, made once when it is
      // stored; NULL for the rows stored before.
      schemaRevision(111, "market_bundles_public", {"ALTER TABLE market_bundles ADD COLUMN public_bundle TEXT"}),
  };
}

}  // namespace quarnel::store::schema
