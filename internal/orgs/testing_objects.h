// The organisation objects over one store with what they stand on, as
// start-up builds them. For tests only.
#pragma once

#include "accounts/store.h"
#include "hosting/store.h"
#include "orgs/close.h"
#include "orgs/store.h"
#include "subscriptions/testing_objects.h"
#include "users/store.h"

namespace quarnel::orgs::testing {

struct OrgObjects {
  explicit OrgObjects(store::Store& st)
      : subs(st),
        users(st),
        accounts(st),
        hosting(st),
        logins(st, users, accounts, subs.views),
        views(st, logins, accounts, subs.views, subs.credit),
        closure(st, accounts, logins, users, views, subs.plans.catalogue, hosting) {}
  subscriptions::testing::SubscriptionObjects subs;
  users::UserStore users;
  accounts::OrgStore accounts;
  hosting::HostingStore hosting;
  LoginStore logins;
  OrgViews views;
  ClosureStore closure;
};

}  // namespace quarnel::orgs::testing
