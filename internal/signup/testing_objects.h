// The signup over one store with what it stands on, as start-up builds it.
// For tests only.
#pragma once

#include "billing/periods_store.h"
#include "orgs/testing_objects.h"
#include "signup/store.h"

namespace quarnel::signup::testing {

struct SignupObjects {
  SignupObjects(store::Store& st, hosting::HostedInstances* hosted)
      : orgs(st),
        periods(st),
        signup(st, hosted,
               SignupDeps{.users = orgs.users,
                          .accounts = orgs.accounts,
                          .logins = orgs.logins,
                          .closure = orgs.closure,
                          .catalogue = orgs.subs.plans.catalogue,
                          .periods = periods,
                          .lifecycle = orgs.subs.lifecycle,
                          .ledger = orgs.subs.ledger}) {}
  orgs::testing::OrgObjects orgs;
  billing::PeriodStore periods;
  SignupStore signup;
};

}  // namespace quarnel::signup::testing
