/*
 * Builds the commercial objects over one store and installs the route groups that serve them.
 * buildCommercialObjects hands each new object to services for ownership and keeps a plain pointer
 * in built.commercial, which constructors further down dereference, so statement order is
 * dependency order. buildCommercial runs that step first, then wires the route groups from the
 * filled pointers and installs them in the console frame. The billing-cycle, addon-recovery and
 * org-purge jobs copy pointers from the same struct, so they act on the same objects as the
 * routes.
 */
#include "commercial.h"

#include <memory>
#include <string>
#include <vector>

#include "accounts/store.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/periods_store.h"
#include "built.h"
#include "commercial/orgs_api.h"
#include "commercial/plans_api.h"
#include "commercial/invoices_api.h"
#include "commercial/subscriptions_api.h"
#include "dns/store.h"
#include "fleet/streams.h"
#include "hosting/saga.h"
#include "hosting/store.h"
#include "invoicing/adjustments_store.h"
#include "invoicing/cancellation.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/payments_store.h"
#include "invoicing/views_store.h"
#include "orgs/close.h"
#include "orgs/customer_orgs.h"
#include "orgs/store.h"
#include "panel/frame.h"
#include "panel/signin.h"
#include "placement/store.h"
#include "planchange/attempt.h"
#include "planchange/hosted_credit.h"
#include "planchange/operations.h"
#include "plans/store.h"
#include "services.h"
#include "signup/store.h"
#include "startup.h"
#include "store/store.h"
#include "subscriptions/store.h"
#include "users/store.h"
#include "version.h"

