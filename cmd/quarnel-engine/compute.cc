/*
 * Wires up the compute providers' operations and gives every object to the services to own. The
 * console API and the settler share one operation store, one step runner and one node store, so
 * both act on the same operations. The settler's task starts last, once the routes are in place.
 */
#include "compute.h"

#include <memory>

#include "base/format.h"
#include "base/random.h"
#include "compute/operations.h"
#include "compute/operations_api.h"
#include "compute/provisioning.h"
#include "compute/settler.h"
#include "compute/store.h"
#include "fleet/nodes_store.h"
#include "panel/frame.h"

namespace quarnel::engine {

Error buildComputeOperations(EngineServices& services, const Startup& s, Built& built) {
  store::Store& st = *built.store;
  auto& nodes = services.Own("provisioned nodes",
                             std::make_unique<fleet::NodeStore>(st, fleet::NodeStore::Options{built.extensions, {}}));
  auto& ops = services.Own("provider operations", std::make_unique<compute::ProviderOpStore>(st));
  auto& steps = services.Own("provider operation steps",
                             std::make_unique<compute::ProviderOperations>(ops, *built.compute, *s.time));
  auto& provisioner = services.Own(
      "compute provisioner",
      std::make_unique<compute::Provisioner>(*built.compute, nodes, built.enroll, *s.time, SystemRandom()));
  built.provisioner = &provisioner;
  auto& api = services.Own("provider operations API",
                           std::make_unique<compute::OperationsAPI>(ops, steps, *built.compute, nodes, provisioner));
  // A failure here returns before the settler is built, so no task is left running.
  if (Error err = built.frame->Install(api)) return Errorf("console routes: %w", err);
  // The log callback copies the logger's pointer and so does not refer back to the Startup object.
  auto& settler = services.Own(
      "provider operation settler",
      std::make_unique<compute::ProviderOpSettler>(ops, steps, *built.compute, nodes, *s.time,
                                                   [log = s.log](const std::string& line) { log->Warn(line); }));
  // The task holds the settler by reference, which relies on the services keeping it until the
  // task has ended.
  services.Start("provider operation settler", [&settler](const Context& ctx) { settler.RunProviderOpSettler(ctx); });
  return Error();
}

}  // namespace quarnel::engine
