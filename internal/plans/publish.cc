/*
 * Turns a plan's settings, grants, limits and features into the next numbered revision of that
 * plan. PublishRevisionChecked checks the plan-wide input first, then takes the grants one by one,
 * and a grant with pricing gets its own tariff row on the way. The accepted parts gather in one
 * PlanSpec, placements are bound into it, and PublishRevision stores it as JSON, moves the plan's
 * head and records an event. The checks run in a fixed order and the first refusal is returned, so
 * moving a check changes which error a caller sees and what has already been written by then.
 */
#include <set>
#include <utility>

#include "base/checked.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "placement/store.h"
#include "plans/store.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::plans {

namespace {

using dovrindb::Lit;
using store::ErrInvalidPlanSpec;

// The registry status of what is on sale.
constexpr std::string_view kOnSale = "active";

// The length is counted in bytes, not characters. TrimSpace refuses an empty name or one of blanks
// alone; the two finds refuse a space or tab anywhere else, so "max sites" fails and "sites"
// passes.
bool validLimitName(std::string_view name) {
  return !TrimSpace(name).empty() && name.size() <= kMaxLimitName && name.find(' ') == std::string_view::npos &&
         name.find('\t') == std::string_view::npos;
}

// The plan's features: each once, registered and active.
Error checkPlanFeatures(const Context& ctx, store::Store& st, const std::vector<std::string>& features) {
  // Holds views into the caller's strings, which stay put for the whole loop. A failed insert
  // means the key was listed before, and it is refused before the registry is read for it.
  std::set<std::string_view> seen;
  for (const std::string& key : features) {
    if (key.empty() || !seen.insert(key).second) {
      return Errorf("%w: empty or duplicate feature %q", ErrInvalidPlanSpec, key);
    }
    auto row = st.WithConn(ctx, [&](dovrindb::Conn& c) { return featureStatus(ctx, c, key); });
    if (!row.ok()) return row.error();
    if (!row->Found) return Errorf("%w: unknown feature %s", store::ErrResourceKeyUnknown, key);
    if (row->Status != kOnSale) return Errorf("%w: feature %s is %s", store::ErrSKURetired, key, row->Status);
  }
  return Error();
}

// A limit of 0 is accepted; only values below it are refused. The map's key order decides which
// bad limit is reported when there are several.
Error checkLimits(const std::map<std::string, int64_t>& limits) {
  for (const auto& [name, value] : limits) {
    if (!validLimitName(name)) {
      return Errorf("%w: limit key %q \u2014 a short name with no spaces", ErrInvalidPlanSpec, name);
    }
    if (value < 0) return Errorf("%w: limit %s is negative", ErrInvalidPlanSpec, name);
  }
  return Error();
}

// The config as a revision keeps it: none for empty or JSON null.
Result<json::Raw> settledConfig(const ResourceGrant& g) {
  const std::string& text = g.Config.text;
  // These two texts settle to an empty config, and checkGrant then treats the grant as having
  // none. Any other text must fit the size cap and parse; the size is compared first so an
  // oversized text is never parsed. What is returned is the original text, not a re-encoding, so
  // spacing and key order survive.
  if (text.empty() || text == "null") return json::Raw{};
  if (text.size() > kMaxGrantConfig) return Errorf("%w: %s config exceeds 16KB", ErrInvalidPlanSpec, g.ResourceKey);
  if (!json::Parse(text).ok()) return Errorf("%w: %s config is not valid JSON", ErrInvalidPlanSpec, g.ResourceKey);
  return g.Config;
}

// A negative fee bills as a credit note that funds the customer's wallet;
// negative days and periods, and discounts beyond 0..100, turn the
// billing and dunning arithmetic around just as quietly.
Error checkAmounts(const PlanSettings& s) {
  // The two fees must stay in the first two places: the ceiling loop below picks them out as
  // fields[0] and fields[1]. The names go into the error text as they stand.
  const std::pair<std::string_view, int64_t> fields[] = {
      {"setup_fee_minor", s.SetupFeeMinor},
      {"recurrent_fee_minor", s.RecurrentFeeMinor},
      {"suspend_after_days", s.SuspendAfterDays},
      {"terminate_after_days", s.TerminateAfterDays},
      {"period_size", s.PeriodSize},
  };
  for (const auto& [name, value] : fields) {
    if (value < 0) return Errorf("%w: %s is negative", ErrInvalidPlanSpec, name);
  }
  // The two fees are summed into invoices and balances: bounded where they
  // enter, those sums stay in int64.
  for (const auto& [name, value] : {fields[0], fields[1]}) {
    if (value > kMaxMinorAmount) {
      return Errorf("%w: %s is above the ceiling of %d minor units", ErrInvalidPlanSpec, name, kMaxMinorAmount);
    }
  }
  // The index in the message counts from 0, so a bad second interval is reported as "interval 1".
  // Both ends of the range pass: 0 and 100 are valid discounts, -1 and 101 are not.
  for (size_t i = 0; i < s.Intervals.size(); ++i) {
    const PaymentInterval& in = s.Intervals[i];
    for (const auto& [name, value] :
         {std::pair<std::string_view, int64_t>{"recurrent_discount_percent", in.RecurrentDiscountPercent},
          {"setup_discount_percent", in.SetupDiscountPercent}}) {
      if (value < 0 || value > 100) {
        return Errorf("%w: interval %d %s is outside 0..100", ErrInvalidPlanSpec, static_cast<int64_t>(i), name);
      }
    }
  }
  return Error();
}

// The included quantity and prices of every grant, before the first
// grant's tariff is written, so that a publish refused for them stores
// nothing.
Error checkGrantAmounts(const std::vector<GrantInput>& grants) {
  for (const GrantInput& input : grants) {
    const ResourceGrant& g = input.Grant;
    if (g.IncludedQty < 0) {
      return Errorf("%w: resource %s has a negative quantity", ErrInvalidPlanSpec, g.ResourceKey);
    }
    if (input.Pricing && (input.Pricing->FlatMinor < 0 || input.Pricing->UnitPriceMinor < 0)) {
      return Errorf("%w: resource %s has a negative price", ErrInvalidPlanSpec, g.ResourceKey);
    }
    if (input.Pricing &&
        (input.Pricing->FlatMinor > kMaxMinorAmount || input.Pricing->UnitPriceMinor > kMaxMinorAmount)) {
      return Errorf("%w: resource %s has a price above the ceiling of %d minor units", ErrInvalidPlanSpec,
                    g.ResourceKey, kMaxMinorAmount);
    }
    for (const GrantFeature& f : g.Features) {
      if (f.PriceMinor > kMaxMinorAmount) {
        return Errorf("%w: feature %s has a price above the ceiling of %d minor units", ErrInvalidPlanSpec, f.Key,
                      kMaxMinorAmount);
      }
    }
  }
  return Error();
}

}  // namespace

