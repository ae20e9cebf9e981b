// Selling a plan without an operator in the loop: the public catalogue of
// plans open to signup (catalogue.cc), what a revision implies for a signup
// and the availability of a subdomain (subdomain.cc), and the flows through
// which a subscription comes into being from outside the console
// (signup.cc), and the moderation of signups waiting for an operator
// (moderation.cc). A signup is no single batch: each write is its own
// change, and a failure stops the flow where it is without undoing earlier
// steps. SignupStore is stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "plans/spec.h"
#include "store/errors.h"

namespace quarnel::accounts {
class OrgStore;
}
namespace quarnel::billing {
class PeriodStore;
}
namespace quarnel::dns {
class DNSStore;
}
namespace quarnel::hosting {
class HostedInstances;
}
namespace quarnel::orgs {
class ClosureStore;
class LoginStore;
}  // namespace quarnel::orgs
namespace quarnel::plans {
class PlanCatalogue;
}
namespace quarnel::store {
class Store;
}
namespace quarnel::subscriptions {
class LifecycleStore;
}
namespace quarnel::users {
class UserStore;
}

namespace quarnel::signup {

// ---------------------------------------------------------------------------
// Refusals. Each composed one answers Is() for the sentinel it wraps.

inline const Error ErrSignupNeedsEmail =
    Errorf("%w: an email and an organization name are required", store::ErrInvalidPlanSpec);
inline const Error ErrSignupNoPlan = Errorf("%w: no such plan", store::ErrNoSuchPlan);
inline const Error ErrResellerNoPlan = Errorf("%w: no such plan", store::ErrInvalidPlanSpec);
inline const Error ErrNotSelfSignup = Errorf("%w: this plan is not open to self-signup", store::ErrInvalidPlanSpec);
inline const Error ErrNotYourCustomer = Errorf("%w: not your customer", store::ErrHoldPrecedence);
inline const Error ErrAdminPasswordShort =
    Errorf("%w: the instance admin password must be at least 8 characters", store::ErrInvalidPlanSpec);
inline const Error ErrNoSubdomainOffer = Errorf("%w: this plan does not offer a subdomain", store::ErrInvalidPlanSpec);
inline const Error ErrDeclineReason = Errorf("%w: a reason is required", store::ErrInvalidPlanSpec);

// The shortest instance administrator password a signup accepts, in bytes.
inline constexpr size_t kMinAdminPassword = 8;

// ---------------------------------------------------------------------------
// Records.

// What a prospect sends besides plan, organisation name and e-mail.
struct SignupRequest {
  std::string DisplayName;    // blank: the organisation's name
  std::string PasswordHash;   // computed by the caller, stored unchanged
  std::string Subdomain;      // may be empty
  std::string AdminPassword;  // may be empty; never logged nor shown
  std::string Actor;
  std::vector<plans::PaymentInterval> Interval;  // empty, or the one chosen (unit and size read)
};

// What a signed-in customer sends to subscribe itself.
struct PortalSubscribeRequest {
  std::string Subdomain;
  std::string AdminPassword;
  std::string Actor;
  std::vector<plans::PaymentInterval> Interval;
};

// What a plan revision implies for one signup.
struct signupFacts {
  std::vector<plans::PaymentInterval> Interval;
  bool Moderated = false;
  bool Cloud = false;
  std::string Label;               // trimmed and lower-cased; empty: none asked for
  std::string ZoneID;              // the zone the subdomain check chose
  std::string ZoneName;            // that zone's DNS name
  std::vector<std::string> Zones;  // every offering hostname zone; the label is reserved in each
  std::string AdminPassword;
};

inline constexpr std::string_view kSignupActive = "active";
inline constexpr std::string_view kSignupPending = "pending";
inline constexpr std::string_view kSignupPaymentRequired = "payment_required";

struct SignupResult {
  std::string OrgID;
  std::string SubID;  // empty when payment is required
  std::string Status;
  std::string Hostname;
  bool Provisioning = false;  // activated and hosted: an instance is being set up
};

template <class F>
void JsonFields(F& f, SignupResult& r) {
  f("org_id", r.OrgID);
  f("sub_id", r.SubID);
  f("status", r.Status);
  f("hostname", r.Hostname, json::kOmitEmpty);
  f("provisioning", r.Provisioning, json::kOmitEmpty);
}

struct IntervalOption {
  std::string Unit;
  int64_t Size = 1;
  int64_t RecurrentFeeMinor = 0;  // per interval
  int64_t SetupFeeMinor = 0;
  int64_t SavePercent = 0;
};

template <class F>
void JsonFields(F& f, IntervalOption& o) {
  f("unit", o.Unit);
  f("size", o.Size);
  f("recurrent_fee_minor", o.RecurrentFeeMinor);
  f("setup_fee_minor", o.SetupFeeMinor, json::kOmitEmpty);
  f("save_percent", o.SavePercent, json::kOmitEmpty);
}

struct SignupLimit {
  std::string Key;
  int64_t Value = 0;
};

template <class F>
void JsonFields(F& f, SignupLimit& l) {
  f("key", l.Key);
  f("value", l.Value);
}

// A subscription waiting in "signup" as the moderation queue shows it; a
// name that cannot be read is empty.
struct PendingSignup {
  std::string SubID;
  std::string OrgID;
  std::string OrgName;
  std::string PlanID;
  std::string PlanName;
  std::string Email;  // the user name of the organisation's first login
  int64_t Created = 0;
};

template <class F>
void JsonFields(F& f, PendingSignup& p) {
  f("sub_id", p.SubID);
  f("org_id", p.OrgID);
  f("org_name", p.OrgName);
  f("plan_id", p.PlanID);
  f("plan_name", p.PlanName);
  f("email", p.Email);
  f("created", p.Created);
}

// Why a decline left the organisation as it was.
inline constexpr std::string_view kKeptOtherSubscriptions = "the organization has other subscriptions";
inline constexpr std::string_view kKeptAlreadyClosed = "the organization is already closed";

// What a decline did.
struct SignupDecline {
  std::string SubID;
  std::string OrgID;
  int64_t NamesReleased = 0;  // reserved names never placed with a DNS provider
  bool OrgClosed = false;     // closed and purged
  int64_t LoginsRemoved = 0;  // the logins it had when purged
  std::vector<std::string> Kept;
};

template <class F>
void JsonFields(F& f, SignupDecline& d) {
  f("sub_id", d.SubID);
  f("org_id", d.OrgID);
  f("names_released", d.NamesReleased);
  f("org_closed", d.OrgClosed);
  f("logins_removed", d.LoginsRemoved);
  f("kept", d.Kept, json::kOmitEmpty);
}

// A plan as the public sees it.
struct OpenSignupPlan {
  std::string PlanID;
  std::string Name;
  std::string Edition;
  std::string BillingType;
  int64_t TrialDays = 0;
  bool Moderated = false;
  std::string GroupID;
  std::string Group;
  int64_t SetupFeeMinor = 0;
  int64_t RecurrentFeeMinor = 0;
  std::string PeriodUnit;  // as stored: empty means month
  int64_t PeriodSize = 0;
  std::string SubdomainZone;
  bool Cloud = false;
  std::vector<IntervalOption> Intervals;
  std::vector<SignupLimit> Limits;
};

template <class F>
void JsonFields(F& f, OpenSignupPlan& p) {
  f("plan_id", p.PlanID);
  f("name", p.Name);
  f("edition", p.Edition);
  f("billing_type", p.BillingType);
  f("trial_days", p.TrialDays, json::kOmitEmpty);
  f("moderated", p.Moderated, json::kOmitEmpty);
  f("group_id", p.GroupID, json::kOmitEmpty);
  f("group", p.Group, json::kOmitEmpty);
  f("setup_fee_minor", p.SetupFeeMinor, json::kOmitEmpty);
  f("recurrent_fee_minor", p.RecurrentFeeMinor, json::kOmitEmpty);
  f("period_unit", p.PeriodUnit, json::kOmitEmpty);
  f("period_size", p.PeriodSize, json::kOmitEmpty);
  f("subdomain_zone", p.SubdomainZone, json::kOmitEmpty);
  f("cloud", p.Cloud, json::kOmitEmpty);
  f("intervals", p.Intervals, json::kOmitEmpty);
  f("limits", p.Limits, json::kOmitEmpty);
}

// What a free subdomain check answers.
struct SubdomainOffer {
  std::string Hostname;  // label, ".", the first offering zone's name
  std::string ZoneID;    // that zone
  std::string ZoneName;
};

// The edition of the first grant whose config object names one, with that
// config's limits by key; empty without such a grant. Pure.
std::pair<std::string, std::vector<SignupLimit>> signupEdition(const plans::PlanSpec& spec);

// One option per entry of the settings' intervals, priced as billing prices
// that interval (a size below 1 shown as 1); nothing when a price leaves
// int64. Pure.
std::optional<std::vector<IntervalOption>> intervalOptions(const plans::PlanSettings& settings);

// ---------------------------------------------------------------------------
// The store.

// What a signup stands on, all borrowed from start-up. The lifecycle is the
// engine's one, whose lock lets the sales of a payer take turns; the ledger
// is the DNS name ledger only, and calls no provider.
struct SignupDeps {
  const users::UserStore& users;
  const accounts::OrgStore& accounts;
  const orgs::LoginStore& logins;
  const orgs::ClosureStore& closure;
  const plans::PlanCatalogue& catalogue;
  const billing::PeriodStore& periods;
  const subscriptions::LifecycleStore& lifecycle;
  const dns::DNSStore& ledger;
};

class SignupStore {
 public:
  // `hosted` answers which plans are hosted and stores instance
  // administrators; null: no plan is hosted.
  SignupStore(store::Store& st, hosting::HostedInstances* hosted, const SignupDeps& deps)
      : st_(st), hosted_(hosted), deps_(deps) {}

