#include "hosting/saga.h"

#include <map>
#include <utility>

#include "accounts/store.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "plans/store.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/store.h"
#include "tenants/store.h"

namespace quarnel::hosting {

namespace {

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

Saga::Saga(store::Store& st, exthost::Invoker* ext, tenants::TenantStore& tenants, SagaSteps steps,
           certificates::CloudTLS* tls, compute::ComputeProvisioner* servers, SetupHooks setup)
    : st_(st),
      ext_(ext),
      tls_(tls),
      tenants_(tenants),
      steps_(ownSteps(std::move(steps))),
      instances_(st),
      nodes_(st, {}),
      telemetry_(st),
      origins_(st, ext),
      fleet_(st),
      logical_(st, fleet_),
      roles_(st),
      releases_(st),
      servers_(servers),
      notifier_(setup.notifier),
      fetch_(setup.fetch),
      random_(setup.random != nullptr ? *setup.random : SystemRandom()) {}

Result<compute::ComputeProvisioner*> Saga::dedicatedProvisioner() const {
  if (servers_ == nullptr) return ErrDedicatedNotWired;
  return servers_;
}

SagaSteps Saga::ownSteps(SagaSteps steps) {
  if (!steps.reconcileCloudAdmin) {
    steps.reconcileCloudAdmin = [this](const Context& ctx, const CloudInstance& inst,
                                       const CloudShape& shape) -> Result<bool> {
      const UpkeepRows* rows = passRows(ctx);
      if (rows != nullptr && !rows->undelivered_admins.contains(inst.SubID)) return false;
      return reconcileCloudAdmin(ctx, inst, shape);
    };
  }
  if (!steps.reconcileSetupClaim) {
    steps.reconcileSetupClaim = [this](const Context& ctx, const CloudInstance& inst,
                                       const CloudShape& shape) -> Result<bool> {
      const UpkeepRows* rows = passRows(ctx);
      if (rows != nullptr && !rows->undelivered_claims.contains(inst.SubID)) return false;
      return reconcileSetupClaim(ctx, inst, shape);
    };
  }
  if (!steps.ensureSetupLink) {
    steps.ensureSetupLink = [this](const Context& ctx, const CloudInstance& inst, const CloudShape& shape) {
      if (const UpkeepRows* rows = passRows(ctx)) {
        auto mode = rows->setup_modes.find(inst.InstID);
        const bool settled =
            mode != rows->setup_modes.end() &&
            (mode->second != kSetupClaim || (rows->claims.contains(inst.SubID) && !rows->admins.contains(inst.SubID)));
        if (settled) return Error();
      }
      return ensureSetupLink(ctx, inst, shape);
    };
  }
  if (!steps.pollSetupClaim) {
    steps.pollSetupClaim = [this](const Context& ctx, const CloudInstance& inst) {
      const UpkeepRows* rows = passRows(ctx);
      if (rows != nullptr && !rows->pending_claims.contains(inst.SubID)) return Error();
      return pollSetupClaim(ctx, inst);
    };
  }
  return steps;
}

const Saga::UpkeepRows* Saga::passRows(const Context& ctx) {
  if (rows_state_ == RowsState::kUnread) {
    rows_state_ = readUpkeepRows(ctx) ? RowsState::kOff : RowsState::kRead;
  }
  return rows_state_ == RowsState::kRead ? &rows_ : nullptr;
}

Error Saga::readUpkeepRows(const Context& ctx) {
  rows_ = UpkeepRows{};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<dovrindb::ResultSet> admins = c.Query(ctx, "SELECT sub_id, delivered FROM cloud_admins");
    if (!admins.ok()) return admins.error();
    for (const dovrindb::Row& r : admins->Rows) {
      if (r.size() < 2) continue;
      const std::string sub = store::cellText(r[0]);
      rows_.admins.insert(sub);
      if (dovrindb::AsInt64(r[1]) != 1) rows_.undelivered_admins.insert(sub);
    }
    Result<dovrindb::ResultSet> claims = c.Query(ctx, "SELECT sub_id, status, delivered FROM cloud_setup_claims");
    if (!claims.ok()) return claims.error();
    for (const dovrindb::Row& r : claims->Rows) {
      if (r.size() < 3) continue;
      const std::string sub = store::cellText(r[0]);
      rows_.claims.insert(sub);
      if (store::cellText(r[1]) == "pending") rows_.pending_claims.insert(sub);
      if (dovrindb::AsInt64(r[2]) != 1) rows_.undelivered_claims.insert(sub);
    }
    Result<dovrindb::ResultSet> notes = c.Query(ctx, "SELECT inst_id, setup FROM cloud_instance_endpoints");
    if (!notes.ok()) return notes.error();
    for (const dovrindb::Row& r : notes->Rows) {
      if (r.size() < 2) continue;
      SetupDecl decl;
      const std::string text = store::cellText(r[1]);
      if (text.empty() || json::Decode(text, decl) || decl.Mode.empty()) continue;
      rows_.setup_modes.emplace(store::cellText(r[0]), std::move(decl.Mode));
    }
    return Error();
  });
}

