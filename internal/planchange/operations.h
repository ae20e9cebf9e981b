// Plan changes as durable operations. A change keyed by the client's
// request id commits in two phases: the switch, its draft invoice and its
// operation row (`done` 0) in one batch (attempt.cc),
// then the invoice issued and the row marked done. Whatever stops between
// the two is finished by a repeat of the request or by the recovery sweep
// (operations.cc). Also the plans a subscription may change to
// (options.cc). No locks: every write is guarded by the revisions it read
// and by the operation's unique key. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "billing/plan_operations_store.h"
#include "plans/store.h"
#include "signup/store.h"
#include "store/errors.h"

namespace quarnel::store {
class Store;
}
namespace quarnel::hosting {
class HostedInstances;
}
namespace quarnel::invoicing {
class PaymentStore;
}
namespace quarnel::signup {
class SignupStore;
}
namespace quarnel::planchange {

class Attempts;

inline const Error ErrCurrentRevisionMissing =
    Errorf("%w: current plan revision is missing", store::ErrInvalidPlanSpec);

// A change saved in phase one whose completion failed: store::ErrPlanChangePending
// with the cause, reading "<sentinel>: <cause>"; Is() finds both. None for none.
Error planCompletionError(const Error& cause);

// A request's answer: the invoice the change drafted (empty when none) and
// the error, which may come with an invoice id (a saved change whose
// completion failed).
struct ChangeOutcome {
  std::string InvoiceID;
  Error Err;
};

// A repeated request: Found when its operation exists.
struct ReplayOutcome {
  std::string InvoiceID;
  bool Found = false;
  Error Err;
};

struct RecoveryOutcome {
  int64_t Completed = 0;
  Error Err;  // the first met
};

// The plans a subscription may change to and its current plan's group.
struct ChangeOptions {
  std::vector<signup::OpenSignupPlan> Plans;
  plans::PlanGroup Group;
};

class OperationStore {
 public:
  // changes: borrowed, the engine's plan change attempts; payments, the
  // catalogue and signup (for the plans it projects): borrowed. hosted:
  // borrowed; null: no subscription has an instance.
  OperationStore(store::Store& st, const Attempts& changes, const invoicing::PaymentStore& payments,
                 const plans::PlanCatalogue& catalogue, const signup::SignupStore& signup,
                 hosting::HostedInstances* hosted)
      : st_(st), changes_(changes), payments_(payments), catalogue_(catalogue), signup_(signup), hosted_(hosted) {}

  // Moves the subscription to `target_plan` once per request id: a repeat
  // answers the first change's invoice; a subscription with an instance is
  // handed to its delivery. self_serve: the customer portal's request.
  ChangeOutcome ChangeSubscriptionPlan(const Context& ctx, std::string_view sub_id, std::string_view target_plan,
                                       std::string_view actor, std::string_view request_id, bool self_serve) const;
  // The recorded change of that request id, completed when it is the same
  // request (target and actor); store::ErrRequestIDReused when it is not.
  // A request id against the rule or an empty target is the plain
  // store::ErrInvalidPlanSpec, before anything is read.
  ReplayOutcome ReplayPlanChange(const Context& ctx, std::string_view sub_id, std::string_view target_plan,
                                 std::string_view actor, std::string_view request_id) const;
  Result<std::optional<billing::PlanOperation>> planOperation(const Context& ctx, std::string_view key) const;
  // Issues the operation's draft invoice with the row's actor and marks it
  // done; idempotent. An invoice voided or refunded meanwhile releases the
  // operation without an issue. store::ErrInvalidPlanSpec for a key without
  // row, store::ErrNoSuchInvoice for a recorded invoice that is gone.
  Error finishPlanOperation(const Context& ctx, std::string_view key) const;
  // Completes every operation not done; stops between operations when ctx
  // ends (with its error). Failures do not stop it.
  RecoveryOutcome RecoverPlanChanges(const Context& ctx) const;

  // The other active, published plans of the current plan's group that a
  // change may go to, in the catalogue's order; with self_serve only those
  // open to self-signup. Writes nothing; a failure returns no group.
  Result<ChangeOptions> PlanChangeOptions(const Context& ctx, std::string_view sub_id, bool self_serve) const;

 private:
  store::Store& st_;
  const Attempts& changes_;
  const invoicing::PaymentStore& payments_;
  const plans::PlanCatalogue& catalogue_;
  const signup::SignupStore& signup_;
  hosting::HostedInstances* const hosted_;
};

}  // namespace quarnel::planchange
