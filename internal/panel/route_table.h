// The console API's route policy as data: pattern, guard chain, minimum role
// and the feature that serves it. Read-only; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "panel/role.h"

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
  Role min;                  // the lowest role admitted; only kRole rows use it
  std::string_view feature;  // the route group's name; "" for the frame's own OPTIONS twins
};

const std::vector<RouteSpec>& CoreRoutes();
const std::vector<RouteSpec>& CommercialRoutes();

}  // namespace quarnel::panel
