/*
 * Derives a plan revision's hosted shape from its stored spec and looks up a compute provider's
 * offer. cloudShapeOf loads the spec and walks its grants for a dedicated shape; if none
 * qualifies, it walks them again for a shared one. Both walks test the effective placement first,
 * so a grant without the needed placement costs no registry read. offerSpec stands apart: one
 * extension call whose JSON answer is decoded and searched.
 */
#include "hosting/shape.h"

#include <vector>

#include "base/json.h"
#include "marketplace/store.h"
#include "placement/neighbours.h"
#include "placement/store.h"
#include "plans/store.h"
#include "store/store.h"

namespace quarnel::hosting {

namespace {

// A registry read that fails or finds nothing passes the grant over.
std::optional<marketplace::ResourceOwner> registryFacts(const Context& ctx, store::Store& st,
                                                        std::string_view resource_key) {
  Result<std::optional<marketplace::ResourceOwner>> meta =
      st.WithConn(ctx, [&](dovrindb::Conn& c) { return marketplace::resourceMetaOn(ctx, c, resource_key); });
  if (!meta.ok()) return std::nullopt;
  return *meta;
}

std::optional<CloudShape> dedicatedShape(const Context& ctx, store::Store& st, const plans::PlanSpec& spec) {
  for (const plans::ResourceGrant& g : spec.Resources) {
    plans::GrantPlacement p = placement::effectivePlacement(spec, g);
    if (p.ProviderExt.empty() || p.Offer.empty()) continue;
    std::optional<marketplace::ResourceOwner> meta = registryFacts(ctx, st, g.ResourceKey);
    // A mismatch moves on to the next grant instead of ending the search. !meta comes first
    // because the next test dereferences it.
    if (!meta || meta->ExtID != p.ProviderExt || g.Rating != plans::kRatingExtension) continue;
    // Copied, not moved out of p, so the placement stored beside it keeps its offer.
    std::string offer = p.Offer;
    return CloudShape{spec, g.ResourceKey, meta->ExtID, std::string(kModeDedicated), std::move(offer), std::move(p)};
  }
  return std::nullopt;
}

std::optional<CloudShape> sharedShape(const Context& ctx, store::Store& st, const plans::PlanSpec& spec) {
  for (const plans::ResourceGrant& g : spec.Resources) {
    plans::GrantPlacement p = placement::effectivePlacement(spec, g);
    if (p.LogicalServer.empty()) continue;
    std::optional<marketplace::ResourceOwner> meta = registryFacts(ctx, st, g.ResourceKey);
    if (!meta || meta->Source != "extension" || meta->Fulfillment != "licensed") continue;
    // Fails when no provisioner fits and when several generic ones compete; a later grant may
    // still qualify.
    Result<std::string> provisioner = placement::findProvisioner(ctx, st, g.ResourceKey);
    if (!provisioner.ok()) continue;
    // extID takes the provisioner, not the registry owner in meta->ExtID; the two can be different
    // extensions.
    return CloudShape{spec, g.ResourceKey, *provisioner, std::string(kModeShared), "", std::move(p)};
  }
  return std::nullopt;
}

struct ProviderOffer {
  std::string key, account, location, server_type, image;
};
template <class F>
void JsonFields(F& f, ProviderOffer& o) {
  f("key", o.key);
  f("account", o.account);
  f("location", o.location);
  f("server_type", o.server_type);
  f("image", o.image);
}

struct ProviderOffers {
  std::vector<ProviderOffer> offers;
};
template <class F>
void JsonFields(F& f, ProviderOffers& o) {
  f("offers", o.offers);
}

}  // namespace

plans::GrantPlacement CloudShape::place() const {
  // Taken whole, never merged: with only regions set, the logical server stays empty even if the
  // grant names one.
  if (!placement.IsZero()) return placement;
  for (const plans::ResourceGrant& g : spec.Resources) {
    if (g.ResourceKey == resourceKey) return placement::effectivePlacement(spec, g);
  }
  return spec.Settings.Placement();
}

std::optional<CloudShape> cloudShapeOf(const Context& ctx, store::Store& st, std::string_view plan_id,
                                       int64_t revision) {
  Result<std::optional<plans::PlanSpec>> spec =
      st.WithConn(ctx, [&](dovrindb::Conn& c) { return plans::revisionSpec(ctx, c, plan_id, revision); });
  if (!spec.ok() || !*spec) return std::nullopt;
  // A dedicated grant anywhere wins over any shared one; without limits
  // nothing can be shared.
  if (std::optional<CloudShape> dedicated = dedicatedShape(ctx, st, **spec)) return dedicated;
  if ((*spec)->Limits.empty()) return std::nullopt;
  return sharedShape(ctx, st, **spec);
}

OfferSpec offerSpec(const Context& ctx, exthost::Invoker* ext, std::string_view ext_id, std::string_view offer) {
  if (ext == nullptr) return {};
  Result<std::string> reply = ext->Invoke(ctx, exthost::ExtensionCall{std::string(ext_id), "offers", "{}"});
  if (!reply.ok()) return {};
  ProviderOffers listed;
  // Decode's result is true on failure.
  if (json::Decode(*reply, listed)) return {};
  for (ProviderOffer& o : listed.offers) {
    if (o.key != offer) continue;
    // The first match decides, even when incomplete; a later offer with the same key is not looked
    // at. o is moved from here, so the check below reads out.
    OfferSpec out{std::move(o.account), std::move(o.location), std::move(o.server_type), std::move(o.image)};
    // An empty account does not spoil the offer.
    out.OK = !out.Location.empty() && !out.ServerType.empty() && !out.Image.empty();
    return out;
  }
  return {};
}

}  // namespace quarnel::hosting