  // Whether the label is free for the plan's head revision: the host name
  // and zone it would take, or the reason it cannot.
  Result<SubdomainOffer> CheckSignupSubdomain(const Context& ctx, std::string_view plan_id,
                                              std::string_view name) const;
  // offer_subdomains is 1; a missing zone and a failed read are false.
  bool zoneOffersSubdomains(const Context& ctx, std::string_view zone_id) const;

  // The active, published plans open to self-signup whose sale the trial
  // guarantee allows, in the catalogue's order; a plan whose price leaves
  // int64 is left out. One head revision read per plan.
  Result<std::vector<OpenSignupPlan>> OpenSignupPlans(const Context& ctx) const;
  // The public view of a plan and its head revision's spec; nothing when a
  // price leaves int64. Reads that fail leave their keys empty.
  std::optional<OpenSignupPlan> projectSignupPlan(const Context& ctx, const plans::Plan& plan,
                                                  const plans::PlanSpec& spec) const;

  // A prospect's signup: a new customer organisation with its first user
  // (named by the e-mail, trimmed and lower-cased) and owner login, and a
  // subscription it pays. Only reads until the organisation is created;
  // a refused first charge answers "payment_required" with the
  // organisation and no error.
  Result<SignupResult> SelfSignup(const Context& ctx, std::string_view plan_id, std::string_view org_name,
                                  std::string_view email, const SignupRequest& req) const;
  // A signed-in organisation subscribes itself; a refused charge is the error.
  Result<SignupResult> PortalSubscribe(const Context& ctx, std::string_view org_id, std::string_view plan_id,
                                       const PortalSubscribeRequest& req) const;
  // A reseller subscribes one of its customers and pays; never moderated.
  Result<SignupResult> ResellerSubscribeCustomer(const Context& ctx, std::string_view reseller_org,
                                                 std::string_view customer_org, std::string_view plan_id,
                                                 std::string_view actor) const;

