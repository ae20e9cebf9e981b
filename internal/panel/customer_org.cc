#include "panel/customer_org.h"

#include "panel/reply.h"

namespace quarnel::panel {

std::optional<std::string> customerOrg(http::ResponseWriter& w, http::Request& r, const Caller& caller,
                                       CustomerOrgs* orgs) {
  if (orgs == nullptr || !caller.signed_in()) {
    writeErr(w, 403, "not a customer account");
    return std::nullopt;
  }
  Result<std::string> org = orgs->OrgForLogin(r.Ctx(), caller.user.Username);
  if (!org.ok()) {
    writeCommercialErr(w, r, org.error());
    return std::nullopt;
  }
  if (org->empty()) {
    writeErr(w, 403, "not a customer account");
    return std::nullopt;
  }
  Result<std::string> status = orgs->OrgStatus(r.Ctx(), *org);
  if (!status.ok()) {
    writeCommercialErr(w, r, status.error());
    return std::nullopt;
  }
  // An organisation without a row has no account to act for: its logins
  // are what a purge or a failed signup left behind.
  if (status->empty()) {
    writeErr(w, 403, "not a customer account");
    return std::nullopt;
  }
  if (*status != "active") {
    writeErr(w, 403, "this account is " + *status + " \u2014 contact the vendor");
    return std::nullopt;
  }
  return *org;
}

}  // namespace quarnel::panel
