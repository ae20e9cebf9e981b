// The console's view of customer logins (panel::CustomerOrgs) over the
// organisations' storage: which organisation a login acts for and that
// organisation's status. Built once at start-up; safe from any thread.
#pragma once

#include <string>

#include "orgs/store.h"
#include "panel/signin.h"

namespace quarnel::orgs {

class CustomerOrgs : public panel::CustomerOrgs {
 public:
  explicit CustomerOrgs(store::Store& st) : logins_(st), accounts_(st) {}

  // Empty when the login belongs to no organisation.
  Result<std::string> OrgForLogin(const Context& ctx, const std::string& login) override;
  // Empty when the organisation has no row.
  Result<std::string> OrgStatus(const Context& ctx, const std::string& org_id) override;

 private:
  LoginStore logins_;
  accounts::OrgStore accounts_;
};

}  // namespace quarnel::orgs
