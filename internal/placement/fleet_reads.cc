/*
 * Answers placement's questions about nodes and compute providers from the fleet's stores, built
 * anew for each call, and turns the results into placement's own types.
 */
#include "placement/fleet_reads.h"

#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "marketplace/store.h"

namespace quarnel::placement {

Result<FleetView::NodeSummary> FleetReads::NodeByID(const Context& ctx, std::string_view node_id) {
  Result<fleet::Node> node = fleet::NodeStore(st_, {}).NodeByID(ctx, node_id);
  if (!node.ok()) return node.error();
  return NodeSummary{node->ID, node->Name, node->Status};
}

Error FleetReads::ComputeProvider(const Context& ctx, std::string_view ext_id) {
  // Reading the extension needs no provider call, so no extension host.
  Result<marketplace::InstalledExtension> ext = fleet::OriginStore(st_, nullptr).ComputeProvider(ctx, ext_id);
  if (ext.ok()) return Error();
  // Marked so that callers can tell a refused provider from a failed read, which is returned
  // unchanged.
  if (Is(ext.error(), marketplace::ErrExtensionNotInstalled) || Is(ext.error(), fleet::ErrNotComputeProvider)) {
    return Error::Marked(ext.error(), ErrProviderRefused);
  }
  return ext.error();
}

}  // namespace quarnel::placement
