// The console's view of customer logins (panel::CustomerOrgs) over the
// organisations' storage: which organisation a login acts for and that
// organisation's status; with a LoginOrgCache, the first from memory while
// the memberships table is followed. Built once at start-up; safe from any
// thread.
#pragma once

#include <optional>
#include <string>

#include "orgs/store.h"
#include "panel/signin.h"
#include "store/followed.h"

namespace quarnel::orgs {

// The organisation of each login (empty for none), as OrgForLogin reads it
// from org_membership alone, held while that table is followed; keyed by
// the canonical user name.
class LoginOrgCache : public store::FollowedCache<std::string> {
 public:
  LoginOrgCache(store::Store& st, const TimeSource& clock, std::chrono::milliseconds ttl = kDefaultTTL)
      : FollowedCache(st, clock, ttl, {"org_membership", &membershipsGeneration(), "login organisation cache"}) {}
};

class CustomerOrgs : public panel::CustomerOrgs {
 public:
  // logins, accounts: borrowed; cache, when given, is borrowed too.
  CustomerOrgs(const LoginStore& logins, const accounts::OrgStore& accounts, LoginOrgCache* cache = nullptr)
      : logins_(logins), accounts_(accounts), cache_(cache) {}

  // Empty when the login belongs to no organisation.
  Result<std::string> OrgForLogin(const Context& ctx, const std::string& login) override;
  // Empty when the organisation has no row.
  Result<std::string> OrgStatus(const Context& ctx, const std::string& org_id) override;
  std::optional<std::string> HeldOrgForLogin(const std::string& login) override;
  bool HoldsInMemory() const override { return cache_ != nullptr; }

 private:
  Result<std::string> readOrgForLogin(const Context& ctx, const std::string& login) const;

  const LoginStore& logins_;
  const accounts::OrgStore& accounts_;
  LoginOrgCache* const cache_;
};

}  // namespace quarnel::orgs
