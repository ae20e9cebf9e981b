// The tenant sweep and the steps it takes, and password changes: every
// change on a node asks the tenant's extension which node verb to run and
// queues it through the node-verb interface.
#include <map>

#include "accounts/store.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/store.h"
#include "tenants/store.h"

namespace quarnel::tenants {

namespace {

using dovrindb::Lit;

// Moves each tenant, one step per pass, towards the state its subscription's status asks for.
// sweepTenants reads subscriptions and tenants once, then gives every pair of subscription and
// plan shape to stepTenant, which creates, dispatches a verb, checks on a waiting command or does
// nothing; advanceTenant enters at the same point for one tenant. tenantVerb turns a verb into a
// queued node command, and setTenant records the outcome on the row, guarded by the revision that
// was read. A password change goes through tenantVerb as well but leaves the tenant's status
// alone.
constexpr std::string_view kActive = "active";
constexpr std::string_view kSuspended = "suspended";

// What the subscription's status asks of its tenants; empty: leave them.
std::string_view desiredState(std::string_view sub_status) {
  // Past-due and cancelling subscriptions keep their tenants running. A status in neither list,
  // such as "signup", gives the empty answer: nothing is created, suspended or retried, though a
  // waiting tenant is still checked.
  if (sub_status == "active" || sub_status == "past_due" || sub_status == "cancellation_scheduled") return kActive;
  if (sub_status == "suspended" || sub_status == "terminated") return kSuspended;
  return {};
}

// The password is filled in for tenant_create and tenant_password; suspend and resume pass an
// empty one.
struct TenantDetail {
  std::string db;
  std::string user;
  std::string password;
};
template <class F>
void JsonFields(F& f, TenantDetail& d) {
  f("db", d.db);
  f("user", d.user);
  f("password", d.password, json::kOmitEmpty);
}

// The body sent to the extension. config is raw JSON, so the role's configuration is embedded as
// an object and not as a quoted string.
struct VerbRequest {
  std::string node_id;
  json::Raw config;
  TenantDetail tenant;
};
template <class F>
void JsonFields(F& f, VerbRequest& r) {
  f("node_id", r.node_id);
  f("config", r.config);
  f("tenant", r.tenant);
}

// The extension's reply. tenantVerb acts on it only when error is empty, delegate is "node" and
// verb is set; that verb may differ from the one asked for.
struct Delegation {
  std::string delegate;
  std::string verb;
  json::Raw payload;
  std::string error;
};
template <class F>
void JsonFields(F& f, Delegation& d) {
  f("delegate", d.delegate);
  f("verb", d.verb);
  f("payload", d.payload);
  f("error", d.error);
}

std::string cut(std::string_view s) { return std::string(utf8::Truncate(s, kMessageMax)); }

}  // namespace

// A failing step does not end the pass: Err keeps the first error, while Summary counts them all.
// If either of the opening reads fails, the pass ends there with an empty Summary.
TenantStore::SweepOutcome TenantStore::sweepTenants(const Context& ctx) {
  // Checked before anything is read, because createTenant inserts its row before it dispatches:
  // without the hooks a pass would leave failed rows behind.
  if (ext_ == nullptr || verbs_ == nullptr) return {};
  Result<dovrindb::ResultSet> subs = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return c.Query(ctx, "SELECT sub_id, status, plan_id, plan_revision FROM subscriptions");
  });
  if (!subs.ok()) return {"", subs.error()};
  // Every tenant in one read rather than one per step: a row that changes
  // meanwhile makes its step's guarded write lose, and the next pass reads
  // it afresh.
  Result<std::vector<Tenant>> all = tenantsWhere(ctx, "");
  if (!all.ok()) return {"", all.error()};
  std::map<std::pair<std::string, std::string>, Tenant> known;
  for (Tenant& t : *all) {
    std::pair<std::string, std::string> key{t.SubID, t.ResourceKey};
    // Should two rows share a subscription and resource key, emplace keeps the first.
    known.emplace(std::move(key), std::move(t));
  }
  SweepOutcome out;
  std::map<std::string, std::vector<TenantShape>> shapes;  // by plan id ":" revision, for the pass
  int64_t steps = 0, failed = 0;
  for (const dovrindb::Row& row : subs->Rows) {
    if (row.size() < 4) continue;
    const std::string sub = store::cellText(row[0]), status = store::cellText(row[1]);
    const std::string plan = store::cellText(row[2]);
    const int64_t revision = dovrindb::AsInt64(row[3]);
    // Subscriptions on the same plan revision share one computation, for example plan "p1" at
    // revision 3 under "p1:3".
    const std::string key = Format("%s:%d", plan, revision);
    auto cached = shapes.find(key);
    if (cached == shapes.end()) {
      Result<std::vector<TenantShape>> computed = tenantShapesOf(ctx, plan, revision);
      // A failure is not cached, so the next subscription on this plan revision computes again.
      // The skipped shapes are not counted as steps, which means Err can be set while Summary is
      // empty.
      if (!computed.ok()) {
        if (!out.Err) out.Err = computed.error();
        continue;
      }
      cached = shapes.emplace(key, std::move(*computed)).first;
    }
    for (const TenantShape& shape : cached->second) {
      // Counted before the outcome is known, so a tenant that needs nothing is a step too.
      ++steps;
      auto found = known.find({sub, shape.resourceKey});
      std::optional<Tenant> t = found == known.end() ? std::nullopt : std::optional<Tenant>(found->second);
      if (Error err = stepTenant(ctx, sub, desiredState(status), shape, t)) {
        ++failed;
        if (!out.Err) out.Err = Errorf("%s (tenant %s): %w", sub, shape.resourceKey, err);
      }
    }
  }
  if (steps > 0) out.Summary = Format("%d tenant step(s), %d failed", steps, failed);
  return out;
}

