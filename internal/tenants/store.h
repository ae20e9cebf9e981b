// Database tenants (table `tenants`): the database and user the system
// keeps for a subscription's tenant resource on a member node whose node
// role runs the database server. TenantStore holds the reads, placement and
// naming, the sweep that keeps each tenant in the state its subscription
// asks for, and password changes; TenantVerdicts records what a node
// answered, inside the command completion's batch. Passwords live only in
// memory: no column, event, log line or error text holds one. "Now" is the
// core's clock. Stateless over what they borrow; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "commands/store.h"
#include "commands/verbs.h"
#include "commands/verdicts.h"
#include "exthost/invoker.h"
#include "placement/store.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::tenants {

struct Tenant {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string TenantID;  // "tn_" and 20 hex
  std::string SubID;
  std::string ResourceKey;
  std::string NodeID;
  std::string ExtID;
  std::string DBName;
  std::string UserName;
  std::string Host;
  int64_t Port = 0;
  bool TLS = false;
  std::string Status;  // "creating", "active", "failed", "suspending", "suspended", "resuming"
  std::string CommandID;
  std::string Message;
  bool Provisioned = false;
  int64_t Created = 0;  // Unix milliseconds
  int64_t Updated = 0;
  std::string NodeName;  // listings only
};

template <class F>
void JsonFields(F& f, Tenant& t) {
  f("tenant_id", t.TenantID);
  f("sub_id", t.SubID);
  f("resource_key", t.ResourceKey);
  f("node_id", t.NodeID);
  f("ext_id", t.ExtID);
  f("db_name", t.DBName);
  f("user_name", t.UserName);
  f("host", t.Host);
  f("port", t.Port);
  f("tls", t.TLS);
  f("status", t.Status);
  f("command_id", t.CommandID, json::kOmitEmpty);
  f("message", t.Message, json::kOmitEmpty);
  f("provisioned", t.Provisioned);
  f("created", t.Created);
  f("updated", t.Updated);
  f("node_name", t.NodeName, json::kOmitEmpty);
}

// One tenant resource of a plan revision.
struct TenantShape {
  std::string resourceKey;
  std::string extID;  // the extension that owns the resource in the registry
  placement::GrantPlacement placement;
};

// Where a tenant's clients connect, from its node role's configuration.
struct Endpoint {
  std::string Host;
  int64_t Port = 0;
  bool TLS = false;
};

// A configured port that is no TCP port: refused rather than given to
// customers as the place their database answers.
inline const Error ErrTenantPort =
    Errorf("%w: role configuration: the port must be an integer from 1 to 65535", store::ErrInvalidPlanSpec);

// config: the JSON text of the role's configuration object. A "pg_port"
// that reads as a number outside 1..65535 is ErrTenantPort.
Result<Endpoint> tenantEndpoint(std::string_view config);
// "host:port", the host's brackets dropped; "no port", or "bad port" for a
// port that is no integer from 1 to 65535.
Result<std::pair<std::string, int64_t>> splitHostPort(std::string_view text);
// 24 characters of a-z, A-Z and 0-9 from the random source.
Result<std::string> randomPassword(RandomSource& random);

// The longest message a tenant or its events keep, cut on a character.
inline constexpr size_t kMessageMax = 300;
// A failed tenant, or one whose command went missing, is tried again after
// this long: a failing node is asked at most once per period per tenant.
inline constexpr int64_t kRetryAfterMs = 300'000;

inline const Error ErrNoDispatch =
    Error::New("extension host or node dispatch unavailable", ErrorKind::kUnavailable);
inline const Error ErrPasswordPending = Error::Marked(
    Error::New("store: a password change for this database is still pending", ErrorKind::kConflict),
    commands::ErrVerbStillPending);
inline const Error ErrNoMemberFits = Error::New("no member node fits", ErrorKind::kUnavailable);

// A password change: the new password, shown once to the caller and kept
// nowhere, the tenant and the node command that sets it.
struct PasswordChange {
  std::string Password;
  tenants::Tenant Tenant;
  commands::NodeCommand Command;
};

