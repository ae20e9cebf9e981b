// Placement's storage over the store core: logical servers and their member
// nodes (`logical_servers`, `logical_server_nodes`), extension roles on nodes
// (`node_extensions`, `node_ext_caps`; the verdict side is roles.h), the
// placement rules that settle a plan revision's placements, and the search
// for what still refers to a logical server or a DNS zone. Every store reads
// "now" from the core's clock; errors of the database pass up unchanged.
// The stores are stateless views over store::Store; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "placement/roles.h"
#include "plans/spec.h"
#include "store/errors.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::placement {

inline const Error ErrLogicalServerReferenced =
    Error::New("store: logical server is referenced by plan revisions", ErrorKind::kConflict);

// What placement reads of the fleet, which is built above it: its nodes and
// its compute providers. FleetReads (fleet_reads.h) implements it over the
// fleet's stores; start-up hands it to the stores that need it.
class FleetView {
 public:
  struct NodeSummary {
    std::string ID;  // trimmed
    std::string Name;
    std::string Status;
  };
  virtual ~FleetView() = default;
  // The fleet's own errors ("store: no such node", read failures).
  virtual Result<NodeSummary> NodeByID(const Context& ctx, std::string_view node_id) = 0;
  // None when the extension is an installed, enabled compute provider; a
  // refusal marked ErrProviderRefused with the fleet's words; else the
  // read's error.
  virtual Error ComputeProvider(const Context& ctx, std::string_view ext_id) = 0;
};

inline const Error ErrProviderRefused = Error::New("store: not an installed compute provider", ErrorKind::kInvalid);

// ---------------------------------------------------------------------------
// Logical servers (logical_servers.cc).

struct LogicalServer {
  std::string LSID;
  std::string Name;
  int64_t Created = 0;  // Unix milliseconds
  int64_t Members = 0;
};

template <class F>
void JsonFields(F& f, LogicalServer& l) {
  f("ls_id", l.LSID);
  f("name", l.Name);
  f("created", l.Created);
  f("members", l.Members);
}

// One member node as the detail shows it; name and status are empty when
// the node can no longer be read.
struct LSNode {
  std::string NodeID;
  std::string NodeName;
  std::string Status;
  std::vector<std::string> Capabilities;  // never null in JSON
  int64_t Created = 0;                    // when the node joined
};

template <class F>
void JsonFields(F& f, LSNode& n) {
  f("node_id", n.NodeID);
  f("node_name", n.NodeName);
  f("status", n.Status);
  f("capabilities", n.Capabilities);
  f("created", n.Created);
}

struct LogicalServerDetail {
  LogicalServer Server;
  std::vector<LSNode> Members;
};

inline const Error ErrLogicalServerName = Error::New("store: logical server needs a name", ErrorKind::kInvalid);
inline const Error ErrLogicalServerExists =
    Error::New("store: a logical server with this name already exists", ErrorKind::kConflict);
inline const Error ErrNoSuchLogicalServer = Error::New("store: no such logical server", ErrorKind::kNotFound);
inline const Error ErrNoSuchLSMember = Error::New("store: no such logical server member", ErrorKind::kNotFound);

class LogicalServerStore {
 public:
  LogicalServerStore(store::Store& st, FleetView& fleet) : st_(st), fleet_(fleet) {}

  // The new id ("ls_" and 20 hex characters); the name is stored trimmed and
  // is unique without regard to case.
  Result<std::string> CreateLogicalServer(const Context& ctx, std::string_view name, std::string_view actor);
  // Adding a member twice is no change and no second event.
  Error AddLSMember(const Context& ctx, std::string_view ls_id, std::string_view node_id, std::string_view actor);
  Error RemoveLSMember(const Context& ctx, std::string_view ls_id, std::string_view node_id, std::string_view actor);
  // In the database's order, each with its number of members.
  Result<std::vector<LogicalServer>> ListLogicalServers(const Context& ctx);
  // Nothing when no such logical server; its members with their nodes'
  // names, statuses and capabilities.
  Result<std::optional<LogicalServerDetail>> LogicalServerByID(const Context& ctx, std::string_view ls_id);
  // The stored name; nothing when no row has the id.
  Result<std::optional<std::string>> lsRow(const Context& ctx, std::string_view ls_id);
  // The requested keys, in their order and with their repeats, that no
  // member node serves.
  Result<std::vector<std::string>> LSCoverage(const Context& ctx, std::string_view ls_id,
                                              const std::vector<std::string>& resource_keys);
  // Refused while plan revisions place resources on it
  // (ErrLogicalServerReferenced with their summary). Memberships go one by
  // one before the row and its "ls.deleted": an interrupted delete leaves
  // the row, and repeating it completes.
  Error DeleteLogicalServer(const Context& ctx, std::string_view ls_id, std::string_view actor);

