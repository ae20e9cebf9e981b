/*
 * Reads plans for display: the whole list, or one plan with its revisions and the tariffs they
 * name. Both paths select kPlanColumns, turn the row into a Plan with scanPlan and add the group's
 * name from a second read through the groups store. The detail goes further inside one connection
 * callback, from plan row to revisions to tariffs, because readTariffs works from the revisions
 * already in the view.
 */
#include <set>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::plans {

namespace {

using dovrindb::Lit;
using store::cellText;

// scanPlan reads these by position, so the two change together; group_id stays last because it is
// the cell a row may lack.
constexpr std::string_view kPlanColumns =
    "plan_id, owner_org, base_plan_id, name, is_base, status, head_revision, created, group_id";
// A plan row from before plan groups has all but the last column.
constexpr size_t kPlanCells = 8;

std::string groupNameOf(const std::map<std::string, std::string>& names, const std::string& group_id) {
  if (group_id.empty()) return "";
  auto it = names.find(group_id);
  return it == names.end() ? "" : it->second;
}

// A revision from its number, time and stored spec; a spec that does not
// decode shows nothing but its defaults.
PlanRevisionView revisionView(const dovrindb::Row& r) {
  PlanRevisionView v;
  v.Revision = dovrindb::AsInt64(r[0]);
  v.EffectiveFrom = dovrindb::AsInt64(r[1]);
  PlanSpec spec;
  // The fields move over only after a successful decode, so nothing half-filled by a failed one
  // reaches the view.
  if (!json::Decode(cellText(r[2]), spec)) {
    v.Settings = std::move(spec.Settings);
    v.Resources = std::move(spec.Resources);
    v.Features = std::move(spec.Features);
    v.Limits = std::move(spec.Limits);
  }
  if (v.Settings.BillingType.empty()) v.Settings.BillingType = kBillingPaid;
  return v;
}

// Each tariff the revisions name, read once; a missing one is left out.
Error readTariffs(const Context& ctx, dovrindb::Conn& c, PlanDetailView& view) {
  std::set<std::string> read;
  for (const PlanRevisionView& rev : view.Revisions) {
    for (const ResourceGrant& g : rev.Resources) {
      // insert yields false for an id already seen, which also spares a second read of a missing
      // tariff.
      if (g.TariffID.empty() || !read.insert(g.TariffID).second) continue;
      auto t = tariffSpec(ctx, c, g.TariffID);
      if (!t.ok()) return t.error();
      if (t->Found) view.Tariffs[g.TariffID] = TariffView{t->Flat, t->UnitPrice, t->IncludedQty};
    }
  }
  return Error();
}

}  // namespace

Plan scanPlan(const dovrindb::Row& row) {
  // A position past the end reads as empty text or 0, so an eight-cell row gives an empty GroupID.
  auto text = [&](size_t i) { return i < row.size() ? cellText(row[i]) : std::string(); };
  auto num = [&](size_t i) { return i < row.size() ? dovrindb::AsInt64(row[i]) : int64_t{0}; };
  Plan p;
  p.PlanID = text(0);
  p.OwnerOrg = text(1);
  p.BasePlanID = text(2);
  p.Name = text(3);
  p.IsBase = num(4);
  p.Status = text(5);
  p.HeadRevision = num(6);
  p.Created = num(7);
  p.GroupID = text(8);
  return p;
}

Result<std::vector<Plan>> PlanCatalogue::ListPlans(const Context& ctx) const {
  // No ORDER BY: the list comes in whatever order the database returns.
  auto rs =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Query(ctx, Format("SELECT %s FROM plans", kPlanColumns)); });
  if (!rs.ok()) return rs.error();
  auto names = groups_.planGroupNames(ctx);
  if (!names.ok()) return names.error();
  std::vector<Plan> out;
  out.reserve(rs->Rows.size());
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < kPlanCells) continue;
    Plan p = scanPlan(r);
    p.GroupName = groupNameOf(*names, p.GroupID);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::optional<PlanDetailView>> PlanCatalogue::PlanByID(const Context& ctx, std::string_view plan_id) const {
  auto view = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<PlanDetailView>> {
    auto plan = c.Query(ctx, Format("SELECT %s FROM plans WHERE plan_id=%s", kPlanColumns, Lit(plan_id)));
    if (!plan.ok()) return plan.error();
    if (plan->Rows.empty() || plan->Rows[0].size() < kPlanCells) return std::optional<PlanDetailView>();
    PlanDetailView v;
    v.Plan = scanPlan(plan->Rows[0]);
    auto revs = c.Query(ctx, "SELECT revision, effective_from, spec FROM plan_revisions WHERE plan_id=" + Lit(plan_id));
    if (!revs.ok()) return revs.error();
    v.Revisions.reserve(revs->Rows.size());
    for (const dovrindb::Row& r : revs->Rows) {
      if (r.size() >= 3) v.Revisions.push_back(revisionView(r));
    }
    if (Error err = readTariffs(ctx, c, v)) return err;
    return std::optional<PlanDetailView>(std::move(v));
  });
  // Errors and the empty result for an unknown plan leave here, so the group lookup below has a
  // plan to work on.
  if (!view.ok() || !view->has_value()) return view;
  auto names = groups_.planGroupNames(ctx);
  // A failed lookup only leaves the name empty, where ListPlans returns the error.
  if (names.ok()) (*view)->Plan.GroupName = groupNameOf(*names, (*view)->Plan.GroupID);
  return view;
}

}  // namespace quarnel::plans
