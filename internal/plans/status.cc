#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::plans {

namespace {

using dovrindb::Lit;
using store::cellText;

store::EventSpec planEvent(std::string type, std::string_view plan_id, std::string_view actor, std::string dedupe) {
  return store::EventSpec{.Type = std::move(type),
                          .Aggregate = "plan",
                          .AggregateID = std::string(plan_id),
                          .Actor = std::string(actor),
                          .OrgID = {},
                          .DedupeKey = std::move(dedupe),
                          .Data = {}};
}

// Whether the query finds a row at all.
Result<bool> anyRow(const Context& ctx, dovrindb::Conn& c, const std::string& stmt) {
  auto rs = c.Query(ctx, stmt + " LIMIT 1");
  if (!rs.ok()) return rs.error();
  return !rs->Rows.empty();
}

// One try: the checks read the plan row whose revision guards the batch, so
// a change to the plan in between (a publish adding a revision, a rename)
// makes the batch fail whole and the checks run again. A sale starting in
// between is not fenced: that would need every sale to touch the plan row.
Error deletePlanAttempt(const Context& ctx, dovrindb::Conn& c, const store::Store& st, std::string_view plan_id,
                        std::string_view actor) {
  auto head = planHead(ctx, c, plan_id);
  if (!head.ok()) return head.error();
  if (!head->Found) return ErrNoSuchPlanStatus;
  auto sold = anyRow(ctx, c, "SELECT sub_id FROM subscriptions WHERE plan_id=" + Lit(plan_id));
  if (!sold.ok()) return sold.error();
  if (*sold) return ErrPlanHasSales;
  auto derived = anyRow(ctx, c, "SELECT plan_id FROM plans WHERE base_plan_id=" + Lit(plan_id));
  if (!derived.ok()) return derived.error();
  if (*derived) return ErrPlanHasDerived;
  const int64_t now = st.NowMillis();
  return c.Atomic(
      ctx, {"DELETE FROM plan_revisions WHERE plan_id=" + Lit(plan_id),
            Format("DELETE FROM plans WHERE xid=%s AND x_rev=%d", Lit(head->Xid), head->Rev),
            store::evInsert(planEvent("plan.deleted", plan_id, actor, Format("plan:%s:deleted:%d", plan_id, now)),
                            st.Time())});
}

}  // namespace

Error PlanCatalogue::SetPlanStatus(const Context& ctx, std::string_view plan_id, std::string_view status,
                                   std::string_view actor) const {
  if (status != kPlanActive && status != kPlanRetired) return ErrPlanStatusValue;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    auto rs = c.Query(ctx, "SELECT xid, x_rev, status FROM plans WHERE plan_id=" + Lit(plan_id));
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 3) return ErrNoSuchPlanStatus;
    const dovrindb::Row& r = rs->Rows[0];
    if (cellText(r[2]) == status) return Error();
    const int64_t now = st_.NowMillis();
    const std::string type = status == kPlanActive ? "plan.relisted" : "plan.retired";
    return c.Atomic(
        ctx,
        {Format("UPDATE plans SET status=%s, updated=%d WHERE xid=%s AND x_rev=%d", Lit(status), now,
                Lit(cellText(r[0])), dovrindb::AsInt64(r[1])),
         store::evInsert(planEvent(type, plan_id, actor, Format("plan:%s:%s:%d", plan_id, status, now)), st_.Time())});
  });
}

Error PlanCatalogue::DeletePlan(const Context& ctx, std::string_view plan_id, std::string_view actor) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    return store::retryRaces([&] { return deletePlanAttempt(ctx, c, st_, plan_id, actor); });
  });
}

}  // namespace quarnel::plans
