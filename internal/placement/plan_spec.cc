/*
 * Resolves where a plan's grants are placed: a grant's own placement wins as a whole over the plan
 * settings, and the zones for host names are gathered from those results, once each and in grant
 * order.
 */
#include <algorithm>

#include "placement/store.h"

namespace quarnel::placement {

GrantPlacement effectivePlacement(const PlanSpec& spec, const ResourceGrant& grant) {
  if (grant.Placement.has_value()) return *grant.Placement;
  return spec.Settings.Placement();
}

std::vector<std::string> HostnameZones(const PlanSpec& spec) {
  std::vector<std::string> zones;
  // Without grants there is no placement to resolve, so the plan level speaks for itself.
  if (spec.Resources.empty()) {
    if (!spec.Settings.DNSZoneID.empty()) zones.push_back(spec.Settings.DNSZoneID);
    return zones;
  }
  for (const ResourceGrant& g : spec.Resources) {
    std::string zone = effectivePlacement(spec, g).DNSZoneID;
    if (!zone.empty() && std::find(zones.begin(), zones.end(), zone) == zones.end()) zones.push_back(std::move(zone));
  }
  return zones;
}

}  // namespace quarnel::placement
