/*
 * Builds and reads the rows of plan_change_operations. Writes are only returned as statement text
 * for the caller to run, while reads run at once on the connection passed in. Completing or
 * releasing a row starts with a read, because operationDoneUpdate puts the Xid and Rev it found
 * into the WHERE clause and so matches only that revision. Rows with fewer cells than their query
 * asked for are skipped.
 */
#include "billing/plan_operations_store.h"

#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"

namespace quarnel::billing {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

std::string planChangeOperationInsert(const PlanOperation& op) {
  // An empty list is written as [] here, so the stored text does not depend on how the encoder
  // treats an empty vector.
  const std::string keys = op.ResourceKeys.empty() ? std::string("[]") : json::Encode(op.ResourceKeys);
  return Format(
      "INSERT INTO plan_change_operations (operation_key, sub_id, target_plan, invoice_id, resource_keys, done, "
      "actor, created) VALUES (%s,%s,%s,%s,%s,%d,%s,%d)",
      Lit(op.Key), Lit(op.SubID), Lit(op.TargetPlan), Lit(op.InvoiceID), Lit(keys), op.Done ? 1 : 0, Lit(op.Actor),
      op.Created);
}

Result<std::optional<PlanOperation>> planOperationRow(const Context& ctx, dovrindb::Conn& c, std::string_view key) {
  auto rs = c.Query(ctx,
                    "SELECT xid, x_rev, operation_key, sub_id, target_plan, invoice_id, actor, resource_keys, done, "
                    "created FROM plan_change_operations WHERE operation_key=" +
                        Lit(key));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 10) continue;
    // The braces fill PlanOperation in declaration order, so the SELECT list, these indexes and
    // the struct must change together. Cell 7 stays empty here and is decoded below.
    PlanOperation op{cellText(r[0]),     AsInt64(r[1]),  cellText(r[2]), cellText(r[3]),
                     cellText(r[4]),     cellText(r[5]), cellText(r[6]), {},
                     AsInt64(r[8]) == 1, AsInt64(r[9])};
    // Nothing acts on the keys: an unreadable list must not hold up a change.
    if (json::Decode(cellText(r[7]), op.ResourceKeys)) op.ResourceKeys.clear();
    return std::optional<PlanOperation>(std::move(op));
  }
  return std::optional<PlanOperation>();
}

Result<std::vector<std::string>> openOperationKeys(const Context& ctx, dovrindb::Conn& c) {
  auto rs = c.Query(ctx, "SELECT operation_key FROM plan_change_operations WHERE done=0");
  if (!rs.ok()) return rs.error();
  std::vector<std::string> keys;
  for (const dovrindb::Row& r : rs->Rows) {
    if (!r.empty()) keys.push_back(cellText(r[0]));
  }
  return keys;
}

std::string operationDoneUpdate(const PlanOperation& op) {
  return Format("UPDATE plan_change_operations SET done=1 WHERE xid=%s AND x_rev=%d", Lit(op.Xid), op.Rev);
}

Result<std::vector<std::string>> planChangeReleases(const Context& ctx, dovrindb::Conn& c,
                                                    std::string_view invoice_id) {
  auto rs = c.Query(
      ctx, Format("SELECT xid, x_rev FROM plan_change_operations WHERE invoice_id=%s AND done=0", Lit(invoice_id)));
  if (!rs.ok()) return rs.error();
  std::vector<std::string> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 2) continue;
    // Xid and Rev are enough, as operationDoneUpdate uses no other field.
    PlanOperation op;
    op.Xid = cellText(r[0]);
    op.Rev = AsInt64(r[1]);
    out.push_back(operationDoneUpdate(op));
  }
  return out;
}

}  // namespace quarnel::billing
