// The console users API: administrators manage console logins. Built once
// at start-up over the store; stateless, so any request thread may use it.
#pragma once

#include "panel/route_group.h"
#include "store/store.h"

namespace quarnel::panel {

class UsersAPI : public RouteGroup {
 public:
  explicit UsersAPI(store::Store& st) : store_(st) {}
  std::string_view Name() const override { return "users"; }
  std::vector<Route> Routes() override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r, const Caller& caller);
  void Update(http::ResponseWriter& w, http::Request& r, const Caller& caller);
  void Delete(http::ResponseWriter& w, http::Request& r, const Caller& caller);

  store::Store& store_;
};

}  // namespace quarnel::panel