// Refuses every cap other than 0, whatever the trial length. It stands apart from validateSettings
// so that it can also be asked on its own.
Error validateTrialGuarantee(const PlanSettings& settings) {
  if (settings.TrialCostCapMinor != 0) return ErrTrialCapUnsupported;
  return Error();
}

// Works on its own copy and returns it with an empty billing type filled in, so callers must go on
// with the result and not with what they passed.
Result<PlanSettings> validateSettings(PlanSettings s) {
  if (s.BillingType.empty()) s.BillingType = std::string(kBillingPaid);
  if (!inSet(kBillingTypes, s.BillingType)) {
    return Errorf("%w: unknown billing_type %q", ErrInvalidPlanSpec, s.BillingType);
  }
  if (s.TrialDays < 0 || s.TrialCostCapMinor < 0 || s.CreditLimitMinor < 0 || s.MoneyBackDays < 0) {
    return Errorf("%w: negative setting", ErrInvalidPlanSpec);
  }
  if (Error err = checkAmounts(s)) return err;
  // Comes before the rule on a cap without trial days: a without_billing plan with a cap of 100
  // and no trial breaks both, and is told about the billing type.
  if (s.BillingType == kBillingWithout && (s.TrialDays != 0 || s.TrialCostCapMinor != 0)) {
    return Errorf("%w: a without_billing plan cannot offer a trial", ErrInvalidPlanSpec);
  }
  if (s.TrialDays == 0 && s.TrialCostCapMinor != 0) {
    return Errorf("%w: trial cost cap without trial days", ErrInvalidPlanSpec);
  }
  // By now a cap that is not 0 is positive and has trial days beside it, so the more specific
  // complaints above have had their turn.
  if (Error err = validateTrialGuarantee(s)) return err;
  if (s.SignupModeration && !s.SelfSignup) {
    return Errorf("%w: signup moderation needs self-signup enabled", ErrInvalidPlanSpec);
  }
  return s;
}

