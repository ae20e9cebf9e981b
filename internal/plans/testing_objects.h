// The catalogue with the groups whose names it lists, over one store, as
// start-up builds them. For tests only.
#pragma once

#include "plans/store.h"

namespace quarnel::plans::testing {

struct CatalogueObjects {
  explicit CatalogueObjects(store::Store& st) : groups(st), catalogue(st, groups) {}
  PlanGroupStore groups;
  PlanCatalogue catalogue;
};

}  // namespace quarnel::plans::testing