Saga::SweepOutcome Saga::SweepCloud(const Context& ctx) {
  if (ext_ == nullptr) return {"extension host unavailable", Error()};
  rows_state_ = RowsState::kUnread;
  // Steps called outside a pass read everything themselves.
  struct EndOfPass {
    RowsState& state;
    ~EndOfPass() { state = RowsState::kOff; }
  } end_of_pass{rows_state_};
  Result<dovrindb::ResultSet> subs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT sub_id, status, plan_id, plan_revision FROM subscriptions");
  });
  if (!subs.ok()) return {"", subs.error()};
  // For this pass only: a revision's shape, or that it has none.
  std::map<std::string, std::optional<CloudShape>> shapes;
  Pass pass;
  for (const dovrindb::Row& row : subs->Rows) {
    if (row.size() < 4) continue;
    const Subscription sub{store::cellText(row[0]), store::cellText(row[1]), store::cellText(row[2]),
                           dovrindb::AsInt64(row[3])};
    const std::string key = plans::revisionKey(sub.PlanID, sub.Revision);
    auto shape = shapes.find(key);
    if (shape == shapes.end()) {
      shape = shapes.emplace(key, hosting::cloudShapeOf(ctx, st_, sub.PlanID, sub.Revision)).first;
    }
    if (shape->second) sweepSubscription(ctx, sub, *shape->second, pass);
  }
  SweepOutcome out{Format("%d provisioned, %d converged, %d removing, %d failed", pass.provisioned, pass.converged,
                          pass.removing, pass.failed),
                   Error()};
  tenants::TenantStore::SweepOutcome tenants = tenants_.sweepTenants(ctx);
  if (!tenants.Summary.empty()) out.Summary += "; " + tenants.Summary;
  pass.note(tenants.Err);
  out.Err = pass.first;
  return out;
}

void Saga::sweepSubscription(const Context& ctx, const Subscription& sub, const CloudShape& shape, Pass& pass) {
  // A read that fails skips the subscription uncounted: nothing was tried.
  Result<std::optional<CloudInstance>> inst = instances_.CloudInstanceBySub(ctx, sub.ID);
  if (!inst.ok()) return pass.note(inst.error());
  Result<std::optional<CloudMigration>> migration = instances_.CloudMigrationBySub(ctx, sub.ID);
  if (!migration.ok()) return pass.note(migration.error());
  if (*migration && (*migration)->State == "committed") {
    if (steps_.cleanupMigrationSource) pass.note(steps_.cleanupMigrationSource(ctx, **migration));
  } else if (*migration && !FinishedMigrationState((*migration)->State)) {
    // A live migration owns the subscription until it ends.
    if (!steps_.advanceCloudMigration) return;
    if (Error err = steps_.advanceCloudMigration(ctx, **migration)) {
      if (steps_.setMigrationError) (void)steps_.setMigrationError(ctx, err, **migration);
      pass.note(err);
      ++pass.failed;
    }
    return;
  }
  Result<std::optional<CloudPlanChange>> change = instances_.cloudPlanChange(ctx, sub.ID);
  if (!change.ok()) return pass.note(change.error());

  Outcome step = dispatch(ctx, sub, *inst, shape, *change, pass);
  if (!step.err) return;
  pass.note(Errorf("%s (%s): %w", sub.ID, step.label, step.err));
  // Best effort: a step that already moved the row makes this write lose.
  if (*inst) {
    (void)instances_.setCloudInstanceStatus(ctx, (*inst)->Status, utf8::Truncate(step.err.message(), kMessageMax),
                                            **inst);
  }
  ++pass.failed;
}