 private:
  store::Store& st_;
  FleetView& fleet_;
};

// ---------------------------------------------------------------------------
// Node roles (roles.cc; the read view and verdict statements: roles.h).

// The facts a role last reported about its server.
struct AssignmentFacts {
  int64_t Databases = 0;
  int64_t MaxDatabases = 0;  // 0: no known limit
  std::string Edition;
};

template <class F>
void JsonFields(F& f, AssignmentFacts& a) {
  f("databases", a.Databases);
  f("max_databases", a.MaxDatabases);
  f("edition", a.Edition, json::kOmitEmpty);
}

// What assignmentFactsOf reads of one assignment; Config is "{}" when the
// stored text does not parse as an object.
struct AssignmentFactsRow {
  AssignmentFacts Facts;
  std::string Config;
  bool Found = false;
};

inline const Error ErrNotExtensionResource =
    Error::New("store: not a resource of this extension", ErrorKind::kInvalid);
inline const Error ErrRoleMode = Error::New("store: role mode must be managed or existing", ErrorKind::kInvalid);
inline const Error ErrNotAssigned =
    Error::New("store: extension is not assigned to this node", ErrorKind::kNotFound);
inline const Error ErrRoleConfigNotObject =
    Errorf("%w: role configuration must be a JSON object", store::ErrInvalidPlanSpec);

// "store: <key> is not a resource of this extension"; answers Is() for
// ErrNotExtensionResource.
Error notExtensionResource(std::string_view key);

// The configuration as stored: keys sorted at every level, no white space,
// numbers as written; "{}" when absent (empty or null). Not an object:
// ErrRoleConfigNotObject.
Result<std::string> canonicalConfig(std::string_view config);

inline const Error ErrNoFleetView =
    Error::New("placement: assigning a role needs the fleet's nodes", ErrorKind::kInternal);

class RoleStore {
 public:
  // The reads and role writes; AssignNodeExtension needs the fleet too.
  explicit RoleStore(store::Store& st) : st_(st) {}
  RoleStore(store::Store& st, FleetView& fleet) : st_(st), fleet_(&fleet) {}

  // Assigns the extension (installed, enabled or not) to the node with the
  // given capabilities, all its active resource keys when none are given;
  // assigning again only replaces the capabilities. ErrNoFleetView when
  // built without the fleet.
  Error AssignNodeExtension(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                            std::string_view actor, const std::vector<std::string>& capabilities);
  // Mode "managed" or "existing"; the configuration (a JSON object, empty
  // for none) is stored canonically so that its fingerprint is stable.
  Error SetNodeExtensionRole(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                             std::string_view mode, std::string_view config, std::string_view actor);
  // Records one check run on the control plane.
  Error SetNodeExtensionState(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                              std::string_view state, std::string_view message);
  // Capabilities first (their own batch), then the row.
  Error UnassignNodeExtension(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                              std::string_view actor);
  // Makes the node's capability rows for the extension equal the keys; no
  // difference, no write.
  Error syncNodeExtCaps(const Context& ctx, std::string_view node_id, std::string_view ext_id,
                        std::string_view actor, const std::vector<std::string>& capabilities);

  Result<std::vector<NodeExtension>> NodeExtensions(const Context& ctx, std::string_view node_id) const;
  Result<bool> NodeHasExtension(const Context& ctx, std::string_view node_id, std::string_view ext_id) const;
  // The members of the logical server, in their order, that have the
  // assignment; empty for an unknown logical server.
  Result<std::vector<std::string>> LSNodesWithExtension(const Context& ctx, std::string_view ls_id,
                                                        std::string_view ext_id) const;
  // The extension's registry resource keys whose status is "active".
  Result<std::vector<std::string>> extResourceKeys(const Context& ctx, std::string_view ext_id) const;
  Result<AssignmentFactsRow> assignmentFactsOf(const Context& ctx, std::string_view node_id,
                                               std::string_view ext_id) const;

 private:
  store::Store& st_;
  FleetView* const fleet_ = nullptr;  // borrowed; null: reads only
};

// ---------------------------------------------------------------------------
// Plan revisions (plans/spec.h) as the placement rules and the reference
// search read and change them.

using plans::GrantPlacement;
using plans::PlanSettings;
using plans::PlanSpec;
using plans::ResourceGrant;

// The grant's own placement when it has one, else the plan-level one.
GrantPlacement effectivePlacement(const PlanSpec& spec, const ResourceGrant& grant);

// The distinct DNS zones the revision's effective placements name, in grant
// order; the plan-level zone alone when it grants nothing.
std::vector<std::string> HostnameZones(const PlanSpec& spec);

// ---------------------------------------------------------------------------
// Placement rules (placement_rules.cc) and the resource list
// (resources.cc).

