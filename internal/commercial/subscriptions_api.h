// The operator's subscription routes: the list, its counts and one
// subscription's detail; selling, the lifecycle actions, billing now, plan
// changes and immediate cancellation; and the queue of signups awaiting
// approval with their decline. Stateless over services built once at
// start-up; any request thread may use it.
#pragma once

#include "base/error.h"
#include "http/server.h"
#include "panel/route_group.h"

namespace quarnel::invoicing {
class Cancellations;
class CycleStore;
}  // namespace quarnel::invoicing
namespace quarnel::planchange {
class OperationStore;
}
namespace quarnel::signup {
class SignupStore;
}
namespace quarnel::subscriptions {
class LifecycleStore;
class SubscriptionViews;
}  // namespace quarnel::subscriptions

namespace quarnel::commercial {

// The reply of a failed plan change, the operator's and the portal's: a
// delivery still in progress 503 with "code": "plan_change_pending", every
// other error as panel::writeCommercialErr answers it.
void writePlanChangeError(http::ResponseWriter& w, const http::Request& r, const Error& err);

struct SubscriptionServices {
  const subscriptions::SubscriptionViews& views;
  const subscriptions::LifecycleStore& lifecycle;
  const invoicing::CycleStore& cycle;
  const planchange::OperationStore& plan_changes;
  const invoicing::Cancellations& cancellations;
  const signup::SignupStore& signup;
};

class SubscriptionsAPI : public panel::RouteGroup {
 public:
  // All borrowed.
  explicit SubscriptionsAPI(SubscriptionServices s) : s_(s) {}
  std::string_view Name() const override { return "subscriptions.operator"; }
  std::vector<panel::Route> Routes() override;

 private:
  void list(http::ResponseWriter& w, http::Request& r) const;
  void summary(http::ResponseWriter& w, http::Request& r) const;
  void detail(http::ResponseWriter& w, http::Request& r) const;
  void create(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void activate(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void suspend(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void resume(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void terminate(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void billNow(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void changePlan(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void cancelNow(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;
  void planOptions(http::ResponseWriter& w, http::Request& r) const;
  void pendingSignups(http::ResponseWriter& w, http::Request& r) const;
  void declineSignup(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) const;

  SubscriptionServices s_;
};

}  // namespace quarnel::commercial