  // Every subscription in "signup", moderated signups and operator-made
  // ones alike, oldest first (equal times in no fixed order); never null.
  Result<std::vector<PendingSignup>> PendingSignups(const Context& ctx) const;
  // Refuses a signup: terminates it (releasing its unplaced names and held
  // credit), records "signup.declined", then closes and purges its
  // organisation when nothing else keeps it, never forfeiting credit. An
  // error after the termination comes with `out` filled so far.
  Error DeclineSignup(const Context& ctx, std::string_view sub_id, std::string_view reason, std::string_view actor,
                      SignupDecline& out) const;

  // The facts of a signup to that revision: moderation, the hosted shape,
  // the checked subdomain and every zone offering it; the admin password
  // is refused for a plan that is not hosted and below kMinAdminPassword.
  Result<signupFacts> signupFactsFor(const Context& ctx, std::string_view plan_id, int64_t revision,
                                     std::string_view subdomain, const plans::PlanSpec& spec,
                                     std::string_view admin_password) const;

 private:
  // A plan's head revision open to self-signup, as the flows sell it.
  struct OpenHead {
    int64_t Revision = 0;
    plans::PlanSpec Spec;
  };
  // ErrSignupNoPlan, ErrNotSelfSignup, store::ErrPlanRetired or the head.
  Result<OpenHead> openHead(const Context& ctx, std::string_view plan_id) const;
  // signupFactsFor, then the interval checked against the settings.
  Result<signupFacts> factsWithInterval(const Context& ctx, std::string_view plan_id, const OpenHead& head,
                                        std::string_view subdomain, std::string_view admin_password,
                                        const std::vector<plans::PaymentInterval>& interval) const;
  // The tail of every flow: the subscription, its reserved names, the
  // instance administrator, then activation unless moderated. Each step
  // commits on its own; the first failure stops it.
  Result<SignupResult> subscribeOrgToPlanPayer(const Context& ctx, std::string_view owner_org,
                                               std::string_view payer_org, std::string_view plan_id, int64_t revision,
                                               const signupFacts& facts, std::string_view actor) const;
  Result<bool> cloudShape(const Context& ctx, std::string_view plan_id, int64_t revision) const;
  // After the decline itself: closes and purges the organisation of the
  // declined subscription, or fills out.Kept with why not.
  Error closeDeclinedOrg(const Context& ctx, std::string_view sub_id, std::string_view reason,
                         std::string_view actor, SignupDecline& out) const;

  store::Store& st_;
  hosting::HostedInstances* const hosted_;  // borrowed; null: nothing is hosted
  const SignupDeps deps_;
};

}  // namespace quarnel::signup