// The row and its event go to the database in one Atomic batch, so that a tariff is not stored
// without its event. The id is returned only after that batch succeeded.
Result<std::string> PlanStore::CreateTariff(const Context& ctx, std::string_view tariff_type,
                                            const std::map<std::string, int64_t>& spec,
                                            std::string_view actor) const {
  // Ten random bytes come out as 20 hex digits, so with the 7 characters of the prefix an id is 27
  // long.
  const std::string id = "tariff_" + randHex(10);
  const store::EventSpec ev{.Type = "tariff.created",
                            .Aggregate = "tariff",
                            .AggregateID = id,
                            .Actor = std::string(actor),
                            .OrgID = {},
                            .DedupeKey = "tariff:" + id + ":created",
                            .Data = {{"tariff_type", std::string(tariff_type)}}};
  const int64_t now = st_.NowMillis();
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Atomic(ctx, {Format("INSERT INTO tariffs (tariff_id, tariff_type, spec, created) VALUES (%s,%s,%s,%d)",
                                 Lit(id), Lit(tariff_type), Lit(json::Encode(spec)), now),
                          store::evInsert(ev, st_.Time())});
  });
  if (err) return err;
  return id;
}

// Needs the resource to come from an extension, even when the grant lists no features and was sent
// here for its config or rating alone. Each feature must then be on sale and belong to that same
// extension.
Error PlanStore::checkGrantFeatures(const Context& ctx, const ResourceGrant& g) const {
  auto meta = extensions_.ResourceMeta(ctx, g.ResourceKey);
  if (!meta.ok()) return meta.error();
  if (!meta->has_value() || (*meta)->Source != "extension") {
    return Errorf("%w: %s is not an extension resource (config/rating/features need one)", ErrInvalidPlanSpec,
                  g.ResourceKey);
  }
  const std::string& ext_id = (*meta)->ExtID;
  std::set<std::string_view> seen;
  bool priced = false;
  for (const GrantFeature& f : g.Features) {
    if (f.Key.empty() || !seen.insert(f.Key).second) {
      return Errorf("%w: %s has an empty or duplicate feature", ErrInvalidPlanSpec, g.ResourceKey);
    }
    if (f.PriceMinor < 0) return Errorf("%w: feature %s has a negative price", ErrInvalidPlanSpec, f.Key);
    auto row = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return featureInfo(ctx, c, f.Key); });
    if (!row.ok()) return row.error();
    if (!row->Found) return Errorf("%w: unknown feature %s", store::ErrResourceKeyUnknown, f.Key);
    if (row->Status != kOnSale) return Errorf("%w: feature %s is %s", store::ErrSKURetired, f.Key, row->Status);
    if (row->ExtID != ext_id) {
      return Errorf("%w: feature %s belongs to a different extension than %s", ErrInvalidPlanSpec, f.Key,
                    g.ResourceKey);
    }
    // One feature above 0 is enough to need extension rating. The rating is judged after the loop,
    // so a fault in any single feature is reported first.
    priced = priced || f.PriceMinor > 0;
  }
  if (priced && g.Rating != kRatingExtension) {
    return Errorf(
        "%w: %s has priced features \u2014 they bill through the extension's rate call, set pricing source to "
        "extension",
        ErrInvalidPlanSpec, g.ResourceKey);
  }
  return Error();
}

