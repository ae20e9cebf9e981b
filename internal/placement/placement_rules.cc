/*
 * Decides what sort of placement a resource takes and completes the placements of a plan spec
 * before it is published. bindPlacements asks PlacementKindOf about each grant and then works in
 * three steps: it settles each grant's placement, applies the plan-wide offer rule, and checks
 * each settled placement against stored servers, zones, roles and providers. The steps can't be
 * merged, since the later ones depend on whether any grant in the whole plan binds an offer.
 * Broken rules come back as ErrInvalidPlanSpec, failed reads as their own error.
 */
#include "base/strings.h"
#include "base/utf8.h"
#include "marketplace/store.h"
#include "placement/neighbours.h"
#include "placement/store.h"

namespace quarnel::placement {

namespace {

using plans::kRatingExtension;
using store::ErrInvalidPlanSpec;

// A grant that keeps a placement after step A, with what step C checks.
struct Settled {
  // Position in spec.Resources, since grants of kind none are skipped and the two lists need not
  // line up.
  size_t index;
  PlacementKind kind;
  GrantPlacement placement;
};

// The installed extension's name, else its id (also when it cannot be read).
std::string displayName(const Context& ctx, store::Store& st, const std::string& ext_id) {
  // Serves only the text of a refusal, so a failed read here must not replace the refusal itself.
  Result<std::optional<marketplace::InstalledExtension>> ext = marketplace::ExtensionStore(st).InstalledByID(ctx, ext_id);
  if (ext.ok() && ext->has_value() && !(*ext)->Name.empty()) return (*ext)->Name;
  return ext_id;
}

}  // namespace

// For a hosted resource ExtID is the provisioner, not the owner: "app.site" may belong to one
// extension and be installed by another. For tenant, provider and pool it is the owner, and for
// none it is empty.
Result<PlacementKind> PlacementStore::PlacementKindOf(const Context& ctx, std::string_view resource_key) {
  Result<std::optional<marketplace::ResourceOwner>> meta =
      marketplace::ExtensionStore(st_).ResourceMeta(ctx, resource_key);
  if (!meta.ok()) return meta.error();
  if (!meta->has_value() || (*meta)->Source != "extension") return PlacementKind{std::string(kKindNone), ""};
  const marketplace::ResourceOwner& owner = **meta;
  if (owner.Fulfillment == "licensed") {
    Result<std::string> provisioner = findProvisioner(ctx, st_, resource_key);
    if (provisioner.ok()) return PlacementKind{std::string(kKindHosted), *provisioner};
    // Only a definite "no provisioner" becomes none. A read failure must stay an error, because
    // bindPlacements drops the placement of a grant of kind none.
    if (Is(provisioner.error(), ErrNoProvisioner)) return PlacementKind{std::string(kKindNone), ""};
    return provisioner.error();
  }
  if (owner.Fulfillment == "tenant") return PlacementKind{std::string(kKindTenant), owner.ExtID};
  Error refused = fleet_.ComputeProvider(ctx, owner.ExtID);
  if (!refused) return PlacementKind{std::string(kKindProvider), owner.ExtID};
  // Being refused as a compute provider is the ordinary answer for a pool resource; any other
  // error is passed on.
  if (Is(refused, ErrProviderRefused)) return PlacementKind{std::string(kKindPool), owner.ExtID};
  return refused;
}

// Rewrites spec in place. An error may leave it partly rewritten, since grants of kind none lose
// their placement in step A and the plan level is cleared before step C.
Error PlacementStore::bindPlacements(const Context& ctx, PlanSpec& spec) {
  const GrantPlacement plan_level = spec.Settings.Placement();
  std::vector<Settled> settled;
  bool offer_bound = false;

  // Step A: each grant's placement, its own or the plan level's.
  for (size_t i = 0; i < spec.Resources.size(); ++i) {
    ResourceGrant& grant = spec.Resources[i];
    Result<PlacementKind> kind = PlacementKindOf(ctx, grant.ResourceKey);
    if (!kind.ok()) return kind.error();
    if (kind->Kind == kKindNone) {
      grant.Placement.reset();
      continue;
    }
    GrantPlacement p = grant.Placement.value_or(GrantPlacement{});
    // All or nothing: a grant with a single field of its own takes no field from the plan level.
    if (p.IsZero() && !plan_level.IsZero()) {
      p = plan_level;
      // The plan's offer stays only with a grant of the plan's own provider that is priced by the
      // extension. Other grants still inherit the remaining fields, the provider's id included.
      const bool keeps_offer = kind->Kind == kKindProvider && kind->ExtID == spec.Settings.PlacementProviderExt &&
                               grant.Rating == kRatingExtension;
      if (!keeps_offer) p.Offer.clear();
    }
    p.IPMode = utf8::AsciiLower(TrimSpace(p.IPMode));
    if (!p.IPMode.empty() && p.IPMode != "shared" && p.IPMode != "dedicated") {
      return Errorf("%w: %s: ip_mode must be shared or dedicated", ErrInvalidPlanSpec, grant.ResourceKey);
    }
    // Has to be final before step C, where it lifts the logical server checks for hosted and pool
    // grants anywhere in the plan, also for those listed earlier.
    if (kind->Kind == kKindProvider && !p.ProviderExt.empty() && !p.Offer.empty()) offer_bound = true;
    settled.push_back(Settled{i, std::move(*kind), std::move(p)});
  }

  // Step B: the plan-wide rules.
  if (!spec.Settings.PlacementProviderExt.empty() && !spec.Settings.PlacementOffer.empty() && !offer_bound) {
    return Errorf(
        "%w: a dedicated plan must grant a resource from its placement provider with pricing source \"extension\" "
        "\u2014 otherwise nothing is ever provisioned",
        ErrInvalidPlanSpec);
  }
  // The plan level has been copied into the grants that needed it. With no settled grant it stays
  // as written, unchecked.
  if (!settled.empty()) spec.Settings.ClearPlacement();

  // Step C: each settled placement against what exists.
  LogicalServerStore servers(st_, fleet_);
  RoleStore roles(st_);
  std::string hosted_key;
  // Whether a member of the placement's logical server has the extension.
  auto runsRole = [&](const GrantPlacement& p, const std::string& ext_id) -> Result<bool> {
    // Callers rule out an empty LogicalServer first.
    Result<std::vector<std::string>> nodes = roles.LSNodesWithExtension(ctx, p.LogicalServer, ext_id);
    if (!nodes.ok()) return nodes.error();
    return !nodes->empty();
  };
  auto noRole = [&](const std::string& ext_id) {
    return Errorf("%w: no node in the logical server has the %s role \u2014 assign the extension to a member node first",
                  ErrInvalidPlanSpec, displayName(ctx, st_, ext_id));
  };
  for (Settled& s : settled) {
    ResourceGrant& grant = spec.Resources[s.index];
    const std::string& key = grant.ResourceKey;
    const GrantPlacement& p = s.placement;
    // Existence of the server and the zone is checked for each kind, even where the rules below
    // ask for neither.
    if (!p.LogicalServer.empty()) {
      Result<std::optional<std::string>> ls = servers.lsRow(ctx, p.LogicalServer);
      if (!ls.ok()) return ls.error();
      if (!ls->has_value()) return Errorf("%w: %s: unknown logical server", ErrInvalidPlanSpec, key);
    }
    if (!p.DNSZoneID.empty()) {
      Result<bool> zone = dnsZoneByID(ctx, st_, p.DNSZoneID);
      if (!zone.ok()) return zone.error();
      if (!*zone) return Errorf("%w: %s: dns_zone_id does not match a registered zone", ErrInvalidPlanSpec, key);
    }
    const std::string& kind = s.kind.Kind;
    const bool offer_placement = !p.ProviderExt.empty() && !p.Offer.empty();
    if (kind == kKindHosted) {
      // Without limits, or with an offer bound in the plan, a hosted grant needs no server and may
      // occur more than once.
      if (!spec.Limits.empty() && !offer_bound) {
        if (!hosted_key.empty()) {
          return Errorf("%w: %s and %s are both hosted instances \u2014 one hosted instance per plan for now",
                        ErrInvalidPlanSpec, hosted_key, key);
        }
        if (p.LogicalServer.empty()) {
          return Errorf(
              "%w: %s is a hosted instance (the plan carries limits) but has no logical server \u2014 pick one on the "
              "resource",
              ErrInvalidPlanSpec, key);
        }
        Result<bool> runs = runsRole(p, s.kind.ExtID);
        if (!runs.ok()) return runs.error();
        if (!*runs) return noRole(s.kind.ExtID);
        // Set only after all checks passed; the next hosted grant finds it and is refused with
        // both keys named.
        hosted_key = key;
      }
    } else if (kind == kKindTenant) {
      if (p.LogicalServer.empty()) {
        return Errorf("%w: %s lives on a shared server \u2014 pick the logical server whose member runs the role",
                      ErrInvalidPlanSpec, key);
      }
      Result<bool> runs = runsRole(p, s.kind.ExtID);
      if (!runs.ok()) return runs.error();
      if (!*runs) return noRole(s.kind.ExtID);
    } else if (kind == kKindProvider && offer_placement) {
      // The named provider is checked before ownership, so an id that is no compute provider gets
      // its own message.
      Error refused = fleet_.ComputeProvider(ctx, p.ProviderExt);
      if (Is(refused, ErrProviderRefused)) {
        return Errorf("%w: %s: the placement provider is not an installed compute provider: %v", ErrInvalidPlanSpec,
                      key, refused);
      }
      if (refused) return refused;
      if (s.kind.ExtID != p.ProviderExt || grant.Rating != kRatingExtension) {
        return Errorf(
            "%w: %s: an offer sits on the placement provider's own resource with pricing source \"extension\" "
            "\u2014 otherwise nothing is ever provisioned",
            ErrInvalidPlanSpec, key);
      }
    } else if (!offer_bound) {  // "pool", or "provider" without an offer placement
      if (p.LogicalServer.empty()) {
        return Errorf(
            "%w: %s is a provisioned extension resource but has no logical server \u2014 pick one on the resource",
            ErrInvalidPlanSpec, key);
      }
      // Asks for this key alone; what comes back is the part of it that no member serves, so an
      // empty list means covered.
      Result<std::vector<std::string>> missing = servers.LSCoverage(ctx, p.LogicalServer, {key});
      if (!missing.ok()) return missing.error();
      if (!missing->empty()) {
        return Errorf("%w: the logical server does not serve: %s", ErrInvalidPlanSpec, Join(*missing, ", "));
      }
    }
    // A hosted grant without limits can get here with no field set; it is stored without a
    // placement rather than with an empty one.
    if (p.IsZero()) {
      grant.Placement.reset();
    } else {
      grant.Placement = p;
    }
  }
  return Error();
}

}  // namespace quarnel::placement
