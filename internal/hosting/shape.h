// A plan revision's hosted shape: whether the revision sells a hosted
// instance, shared on a member node of a logical server and planned by a
// provisioner, or dedicated on a server rented from a compute provider, and
// where it is placed. Nothing stores it: it is derived each time from the
// revision's grants, their placements and the resource registry. Stateless;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "exthost/invoker.h"
#include "plans/spec.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::hosting {

inline constexpr std::string_view kModeShared = "shared";
inline constexpr std::string_view kModeDedicated = "dedicated";

struct CloudShape {
  plans::PlanSpec spec;     // everything the revision sells
  std::string resourceKey;  // the grant that carries the instance
  std::string extID;        // shared: the provisioner; dedicated: the compute provider owning the resource
  std::string mode;         // kModeShared or kModeDedicated
  std::string offer;        // dedicated: the provider's offer to rent; empty when shared
  plans::GrantPlacement placement;

  // The shape's own placement when any of it is set; else its grant's (the
  // first with its resource key), else the plan's. Shapes made by
  // cloudShapeOf always answer with their own.
  plans::GrantPlacement place() const;
};

// The revision's shape: the first grant that is dedicated (a provider and an
// offer in its placement, a registry owner equal to that provider, rating
// "extension"), else, when the revision has limits, the first that is shared
// (a logical server in its placement, an extension resource fulfilled
// "licensed" and one provisioner for it). Never fails: a revision that cannot
// be read, or whose provisioner is missing or ambiguous, is not hosted.
std::optional<CloudShape> cloudShapeOf(const Context& ctx, store::Store& st, std::string_view plan_id,
                                       int64_t revision);

// What a compute provider rents under one of its offers.
struct OfferSpec {
  std::string Account;
  std::string Location;
  std::string ServerType;
  std::string Image;
  bool OK = false;  // the offer is listed with location, server type and image
};

// The provider's "offers" answer for the offer key. Not OK without the
// extension calls (null), when the call fails or its answer does not decode,
// or when the offer is missing or incomplete; no error text: the callers say
// what it means for them.
OfferSpec offerSpec(const Context& ctx, exthost::Invoker* ext, std::string_view ext_id, std::string_view offer);

}  // namespace quarnel::hosting