namespace quarnel::engine {

// Each object over the store and the ones built before it, in layer order.
void buildCommercialObjects(EngineServices& services, const Startup& s, Built& built) {
  // Dereferenced at once, so built.store must be set before this call; nearly every object below
  // is built on this one store.
  store::Store& st = *built.store;
  // An alias into built, not a copy: each assignment through c is at once visible to whoever holds
  // built.
  Commercial& c = built.commercial;
  // The hosting phase's saga; null where a caller builds no saga.
  hosting::HostedInstances* const hosted = built.saga;

  // Own returns a reference to the object it has taken over, and its address is what c keeps.
  // Nothing here may delete through these pointers.
  c.organizations = &services.Own("organisations", std::make_unique<accounts::OrgStore>(st));

  c.plan_groups = &services.Own("plan groups", std::make_unique<plans::PlanGroupStore>(st));
  c.catalogue = &services.Own("plan catalogue", std::make_unique<plans::PlanCatalogue>(st, *c.plan_groups));
  // Must follow the core phase, since built.fleet_view is dereferenced here, and must precede the
  // plan store, which takes the placement rules by reference.
  c.placement = &services.Own("placement rules", std::make_unique<placement::PlacementStore>(st, *built.fleet_view));
  c.plans = &services.Own("plans", std::make_unique<plans::PlanStore>(st, *c.placement, *built.extension_store));

  c.credit = &services.Own("credit", std::make_unique<billing::CreditStore>(st));
  c.invoices = &services.Own("invoices", std::make_unique<billing::InvoiceStore>(st));
  c.ledger = &services.Own("ledger", std::make_unique<billing::LedgerStore>(st));
  c.periods = &services.Own("billing periods", std::make_unique<billing::PeriodStore>(st));

  c.dns_ledger = &services.Own("DNS name ledger", std::make_unique<dns::DNSStore>(st, nullptr));
  c.entitlements = &services.Own("entitlements", std::make_unique<subscriptions::EntitlementStore>(st));
  // Takes credit, entitlements and the DNS name ledger by reference, so all three are built above
  // it. Payments, the billing cycle, cancellations and signup below receive this same instance; a
  // second one would break the turn-taking between sales that the header describes.
  c.lifecycle = &services.Own("subscription lifecycle", std::make_unique<subscriptions::LifecycleStore>(
                                                            st, *c.credit, *c.entitlements, *c.dns_ledger));
  c.subscription_views =
      &services.Own("subscription views", std::make_unique<subscriptions::SubscriptionViews>(st, *c.catalogue));

  c.users = &services.Own("users", std::make_unique<users::UserStore>(st));
  c.hosting = &services.Own("hosting records", std::make_unique<hosting::HostingStore>(st));
  c.logins = &services.Own("organisation logins",
                           std::make_unique<orgs::LoginStore>(st, *c.users, *c.organizations, *c.subscription_views));
  // The views read through logins, organisations, subscription views and credit, so they follow
  // all four; closure in turn takes the views.
  c.org_views = &services.Own("organisation views", std::make_unique<orgs::OrgViews>(st, *c.logins, *c.organizations,
                                                                                     *c.subscription_views, *c.credit));
  c.closure = &services.Own("organisation closure",
                            std::make_unique<orgs::ClosureStore>(st, *c.organizations, *c.logins, *c.users,
                                                                 *c.org_views, *c.catalogue, *c.hosting));
  c.login_orgs = &services.Own("login organisation cache", std::make_unique<orgs::LoginOrgCache>(st, *s.time));
  // The task captures the cache pointer by value, so it does not depend on c or built staying in
  // place. It can start only once the cache exists, hence after Own.
  services.Start("login organisation cache", [cache = c.login_orgs](const Context& ctx) { cache->Run(ctx); });
  // The cache goes in as a pointer while the two stores go in as references; it must already be
  // built, or a null would be passed on here.
  c.customer_orgs = &services.Own("customer organisations",
                                  std::make_unique<orgs::CustomerOrgs>(*c.logins, *c.organizations, c.login_orgs));

  c.invoice_ops = &services.Own("invoice operations", std::make_unique<invoicing::InvoiceOpsStore>(st));
  // Needs the lifecycle as well as credit, which is why payments come after the subscription
  // objects rather than beside the billing stores.
  c.payments = &services.Own("payments", std::make_unique<invoicing::PaymentStore>(st, *c.credit, *c.lifecycle));
  c.adjustments = &services.Own("void and refund", std::make_unique<invoicing::AdjustmentStore>(st, *c.credit));
  c.billing_views = &services.Own("billing views",
                                  std::make_unique<invoicing::BillingViews>(st, *c.credit, *c.invoices, *c.catalogue));
  // The extensions pointer is copied as it stands now. Setting built.extensions after this line
  // would not reach the draft store.
  c.drafts = &services.Own("invoice drafts", std::make_unique<invoicing::DraftStore>(st, built.extensions, *c.credit));
  // Drafts, invoice operations and payments must exist by now; the cycle is then handed on to the
  // plan change attempts and the subscriptions API.
  c.cycle = &services.Own("billing cycle", std::make_unique<invoicing::CycleStore>(
                                               st, *c.drafts, *c.credit, *c.invoice_ops, *c.payments, *c.lifecycle));
  c.cancellations = &services.Own(
      "cancellations", std::make_unique<invoicing::Cancellations>(st, *c.drafts, *c.adjustments, *c.invoice_ops,
                                                                  *c.payments, *c.lifecycle));

  // The saga is passed as a pointer because it may be null, while the dependencies are
  // dereferenced and must all be set. The ledger field here takes the DNS name ledger, not the
  // billing ledger in c.ledger; the two are easy to swap when editing.
  c.signup =
      &services.Own("signup", std::make_unique<signup::SignupStore>(st, hosted,
                                                                    signup::SignupDeps{.users = *c.users,
                                                                                       .accounts = *c.organizations,
                                                                                       .logins = *c.logins,
                                                                                       .closure = *c.closure,
                                                                                       .catalogue = *c.catalogue,
                                                                                       .periods = *c.periods,
                                                                                       .lifecycle = *c.lifecycle,
                                                                                       .ledger = *c.dns_ledger}));

  c.plan_change_attempts =
      &services.Own("plan change attempts",
                    std::make_unique<planchange::Attempts>(st, *c.drafts, *c.cycle, *c.periods, *c.credit, hosted));
  c.hosted_credit =
      &services.Own("hosted plan change credit", std::make_unique<planchange::HostedCredit>(st, *c.credit));
  // Comes last because it joins the attempts, payments, the catalogue and signup. Moving it above
  // any of them would dereference a null pointer.
  c.plan_changes =
      &services.Own("plan changes", std::make_unique<planchange::OperationStore>(
                                        st, *c.plan_change_attempts, *c.payments, *c.catalogue, *c.signup, hosted));
}

// Besides what the objects need, this reads built.sessions and built.frame through dereferences,
// so both must be set beforehand; the hub, the feed and the extensions are passed on as pointers.
Error buildCommercial(EngineServices& services, const Startup& s, Built& built) {
  buildCommercialObjects(services, s, built);
  const Commercial& c = built.commercial;
  store::Store& st = *built.store;
  // The whole list is built before any group is installed, and services owns each group, so the
  // vector holds borrowed pointers and can go when the function returns.
  std::vector<panel::RouteGroup*> groups = {
      &services.Own("sign-in",
                    std::make_unique<panel::SignInAPI>(
                        st, *built.sessions, *s.time,
                        panel::SignInConfig{.version = std::string(kVersion), .orgs = c.customer_orgs, .limits = {}})),
      &services.Own("live streams",
                    std::make_unique<fleet::StreamsAPI>(st, fleet::StreamOptions{.hub = built.hub,
                                                                                 .feed = built.feed,
                                                                                 .orgs = c.customer_orgs,
                                                                                 .stopping = s.held_requests_end})),
      &services.Own("plans API", std::make_unique<commercial::PlansAPI>(*c.plans, *c.plan_groups, *c.catalogue,
                                                                        *built.extension_store, built.extensions)),
      &services.Own("organisations API",
                    std::make_unique<commercial::OrganizationsAPI>(commercial::OrganizationsDeps{
                        .store = st,
                        .organizations = *c.organizations,
                        .logins = *c.logins,
                        .views = *c.org_views,
                        .closure = *c.closure,
                        .credit = *c.credit,
                        .payments = *c.payments})),
      &services.Own("subscriptions API", std::make_unique<commercial::SubscriptionsAPI>(commercial::SubscriptionServices{
                                             .views = *c.subscription_views,
                                             .lifecycle = *c.lifecycle,
                                             .cycle = *c.cycle,
                                             .plan_changes = *c.plan_changes,
                                             .cancellations = *c.cancellations,
                                             .signup = *c.signup})),
      &services.Own("invoices API", std::make_unique<commercial::InvoicesAPI>(commercial::InvoiceServices{
                                        .views = *c.billing_views,
                                        .ledger = *c.ledger,
                                        .payments = *c.payments,
                                        .adjustments = *c.adjustments})),
  };
  // Installs in list order, sign-in first, and returns the first error. Groups installed before it
  // stay in the frame and the objects stay with services, so a failure here is for the caller to
  // end start-up on, not to retry.
  for (panel::RouteGroup* g : groups) {
    if (Error err = built.frame->Install(*g)) return err;
  }
  return Error();
}

}  // namespace quarnel::engine
