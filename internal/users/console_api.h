// The console users API: administrators manage console logins. Built once
// at start-up over the store; stateless, so any request thread may use it.
#pragma once

#include "panel/route_group.h"
#include "users/store.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::users {

class UsersAPI : public panel::RouteGroup {
 public:
  explicit UsersAPI(store::Store& st) : users_(st) {}
  std::string_view Name() const override { return "users"; }
  std::vector<panel::Route> Routes() override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Update(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void Delete(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  UserStore users_;
};

}  // namespace quarnel::users
