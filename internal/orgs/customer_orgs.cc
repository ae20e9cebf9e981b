#include "orgs/customer_orgs.h"

namespace quarnel::orgs {

Result<std::string> CustomerOrgs::OrgForLogin(const Context& ctx, const std::string& login) {
  auto org = logins_.OrgForLogin(ctx, login);
  if (!org.ok()) return org.error();
  return org->Text;
}

Result<std::string> CustomerOrgs::OrgStatus(const Context& ctx, const std::string& org_id) {
  auto status = accounts_.OrgStatus(ctx, org_id);
  if (!status.ok()) return status.error();
  return status->Text;
}

}  // namespace quarnel::orgs
