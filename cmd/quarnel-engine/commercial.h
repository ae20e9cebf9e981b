// The commercial wing's objects: each built once by the commercial phase, in
// the wing's layer order (accounts, plans, billing, subscriptions, orgs,
// invoicing, signup, plan changes), and handed to the ones above it by
// constructor. Owned by EngineServices; filled on the main thread before
// anything is served, read-only afterwards.
#pragma once

#include "base/error.h"

namespace quarnel::accounts {
class OrgStore;
}
namespace quarnel::billing {
class CreditStore;
class InvoiceStore;
class LedgerStore;
class PeriodStore;
}  // namespace quarnel::billing
namespace quarnel::dns {
class DNSStore;
}
namespace quarnel::hosting {
class HostingStore;
}
namespace quarnel::invoicing {
class AdjustmentStore;
class BillingViews;
class Cancellations;
class CycleStore;
class DraftStore;
class InvoiceOpsStore;
class PaymentStore;
class UsageStore;
}  // namespace quarnel::invoicing
namespace quarnel::orgs {
class ClosureStore;
class CustomerOrgs;
class LoginOrgCache;
class LoginStore;
class OrgViews;
}  // namespace quarnel::orgs
namespace quarnel::placement {
class PlacementStore;
}
namespace quarnel::planchange {
class Attempts;
class HostedCredit;
class OperationStore;
}  // namespace quarnel::planchange
namespace quarnel::plans {
class PlanCatalogue;
class PlanGroupStore;
class PlanStore;
}  // namespace quarnel::plans
namespace quarnel::signup {
class SignupStore;
}
namespace quarnel::subscriptions {
class EntitlementStore;
class LifecycleStore;
class SubscriptionViews;
}  // namespace quarnel::subscriptions
namespace quarnel::users {
class UserStore;
}

namespace quarnel::engine {

class EngineServices;
struct Built;
struct Startup;

struct Commercial {
  // accounts
  accounts::OrgStore* organizations = nullptr;
  // plans, with the placement rules over the core phase's fleet view
  plans::PlanGroupStore* plan_groups = nullptr;
  plans::PlanCatalogue* catalogue = nullptr;
  placement::PlacementStore* placement = nullptr;
  plans::PlanStore* plans = nullptr;
  // billing
  billing::CreditStore* credit = nullptr;
  billing::InvoiceStore* invoices = nullptr;
  billing::LedgerStore* ledger = nullptr;
  billing::PeriodStore* periods = nullptr;
  // subscriptions, with the DNS name ledger (no provider: none is called)
  dns::DNSStore* dns_ledger = nullptr;
  subscriptions::EntitlementStore* entitlements = nullptr;
  // The one lifecycle: every seller holds it, so that within this engine
  // the sales of a payer take turns.
  subscriptions::LifecycleStore* lifecycle = nullptr;
  subscriptions::SubscriptionViews* subscription_views = nullptr;
  // orgs, with the users and the hosting records they reach
  users::UserStore* users = nullptr;
  hosting::HostingStore* hosting = nullptr;
  orgs::LoginStore* logins = nullptr;
  orgs::OrgViews* org_views = nullptr;
  orgs::ClosureStore* closure = nullptr;
  orgs::LoginOrgCache* login_orgs = nullptr;
  orgs::CustomerOrgs* customer_orgs = nullptr;
  // invoicing. The usage intervals come from the hosting phase, before this
  // one, since the saga opens them.
  invoicing::UsageStore* usage = nullptr;
  invoicing::InvoiceOpsStore* invoice_ops = nullptr;
  invoicing::PaymentStore* payments = nullptr;
  invoicing::AdjustmentStore* adjustments = nullptr;
  invoicing::BillingViews* billing_views = nullptr;
  // Invoice drafting, which rates through the extension calls.
  invoicing::DraftStore* drafts = nullptr;
  invoicing::CycleStore* cycle = nullptr;
  invoicing::Cancellations* cancellations = nullptr;
  // signup
  signup::SignupStore* signup = nullptr;
  // plan changes
  planchange::Attempts* plan_change_attempts = nullptr;
  planchange::HostedCredit* hosted_credit = nullptr;
  planchange::OperationStore* plan_changes = nullptr;
};

// The objects above over built.store, each owned by services under a name,
// but for the usage intervals; needs built.fleet_view and
// built.extension_store (built.extensions may be null: nothing rates then;
// built.saga may be null: no subscription has an instance). Starts the login
// organisation cache's task.
void buildCommercialObjects(EngineServices& services, const Startup& s, Built& built);

// The commercial phase: buildCommercialObjects, then the route
// groups that tell customer logins apart by their organisations (sign-in
// and "me", the live streams with the portal's) and the commercial API
// floor's groups over the objects. Needs the extensions' and the core
// phase's services.
Error buildCommercial(EngineServices& services, const Startup& s, Built& built);

}  // namespace quarnel::engine
