// The console's side of extension UI: each extension's console UI script,
// revalidated by its content tag, and the navigation items of the enabled
// extensions. Built once at start-up over the extension storage; safe from
// any thread.
#pragma once

#include <vector>

#include "marketplace/store.h"
#include "panel/route_group.h"

namespace quarnel::marketplace {

class ExtensionUIAPI : public panel::RouteGroup {
 public:
  explicit ExtensionUIAPI(ExtensionStore& store) : store_(store) {}
  std::string_view Name() const override { return "extensions.ui"; }
  std::vector<panel::Route> Routes() override;

 private:
  void marketplaceExtUI(http::ResponseWriter& w, http::Request& r);
  void uiContributions(http::ResponseWriter& w, http::Request& r);

  ExtensionStore& store_;
};

}  // namespace quarnel::marketplace
