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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "certificates/cloud_tls.h"
#include "compute/provisioner.h"
#include "control/store.h"
#include "exthost/invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "fleet/telemetry_store.h"
#include "hosting/instances.h"
#include "hosting/setup_fetch.h"
#include "hosting/setup_notifier.h"
#include "hosting/shape.h"
#include "hosting/store.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"

namespace quarnel::store {
class Store;
}
namespace quarnel::tenants {
class TenantStore;
}

namespace quarnel::hosting {

// What a dedicated plan's server is rented through when start-up wired
// none.
inline const Error ErrDedicatedNotWired =
    Error::New("dedicated VPS provisioning is not wired on this engine", ErrorKind::kUnavailable);

// Setup links: refused for an instance not running, and for a product
// whose administrator comes from a password.
inline const Error ErrSetupNotRunning = Error::New(
    "store: the instance is not running yet \u2014 the setup link is sent as soon as it is", ErrorKind::kConflict);
inline const Error ErrSetupFromPassword = Error::New(
    "store: this product's administrator is set from a password here, not from a setup link", ErrorKind::kConflict);

// The actor of the saga's writes.
inline constexpr std::string_view kSagaActor = "saga";
// The most of an error's text an instance's message keeps.
inline constexpr size_t kMessageMax = 300;

// The steps the sweep dispatches to, one entry each; empty until its feature
// is built, except the administrator and setup-link entries, which default
// to the saga's own steps (a test or a benchmark may put others there).
// Each is repeatable against the stored state: success may also mean
// "waiting for the agent".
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

// What administrator credentials and setup links use besides the store,
// each borrowed.
struct SetupHooks {
  SetupNotifier* notifier = nullptr;  // null: nobody is told; the link is still issued
  SetupFetch* fetch = nullptr;        // null: pending claims are not polled
  RandomSource* random = nullptr;     // null: SystemRandom()
};

class Saga : public HostedInstances {
 public:
  // ext: the extension calls, borrowed; null means no extension host, and a
  // pass does nothing. tenants: its sweep ends every pass. tls: the hosted
  // certificates, borrowed; null while hosted TLS is off. servers: rents
  // and finds the servers of dedicated plans, borrowed; null when not
  // wired.
  Saga(store::Store& st, exthost::Invoker* ext, tenants::TenantStore& tenants, SagaSteps steps,
       certificates::CloudTLS* tls = nullptr, compute::ComputeProvisioner* servers = nullptr, SetupHooks setup = {});
  // Its steps' table may point back at it.
  Saga(const Saga&) = delete;
  Saga& operator=(const Saga&) = delete;

  // The servers of dedicated plans; ErrDedicatedNotWired without them.
  Result<compute::ComputeProvisioner*> dedicatedProvisioner() const;

  struct SweepOutcome {
    std::string Summary;  // "<n> provisioned, <n> converged, <n> removing, <n> failed[; <tenants>]"
    Error Err;            // the pass's first error; the pass goes on after each
  };
  SweepOutcome SweepCloud(const Context& ctx);

  // HostedInstances. Hosted plan changes are not built yet:
  // cloudDeliveryFences answers store::ErrNoHostedInstance and no change is
  // taken over, so the pricing refuses a hosted subscription's change.
  Result<bool> cloudShapeOf(const Context& ctx, std::string_view plan_id, int64_t revision) override;
  // Administrator credentials (admin.cc). putCloudAdmin stores the
  // credential undelivered, whatever the instance; the next plan carries it.
  Error putCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user, std::string_view password,
                      std::string_view actor, const std::vector<std::string>& extra) override;
  Result<std::vector<std::string>> cloudDeliveryFences(const Context& ctx, const CloudPlanChange& change) override;
  Result<HostedInstanceRef> CloudInstanceBySub(const Context& ctx, std::string_view sub_id) override;