// The first row that matches the subscription's status and the instance
// decides; a row whose step is not built yet does nothing.
Saga::Outcome Saga::dispatch(const Context& ctx, const Subscription& sub, const std::optional<CloudInstance>& inst,
                             const CloudShape& shape, const std::optional<CloudPlanChange>& change, Pass& pass) {
  if (sub.Status == "active") return activeStep(ctx, sub, inst, shape, change, pass);
  if (!inst) return {};
  const std::string& status = inst->Status;
  if (sub.Status == "terminated") {
    if (status == kInstRemoved) return {"removed", cleanupRemoved(ctx, *inst)};
    if (!steps_.teardownCloud) return {};
    Error err = steps_.teardownCloud(ctx, *inst, shape);
    if (!err && status == kInstRemoving) ++pass.removing;
    return {"removed", err};
  }
  if (sub.Status == "suspended") {
    if (shape.mode == kModeDedicated && !isOneOf(status, {kInstSuspended, kInstRemoving, kInstRemoved})) {
      if (!steps_.suspendDedicated) return {};
      return {"suspended", steps_.suspendDedicated(ctx, *inst)};
    }
    if (shape.mode == kModeShared && !isOneOf(status, {kInstRemoving, kInstRemoved})) {
      if (!steps_.reconcileSharedPause) return {};
      return {"suspended", steps_.reconcileSharedPause(ctx, true, *inst)};
    }
  }
  return {};
}

Saga::Outcome Saga::activeStep(const Context& ctx, const Subscription& sub, const std::optional<CloudInstance>& inst,
                               const CloudShape& shape, const std::optional<CloudPlanChange>& change, Pass& pass) {
  if (inst && shape.mode == kModeShared && isOneOf(inst->Status, {kInstSuspended, kInstSuspending})) {
    if (!steps_.reconcileSharedPause) return {};
    return {"resumed", steps_.reconcileSharedPause(ctx, false, *inst)};
  }
  if (inst && shape.mode == kModeDedicated && inst->Status == kInstSuspended) {
    if (!steps_.resumeDedicated) return {};
    return {"resumed", steps_.resumeDedicated(ctx, *inst)};
  }
  if (change && change->State == "applying") {
    if (!steps_.advanceCloudPlanChange) return {};
    Error err = steps_.advanceCloudPlanChange(ctx, *change);
    // Delivery still running is the normal answer while the node applies.
    if (Is(err, store::ErrDeliveryInProgress)) err = Error();
    return {"upgraded", err};
  }
  if (!inst) {
    if (!steps_.provisionCloud) return {};
    ++pass.provisioned;
    return {"provisioned", steps_.provisionCloud(ctx, sub.ID, shape)};
  }
  if (inst->Status == kInstProvisioning) {
    if (!steps_.continueCloud) return {};
    if (Error err = steps_.continueCloud(ctx, sub.ID, *inst, shape)) return {"converged", err};
    Result<std::optional<CloudInstance>> now = instances_.CloudInstanceBySub(ctx, sub.ID);
    if (now.ok() && *now && (*now)->Status == kInstRunning) ++pass.converged;
    return {};
  }
  if (inst->Status == kInstRunning) return upkeep(ctx, sub, *inst, shape);
  return {};
}

Error Saga::cleanupRemoved(const Context& ctx, const CloudInstance& inst) {
  if (!inst.ZoneID.empty() && steps_.removeCloudDNS) {
    if (Error err = steps_.removeCloudDNS(ctx, inst)) return err;
  }
  if (steps_.cleanupCloudTLS && !inst.Hostname.empty() && !inst.ZoneID.empty()) {
    if (Error err = steps_.cleanupCloudTLS(ctx, inst)) return err;
  }
  // Clears an earlier failure's text; the status is unchanged, so no event.
  if (!inst.Message.empty()) return instances_.setCloudInstanceStatus(ctx, kInstRemoved, "", inst);
  return Error();
}

