// The console's organisations: list and detail, creation, name and kind,
// suspension, reseller links, contact members, logins, wallet credit and
// the credit policy, the billing identity, and the end of an
// organisation's life (close preflight, close, reopen, anonymisation and
// the retention after which that happens by itself). Built once at start-up
// over the organisation and billing services; stateless, so any request
// thread may use it.
#pragma once

#include "panel/route_group.h"

namespace quarnel::accounts {
class OrgStore;
}
namespace quarnel::billing {
class CreditStore;
}
namespace quarnel::invoicing {
class PaymentStore;
}
namespace quarnel::orgs {
class ClosureStore;
class LoginStore;
class OrgViews;
}  // namespace quarnel::orgs
namespace quarnel::store {
class Store;
}

namespace quarnel::commercial {

// The services the routes call, all borrowed; the store for the audit rows
// of the retention setting.
struct OrganizationsDeps {
  store::Store& store;
  const accounts::OrgStore& organizations;
  const orgs::LoginStore& logins;
  const orgs::OrgViews& views;
  const orgs::ClosureStore& closure;
  const billing::CreditStore& credit;
  const invoicing::PaymentStore& payments;
};

class OrganizationsAPI : public panel::RouteGroup {
 public:
  explicit OrganizationsAPI(OrganizationsDeps deps) : d_(deps) {}

  std::string_view Name() const override { return "organizations"; }
  std::vector<panel::Route> Routes() override;

 private:
  void listOrganizations(http::ResponseWriter& w, http::Request& r);
  void createOrganization(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void organizationDetail(http::ResponseWriter& w, http::Request& r);
  void updateOrganization(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void setStatus(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller, std::string_view status);
  void attachCustomer(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void detachCustomer(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void addOrgMember(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void removeOrgMember(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void updateOrgLogin(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void removeOrgLogin(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void orgApplyCredit(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void setOrgCreditLimit(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void setOrgBilling(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void orgClosePreflight(http::ResponseWriter& w, http::Request& r);
  void closeOrganization(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void reopenOrganization(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void purgeOrganization(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void getRetention(http::ResponseWriter& w, http::Request& r);
  void setRetention(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  const OrganizationsDeps d_;
};

}  // namespace quarnel::commercial
