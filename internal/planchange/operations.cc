/*
 * Moves a subscription to another plan once per request id and carries the change through to an
 * issued invoice. A request is first looked up as a replay; a new one is offered to the hosted
 * delivery, when there is one, and otherwise goes to the change attempt, which saves the operation
 * row. Completion reads that row, issues its draft invoice and marks the row done last; the replay
 * and the sweep run the same completion. What the calls share lies in the database, so a lost race
 * is answered by reading again, for a limited number of tries.
 */
#include "planchange/operations.h"

#include "base/format.h"
#include "billing/invoices_store.h"
#include "billing/plan_operations_store.h"
#include "hosting/instances.h"
#include "invoicing/payments_store.h"
#include "planchange/attempt.h"
#include "plans/store.h"
#include "store/events.h"
#include "store/lookup.h"
#include "store/store.h"

namespace quarnel::planchange {

namespace {

// What a sale of the target's head would refuse: a trial cost cap. A target
// that is missing or unpublished passes; the change itself refuses it.
Error targetGuard(const Context& ctx, dovrindb::Conn& c, std::string_view target_plan) {
  auto head = plans::planHead(ctx, c, target_plan);
  if (!head.ok()) return head.error();
  if (!head->Found || head->HeadRevision <= 0) return Error();
  auto spec = plans::revisionSpec(ctx, c, target_plan, head->HeadRevision);
  if (!spec.ok()) return spec.error();
  if (!*spec) return Error();
  return plans::validateTrialGuarantee((*spec)->Settings);
}

}  // namespace

Error planCompletionError(const Error& cause) {
  // No cause gives no error, so callers can wrap the result of a completion without testing it
  // first.
  if (!cause) return Error();
  return Error::Marked(Errorf("%s: %w", store::ErrPlanChangePending.message(), cause), store::ErrPlanChangePending);
}

Result<std::optional<billing::PlanOperation>> OperationStore::planOperation(const Context& ctx,
                                                                            std::string_view key) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return billing::planOperationRow(ctx, c, key); });
}

ReplayOutcome OperationStore::ReplayPlanChange(const Context& ctx, std::string_view sub_id,
                                               std::string_view target_plan, std::string_view actor,
                                               std::string_view request_id) const {
  if (!store::validRequestID(request_id) || target_plan.empty()) return {"", false, store::ErrInvalidPlanSpec};
  const std::string key = planOperationKey(sub_id, request_id);
  auto op = planOperation(ctx, key);
  if (!op.ok()) return {"", false, op.error()};
  if (!*op) return {};
  // The key is built from the subscription and the request id alone, so target and actor have to
  // be compared here. Otherwise a different request under a used id would be answered with the
  // first one's invoice.
  if ((*op)->TargetPlan != target_plan || (*op)->Actor != actor) return {"", true, store::ErrRequestIDReused};
  return {(*op)->InvoiceID, true, planCompletionError(finishPlanOperation(ctx, key))};
}

ChangeOutcome OperationStore::ChangeSubscriptionPlan(const Context& ctx, std::string_view sub_id,
                                                     std::string_view target_plan, std::string_view actor,
                                                     std::string_view request_id, bool self_serve) const {
  for (int i = 0; i < store::kRaceTries; ++i) {
    // Looked up again on each try: the winner of a lost race may be the same request, whose
    // invoice is then the answer instead of a second change.
    ReplayOutcome replay = ReplayPlanChange(ctx, sub_id, target_plan, actor, request_id);
    if (replay.Err || replay.Found) return {std::move(replay.InvoiceID), replay.Err};
    Error guard = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return targetGuard(ctx, c, target_plan); });
    if (guard) return {"", guard};
    if (hosted_ != nullptr) {
      hosting::CloudPlanChangeStart start =
          hosted_->startCloudPlanChange(ctx, sub_id, target_plan, actor, request_id, self_serve);
      if (store::lostRace(start.Err)) continue;
      // A change the delivery took never completed here, whatever it said.
      if (start.Taken && !start.Err) return {"", store::ErrDeliveryInProgress};
      if (start.Taken || start.Err) return {"", start.Err};
    }
    auto invoice = changes_.changePlanAttempt(ctx, sub_id, target_plan, actor, request_id, self_serve);
    if (!invoice.ok() && store::lostRace(invoice.error())) continue;
    if (!invoice.ok()) return {"", invoice.error()};
    Error finished = finishPlanOperation(ctx, planOperationKey(sub_id, request_id));
    // The switch is saved by now, so the invoice id goes back even when the completion failed.
    return {std::move(*invoice), planCompletionError(finished)};
  }
  return {"", store::ErrTooManyRaces};
}

Error OperationStore::finishPlanOperation(const Context& ctx, std::string_view key) const {
  for (int i = 0; i < store::kRaceTries; ++i) {
    auto op = planOperation(ctx, key);
    if (!op.ok()) return op.error();
    if (!*op) return store::ErrInvalidPlanSpec;
    if ((*op)->Done) return Error();
    if (!(*op)->InvoiceID.empty()) {
      auto inv = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return billing::invoiceRow(ctx, c, (*op)->InvoiceID); });
      if (!inv.ok()) return inv.error();
      if (!*inv) return store::ErrNoSuchInvoice;
      // Issued or paid before, or voided or refunded: an operator took the
      // charge back, and the operation is released as it stands.
      if ((*inv)->Status == billing::kInvoiceDraft) {
        Error issued = payments_.IssueInvoice(ctx, (*op)->InvoiceID, (*op)->Actor);
        // Voided between the read and the issue: the next read releases it.
        if (store::lostRace(issued) || Is(issued, invoicing::ErrInvoiceNotDraft)) continue;
        if (issued) return issued;
      }
    }
    // Done is written after the issue. The other way round, a stop between the two would leave a
    // draft that the sweep no longer lists.
    Error done =
        st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, {billing::operationDoneUpdate(**op)}); });
    // After a lost race the row is read again; if another caller has set done by then, the next
    // pass returns early.
    if (!store::lostRace(done)) return done;
  }
  return store::ErrTooManyRaces;
}

RecoveryOutcome OperationStore::RecoverPlanChanges(const Context& ctx) const {
  auto keys = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return billing::openOperationKeys(ctx, c); });
  if (!keys.ok()) return {0, keys.error()};
  RecoveryOutcome out;
  for (const std::string& key : *keys) {
    // The context's error replaces a failure recorded earlier; the count so far is kept.
    if (ctx.Done()) return {out.Completed, ctx.Err()};
    Error err = finishPlanOperation(ctx, key);
    if (!err) {
      ++out.Completed;
    } else if (!out.Err) {
      out.Err = err;
    }
  }
  return out;
}

}  // namespace quarnel::planchange