Saga::Outcome Saga::upkeep(const Context& ctx, const Subscription& sub, const CloudInstance& inst,
                           const CloudShape& shape) {
  CloudShape working = shape;
  if (shape.mode == kModeDedicated && steps_.dedicatedProductShape) {
    Result<std::optional<CloudShape>> product = steps_.dedicatedProductShape(ctx, shape);
    if (!product.ok()) return {"", product.error()};
    if (*product) {
      working = std::move(**product);
    } else {
      working.extID.clear();
    }
  }
  // A re-delivery started by one of these ends the upkeep: the instance is
  // back in "provisioning" until the node applies it.
  Error tls_err, later_err;
  if (!working.extID.empty()) {
    bool changed = false;
    if (steps_.reconcileCloudTLS) {
      Result<bool> r = steps_.reconcileCloudTLS(ctx, inst, working);
      changed = r.ok() && *r;
      tls_err = r.error();
    }
    if (!changed && steps_.reconcileCloudAdmin) {
      Result<bool> r = steps_.reconcileCloudAdmin(ctx, inst, working);
      changed = r.ok() && *r;
      later_err = r.error();
    }
    if (!changed && !later_err && steps_.reconcileSetupClaim) {
      Result<bool> r = steps_.reconcileSetupClaim(ctx, inst, working);
      changed = r.ok() && *r;
      later_err = r.error();
    }
    if (changed) return {};
  }
  if (steps_.EnsureUsageOpen) {
    if (Error err = steps_.EnsureUsageOpen(ctx, sub.ID, inst.NodeID, 1, kSagaActor)) return {"metered", err};
  }
  if (steps_.ensureSetupLink) {
    if (Error err = steps_.ensureSetupLink(ctx, inst, working)) return {"setup-link", err};
  }
  if (steps_.pollSetupClaim) {
    if (Error err = steps_.pollSetupClaim(ctx, inst)) return {"setup-link", err};
  }
  if (later_err) return {"converged", later_err};
  if (tls_err) return {"converged", tls_err};
  return {};
}

Result<bool> Saga::cloudShapeOf(const Context& ctx, std::string_view plan_id, int64_t revision) {
  return hosting::cloudShapeOf(ctx, st_, plan_id, revision).has_value();
}

Result<std::vector<std::string>> Saga::cloudDeliveryFences(const Context&, const CloudPlanChange&) {
  return store::ErrNoHostedInstance;
}

Result<CloudShape> Saga::hostedShapeOf(const Context& ctx, std::string_view sub_id, std::string* owner_org) {
  Result<accounts::SubInfo> info =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subInfo(ctx, c, sub_id); });
  if (!info.ok()) return info.error();
  if (!info->Found) return store::ErrNoSuchSubscription;
  if (owner_org != nullptr) *owner_org = info->OwnerOrg;
  std::optional<CloudShape> shape = hosting::cloudShapeOf(ctx, st_, info->PlanID, info->PlanRevision);
  if (!shape) return store::ErrNoHostedInstance;
  if (shape->mode != kModeDedicated) return std::move(*shape);
  if (!steps_.dedicatedProductShape) return store::ErrNoHostedInstance;
  Result<std::optional<CloudShape>> product = steps_.dedicatedProductShape(ctx, *shape);
  if (!product.ok()) return product.error();
  if (!*product) return store::ErrNoHostedInstance;
  return std::move(**product);
}

Result<HostedInstanceRef> Saga::CloudInstanceBySub(const Context& ctx, std::string_view sub_id) {
  Result<std::optional<CloudInstance>> inst = instances_.CloudInstanceBySub(ctx, sub_id);
  if (!inst.ok()) return inst.error();
  if (!*inst) return HostedInstanceRef{};
  return HostedInstanceRef{(*inst)->InstID, (*inst)->NodeID, (*inst)->Status, true};
}

}  // namespace quarnel::hosting
