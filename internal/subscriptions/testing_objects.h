// The subscription objects over one store with what they stand on, as
// start-up builds them: one lifecycle, whose lock the sales of a payer
// share. For tests only.
#pragma once

#include "billing/credit_store.h"
#include "dns/store.h"
#include "plans/testing_objects.h"
#include "subscriptions/store.h"

namespace quarnel::subscriptions::testing {

struct SubscriptionObjects {
  explicit SubscriptionObjects(store::Store& st)
      : plans(st),
        credit(st),
        ledger(st, nullptr),
        entitlements(st),
        lifecycle(st, credit, entitlements, ledger),
        views(st, plans.catalogue) {}
  plans::testing::CatalogueObjects plans;
  billing::CreditStore credit;
  dns::DNSStore ledger;  // the name ledger only: no provider is called
  EntitlementStore entitlements;
  LifecycleStore lifecycle;
  SubscriptionViews views;
};

}  // namespace quarnel::subscriptions::testing
