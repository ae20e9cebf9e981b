// The console's plan catalogue: plans, their published revisions and the
// plan groups that order them for sale. A revision's virtual-server grants
// are priced from their compute provider's offers, and every configured
// grant is checked by the extension that owns its resource, before the
// store sees the revision. Built once at start-up over the plan services;
// stateless, so any request thread may use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "panel/route_group.h"

namespace quarnel::exthost {
class Invoker;
}
namespace quarnel::marketplace {
class ExtensionStore;
}
namespace quarnel::plans {
class PlanCatalogue;
class PlanGroupStore;
class PlanStore;
}  // namespace quarnel::plans

namespace quarnel::commercial {

// An offer's price as its provider lists it; ok only for a price above 0.
struct OfferPrice {
  int64_t usd_minor = 0;
  std::string period;
  bool ok = false;
};

// The grant config with "price_usd_minor" and "price_period" ("hour", or
// "month" for any other period) set, as one compact object with its keys in
// byte order. Every other value keeps its text; a config that is no object
// keeps nothing. Pure.
json::Raw mergePriceIntoConfig(const json::Raw& config, int64_t price, std::string_view period);

class PlansAPI : public panel::RouteGroup {
 public:
  // All borrowed. extensions: null when the engine runs without a host.
  PlansAPI(const plans::PlanStore& plans, const plans::PlanGroupStore& groups, const plans::PlanCatalogue& catalogue,
           const marketplace::ExtensionStore& registry, exthost::Invoker* extensions)
      : plans_(plans), groups_(groups), catalogue_(catalogue), registry_(registry), extensions_(extensions) {}

  std::string_view Name() const override { return "plans"; }
  std::vector<panel::Route> Routes() override;

  // The offer's price from the provider's "offers", asked afresh each time;
  // no failure is reported, only a price that is not ok.
  OfferPrice offerPriceUSDMinor(const Context& ctx, std::string_view provider, std::string_view offer) const;
  // The config the owning extension accepts for the grant (its own
  // normalised form, or the one sent), or its refusal.
  Result<json::Raw> validateGrantConfig(const Context& ctx, std::string_view resource_key,
                                        const json::Raw& config) const;

 private:
  void listPlans(http::ResponseWriter& w, http::Request& r);
  void planDetail(http::ResponseWriter& w, http::Request& r);
  void createPlan(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void publishPlanRevision(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void renamePlan(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void duplicatePlan(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void setPlanStatus(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void deletePlan(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void listPlanGroups(http::ResponseWriter& w, http::Request& r);
  void createPlanGroup(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void renamePlanGroup(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);
  void deletePlanGroup(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller);

  const plans::PlanStore& plans_;
  const plans::PlanGroupStore& groups_;
  const plans::PlanCatalogue& catalogue_;
  const marketplace::ExtensionStore& registry_;
  exthost::Invoker* const extensions_;
};

}  // namespace quarnel::commercial
