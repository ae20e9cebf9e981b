/*
 * Finds the plans, instances and DNS records that refer to a logical server or a zone. The public
 * lookups build a predicate for one placement field and hand it to a shared scan, which goes
 * through the stored revisions, groups the matches by plan and then looks up names and heads. The
 * zone lookup adds instances and a record count. A read that fails ends the lookup with its error,
 * so a caller does not get a partial answer.
 */
#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "placement/neighbours.h"
#include "placement/store.h"

namespace quarnel::placement {

namespace {

// The member pointers pick the pair of fields to compare, so servers and zones share one rule. The
// plan level counts by itself, even when each grant has its own placement or there are no grants.
SpecPredicate refersBy(std::string id, std::string GrantPlacement::*field, std::string PlanSettings::*plan_field) {
  return [id = std::move(id), field, plan_field](const PlanSpec& spec) {
    if (spec.Settings.*plan_field == id) return true;
    return std::any_of(spec.Resources.begin(), spec.Resources.end(),
                       [&](const ResourceGrant& g) { return effectivePlacement(spec, g).*field == id; });
  };
}

}  // namespace

SpecPredicate refersToLS(std::string id) {
  return refersBy(std::move(id), &GrantPlacement::LogicalServer, &PlanSettings::LogicalServer);
}

SpecPredicate refersToZone(std::string id) {
  return refersBy(std::move(id), &GrantPlacement::DNSZoneID, &PlanSettings::DNSZoneID);
}

std::string PlacementRefs::Describe() const {
  std::vector<std::string> parts;
  if (!Plans.empty()) {
    std::vector<std::string> names;
    for (const PlanRef& p : Plans) names.push_back(p.Name);
    parts.push_back(Format("%d plan(s) (%s)", static_cast<int64_t>(Plans.size()), Join(names, ", ")));
  }
  if (!Instances.empty()) parts.push_back(Format("%d live instance(s)", static_cast<int64_t>(Instances.size())));
  if (Records > 0) parts.push_back(Format("%d DNS record(s)", Records));
  return Join(parts, ", ");
}

Result<std::vector<PlanRef>> ReferenceStore::planRefsTo(const Context& ctx, const SpecPredicate& refers,
                                                        std::string_view id) const {
  std::vector<PlanRef> out;
  // An unset field is empty text, so an empty id would match plans that name nothing.
  if (id.empty()) return out;
  Result<std::vector<RevisionRow>> revisions = planRevisions(ctx, st_);
  if (!revisions.ok()) return revisions.error();
  std::map<std::string, PlanRef> by_plan;
  for (const RevisionRow& row : *revisions) {
    // Both predicates compare an id with a JSON string exactly: a spec
    // without escapes that does not hold the id's text cannot refer to it,
    // and most revisions are passed over without being decoded.
    if (row.Spec.find('\\') == std::string::npos && row.Spec.find(id) == std::string::npos) continue;
    PlanSpec spec;
    // Decode gives true on an error here: a revision that cannot be read is passed over and does
    // not fail the lookup.
    if (json::Decode(row.Spec, spec)) continue;
    if (!refers(spec)) continue;
    PlanRef& ref = by_plan[row.PlanID];
    ref.PlanID = row.PlanID;
    ref.Revisions.push_back(row.Revision);
  }
  if (by_plan.empty()) return out;
  Result<std::vector<PlanListing>> plans = ListPlans(ctx, st_);
  if (!plans.ok()) return plans.error();
  for (const PlanListing& p : *plans) {
    auto it = by_plan.find(p.PlanID);
    if (it == by_plan.end()) continue;
    it->second.Name = p.Name;
    it->second.Head = p.HeadRevision;
  }
  for (auto& [plan_id, ref] : by_plan) {
    // A plan absent from the listing keeps its id as its name.
    if (ref.Name.empty()) ref.Name = plan_id;
    std::sort(ref.Revisions.begin(), ref.Revisions.end());
    out.push_back(std::move(ref));
  }
  // The map hands the plans over in id order, and the stable sort keeps that order among equal
  // names.
  std::stable_sort(out.begin(), out.end(), [](const PlanRef& a, const PlanRef& b) { return a.Name < b.Name; });
  return out;
}

Result<PlacementRefs> ReferenceStore::LSReferences(const Context& ctx, std::string_view ls_id) const {
  Result<std::vector<PlanRef>> plans = planRefsTo(ctx, refersToLS(std::string(ls_id)), ls_id);
  if (!plans.ok()) return plans.error();
  return PlacementRefs{std::move(*plans), {}, 0};
}

Result<PlacementRefs> ReferenceStore::ZoneReferences(const Context& ctx, std::string_view zone_id) const {
  Result<std::vector<PlanRef>> plans = planRefsTo(ctx, refersToZone(std::string(zone_id)), zone_id);
  if (!plans.ok()) return plans.error();
  Result<std::vector<ZoneInstance>> instances = cloudInstancesInZone(ctx, st_, zone_id);
  if (!instances.ok()) return instances.error();
  Result<int64_t> records = dnsRecordCount(ctx, st_, zone_id);
  if (!records.ok()) return records.error();
  PlacementRefs refs{std::move(*plans), {}, *records};
  for (const ZoneInstance& i : *instances) {
    // Removed instances are left out, so Describe can call the rest live.
    if (i.Status != "removed") refs.Instances.push_back(InstanceRef{i.SubID, i.Hostname, i.Status});
  }
  return refs;
}

}  // namespace quarnel::placement