// Takes the subscription's status from the caller but reads the tenant afresh; a missing row is no
// error here and may lead to a creation.
Error TenantStore::advanceTenant(const Context& ctx, std::string_view sub_id, std::string_view sub_status,
                                 const TenantShape& shape) {
  Result<std::optional<Tenant>> found = TenantBySub(ctx, sub_id, shape.resourceKey);
  if (!found.ok()) return found.error();
  return stepTenant(ctx, sub_id, desiredState(sub_status), shape, *found);
}

Error TenantStore::stepTenant(const Context& ctx, std::string_view sub_id, std::string_view desired,
                              const TenantShape& shape, const std::optional<Tenant>& found) {
  // Without a row there is nothing to suspend, so only a subscription that wants its tenant active
  // does anything.
  if (!found) return desired == kActive ? createTenant(ctx, sub_id, shape) : Error();
  const Tenant& t = *found;
  // The role's configuration is read only for a step that asks the node.
  auto dispatch = [&](std::string_view verb, std::string_view password, std::string_view status) -> Error {
    Result<std::string> config = roleConfig(ctx, t);
    if (!config.ok()) return config.error();
    return dispatchTenant(ctx, *config, verb, password, t, status);
  };
  if (t.Status == "active") return desired == kSuspended ? dispatch("tenant_suspend", "", "suspending") : Error();
  if (t.Status == "suspended") return desired == kActive ? dispatch("tenant_resume", "", "resuming") : Error();
  // The desired state is not looked at while a command is out. A subscription terminated during a
  // creation has its tenant suspended by a later pass, once the tenant is active.
  if (t.Status == "creating" || t.Status == "resuming" || t.Status == "suspending") return checkWaiting(ctx, t);
  // What gets past this line is a failed tenant with a known desired state whose last change is at
  // least a retry period old.
  if (t.Status != "failed" || desired.empty() || st_.NowMillis() - t.Updated < kRetryAfterMs) return Error();
  // A tenant that was never provisioned is created again even if it should be suspended; the
  // suspension follows once it is active. The password is drawn anew, since the row keeps none.
  if (!t.Provisioned) {
    Result<std::string> password = randomPassword(random_);
    if (!password.ok()) return password.error();
    return dispatch("tenant_create", *password, "creating");
  }
  // The retry follows the present wish and not the verb that failed: after a failed suspend, a
  // subscription that is active again gets a resume.
  if (desired == kActive) return dispatch("tenant_resume", "", "resuming");
  return dispatch("tenant_suspend", "", "suspending");
}

// A waiting tenant fails when its command ended without a verdict: timed
// out or canceled, or (its verdict lost, or no command recorded at all)
// still waiting a retry period after the last change.
Error TenantStore::checkWaiting(const Context& ctx, const Tenant& t) {
  // The period runs from the last write to the row, and an age of exactly kRetryAfterMs already
  // counts as stale.
  const bool stale = st_.NowMillis() - t.Updated >= kRetryAfterMs;
  std::string lost;
  // createTenant inserts the row with an empty command_id and dispatchTenant fills it in after
  // queueing, so an interruption between the two leaves this state.
  if (t.CommandID.empty()) {
    if (stale) lost = "node command lost";
  } else {
    Result<commands::NodeCommand> cmd = commands::CommandStore(st_).CommandByCommandID(ctx, t.CommandID);
    if (!cmd.ok()) return Error();
    // These two fail the tenant at once. Any other terminal status should have brought a verdict,
    // which gets until the end of the retry period to show up.
    if (cmd->Status == "timed_out" || cmd->Status == "canceled") {
      lost = "node command " + cmd->Status;
    } else if (cmd->Terminal() && stale) {
      lost = "node command lost";
    }
  }
  if (lost.empty()) return Error();
  // This write also renews updated, so the retry comes a full period after the failure.
  return setTenant(ctx, "status='failed', message=" + Lit(lost), "tenant.failed", {{"error", lost}}, t);
}

