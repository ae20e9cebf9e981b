// The plan records every commercial feature reads and writes: a plan row, the
// body of one immutable revision (PlanSpec) with its settings and resource
// grants, and what a publish receives (GrantInput). Plain records with their
// JSON form and the fixed value sets the publish checks; header-only, so that
// the placement rules bind the full spec without linking the plans store.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quarnel::plans {

inline constexpr std::string_view kPlanDraft = "draft";
inline constexpr std::string_view kPlanActive = "active";
inline constexpr std::string_view kPlanRetired = "retired";

inline constexpr std::string_view kBillingPaid = "paid";
inline constexpr std::string_view kBillingWithout = "without_billing";
inline constexpr std::string_view kRatingEngine = "engine";
inline constexpr std::string_view kRatingExtension = "extension";

// The value sets of a grant and its settings; fixed in the program.
inline constexpr std::array<std::string_view, 2> kBillingTypes = {kBillingPaid, kBillingWithout};
inline constexpr std::array<std::string_view, 2> kEnforcements = {"hard", "soft"};
inline constexpr std::array<std::string_view, 3> kCostOwners = {"platform", "reseller", "end_customer"};
inline constexpr std::array<std::string_view, 2> kInvoiceParties = {"platform", "reseller"};
inline constexpr std::array<std::string_view, 4> kBillingModels = {"metered", "included", "software_fee",
                                                                    "passthrough"};
inline constexpr std::array<std::string_view, 2> kRatings = {kRatingEngine, kRatingExtension};

template <size_t N>
constexpr bool inSet(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view m : set) {
    if (m == v) return true;
  }
  return false;
}

// One plan row. GroupName is filled only by the plan views.
struct Plan {
  std::string PlanID;
  std::string OwnerOrg;
  std::string BasePlanID;
  std::string Name;
  int64_t IsBase = 0;
  std::string Status;
  int64_t HeadRevision = 0;  // 0: never published
  int64_t Created = 0;
  std::string GroupID;
  std::string GroupName;
};

template <class F>
void JsonFields(F& f, Plan& p) {
  f("plan_id", p.PlanID);
  f("owner_org", p.OwnerOrg);
  f("base_plan_id", p.BasePlanID);
  f("name", p.Name);
  f("is_base", p.IsBase);
  f("status", p.Status);
  f("head_revision", p.HeadRevision);
  f("created", p.Created);
  f("group_id", p.GroupID);
  f("group_name", p.GroupName, json::kOmitEmpty);
}

// Where a granted resource is delivered: logical server, DNS zone, address
// mode, or a compute provider's offer in some regions. The placement rules
// complete and check it.
struct GrantPlacement {
  std::string LogicalServer;
  std::string DNSZoneID;
  std::string IPMode;                // "shared", "dedicated" or empty
  std::string ProviderExt;           // the compute-provider extension required; empty for none
  std::vector<std::string> Regions;  // allowed regions; empty for any
  std::string Offer;

  // No field set: such a placement is never stored.
  bool IsZero() const {
    return LogicalServer.empty() && DNSZoneID.empty() && IPMode.empty() && ProviderExt.empty() && Regions.empty() &&
           Offer.empty();
  }
};

template <class F>
void JsonFields(F& f, GrantPlacement& p) {
  f("logical_server", p.LogicalServer, json::kOmitEmpty);
  f("dns_zone_id", p.DNSZoneID, json::kOmitEmpty);
  f("ip_mode", p.IPMode, json::kOmitEmpty);
  f("provider_ext", p.ProviderExt, json::kOmitEmpty);
  f("regions", p.Regions, json::kOmitEmpty);
  f("offer", p.Offer, json::kOmitEmpty);
}

// A further payment interval besides the plan's own period.
struct PaymentInterval {
  std::string Unit;  // "day", "week", "month" or "year"
  int64_t Size = 0;
  int64_t RecurrentDiscountPercent = 0;
  int64_t SetupDiscountPercent = 0;
};

template <class F>
void JsonFields(F& f, PaymentInterval& i) {
  f("unit", i.Unit);
  f("size", i.Size);
  f("recurrent_discount_percent", i.RecurrentDiscountPercent, json::kOmitEmpty);
  f("setup_discount_percent", i.SetupDiscountPercent, json::kOmitEmpty);
}

// The commercial settings of a revision; money in minor units, the trial
// and dunning in days.
struct PlanSettings {
  std::string BillingType;  // "paid" or "without_billing"; a stored spec always has one
  std::string LogicalServer;
  std::string DNSZoneID;
  std::string IPMode;
  std::string PlacementProviderExt;
  std::vector<std::string> PlacementRegions;
  std::string PlacementOffer;
  int64_t TrialDays = 0;
  int64_t TrialCostCapMinor = 0;
  int64_t CreditLimitMinor = 0;
  int64_t SuspendAfterDays = 0;
  int64_t TerminateAfterDays = 0;
  int64_t MoneyBackDays = 0;
  int64_t SetupFeeMinor = 0;
  int64_t RecurrentFeeMinor = 0;
  std::string PeriodUnit;  // empty: one month
  int64_t PeriodSize = 0;
  std::vector<PaymentInterval> Intervals;
  bool SelfSignup = false;
  bool SignupModeration = false;

