/*
 * Builds the plans shown to someone signing up, with their edition, limits, subdomain zone and
 * payment intervals. OpenSignupPlans loads the plans, filters them and resolves spec and zone on
 * one connection, then looks up the hosted shape once that connection is released.
 * projectSignupPlan does the same for one plan but applies none of the filters. Both finish in
 * openPlan, which can still reject a plan whose intervals can't be priced.
 */
#include <map>

#include "billing/periods.h"
#include "dns/store.h"
#include "hosting/instances.h"
#include "placement/store.h"
#include "plans/store.h"
#include "signup/store.h"
#include "store/store.h"

namespace quarnel::signup {

namespace {

// The keys of a grant's config that the catalogue reads; others are ignored.
struct EditionConfig {
  std::string Edition;
  std::map<std::string, int64_t> Limits;
};

template <class F>
void JsonFields(F& f, EditionConfig& c) {
  f("edition", c.Edition);
  f("limits", c.Limits);
}

// Zone id -> its DNS name when it offers subdomains, else empty; filled as
// the zones are first asked for, so a catalogue reads each zone once.
using ZoneNames = std::map<std::string, std::string, std::less<>>;

// The first hostname zone alone decides: if it offers no subdomains the result is empty, even when
// a later zone of the plan does.
std::string subdomainZone(const Context& ctx, dovrindb::Conn& c, const plans::PlanSpec& spec, ZoneNames& seen) {
  const std::vector<std::string> zones = placement::HostnameZones(spec);
  if (zones.empty()) return "";
  auto it = seen.find(zones.front());
  if (it != seen.end()) return it->second;
  auto zone = dns::dnsZoneByID(ctx, c, zones.front());
  // A failed read and a missing zone also give an empty name, and that is cached too, so a zone
  // problem hides the subdomain without failing the catalogue.
  std::string name = zone.ok() && *zone && (*zone)->OfferSubdomains ? (*zone)->Zone : "";
  seen.emplace(zones.front(), name);
  return name;
}

std::optional<OpenSignupPlan> openPlan(const plans::Plan& plan, const plans::PlanSpec& spec, std::string zone,
                                       bool cloud) {
  const plans::PlanSettings& s = spec.Settings;
  // One interval whose fee leaves int64 drops the whole plan, so a plan is not listed with part of
  // its intervals.
  auto intervals = intervalOptions(s);
  if (!intervals) return std::nullopt;
  OpenSignupPlan out;
  out.PlanID = plan.PlanID;
  out.Name = plan.Name;
  std::tie(out.Edition, out.Limits) = signupEdition(spec);
  out.BillingType = s.BillingType;
  out.TrialDays = s.TrialDays;
  out.Moderated = s.SignupModeration;
  out.GroupID = plan.GroupID;
  out.Group = plan.GroupName;
  out.SetupFeeMinor = s.SetupFeeMinor;
  out.RecurrentFeeMinor = s.RecurrentFeeMinor;
  out.PeriodUnit = s.PeriodUnit;
  out.PeriodSize = s.PeriodSize;
  out.SubdomainZone = std::move(zone);
  out.Cloud = cloud;
  out.Intervals = std::move(*intervals);
  return out;
}

}  // namespace

std::pair<std::string, std::vector<SignupLimit>> signupEdition(const plans::PlanSpec& spec) {
  for (const plans::ResourceGrant& g : spec.Resources) {
    if (g.Config.empty()) continue;
    EditionConfig config;
    // Decode returns an error that tests true, so a malformed config passes the turn to the next
    // grant. The first usable edition wins and limits are not merged across grants.
    if (json::Decode(g.Config.text, config) || config.Edition.empty()) continue;
    std::vector<SignupLimit> limits;
    for (const auto& [key, value] : config.Limits) limits.push_back({key, value});  // the map sorts by key
    return {config.Edition, std::move(limits)};
  }
  return {};
}

// An empty vector means the plan has no extra intervals; no value means one could not be priced.
// For 1000 a month, a year at 10% off is 12 * 1000 = 12000, less 1200, so 10800.
std::optional<std::vector<IntervalOption>> intervalOptions(const plans::PlanSettings& settings) {
  std::vector<IntervalOption> out;
  for (const plans::PaymentInterval& entry : settings.Intervals) {
    // Billing's own pricing of the interval, formed in 128 bits.
    auto eff = billing::settingsForInterval(entry, settings);
    if (!eff) return std::nullopt;
    out.push_back({entry.Unit, billing::sizeOrOne(entry.Size), eff->Settings.RecurrentFeeMinor,
                   eff->Settings.SetupFeeMinor, eff->RecurrentDiscountPercent});
  }
  return out;
}

std::optional<OpenSignupPlan> SignupStore::projectSignupPlan(const Context& ctx, const plans::Plan& plan,
                                                             const plans::PlanSpec& spec) const {
  ZoneNames seen;
  auto zone =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::string> { return subdomainZone(ctx, c, spec, seen); });
  auto cloud = cloudShape(ctx, plan.PlanID, plan.HeadRevision);
  // Failures of either lookup degrade to no zone and not hosted; the projection itself fails just
  // when an interval can't be priced.
  return openPlan(plan, spec, zone.ok() ? *zone : "", cloud.ok() && *cloud);
}

Result<std::vector<OpenSignupPlan>> SignupStore::OpenSignupPlans(const Context& ctx) const {
  auto all = deps_.catalogue.ListPlans(ctx);
  if (!all.ok()) return all.error();
  struct Candidate {
    // Points into the list held by `all`, which must stay alive and unchanged until the last loop
    // is done.
    const plans::Plan* plan;
    plans::PlanSpec spec;
    std::string zone;
  };
  // The reads on one connection; the hosted shapes after it, since that
  // interface takes connections of its own.
  auto candidates = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<Candidate>> {
    std::vector<Candidate> out;
    ZoneNames seen;
    for (const plans::Plan& p : *all) {
      if (p.HeadRevision == 0 || p.Status != plans::kPlanActive) continue;
      auto spec = plans::revisionSpec(ctx, c, p.PlanID, p.HeadRevision);
      // A read error fails the whole list, while a revision that doesn't exist merely skips its
      // plan below.
      if (!spec.ok()) return spec.error();
      if (!*spec || !(*spec)->Settings.SelfSignup || plans::validateTrialGuarantee((*spec)->Settings)) continue;
      std::string zone = subdomainZone(ctx, c, **spec, seen);
      out.push_back({&p, std::move(**spec), std::move(zone)});
    }
    return out;
  });
  if (!candidates.ok()) return candidates.error();
  std::vector<OpenSignupPlan> out;
  out.reserve(candidates->size());
  for (Candidate& cand : *candidates) {
    auto cloud = cloudShape(ctx, cand.plan->PlanID, cand.plan->HeadRevision);
    auto open = openPlan(*cand.plan, cand.spec, std::move(cand.zone), cloud.ok() && *cloud);
    if (open) out.push_back(std::move(*open));
  }
  return out;
}

}  // namespace quarnel::signup