Error TenantStore::createTenant(const Context& ctx, std::string_view sub_id, const TenantShape& shape) {
  // The pair holds the node id and the role's configuration there. The configuration gives the
  // endpoint now and goes to the extension at the end. A failure up to the insert writes nothing,
  // so the next pass may try again without waiting.
  Result<std::pair<std::string, std::string>> placed = placeTenant(ctx, shape);
  if (!placed.ok()) return placed.error();
  Result<Endpoint> e = tenantEndpoint(placed->second);
  if (!e.ok()) return e.error();
  // Made first, so that a failing random source leaves no row behind.
  Result<std::string> password = randomPassword(random_);
  if (!password.ok()) return password.error();
  // Ten random bytes make 20 hex digits, shared by the tenant id, the database name and the user
  // name.
  const std::string hex = randHex(random_, 10);
  Tenant t;
  t.TenantID = "tn_" + hex;
  t.SubID = std::string(sub_id);
  t.ResourceKey = shape.resourceKey;
  t.NodeID = placed->first;
  t.ExtID = shape.extID;
  t.DBName = "db_" + hex;
  t.UserName = "u_" + hex;
  const int64_t now = st_.NowMillis();
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The row and its event go in one atomic batch, so neither exists without the other.
    return c.Atomic(
        ctx, {Format("INSERT INTO tenants (tenant_id, sub_id, resource_key, node_id, ext_id, db_name, user_name, host, "
                     "port, tls, status, command_id, message, provisioned, created, updated) VALUES "
                     "(%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,'creating','','',0,%d,%d)",
                     Lit(t.TenantID), Lit(t.SubID), Lit(t.ResourceKey), Lit(t.NodeID), Lit(t.ExtID), Lit(t.DBName),
                     Lit(t.UserName), Lit(e->Host), e->Port, e->TLS ? 1 : 0, now, now),
              accounts::subEvent(ctx, c, st_.Time(), "tenant.creating", t.SubID, "saga",
                                 {{"tenant_id", t.TenantID},
                                  {"resource_key", t.ResourceKey},
                                  {"node_id", t.NodeID},
                                  {"db", t.DBName}})});
  });
  if (err) return err;
  // Read back because setTenant guards its write with the row's ID and Rev, which the local t does
  // not have.
  Result<std::optional<Tenant>> stored = tenantByID(ctx, t.TenantID);
  if (!stored.ok()) return Errorf("tenant %s not readable after insert: %v", t.TenantID, stored.error());
  if (!*stored) return Errorf("tenant %s not readable after insert: not found", t.TenantID);
  return dispatchTenant(ctx, placed->second, "tenant_create", *password, **stored, "creating");
}

Error TenantStore::dispatchTenant(const Context& ctx, std::string_view config, std::string_view verb,
                                  std::string_view password, const Tenant& t, std::string_view status) {
  // Queued before the status is written, since the row must name the command it waits for.
  Result<commands::NodeCommand> cmd = tenantVerb(ctx, config, verb, password, t);
  if (!cmd.ok()) {
    // Cut here for the event, and again below for the message, where the verb in front could push
    // the text over the limit.
    const std::string error = cut(cmd.error().message());
    // The tenant shows the failure; the next pass reads it afresh either way.
    (void)setTenant(ctx, "status='failed', message=" + Lit(cut(std::string(verb) + ": " + error)), "tenant.failed",
                    {{"verb", std::string(verb)}, {"error", error}}, t);
    return cmd.error();
  }
  // The empty type means no event; clearing message removes the text of an earlier failure.
  return setTenant(ctx, Format("status=%s, command_id=%s, message=''", Lit(status), Lit(cmd->CommandID)), "", {}, t);
}

