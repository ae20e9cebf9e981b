/*
 * Serves the request that stores a resource's defaults. The owner of the key is looked up before
 * the write, because SetResourceDefaults does not check whose resource it is.
 */
#include "marketplace/resources_api.h"

#include "panel/reply.h"

namespace quarnel::marketplace {

namespace {

// A body without "defaults" still decodes; its empty text is then refused by the store as invalid
// JSON.
struct DefaultsRequest {
  std::string resource_key;
  json::Raw defaults;  // any JSON value, kept as its text; absent: empty
};
template <class F>
void JsonFields(F& f, DefaultsRequest& d) {
  f("resource_key", d.resource_key);
  f("defaults", d.defaults);
}

}  // namespace

std::vector<panel::Route> ResourcesAPI::Routes() {
  return {
      {"POST /api/marketplace/extension/{id}/resource-defaults",
       [this](auto& w, auto& r, const panel::Caller& c) { SetDefaults(w, r, c); }},
  };
}

void ResourcesAPI::SetDefaults(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  DefaultsRequest req;
  // True means the body was refused and already answered.
  if (panel::readJSON(w, r, req)) return;
  const std::string ext_id(r.PathValue("id"));
  Result<std::optional<ResourceOwner>> owner = store_.ResourceMeta(r.Ctx(), req.resource_key);
  if (!owner.ok()) return panel::writeBadGateway(w, r, owner.error());
  // An unregistered key and a foreign one get the same answer. A core resource has an empty owner
  // id, so it is refused too.
  if (!*owner || (*owner)->ExtID != ext_id) {
    return panel::writeErr(w, 400, "resource does not belong to this extension");
  }
  if (Error err =
          store_.SetResourceDefaults(r.Ctx(), ext_id, req.resource_key, caller.user.Username, req.defaults.text)) {
    return panel::writeBadGateway(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

}  // namespace quarnel::marketplace