  // Shared placement, addresses, capacity and ports (placement.cc). A
  // node's problem is a reason that rejects that node alone; only reads
  // that leave the placement blind are errors.
  struct PlacedNode {
    std::string NodeID;
    std::string IP;
  };
  // The member node of the shape's logical server that fits with the least
  // load (ties: the smaller node id), with its address; else every member's
  // rejection in one error.
  Result<PlacedNode> placeCloud(const Context& ctx, std::string_view sub_id, const CloudShape& shape);
  // Exactly one of the two is set.
  struct AddressPick {
    std::string IP;
    std::string Reason;
  };
  AddressPick pickAddress(const Context& ctx, std::string_view node_id, std::string_view sub_id,
                          std::string_view ip_mode);
  // Why the node cannot take the new instance's limits beside those that
  // occupy it, by its quota and by what it last reported; empty: it fits.
  std::string fitsQuota(const Context& ctx, std::string_view node_id, const std::vector<CloudInstance>& occupying,
                        const std::map<std::string, int64_t>& limits);
  // The first free pair of the node's hosted range as {"pg", "http"}.
  Result<std::map<std::string, int64_t>> allocPorts(const Context& ctx, std::string_view node_id);
  // The guarded update that gives the address to the subscription, for the
  // caller's batch: a concurrent claim fails that batch as a lost race.
  Result<std::string> cloudIPClaim(const Context& ctx, std::string_view node_id, std::string_view ip,
                                   std::string_view sub_id);
  // Gives the address to the subscription at once (empty: frees it).
  Error assignNodeIP(const Context& ctx, std::string_view node_id, std::string_view ip, std::string_view sub_id);

  // The provisioner exchange (planner.cc). The one way to plan an
  // instance: asks the provisioner, stores the endpoints and setup
  // declaration it declares, fills the certificate slot when hosted TLS is
  // on, and answers the resources for the caller's release.
  Result<std::vector<control::planResource>> invokeCloudPlan(const Context& ctx, std::string_view ext_id,
                                                             const CloudInstance& inst);
  // The planner input, built fresh from the records; a failed read of an
  // optional part leaves it out.
  std::string planInput(const Context& ctx, const CloudInstance& inst);
  struct PlanReply {
    std::vector<control::planResource> Resources;
    bool TLSRequired = false;
    std::vector<Endpoint> Endpoints;
    std::optional<SetupDecl> Setup;  // normalised
  };
  // Invokes "plan" and checks the reply strictly; stores nothing.
  Result<PlanReply> invokePlanFull(const Context& ctx, std::string_view ext_id, std::string_view input);
  // Plans the instance as the caller read it again and writes the release in
  // one batch guarded by the subscription's and the instance's revisions;
  // no status change.
  Error replanCloud(const Context& ctx, const CloudInstance& inst, const CloudShape& shape);
  // The operator's re-plan of a running instance: it then shows
  // "provisioning" with "Re-planned" until the node applied the release.
  Error ReplanInstance(const Context& ctx, std::string_view sub_id, std::string_view actor);

