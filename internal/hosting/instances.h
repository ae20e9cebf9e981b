// What the commercial features ask of hosted instances: whether a plan
// revision is hosted, the instance administrator a sale sets, whether a
// subscription has an instance, the start of a hosted plan change and the
// delivery fences that let it commit its price. The hosted-instance saga
// (hosting/saga.h) implements it and start-up hands it to the stores that
// ask; a store given null sees no plan hosted. Implementations are safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::hosting {

// A row of cloud_plan_changes: one hosted plan change of a subscription, as
// the saga hands it to the plan change's pricing once delivered.
struct CloudPlanChange {
  std::string OperationKey;  // "plan:" + sub_id + ":" + request_id
  std::string SubID;
  std::string SourcePlan;
  int64_t SourceRevision = 0;
  std::string TargetPlan;
  int64_t TargetRevision = 0;
  std::string Actor;
  std::string RequestID;
  std::string State;  // "applying" while delivery runs, "committed" once done
};

// A subscription's hosted instance as the commercial features see it; any
// status counts, also "removed".
struct HostedInstanceRef {
  std::string InstID;
  std::string NodeID;
  std::string Status;
  bool Found = false;
};

// What a hosted plan change answered: Taken when the subscription has an
// instance and its delivery took over the change; then Err always says why
// nothing completed here (as a rule store::ErrDeliveryInProgress).
struct CloudPlanChangeStart {
  bool Taken = false;
  Error Err;
};

class HostedInstances {
 public:
  virtual ~HostedInstances() = default;

  // Whether the revision has a hosted shape (dedicated or shared).
  virtual Result<bool> cloudShapeOf(const Context& ctx, std::string_view plan_id, int64_t revision) = 0;

  // Stores the subscription's instance administrator (an empty user is
  // "admin") as a SCRAM verifier, never the password itself, with
  // "instance.admin_set" and `extra` in one batch. Refusals wrap
  // store::ErrInvalidPlanSpec and never carry the password.
  virtual Error putCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user,
                              std::string_view password, std::string_view actor,
                              const std::vector<std::string>& extra) = 0;

  // The statements that commit a delivered hosted plan change in the
  // caller's batch: the node release touched under its revision, the
  // instance "running" with an empty message, the change "committed".
  // store::ErrNoHostedInstance without an instance; the agent-update refusal
  // naming a missing capability; store::ErrDeliveryInProgress until the
  // agent applied the instance's release.
  virtual Result<std::vector<std::string>> cloudDeliveryFences(const Context& ctx, const CloudPlanChange& change) = 0;

  // The subscription's instance; Found false when it has none. Only a
  // failed read is an error.
  virtual Result<HostedInstanceRef> CloudInstanceBySub(const Context& ctx, std::string_view sub_id) = 0;

  // Hands a change of a subscription with an instance to its delivery,
  // saved under the plan operation key of sub_id and request_id. Not taken,
  // without an error, when the subscription has no instance. Taken with
  // store::ErrDeliveryInProgress when it started the change or finds the
  // same request (id, target, actor) still delivering, with
  // store::ErrRequestIDReused for another request in progress, or with
  // another refusal. An implementation without hosted plan changes takes
  // none.
  virtual CloudPlanChangeStart startCloudPlanChange(const Context& /*ctx*/, std::string_view /*sub_id*/,
                                                    std::string_view /*target_plan*/, std::string_view /*actor*/,
                                                    std::string_view /*request_id*/, bool /*self_serve*/) {
    return {};
  }
};

}  // namespace quarnel::hosting