// Returns the grant as the revision will hold it: grain filled in, config settled, tariff id set
// if there is pricing. The tariff is written as the last step, so a grant refused here leaves no
// tariff of its own.
Result<ResourceGrant> PlanStore::checkGrant(const Context& ctx, const GrantInput& input,
                                            std::string_view actor) const {
  ResourceGrant g = input.Grant;
  const std::string& key = g.ResourceKey;
  if (g.MaxQty < 0 || g.IncludedQty < 0) {
    return Errorf("%w: resource %s has a negative quantity", ErrInvalidPlanSpec, key);
  }
  auto reg = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return marketplace::registryScopeStatus(ctx, c, key); });
  if (!reg.ok()) return reg.error();
  if (!reg->Found) return Errorf("%w: %s", store::ErrResourceKeyUnknown, key);
  if (reg->Status != kOnSale) return Errorf("%w: %s is %s", store::ErrSKURetired, key, reg->Status);
  // An empty grain takes the registry's scope; a given one must equal it exactly, so
  // "Subscription" does not match "subscription".
  if (g.Grain.empty()) g.Grain = reg->Scope;
  if (g.Grain != reg->Scope) {
    return Errorf("%w: %s grain %q, registry scope %q", store::ErrEntitlementScope, key, g.Grain, reg->Scope);
  }
  if (!g.Rating.empty() && !inSet(kRatings, g.Rating)) {
    return Errorf("%w: %s has unknown rating %q", ErrInvalidPlanSpec, key, g.Rating);
  }
  auto config = settledConfig(g);
  if (!config.ok()) return config.error();
  g.Config = std::move(*config);
  // Must follow settledConfig: a config of "null" is empty by now and asks for nothing, while "{}"
  // still counts as a config and needs an extension resource.
  if (!g.Config.empty() || g.Rating == kRatingExtension || !g.Features.empty()) {
    if (Error err = checkGrantFeatures(ctx, g)) return err;
  }
  if (!inSet(kEnforcements, g.Enforcement) || !inSet(kCostOwners, g.CostOwner) ||
      !inSet(kInvoiceParties, g.InvoiceParty) || !inSet(kBillingModels, g.BillingModel)) {
    return Errorf("%w: resource %s has an unknown enforcement/cost_owner/invoice_party/billing_model",
                  ErrInvalidPlanSpec, key);
  }
  // The four values are known words at this point; this judges whether they may be combined.
  // Wrapping with %w puts the key in front and still lets callers test for the inner error.
  if (Error err = validityMatrix(g.CostOwner, g.BillingModel, g.InvoiceParty, g.Enforcement)) {
    return Errorf("%s: %w", key, err);
  }
  if (input.Pricing.has_value()) {
    const TariffPricing& p = *input.Pricing;
    if (p.FlatMinor < 0 || p.UnitPriceMinor < 0) {
      return Errorf("%w: resource %s has a negative price", ErrInvalidPlanSpec, key);
    }
    // This write stands by itself: if a later grant or the placement step is refused, the tariff
    // stays. The new id replaces any TariffID in the input; without pricing, the given id is kept
    // unchecked.
    auto tariff = CreateTariff(
        ctx, kTariffFlatLinearOverage,
        {{"flat", p.FlatMinor}, {"unit_price", p.UnitPriceMinor}, {"included_qty", g.IncludedQty}}, actor);
    if (!tariff.ok()) return tariff.error();
    g.TariffID = std::move(*tariff);
  }
  return g;
}

