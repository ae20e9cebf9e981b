/*
 * Judges whether a node's agent can take a change by the capability names in its last health
 * snapshot. requireDeliveryCapabilities gets them from announcedCapabilities and passes them to
 * requireAnnounced, which reads no database, so several demands can share one read.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "store/errors.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

struct CapabilitySnapshot {
  std::vector<std::string> delivery_capabilities;
};
template <class F>
void JsonFields(F& f, CapabilitySnapshot& s) {
  f("delivery_capabilities", s.delivery_capabilities);
}

}  // namespace

Error requireAnnounced(const std::vector<std::string>& announced, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // With "a" and "c" announced and "a", "b", "d" wanted, the error ends in ": b"; an empty want
    // list passes.
    if (std::find(announced.begin(), announced.end(), name) == announced.end()) {
      return Errorf("%w: %s", fleet::ErrAgentTooOld, name);
    }
  }
  return Error();
}

Result<std::vector<std::string>> NodeStore::announcedCapabilities(const Context& ctx, std::string_view node_id) {
  Result<NodeHealth> health = nodeHealth(ctx, st_, node_id);
  if (!health.ok()) return health.error();
  Result<json::Value> doc = json::Parse(health->Snapshot);
  if (health->Snapshot.empty() || !doc.ok()) return fleet::ErrAgentTooOld;
  // A list of another shape lists nothing.
  CapabilitySnapshot snap;
  // A true result means the decode failed; the reset drops anything partly filled, so a later
  // check finds its first wanted name missing.
  if (json::DecodeValue(*doc, snap)) snap = {};
  return std::move(snap.delivery_capabilities);
}

Error NodeStore::requireDeliveryCapabilities(const Context& ctx, std::string_view node_id,
                                             const std::vector<std::string>& names) {
  Result<std::vector<std::string>> announced = announcedCapabilities(ctx, node_id);
  if (!announced.ok()) return announced.error();
  return requireAnnounced(*announced, names);
}

}  // namespace quarnel::fleet