class TenantStore {
 public:
  // fleet: placement's view of the fleet's nodes. ext and verbs: borrowed,
  // either may be null (the engine without its console), and then the sweep
  // does nothing. random: passwords and tenant ids.
  TenantStore(store::Store& st, placement::FleetView& fleet, exthost::Invoker* ext, commands::NodeVerbs* verbs,
              RandomSource& random = SystemRandom())
      : st_(st), fleet_(fleet), ext_(ext), verbs_(verbs), random_(random) {}

  Result<std::optional<Tenant>> TenantBySub(const Context& ctx, std::string_view sub_id,
                                            std::string_view resource_key) const;
  Result<std::vector<Tenant>> TenantsBySub(const Context& ctx, std::string_view sub_id) const;
  Result<std::vector<Tenant>> TenantsOnNode(const Context& ctx, std::string_view node_id) const;
  Result<std::optional<Tenant>> tenantByID(const Context& ctx, std::string_view tenant_id) const;
  // condition: " WHERE ..." built with Lit only; rows in the database's order.
  Result<std::vector<Tenant>> tenantsWhere(const Context& ctx, const std::string& condition) const;
  // Node names and the endpoints of the roles as configured now.
  std::vector<Tenant> stampTenantNodes(const Context& ctx, std::vector<Tenant> tenants) const;

  Result<std::vector<TenantShape>> tenantShapesOf(const Context& ctx, std::string_view plan_id,
                                                  int64_t revision) const;
  // The least loaded member that fits, with its role's configuration
  // (JSON text); "no member node fits: <reasons>" (ErrNoMemberFits) when
  // none does.
  Result<std::pair<std::string, std::string>> placeTenant(const Context& ctx, const TenantShape& shape) const;

  // One pass over every subscription: "<n> tenant step(s), <m> failed", or
  // empty when no step was taken, with the pass's first error.
  struct SweepOutcome {
    std::string Summary;
    Error Err;
  };
  SweepOutcome sweepTenants(const Context& ctx);
  Error advanceTenant(const Context& ctx, std::string_view sub_id, std::string_view sub_status,
                      const TenantShape& shape);
  Error createTenant(const Context& ctx, std::string_view sub_id, const TenantShape& shape);

  // Refused while an earlier change of the same tenant is still pending
  // (ErrPasswordPending): its command carries that earlier password.
  Result<PasswordChange> TenantSetPassword(const Context& ctx, std::string_view sub_id, std::string_view resource_key,
                                           std::string_view actor);

 private:
  // config: the role's configuration as JSON text, "null" without a role.
  Error dispatchTenant(const Context& ctx, std::string_view config, std::string_view verb,
                       std::string_view password, const Tenant& t, std::string_view status);
  Result<commands::NodeCommand> tenantVerb(const Context& ctx, std::string_view config, std::string_view verb,
                                           std::string_view password, const Tenant& t);
  // One guarded update of the row as read, `updated` now, with its event
  // when type is not empty.
  Error setTenant(const Context& ctx, const std::string& assignments, std::string_view type,
                  std::map<std::string, nlohmann::json> data, const Tenant& t);
  // The configuration object of the tenant's node role as JSON text; "null"
  // when the node no longer has the role.
  Result<std::string> roleConfig(const Context& ctx, const Tenant& t) const;
  // One step on a tenant as read (nothing: none yet), towards the desired
  // state ("active", "suspended" or empty).
  Error stepTenant(const Context& ctx, std::string_view sub_id, std::string_view desired, const TenantShape& shape,
                   const std::optional<Tenant>& found);
  Error checkWaiting(const Context& ctx, const Tenant& t);

  store::Store& st_;
  placement::FleetView& fleet_;
  exthost::Invoker* const ext_;
  commands::NodeVerbs* const verbs_;
  RandomSource& random_;
};

// The tenant verdicts of completed "tenant:" commands, for the command
// queue's completion batch.
class TenantVerdicts : public commands::CommandVerdicts {
 public:
  explicit TenantVerdicts(store::Store& st) : st_(st) {}
  std::vector<std::string> VerdictStmts(const Context& ctx, dovrindb::Conn& c, bool ok, std::string_view result,
                                        const commands::NodeCommand& cmd) override;

 private:
  store::Store& st_;
};

// The same, as a function of the completion's connection.
std::vector<std::string> tenantVerdictStmts(const Context& ctx, dovrindb::Conn& c, const TimeSource& time, bool ok,
                                            std::string_view result, const commands::NodeCommand& cmd);

}  // namespace quarnel::tenants
