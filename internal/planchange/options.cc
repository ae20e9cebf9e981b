/*
 * Works out which plans a subscription may move to, along with the group they share. The
 * subscription and its current revision's spec are read first, then one list of plans supplies
 * both the group and the candidates. A candidate must pass the checks on its listed row before its
 * spec is read, checked and projected.
 */
#include "planchange/operations.h"

#include "accounts/store.h"
#include "planchange/attempt.h"
#include "plans/store.h"
#include "signup/store.h"
#include "store/store.h"

namespace quarnel::planchange {

Result<ChangeOptions> OperationStore::PlanChangeOptions(const Context& ctx, std::string_view sub_id,
                                                        bool self_serve) const {
  auto info = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<accounts::SubInfo> {
    auto sub = accounts::subInfo(ctx, c, sub_id);
    if (!sub.ok()) return sub.error();
    if (!sub->Found) return store::ErrNoSuchSubscription;
    // The spec's content is not used here; a subscription whose current revision has none gets an
    // error instead of a list.
    auto spec = plans::revisionSpec(ctx, c, sub->PlanID, sub->PlanRevision);
    if (!spec.ok()) return spec.error();
    if (!*spec) return ErrCurrentRevisionMissing;
    return std::move(*sub);
  });
  if (!info.ok()) return info.error();
  auto all = catalogue_.ListPlans(ctx);
  if (!all.ok()) return all.error();

  ChangeOptions out;
  for (const plans::Plan& p : *all) {
    if (p.PlanID != info->PlanID) continue;
    out.Group.GroupID = p.GroupID;
    out.Group.Name = p.GroupName;
    break;
  }
  // Copied before the full record replaces out.Group, so candidates are matched on the listed ID.
  // An empty ID matches the other ungrouped plans.
  const std::string group_id = out.Group.GroupID;
  if (!group_id.empty()) {
    // The listed name stands when the full record cannot be read.
    auto row = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return plans::planGroupRow(ctx, c, group_id); });
    if (row.ok() && row->Found) out.Group = std::move(row->Group);
  }

  const signup::SignupStore& catalogue = signup_;
  for (const plans::Plan& p : *all) {
    if (p.PlanID == info->PlanID || p.GroupID != group_id) continue;
    if (p.HeadRevision <= 0 || p.Status != plans::kPlanActive) continue;
    auto spec =
        st_.WithConn(ctx, [&](dovrindb::Conn& c) { return plans::revisionSpec(ctx, c, p.PlanID, p.HeadRevision); });
    if (!spec.ok()) return spec.error();
    if (!*spec) continue;
    const plans::PlanSettings& s = (*spec)->Settings;
    if (self_serve && (!s.SelfSignup || plans::validateTrialGuarantee(s))) continue;
    // A refusal drops this candidate alone, unlike a failed spec read, which ends the call.
    if (changes_.checkCloudPlanChange(ctx, sub_id, p.PlanID)) continue;
    auto open = catalogue.projectSignupPlan(ctx, p, **spec);
    if (open) out.Plans.push_back(std::move(*open));
  }
  return out;
}

}  // namespace quarnel::planchange
