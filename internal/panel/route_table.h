// The console API's routes as data (pattern, guard chain, minimum rank,
// handler name). Read-only; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace quarnel::panel {

enum class Guard {
  kNone,         // no guard at all
  kCrossOrigin,  // the cross-origin guard alone
  kRole,         // the cross-origin guard around the role guard
  kPublic,       // the public CORS wrapper (sign-up endpoints)
};

struct RouteSpec {
  std::string_view pattern;  // "GET /api/nodes/{id}"
  Guard guard;
  int rank;                  // minimum role rank for kRole, else -1
  std::string_view handler;  // member name; "" for the OPTIONS twins of public routes
};

const std::vector<RouteSpec>& CoreRoutes();
const std::vector<RouteSpec>& CommercialRoutes();

}  // namespace quarnel::panel