  // The console's write of the administrator: stored, and with a running
  // instance put into "provisioning" ("Applying admin credentials") in the
  // same batch, then delivered at once; true when it was. Without an
  // instance yet it is only stored (false). Refused for a suspended or
  // terminated subscription, an instance not running and a claim product.
  Result<bool> SetCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user,
                             std::string_view password, std::string_view actor);
  // Delivers an undelivered credential: a re-plan carrying it as
  // "initial_admin", written as the node's release in one batch with the
  // instance back in "provisioning" and the credential marked delivered,
  // guarded by the subscription's, the instance's and the credential's
  // revisions (a credential replaced meanwhile makes the batch lose and goes
  // out on the next call). False, with nothing done, when there is none to
  // deliver; the status refusal unless the subscription is active and the
  // instance running or provisioning. For the sweep's upkeep and for a
  // provisioning's continuation right after its first release.
  Result<bool> reconcileCloudAdmin(const Context& ctx, const CloudInstance& inst, const CloudShape& shape);

  // Setup links (setup_links.cc). A new link for a running claim instance,
  // valid 72 hours, replacing any earlier one; the notifier is told and the
  // hash delivered at once when it can be (else by the sweep).
  struct IssuedSetupLink {
    std::string Link;  // a credential: for the caller to hand on, never to log
    SetupClaim Claim;
  };
  Result<IssuedSetupLink> IssueSetupLink(const Context& ctx, std::string_view sub_id, std::string_view actor);
  // Delivers an undelivered token hash as reconcileCloudAdmin delivers a
  // credential.
  Result<bool> reconcileSetupClaim(const Context& ctx, const CloudInstance& inst, const CloudShape& shape);
  // The automatic first link of a claim instance, whose stored credential it
  // drops; nothing once the subscription has a claim in any state.
  Error ensureSetupLink(const Context& ctx, const CloudInstance& inst, const CloudShape& shape);
  // Marks a pending claim expired when its time is up, or claimed or
  // expired as the instance's health address reports it. An instance that
  // does not answer, answers anything else or reaches beyond its own host
  // name and address changes nothing.
  Error pollSetupClaim(const Context& ctx, const CloudInstance& inst);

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

  // The table with the saga's own administrator and setup-link steps where
  // it names none; they skip an instance the pass's rows show has nothing
  // to do.
  SagaSteps ownSteps(SagaSteps steps);
  // What the pass read at once of the rows the administrator and setup-link
  // upkeep acts on, so that an instance with nothing to do costs no reads of
  // its own. A row written during the pass waits for the next.
  struct UpkeepRows {
    std::set<std::string> admins, undelivered_admins;                  // sub ids
    std::set<std::string> claims, pending_claims, undelivered_claims;  // sub ids
    std::map<std::string, std::string> setup_modes;                    // inst id: its declared mode
  };
  // Read at the first such step of a pass; null outside a pass or after a
  // failed read, when every step reads for itself.
  const UpkeepRows* passRows(const Context& ctx);
  Error readUpkeepRows(const Context& ctx);
  // The shape that plans the subscription's instance: a dedicated plan's
  // hosted product. store::ErrNoSuchSubscription, or
  // store::ErrNoHostedInstance when there is none. owner_org, when given,
  // receives the subscription's owner.
  Result<CloudShape> hostedShapeOf(const Context& ctx, std::string_view sub_id, std::string* owner_org = nullptr);
  // The subscription's row; store::ErrNoSuchSubscription, or
  // ErrSubscriptionTerminated for a terminated one.
  Result<accounts::SubRow> liveSubscription(const Context& ctx, std::string_view sub_id);
  // The node's release of the resources with the subscription's row
  // touched under its revision: the head of every re-plan's batch.
  Result<std::vector<std::string>> releaseBatch(const Context& ctx, const CloudInstance& inst,
                                                const accounts::SubRow& sub,
                                                const std::vector<control::planResource>& resources, int64_t now);
  // A re-plan written as the node's release with the instance "provisioning"
  // and the guarded statement that marks what it delivered, in one batch.
  Result<bool> redeliver(const Context& ctx, const CloudInstance& inst, const CloudShape& shape,
                         const std::function<std::string(int64_t now)>& delivered);
  Outcome upkeep(const Context& ctx, const Subscription& sub, const CloudInstance& inst, const CloudShape& shape);

  store::Store& st_;
  exthost::Invoker* const ext_;
  certificates::CloudTLS* const tls_;
  tenants::TenantStore& tenants_;
  const SagaSteps steps_;
  const HostingStore instances_;
  fleet::NodeStore nodes_;
  fleet::TelemetryStore telemetry_;
  fleet::OriginStore origins_;
  placement::FleetReads fleet_;
  placement::LogicalServerStore logical_;
  placement::RoleStore roles_;
  control::ReleaseStore releases_;
  compute::ComputeProvisioner* const servers_;  // null: not wired
  SetupNotifier* const notifier_;               // null: nobody is told
  SetupFetch* const fetch_;                     // null: no poll
  RandomSource& random_;
  // Only the pass's own thread touches these (passes run one at a time).
  enum class RowsState { kOff, kUnread, kRead };
  RowsState rows_state_ = RowsState::kOff;
  UpkeepRows rows_;
};

// The checks of a plan's endpoints and setup declaration; the latter
// normalises the url it accepts.
Error validateEndpoints(const std::vector<Endpoint>& endpoints);
Error validateSetupDecl(std::optional<SetupDecl>& decl);

}  // namespace quarnel::hosting
