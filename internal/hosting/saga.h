// The hosted-instance saga. It keeps no queue: every pass (SweepCloud) reads
// every subscription again and takes the one next step its stored state calls
// for, so a pass cut short or failed half-way leaves nothing the next cannot
// continue. The steps of the features that provision, pause, change, migrate,
// secure and tear down instances come in one table (SagaSteps), filled at
// start-up; an entry left empty is a step not built, and the pass takes none
// where it would. The saga also answers what the commercial features ask of
// hosted instances. Stateless between passes; safe from any thread, its passes
// run one at a time (the scheduler's).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "exthost/invoker.h"
#include "hosting/instances.h"
#include "hosting/shape.h"
#include "hosting/store.h"

namespace quarnel::store {
class Store;
}
namespace quarnel::tenants {
class TenantStore;
}

namespace quarnel::hosting {

// The actor of the saga's writes.
inline constexpr std::string_view kSagaActor = "saga";
// The most of an error's text an instance's message keeps.
inline constexpr size_t kMessageMax = 300;

// The steps the sweep dispatches to, one entry each; empty until its feature
// is built. Each is repeatable against the stored state: success may also
// mean "waiting for the agent".
struct SagaSteps {
  using InstanceStep = std::function<Error(const Context&, const CloudInstance&)>;
  using ShapedStep = std::function<Error(const Context&, const CloudInstance&, const CloudShape&)>;
  // Reports whether it started a re-delivery; a change only on success.
  using Reconcile = std::function<Result<bool>(const Context&, const CloudInstance&, const CloudShape&)>;
  using MigrationStep = std::function<Error(const Context&, const CloudMigration&)>;

  // Migrations: the source of a committed one withdrawn, a live one moved
  // on by one state, and a failure recorded on the migration as read.
  MigrationStep cleanupMigrationSource;
  MigrationStep advanceCloudMigration;
  std::function<Error(const Context&, const Error&, const CloudMigration&)> setMigrationError;
  // A hosted plan change being delivered.
  std::function<Error(const Context&, const CloudPlanChange&)> advanceCloudPlanChange;
  // First provisioning, and its continuation until the node applied it.
  std::function<Error(const Context&, std::string_view sub_id, const CloudShape&)> provisionCloud;
  std::function<Error(const Context&, std::string_view sub_id, const CloudInstance&, const CloudShape&)> continueCloud;
  // Teardown of a terminated subscription's instance, and the DNS records
  // of a removed one.
  ShapedStep teardownCloud;
  InstanceStep removeCloudDNS;
  // Pauses: paused true pauses a shared instance, false resumes it.
  std::function<Error(const Context&, bool paused, const CloudInstance&)> reconcileSharedPause;
  InstanceStep suspendDedicated;
  InstanceStep resumeDedicated;
  // The hosted product on a dedicated server; nothing when it carries none.
  std::function<Result<std::optional<CloudShape>>(const Context&, const CloudShape&)> dedicatedProductShape;
  // Hosted TLS: filled exactly when it is configured.
  Reconcile reconcileCloudTLS;
  InstanceStep cleanupCloudTLS;
  // Administrator credentials and setup links of a running instance.
  Reconcile reconcileCloudAdmin;
  Reconcile reconcileSetupClaim;
  ShapedStep ensureSetupLink;
  InstanceStep pollSetupClaim;
  // Metered usage of a running instance: one open interval per metered term.
  std::function<Error(const Context&, std::string_view sub_id, std::string_view provider_ref, int64_t qty,
                      std::string_view actor)>
      EnsureUsageOpen;
};

class Saga : public HostedInstances {
 public:
  // ext: the extension calls, borrowed; null means no extension host, and a
  // pass does nothing. tenants: its sweep ends every pass.
  Saga(store::Store& st, exthost::Invoker* ext, tenants::TenantStore& tenants, SagaSteps steps);

  struct SweepOutcome {
    std::string Summary;  // "<n> provisioned, <n> converged, <n> removing, <n> failed[; <tenants>]"
    Error Err;            // the pass's first error; the pass goes on after each
  };
  SweepOutcome SweepCloud(const Context& ctx);

  // HostedInstances. Hosted plan changes and administrator credentials are
  // not built yet: putCloudAdmin refuses as for a plan without instance,
  // cloudDeliveryFences answers store::ErrNoHostedInstance and no change is
  // taken over, so the pricing refuses a hosted subscription's change.
  Result<bool> cloudShapeOf(const Context& ctx, std::string_view plan_id, int64_t revision) override;
  Error putCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user, std::string_view password,
                      std::string_view actor, const std::vector<std::string>& extra) override;
  Result<std::vector<std::string>> cloudDeliveryFences(const Context& ctx, const CloudPlanChange& change) override;
  Result<HostedInstanceRef> CloudInstanceBySub(const Context& ctx, std::string_view sub_id) override;

 private:
  struct Subscription {
    std::string ID;
    std::string Status;
    std::string PlanID;
    int64_t Revision = 0;
  };
  // The counters and the first error of one pass.
  struct Pass {
    int64_t provisioned = 0, converged = 0, removing = 0, failed = 0;
    Error first;
    void note(const Error& err) {
      if (!first) first = err;
    }
  };
  // A dispatched step's error with the label the first error names.
  struct Outcome {
    std::string_view label;
    Error err;
  };

  void sweepSubscription(const Context& ctx, const Subscription& sub, const CloudShape& shape, Pass& pass);
  Outcome dispatch(const Context& ctx, const Subscription& sub, const std::optional<CloudInstance>& inst,
                   const CloudShape& shape, const std::optional<CloudPlanChange>& change, Pass& pass);
  Outcome activeStep(const Context& ctx, const Subscription& sub, const std::optional<CloudInstance>& inst,
                     const CloudShape& shape, const std::optional<CloudPlanChange>& change, Pass& pass);
  Error cleanupRemoved(const Context& ctx, const CloudInstance& inst);
  Outcome upkeep(const Context& ctx, const Subscription& sub, const CloudInstance& inst, const CloudShape& shape);

  store::Store& st_;
  exthost::Invoker* const ext_;
  tenants::TenantStore& tenants_;
  const SagaSteps steps_;
  const HostingStore instances_;
};

}  // namespace quarnel::hosting
