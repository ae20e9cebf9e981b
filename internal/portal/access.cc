/*
 * Settles who a portal caller is and what that caller may touch, answering the refusal itself when
 * a check fails. The guards that take a caller start from customerOrg, so one without an active
 * organisation is turned away before ownership, role or kind is looked at. roleIn serves the owner
 * and manager guards. refuseProviderManaged checks no ownership, so its id should come from
 * ownedSub.
 */
#include "portal/access.h"

#include <utility>

#include "orgs/store.h"
#include "panel/customer_org.h"
#include "panel/reply.h"
#include "subscriptions/store.h"

namespace quarnel::portal {

std::string orgActor(std::string_view org_id) { return "portal:" + std::string(org_id); }
std::string loginActor(std::string_view username) { return "portal:" + std::string(username); }
std::string subscriptionActor(std::string_view sub_id) { return "portal:" + std::string(sub_id); }
std::string billingIdentityActor(std::string_view username) { return std::string(username); }

std::optional<std::string> Guards::customerOrg(http::ResponseWriter& w, http::Request& r,
                                               const panel::Caller& caller) const {
  return panel::customerOrg(w, r, caller, orgs_);
}

std::optional<std::string> Guards::ownedSub(http::ResponseWriter& w, http::Request& r,
                                            const panel::Caller& caller) const {
  std::optional<std::string> org = customerOrg(w, r, caller);
  if (!org) return std::nullopt;
  const std::string sub_id(r.PathValue("id"));
  auto owner = subs_.SubscriptionOwner(r.Ctx(), sub_id);
  // A failed read is answered as an error, apart from the 403 for an id without an owner.
  if (!owner.ok()) {
    panel::writeCommercialErr(w, r, owner.error());
    return std::nullopt;
  }
  // Unknown and foreign look alike: a caller learns nothing of others' ids.
  if (!*owner || **owner != *org) {
    panel::writeErr(w, 403, "not your subscription");
    return std::nullopt;
  }
  return sub_id;
}

// True means go on, whatever the name suggests. False covers a failed read as well as the 409; in
// both the reply is already written.
bool Guards::refuseProviderManaged(http::ResponseWriter& w, http::Request& r, std::string_view sub_id) const {
  auto managed = subs_.SubProviderManaged(r.Ctx(), sub_id);
  if (!managed.ok()) {
    panel::writeCommercialErr(w, r, managed.error());
    return false;
  }
  if (managed->Managed) {
    panel::writeErr(w, 409, "this subscription is commercially managed by your provider \u2014 ask them for changes");
    return false;
  }
  return true;
}

// Leaves the role unjudged, so that its callers can each set their own bar and refusal text.
std::optional<std::pair<OrgLogin, std::string>> Guards::roleIn(http::ResponseWriter& w, http::Request& r,
                                                               const panel::Caller& caller) const {
  std::optional<std::string> org = customerOrg(w, r, caller);
  if (!org) return std::nullopt;
  auto role = logins_.OrgLoginRole(r.Ctx(), *org, caller.user.Username);
  if (!role.ok()) {
    panel::writeCommercialErr(w, r, role.error());
    return std::nullopt;
  }
  // A login without a role here gets the empty string, which matches no accepted role and so ends
  // in the caller's 403, not in an error.
  return std::pair{OrgLogin{std::move(*org), caller.user.Username}, role->Found ? role->Text : std::string()};
}

std::optional<OrgLogin> Guards::portalOwnerOrg(http::ResponseWriter& w, http::Request& r,
                                               const panel::Caller& caller) const {
  auto in = roleIn(w, r, caller);
  if (!in) return std::nullopt;
  // An exact match: "admin" is refused here though portalManagerOrg lets it through.
  if (in->second != "owner") {
    panel::writeErr(w, 403, "only an owner can manage the team");
    return std::nullopt;
  }
  return std::move(in->first);
}

std::optional<std::string> Guards::portalResellerOrg(http::ResponseWriter& w, http::Request& r,
                                                     const panel::Caller& caller) const {
  std::optional<std::string> org = customerOrg(w, r, caller);
  if (!org) return std::nullopt;
  // The organisation's kind decides, not the login's role, so a reseller's plain member passes.
  auto kind = logins_.OrgKindOf(r.Ctx(), *org);
  if (!kind.ok()) {
    panel::writeCommercialErr(w, r, kind.error());
    return std::nullopt;
  }
  if (*kind != "reseller") {
    panel::writeErr(w, 403, "customers are a reseller feature");
    return std::nullopt;
  }
  return org;
}

std::optional<OrgLogin> Guards::portalManagerOrg(http::ResponseWriter& w, http::Request& r,
                                                 const panel::Caller& caller) const {
  auto in = roleIn(w, r, caller);
  if (!in) return std::nullopt;
  if (in->second != "owner" && in->second != "admin") {
    panel::writeErr(w, 403, "only an owner or admin of the organization can do this");
    return std::nullopt;
  }
  return std::move(in->first);
}

}  // namespace quarnel::portal