inline constexpr std::string_view kKindHosted = "hosted";
inline constexpr std::string_view kKindTenant = "tenant";
inline constexpr std::string_view kKindProvider = "provider";
inline constexpr std::string_view kKindPool = "pool";
inline constexpr std::string_view kKindNone = "none";

struct PlacementKind {
  std::string Kind;   // one of the kinds above
  std::string ExtID;  // empty for "none"
};

// A registry resource as the console lists it.
struct Resource {
  std::string SKUID;
  std::string ResourceKey;
  std::string ExtID;
  std::string Source;
  std::string Label;
  std::string Unit;
  std::string Scope;
  std::string EnforcementDefault;
  std::string Status;
  std::string Fulfillment;  // "provisioned" when the row holds none
  std::string PlacementKind;
  json::Raw Defaults;  // the stored defaults of the key; empty for none
};

template <class F>
void JsonFields(F& f, Resource& r) {
  f("sku_id", r.SKUID);
  f("resource_key", r.ResourceKey);
  f("ext_id", r.ExtID);
  f("source", r.Source);
  f("label", r.Label);
  f("unit", r.Unit);
  f("scope", r.Scope);
  f("enforcement_default", r.EnforcementDefault);
  f("status", r.Status);
  f("fulfillment", r.Fulfillment);
  f("placement_kind", r.PlacementKind);
  f("defaults", r.Defaults, json::kOmitEmpty);
}

class PlacementStore {
 public:
  PlacementStore(store::Store& st, FleetView& fleet) : st_(st), fleet_(fleet) {}

  // What placement a resource needs. Only a missing provisioner means
  // "none" and only a refused compute provider "pool": every other read
  // error is returned, so a passing fault never misjudges a placement.
  Result<PlacementKind> PlacementKindOf(const Context& ctx, std::string_view resource_key);
  // Settles and checks the placements of a revision about to be published,
  // in place; rule failures wrap store::ErrInvalidPlanSpec. On an error the
  // spec may be half changed and is the caller's to discard.
  Error bindPlacements(const Context& ctx, PlanSpec& spec);
  // Every registry row but those whose key begins "test.", each with its
  // placement kind and stored defaults (resources.cc).
  Result<std::vector<Resource>> ListResources(const Context& ctx);

 private:
  store::Store& st_;
  FleetView& fleet_;
};

// ---------------------------------------------------------------------------
// References (references.cc).

struct PlanRef {
  std::string PlanID;
  std::string Name;                 // the plan id when the plan is unlisted or unnamed
  std::vector<int64_t> Revisions;   // ascending
  int64_t Head = 0;                 // 0 when the plan is unlisted
};

template <class F>
void JsonFields(F& f, PlanRef& p) {
  f("plan_id", p.PlanID);
  f("name", p.Name);
  f("revisions", p.Revisions);
  f("head_revision", p.Head);
}

struct InstanceRef {
  std::string SubID;
  std::string Hostname;
  std::string Status;
};

template <class F>
void JsonFields(F& f, InstanceRef& i) {
  f("sub_id", i.SubID);
  f("hostname", i.Hostname);
  f("status", i.Status);
}

struct PlacementRefs {
  std::vector<PlanRef> Plans;          // by name; never null in JSON
  std::vector<InstanceRef> Instances;  // never null in JSON
  int64_t Records = 0;

  int64_t Total() const { return static_cast<int64_t>(Plans.size() + Instances.size()) + Records; }
  // "2 plan(s) (Advanced, Basic), 1 live instance(s), 3 DNS record(s)": the
  // parts present; empty when nothing refers.
  std::string Describe() const;
};

template <class F>
void JsonFields(F& f, PlacementRefs& r) {
  f("plans", r.Plans);
  f("instances", r.Instances);
  f("records", r.Records);
}

using SpecPredicate = std::function<bool(const PlanSpec&)>;
// Whether the plan level or any grant's effective placement names the id.
SpecPredicate refersToLS(std::string id);
SpecPredicate refersToZone(std::string id);

class ReferenceStore {
 public:
  explicit ReferenceStore(store::Store& st) : st_(st) {}

  // Only plans refer to a logical server.
  Result<PlacementRefs> LSReferences(const Context& ctx, std::string_view ls_id) const;
  // Plans, live hosted instances in the zone and its DNS ledger rows.
  Result<PlacementRefs> ZoneReferences(const Context& ctx, std::string_view zone_id) const;
  // Every plan with a revision, of any plan status, whose spec satisfies
  // the predicate; a spec that does not decode never refers. The predicate
  // must hold only for specs that name the id as a JSON text (both above
  // do): others are passed over undecoded.
  Result<std::vector<PlanRef>> planRefsTo(const Context& ctx, const SpecPredicate& refers, std::string_view id) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::placement