Result<int64_t> PlanStore::PublishRevisionChecked(const Context& ctx, std::string_view plan_id,
                                                  const PlanSettings& settings, const std::vector<GrantInput>& grants,
                                                  const std::map<std::string, int64_t>& limits,
                                                  const std::vector<std::string>& features,
                                                  std::string_view actor) const {
  // Turns away an unknown plan before any tariff can be written for it. The head read here is not
  // used for numbering, because PublishRevision reads it afresh.
  auto head = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return planHead(ctx, c, plan_id); });
  if (!head.ok()) return head.error();
  if (!head->Found) return store::ErrNoSuchPlan;
  auto normalised = validateSettings(settings);
  if (!normalised.ok()) return normalised.error();
  if (Error err = checkPlanFeatures(ctx, st_, features)) return err;
  if (Error err = checkLimits(limits)) return err;
  if (Error err = checkGrantAmounts(grants)) return err;

  PlanSpec spec{std::move(*normalised), {}, limits, features};
  spec.Resources.reserve(grants.size());
  std::set<std::string_view> granted;
  for (size_t i = 0; i < grants.size(); ++i) {
    const std::string& key = grants[i].Grant.ResourceKey;
    if (key.empty()) return Errorf("%w: grant %d has no resource_key", ErrInvalidPlanSpec, static_cast<int64_t>(i));
    // Caught before checkGrant, so the second grant of a resource is neither looked up nor given a
    // tariff.
    if (!granted.insert(key).second) return Errorf("%w: resource %s granted twice", ErrInvalidPlanSpec, key);
    auto grant = checkGrant(ctx, grants[i], actor);
    if (!grant.ok()) return grant.error();
    spec.Resources.push_back(std::move(*grant));
  }
  // Takes the whole spec, so it waits until every grant is in, and it must run before the spec is
  // encoded because it may change it.
  if (Error err = placement_.bindPlacements(ctx, spec)) return err;
  return PublishRevision(ctx, plan_id, actor, spec);
}

// Stores the spec as given, with none of the checks above, so a caller coming here directly
// answers for its content.
Result<int64_t> PlanStore::PublishRevision(const Context& ctx, std::string_view plan_id, std::string_view actor,
                                           const PlanSpec& spec) const {
  // Encoded once outside the retries: each attempt stores the same text and only the number and
  // times change.
  const std::string body = json::Encode(spec);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<int64_t> {
    return store::retryRaces([&]() -> Result<int64_t> {
      // Read inside the retry so that an attempt after a lost race sees the winner's head. With
      // the head at 4 this attempt writes revision 5; if another publisher took 5 meanwhile, the
      // next attempt reads 5 and writes 6.
      auto head = planHead(ctx, c, plan_id);
      if (!head.ok()) return head.error();
      if (!head->Found) return store::ErrNoSuchPlan;
      const int64_t n = head->HeadRevision + 1;
      const int64_t now = st_.NowMillis();
      const store::EventSpec ev{.Type = "plan.revision.published",
                                .Aggregate = "plan",
                                .AggregateID = std::string(plan_id),
                                .Actor = std::string(actor),
                                .OrgID = {},
                                .DedupeKey = Format("planrev:%s:%d", plan_id, n),
                                .Data = {{"plan_id", std::string(plan_id)}, {"revision", n}}};
      // The three statements belong in one batch: a revision row without the moved head, or the
      // reverse, would break the numbering. The UPDATE names the x_rev that was read with the
      // head, tying it to that state of the row, and it sets the plan active whatever its status
      // was.
      Error err = c.Atomic(
          ctx, {Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, effective_from, spec, created) "
                       "VALUES (%s,%s,%d,%d,%s,%d)",
                       Lit(revisionKey(plan_id, n)), Lit(plan_id), n, now, Lit(body), now),
                Format("UPDATE plans SET head_revision=%d, status=%s, updated=%d WHERE xid=%s AND x_rev=%d", n,
                       Lit(kPlanActive), now, Lit(head->Xid), head->Rev),
                store::evInsert(ev, st_.Time())});
      if (err) return err;
      return n;
    });
  });
}

}  // namespace quarnel::plans
