// Who may do what on the customer portal: the guards every portal handler
// calls first, and the actor texts portal writes record. A guard yields its
// result, or has already answered the request (the handler then stops and
// writes nothing more). Guards only read; built once at start-up, safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"
#include "panel/route_group.h"
#include "panel/signin.h"

namespace quarnel::orgs {
class LoginStore;
}
namespace quarnel::subscriptions {
class SubscriptionViews;
}

namespace quarnel::portal {

// The actor of a customer's subscription actions, and of a reseller's on
// its customers: "portal:" + the acting organisation.
std::string orgActor(std::string_view org_id);
// The actor of team changes and of a login's changes to itself: "portal:" +
// the caller's user name.
std::string loginActor(std::string_view username);
// The actor of a database tenant's new password: "portal:" + the
// subscription.
std::string subscriptionActor(std::string_view sub_id);
// A change of the billing identity records the user name alone.
std::string billingIdentityActor(std::string_view username);

// The caller's organisation with the caller's user name.
struct OrgLogin {
  std::string org_id;
  std::string username;
};

class Guards {
 public:
  // All borrowed; orgs may be null (no organisations: every login is
  // refused as "not a customer account").
  Guards(panel::CustomerOrgs* orgs, const subscriptions::SubscriptionViews& subs, const orgs::LoginStore& logins)
      : orgs_(orgs), subs_(subs), logins_(logins) {}

  // The caller's organisation, which must be active (panel::customerOrg).
  std::optional<std::string> customerOrg(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  // The path value {id} as a subscription the caller's organisation owns;
  // an unknown or foreign one 403 "not your subscription".
  std::optional<std::string> ownedSub(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  // False after answering 409 when a reseller pays for the subscription.
  bool refuseProviderManaged(http::ResponseWriter& w, http::Request& r, std::string_view sub_id) const;
  // The caller's organisation when the caller is its "owner".
  std::optional<OrgLogin> portalOwnerOrg(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  // The caller's organisation when it is a "reseller".
  std::optional<std::string> portalResellerOrg(http::ResponseWriter& w, http::Request& r,
                                               const panel::Caller& caller) const;
  // The caller's organisation when the caller is its "owner" or "admin":
  // the portal's money and credential writes.
  std::optional<OrgLogin> portalManagerOrg(http::ResponseWriter& w, http::Request& r,
                                           const panel::Caller& caller) const;

 private:
  // The caller's organisation and role in it; nullopt after answering.
  std::optional<std::pair<OrgLogin, std::string>> roleIn(http::ResponseWriter& w, http::Request& r,
                                                         const panel::Caller& caller) const;

  panel::CustomerOrgs* const orgs_;
  const subscriptions::SubscriptionViews& subs_;
  const orgs::LoginStore& logins_;
};

}  // namespace quarnel::portal
