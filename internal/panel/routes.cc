// Registering the route tables: each route gets its own guard chain.
#include "panel/route_table.h"
#include "panel/server.h"

namespace quarnel::panel {

const std::map<std::string_view, Server::Method>& Server::Handlers() {
  // Built on the first call and shared afterwards. The keys are views of string literals, so they
  // never dangle; a name must match the table's text exactly to be found.
  static const std::map<std::string_view, Method> handlers = {
      {"clientConfig", &Server::clientConfig},
      {"marketplaceCategories", &Server::marketplaceCategories},
      {"login", &Server::login},
      {"logout", &Server::logout},
      {"me", &Server::me},
      {"listUsers", &Server::listUsers},
      {"createUser", &Server::createUser},
      {"updateUser", &Server::updateUser},
      {"deleteUser", &Server::deleteUser},
  };
  return handlers;
}

Error Server::Register(http::Mux& mux, const std::vector<RouteSpec>& table) {
  const auto& handlers = Handlers();
  for (const RouteSpec& route : table) {
    http::Handler h;
    if (!route.handler.empty()) {
      auto it = handlers.find(route.handler);
      // The row is skipped without an error, and MissingHandlers reports its name.
      if (it == handlers.end()) continue;  // its feature is not built yet
      Method m = it->second;
      // The closure keeps a bare this, so the Server must outlive the mux.
      h = [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
    }
    switch (route.guard) {
      case Guard::kNone:
        break;
      case Guard::kCrossOrigin:
        h = protectBrowserMutation(std::move(h));
        break;
      case Guard::kRole:
        // The cross-origin guard is outermost: a blocked request gets its 403 before any session
        // read or cookie renewal.
        h = protectBrowserMutation(requireRole(route.rank, std::move(h)));
        break;
      case Guard::kPublic:
        // With an empty h the wrapper answers 204 by itself, so a public row needs no handler
        // name.
        h = publicJSON(std::move(h));
        break;
    }
    // The first failure ends registration, and routes added before it stay in the mux.
    if (Error err = mux.Handle(route.pattern, std::move(h))) return Errorf("panel: route %q: %w", route.pattern, err);
  }
  return Error();
}

Error Server::Routes(http::Mux& mux) {
  if (Error err = Register(mux, CoreRoutes())) return err;
  return registerCommercial(mux);
}

Error Server::registerCommercial(http::Mux& mux) { return Register(mux, CommercialRoutes()); }

std::vector<std::string> Server::MissingHandlers() const {
  std::vector<std::string> missing;
  for (const auto* table : {&CoreRoutes(), &CommercialRoutes()}) {
    for (const RouteSpec& route : *table) {
      // A row without a handler name is not missing; a name used by two rows is listed twice.
      if (!route.handler.empty() && !Handlers().count(route.handler)) missing.emplace_back(route.handler);
    }
  }
  return missing;
}

}  // namespace quarnel::panel
