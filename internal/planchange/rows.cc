#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "planchange/store.h"
#include "store/cells.h"

namespace quarnel::planchange {

using dovrindb::AsInt64;
using dovrindb::Lit;
using store::cellText;

Result<std::optional<PlanOperation>> planOperationRow(const Context& ctx, dovrindb::Conn& c, std::string_view key) {
  auto rs = c.Query(ctx,
                    "SELECT xid, x_rev, operation_key, sub_id, target_plan, invoice_id, actor, resource_keys, done "
                    "FROM plan_change_operations WHERE operation_key=" +
                        Lit(key));
  if (!rs.ok()) return rs.error();
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 9) continue;
    PlanOperation op{cellText(r[0]),    AsInt64(r[1]),  cellText(r[2]), cellText(r[3]),
                     cellText(r[4]),    cellText(r[5]), cellText(r[6]), {},
                     AsInt64(r[8]) == 1};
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

Error planCompletionError(const Error& cause) {
  if (!cause) return Error();
  return Error::Marked(Errorf("%s: %w", store::ErrPlanChangePending.message(), cause), store::ErrPlanChangePending);
}

}  // namespace quarnel::planchange
