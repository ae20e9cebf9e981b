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
  };
}

}  // namespace quarnel::store::schema
