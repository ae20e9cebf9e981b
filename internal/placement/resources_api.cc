/*
 * Serves the plan editor's list: one GET route reads the resources and then the features and
 * answers with both in one JSON object, or with a bad-gateway reply as soon as either read fails.
 */
#include "placement/resources_api.h"

#include "marketplace/store.h"
#include "panel/reply.h"

namespace quarnel::placement {

namespace {

struct ResourcesReply {
  std::vector<Resource> resources;
  std::vector<marketplace::Feature> features;
};
template <class F>
void JsonFields(F& f, ResourcesReply& r) {
  f("resources", r.resources);
  f("features", r.features);
}

}  // namespace

std::vector<panel::Route> ResourcesAPI::Routes() {
  // The handler keeps a pointer to this object, so the group must outlive the routes it returns.
  return {{"GET /api/resources", [this](auto& w, auto& r, const panel::Caller&) { listResources(w, r); }}};
}

void ResourcesAPI::listResources(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<Resource>> resources = PlacementStore(store_, fleet_).ListResources(r.Ctx());
  if (!resources.ok()) return panel::writeBadGateway(w, r, resources.error());
  Result<std::vector<marketplace::Feature>> features = marketplace::ExtensionStore(store_).ListFeatures(r.Ctx());
  if (!features.ok()) return panel::writeBadGateway(w, r, features.error());
  panel::writeJSON(w, ResourcesReply{std::move(*resources), std::move(*features)});
}

}  // namespace quarnel::placement
