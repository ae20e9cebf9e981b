#include "store/migration_list.h"

namespace quarnel::store::schema {

std::vector<dovrindb::Migration> revisions094to120() {
  return {
      // A credit grant made repeatable by its request id, as a payment is.
      schemaRevision(94, "credit_requests",
                     {"CREATE ROWS TABLE credit_requests (request_id TEXT, org_id TEXT, amount_minor INT, "
                      "reason TEXT, actor TEXT, credit_id TEXT, UNIQUE (request_id))"}),
  };
}

}  // namespace quarnel::store::schema
