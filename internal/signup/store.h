// Selling a plan without an operator in the loop: the public catalogue of
// plans open to signup (catalogue.cc), what a revision implies for a signup
// and the availability of a subdomain (subdomain.cc), and the flows through
// which a subscription comes into being from outside the console
// (signup.cc). A signup is no single batch: each write is its own change,
// and a failure stops the flow where it is without undoing earlier steps.
// SignupStore is stateless; safe from any thread.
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

namespace quarnel::store {
class Store;
}
namespace quarnel::hosting {
class HostedInstances;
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
inline const Error ErrRevisionMissing = Errorf("%w: plan revision is missing", store::ErrInvalidPlanSpec);
inline const Error ErrAdminNotHosted =
    Errorf("%w: this plan has no hosted instance to set an admin password for", store::ErrInvalidPlanSpec);
inline const Error ErrAdminPasswordShort =
    Errorf("%w: the instance admin password must be at least 8 characters", store::ErrInvalidPlanSpec);
inline const Error ErrNoSubdomainOffer =
    Errorf("%w: this plan does not offer a subdomain", store::ErrInvalidPlanSpec);

// The shortest instance administrator password a signup accepts, in bytes.
inline constexpr size_t kMinAdminPassword = 8;

// ---------------------------------------------------------------------------
// Records.

// What a prospect sends besides plan, organisation name and e-mail.
struct SignupRequest {
  std::string DisplayName;   // blank: the organisation's name
  std::string PasswordHash;  // computed by the caller, stored unchanged
  std::string Subdomain;     // may be empty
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
  std::string Label;     // trimmed and lower-cased; empty: none asked for
  std::string ZoneID;    // the zone the subdomain check chose
  std::string ZoneName;  // that zone's DNS name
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

class SignupStore {
 public:
  // `hosted` answers which plans are hosted and stores instance
  // administrators; null: no plan is hosted.
  SignupStore(store::Store& st, hosting::HostedInstances* hosted) : st_(st), hosted_(hosted) {}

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

  // The facts of a signup to that revision: moderation, the hosted shape,
  // the checked subdomain and every zone offering it; the admin password
  // is refused for a plan that is not hosted and below kMinAdminPassword.
  Result<signupFacts> signupFactsFor(const Context& ctx, std::string_view plan_id, int64_t revision,
                                     std::string_view subdomain, const plans::PlanSpec& spec,
                                     std::string_view admin_password) const;

 private:
  Result<bool> cloudShape(const Context& ctx, std::string_view plan_id, int64_t revision) const;

  store::Store& st_;
  hosting::HostedInstances* const hosted_;  // borrowed; null: nothing is hosted
};

}  // namespace quarnel::signup
