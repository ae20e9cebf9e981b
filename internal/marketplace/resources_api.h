// The console route of the resource registry that belongs to an extension's
// own page: storing the defaults new plan grants of one of its resources
// start from. Built once at start-up over the extension storage; safe from
// any thread.
#pragma once

#include <vector>

#include "marketplace/store.h"
#include "panel/route_group.h"

namespace quarnel::marketplace {

class ResourcesAPI : public panel::RouteGroup {
 public:
  explicit ResourcesAPI(ExtensionStore& store) : store_(store) {}
  std::string_view Name() const override { return "extensions.resources"; }
  std::vector<panel::Route> Routes() override;

 private:
  void SetDefaults(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  ExtensionStore& store_;
};

}  // namespace quarnel::marketplace
