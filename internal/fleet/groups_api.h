// The console's node groups: list, create, rename or recolour, delete.
// Built once at start-up over the store and the time source; stateless, so
// any request thread may use it.
#pragma once

#include "base/time_source.h"
#include "panel/route_group.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

class GroupsAPI : public panel::RouteGroup {
 public:
  GroupsAPI(store::Store& st, const TimeSource& time) : store_(st), time_(time) {}
  std::string_view Name() const override { return "fleet.groups"; }
  std::vector<panel::Route> Routes() override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Update(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Delete(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  store::Store& store_;
  const TimeSource& time_;
};

}  // namespace quarnel::fleet
