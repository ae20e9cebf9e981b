/*
 * Looks a login's organisation up through the cache when one was given and straight from storage
 * otherwise, while an organisation's status is read from storage on each call.
 */
#include "orgs/customer_orgs.h"

#include "users/store.h"

namespace quarnel::orgs {

Result<std::string> CustomerOrgs::readOrgForLogin(const Context& ctx, const std::string& login) const {
  auto org = logins_.OrgForLogin(ctx, login);
  if (!org.ok()) return org.error();
  return org->Text;
}

Result<std::string> CustomerOrgs::OrgForLogin(const Context& ctx, const std::string& login) {
  if (cache_ == nullptr) return readOrgForLogin(ctx, login);
  // Keyed by the canonical name, as HeldOrgForLogin must be too, or the two would miss each
  // other's entries.
  return cache_->Get(ctx, users::canonUser(login), [&](const Context& c) { return readOrgForLogin(c, login); });
}

std::optional<std::string> CustomerOrgs::HeldOrgForLogin(const std::string& login) {
  // Nothing held differs from a held empty string, which means no organisation.
  if (cache_ == nullptr) return std::nullopt;
  return cache_->Held(users::canonUser(login));
}

Result<std::string> CustomerOrgs::OrgStatus(const Context& ctx, const std::string& org_id) {
  auto status = accounts_.OrgStatus(ctx, org_id);
  if (!status.ok()) return status.error();
  return status->Text;
}

}  // namespace quarnel::orgs