  // The plan-level placement defaults, field for field.
  GrantPlacement Placement() const {
    return GrantPlacement{LogicalServer, DNSZoneID, IPMode, PlacementProviderExt, PlacementRegions, PlacementOffer};
  }
  void ClearPlacement() {
    LogicalServer.clear();
    DNSZoneID.clear();
    IPMode.clear();
    PlacementProviderExt.clear();
    PlacementRegions.clear();
    PlacementOffer.clear();
  }
};

// A fee is never charged when its plan is without billing or the
// subscription is not invoiced: a credit for it would pay out money never
// taken.
inline bool feeCharged(const PlanSettings& s, bool billed) { return billed && s.BillingType != kBillingWithout; }

template <class F>
void JsonFields(F& f, PlanSettings& s) {
  f("billing_type", s.BillingType);
  f("logical_server", s.LogicalServer, json::kOmitEmpty);
  f("dns_zone_id", s.DNSZoneID, json::kOmitEmpty);
  f("ip_mode", s.IPMode, json::kOmitEmpty);
  f("placement_provider_ext", s.PlacementProviderExt, json::kOmitEmpty);
  f("placement_regions", s.PlacementRegions, json::kOmitEmpty);
  f("placement_offer", s.PlacementOffer, json::kOmitEmpty);
  f("trial_days", s.TrialDays, json::kOmitEmpty);
  f("trial_cost_cap_minor", s.TrialCostCapMinor, json::kOmitEmpty);
  f("credit_limit_minor", s.CreditLimitMinor, json::kOmitEmpty);
  f("suspend_after_days", s.SuspendAfterDays, json::kOmitEmpty);
  f("terminate_after_days", s.TerminateAfterDays, json::kOmitEmpty);
  f("money_back_days", s.MoneyBackDays, json::kOmitEmpty);
  f("setup_fee_minor", s.SetupFeeMinor, json::kOmitEmpty);
  f("recurrent_fee_minor", s.RecurrentFeeMinor, json::kOmitEmpty);
  f("period_unit", s.PeriodUnit, json::kOmitEmpty);
  f("period_size", s.PeriodSize, json::kOmitEmpty);
  f("intervals", s.Intervals, json::kOmitEmpty);
  f("self_signup", s.SelfSignup, json::kOmitEmpty);
  f("signup_moderation", s.SignupModeration, json::kOmitEmpty);
}

// A priced feature of an extension resource.
struct GrantFeature {
  std::string Key;
  int64_t PriceMinor = 0;
};

template <class F>
void JsonFields(F& f, GrantFeature& g) {
  f("key", g.Key);
  f("price_minor", g.PriceMinor);
}

// One resource a revision grants.
struct ResourceGrant {
  std::string ResourceKey;
  std::string Grain;  // the entitlement's subject type: the registry scope
  int64_t MaxQty = 0;
  std::string Enforcement;
  std::string CostOwner;
  std::string CredentialOwner;
  std::string InvoiceParty;
  std::string BillingModel;
  std::string MeterUnit;
  int64_t IncludedQty = 0;
  std::string TariffID;
  std::string Rating;  // empty or "engine": priced from the tariff; "extension": by the rate call
  json::Raw Config;    // kept byte for byte; empty for none
  std::vector<GrantFeature> Features;
  std::optional<GrantPlacement> Placement;
};

template <class F>
void JsonFields(F& f, ResourceGrant& g) {
  f("resource_key", g.ResourceKey);
  f("grain", g.Grain);
  f("max_qty", g.MaxQty);
  f("enforcement", g.Enforcement);
  f("cost_owner", g.CostOwner);
  f("credential_owner", g.CredentialOwner);
  f("invoice_party", g.InvoiceParty);
  f("billing_model", g.BillingModel);
  f("meter_unit", g.MeterUnit);
  f("included_qty", g.IncludedQty);
  f("tariff_id", g.TariffID);
  f("rating", g.Rating, json::kOmitEmpty);
  f("config", g.Config, json::kOmitEmpty);
  f("features", g.Features, json::kOmitEmpty);
  f("placement", g.Placement, json::kOmitEmpty);
}

// The body of one published revision.
struct PlanSpec {
  PlanSettings Settings;
  std::vector<ResourceGrant> Resources;  // always a list in JSON
  std::map<std::string, int64_t> Limits;
  std::vector<std::string> Features;
};

template <class F>
void JsonFields(F& f, PlanSpec& s) {
  f("settings", s.Settings);
  f("resources", s.Resources);
  f("limits", s.Limits, json::kOmitEmpty);
  f("features", s.Features, json::kOmitEmpty);
}

// The price of a grant as a publish receives it; a tariff is made of it.
struct TariffPricing {
  int64_t FlatMinor = 0;
  int64_t UnitPriceMinor = 0;
};

template <class F>
void JsonFields(F& f, TariffPricing& t) {
  f("flat_minor", t.FlatMinor);
  f("unit_price_minor", t.UnitPriceMinor);
}

// One grant as a publish receives it: the grant's keys at its own level,
// plus the pricing that makes a new tariff.
struct GrantInput {
  ResourceGrant Grant;
  std::optional<TariffPricing> Pricing;
};

template <class F>
void JsonFields(F& f, GrantInput& g) {
  JsonFields(f, g.Grant);
  f("pricing", g.Pricing, json::kOmitEmpty);
}

}  // namespace quarnel::plans