// Writes nothing to the tenant's row, so each caller decides what a refusal means: dispatchTenant
// marks the tenant failed, TenantSetPassword only returns the error.
Result<commands::NodeCommand> TenantStore::tenantVerb(const Context& ctx, std::string_view config,
                                                      std::string_view verb, std::string_view password,
                                                      const Tenant& t) {
  if (ext_ == nullptr || verbs_ == nullptr) return ErrNoDispatch;
  VerbRequest body{t.NodeID, json::Raw{std::string(config)}, {t.DBName, t.UserName, std::string(password)}};
  Result<std::string> reply = ext_->Invoke(ctx, {t.ExtID, std::string(verb), json::Encode(body)});
  if (!reply.ok()) return reply.error();
  Delegation d;
  const bool decoded = !json::Decode(*reply, d);
  if (decoded && d.error.empty() && d.delegate == "node" && !d.verb.empty()) {
    // The command's name carries the verb asked for, not the delegated one, as in
    // "tenant:tn_s0:tenant_create". TenantSetPassword looks for a pending change by this name, so
    // both must build it alike.
    return verbs_->Queue(ctx, {t.NodeID, t.ExtID, d.verb, d.payload.text,
                               "tenant:" + t.TenantID + ":" + std::string(verb), "saga"});
  }
  if (decoded && !d.error.empty()) return Error::New(d.error, ErrorKind::kUnavailable);
  return Error::New("the extension did not delegate " + std::string(verb) + " to the node", ErrorKind::kUnavailable);
}

Error TenantStore::setTenant(const Context& ctx, const std::string& assignments, std::string_view type,
                             std::map<std::string, nlohmann::json> data, const Tenant& t) {
  // assignments goes into the SQL as it stands, so callers must quote values with Lit. The x_rev
  // condition keeps a row that changed since t was read from being overwritten.
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    std::vector<std::string> batch{Format("UPDATE tenants SET %s, updated=%d WHERE xid=%s AND x_rev=%d", assignments,
                                          st_.NowMillis(), Lit(t.ID), t.Rev)};
    if (!type.empty()) {
      data["tenant_id"] = t.TenantID;
      data["resource_key"] = t.ResourceKey;
      data["node_id"] = t.NodeID;
      batch.push_back(accounts::subEvent(ctx, c, st_.Time(), type, t.SubID, "saga", std::move(data)));
    }
    return c.Atomic(ctx, batch);
  });
}

Result<std::string> TenantStore::roleConfig(const Context& ctx, const Tenant& t) const {
  Result<placement::AssignmentFactsRow> facts = placement::RoleStore(st_).assignmentFactsOf(ctx, t.NodeID, t.ExtID);
  if (!facts.ok()) return facts.error();
  // With no assignment the body carries a JSON null as config; an empty string would leave the raw
  // field without a value.
  return facts->Found ? facts->Config : std::string("null");
}

Result<PasswordChange> TenantStore::TenantSetPassword(const Context& ctx, std::string_view sub_id,
                                                      std::string_view resource_key, std::string_view actor) {
  Result<std::optional<Tenant>> found = TenantBySub(ctx, sub_id, resource_key);
  if (!found.ok()) return found.error();
  if (!*found) return Errorf("%w: no tenant for %s", store::ErrInvalidPlanSpec, resource_key);
  const Tenant& t = **found;
  // Waiting, failed and suspended tenants are refused before a password is drawn or the extension
  // is asked.
  if (t.Status != "active") {
    return Errorf("%w: the database is %s \u2014 a password is set on an active database", store::ErrInvalidPlanSpec,
                  t.Status);
  }
  // A pending change would be handed back by the dispatch with its own,
  // earlier password: the caller would be shown one the node never sets.
  const std::string key = "tenant:" + t.TenantID + ":tenant_password";
  Result<std::vector<commands::NodeCommand>> pending =
      commands::CommandStore(st_).PendingCommands(ctx, t.NodeID, commands::kMaxPendingCommands);
  if (!pending.ok()) return pending.error();
  for (const commands::NodeCommand& p : *pending) {
    if (p.Action == "ext.invoke" && p.PName == key) return ErrPasswordPending;
  }
  Result<std::string> config = roleConfig(ctx, t);
  if (!config.ok()) return config.error();
  Result<std::string> password = randomPassword(random_);
  if (!password.ok()) return password.error();
  // Not sent through dispatchTenant, so a refusal by the extension or the queue leaves the tenant
  // active.
  Result<commands::NodeCommand> cmd = tenantVerb(ctx, *config, "tenant_password", *password, t);
  if (!cmd.ok()) return cmd.error();
  // The change is queued; its record is informative only.
  (void)st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    return c.Atomic(ctx, {accounts::subEvent(ctx, c, st_.Time(), "tenant.password_requested", t.SubID, actor,
                                             {{"tenant_id", t.TenantID},
                                              {"resource_key", t.ResourceKey},
                                              {"command", cmd->CommandID}})});
  });
  // The command goes back with the password because the change is only queued: the node may still
  // refuse it.
  return PasswordChange{std::move(*password), t, std::move(*cmd)};
}

}  // namespace quarnel::tenants
