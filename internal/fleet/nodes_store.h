// The fleet's nodes (table `nodes`, with their addresses in `node_ips`):
// the records, NodeStore with the operations on them (creation, lookups,
// pages, renames, regrouping, addresses, quotas, the destroy preflight and
// the lifecycle changes that cancel a node's pending commands), and the
// helpers that read nodes on one connection for the fleet's other stores
// and the enrolment's. Node arguments are records as a lookup read them
// (ID, Rev, Name, Status, GrpID and Grp are used); group and node ids are
// trimmed.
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
#include "base/random.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"
#include "exthost/invoker.h"
#include "fleet/origins_store.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::fleet {

// A node as every read returns it; Online and the group's name are worked
// out on the read, never stored.
struct Node {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string Name;
  std::string Status;  // "pending", "enrolled" or "provision_rejected"
  std::string CertFP;
  int64_t CertExpires = 0;  // Unix seconds
  int64_t LastSeen = 0;     // Unix seconds
  bool Online = false;
  int64_t Created = 0;  // Unix seconds
  std::string Grp;      // the group's name; empty when the id names none
  std::string GrpID;
  std::string AgentVersion;
  std::string OS;
  std::string Hostname;
  int64_t QuotaCPU = 0;
  int64_t QuotaMemMB = 0;
  int64_t QuotaDiskGB = 0;
  std::optional<NodeOrigin> Origin;
  std::string EnrollTokenHash;
  int64_t EnrollExpires = 0;  // Unix seconds
  std::string DeviceFP;
  std::string PublicURL;
};

// The revision, token, device and URL never leave the engine.
template <class F>
void JsonFields(F& f, Node& n) {
  f("id", n.ID);
  f("name", n.Name);
  f("status", n.Status);
  f("cert_fingerprint", n.CertFP, json::kOmitEmpty);
  f("cert_expires", n.CertExpires, json::kOmitEmpty);
  f("last_seen", n.LastSeen, json::kOmitEmpty);
  f("online", n.Online);
  f("created", n.Created);
  f("group", n.Grp, json::kOmitEmpty);
  f("group_id", n.GrpID, json::kOmitEmpty);
  f("agent_version", n.AgentVersion, json::kOmitEmpty);
  f("os", n.OS, json::kOmitEmpty);
  f("hostname", n.Hostname, json::kOmitEmpty);
  f("quota_cpu", n.QuotaCPU);
  f("quota_mem_mb", n.QuotaMemMB);
  f("quota_disk_gb", n.QuotaDiskGB);
  f("origin", n.Origin, json::kOmitEmpty);
}

// One address of a node and its role.
struct NodeIP {
  std::string IP;
  std::string Role;         // "shared", "dedicated" or "off"
  std::string AssignedSub;  // the subscription holding it; empty when free
};

template <class F>
void JsonFields(F& f, NodeIP& ip) {
  f("ip", ip.IP);
  f("role", ip.Role);
  f("assigned_sub", ip.AssignedSub, json::kOmitEmpty);
}

// What a node last reported of its size; memory and disk in bytes.
struct NodeCapacity {
  int64_t CPUCount = 0;
  int64_t MemTotal = 0;
  int64_t MemUsed = 0;
  int64_t DiskTotal = 0;
  int64_t DiskUsed = 0;
};

template <class F>
void JsonFields(F& f, NodeCapacity& c) {
  f("cpu_count", c.CPUCount, json::kOmitEmpty);
  f("mem_total", c.MemTotal, json::kOmitEmpty);
  f("mem_used", c.MemUsed, json::kOmitEmpty);
  f("disk_total", c.DiskTotal, json::kOmitEmpty);
  f("disk_used", c.DiskUsed, json::kOmitEmpty);
}

// A page of the console's node list with the count it is cut from.
struct NodeListing {
  int64_t Total = 0;
  std::vector<Node> Nodes;
  std::vector<std::optional<NodeCapacity>> Capacities;  // one per node
};

// The refusals of a quota change; each answers Is() for fleet::ErrInvalidNodeQuota.
Error negativeQuota();
Error quotaCapacityUnknown(std::string_view what);
Error quotaExceeds(std::string_view what, int64_t quota, int64_t capacity);

// Nil when `announced` holds every name; else ErrAgentTooOld wrapped with
// the first missing name in the order given.
Error requireAnnounced(const std::vector<std::string>& announced, const std::vector<std::string>& names);

// A node last heard from this many seconds ago still reads as online.
inline constexpr int64_t kOnlineWindowSeconds = 90;

inline const Error ErrAgentTooOld =
    Error::New("store: the server agent must be updated before this service change", ErrorKind::kConflict);
inline const Error ErrInvalidNodeQuota = Error::New("store: invalid node quota", ErrorKind::kInvalid);
inline const Error ErrNoSuchNode = Error::New("store: no such node", ErrorKind::kNotFound);
inline const Error ErrEmptyEnrollToken = Error::New("store: empty enroll token", ErrorKind::kInvalid);
inline const Error ErrNodeNameRequired = Error::New("store: node name is required", ErrorKind::kInvalid);
inline const Error ErrNodeChanged =
    Error::New("store: node changed concurrently \u2014 reload and retry", ErrorKind::kConflict);
inline const Error ErrNodeIPRole = Error::New("store: role is shared, dedicated or off", ErrorKind::kInvalid);
inline const Error ErrNodeIPRequired = Error::New("store: an ip is required", ErrorKind::kInvalid);
// The class of "store: that IP is assigned to <sub> — release it before
// retagging", whose text names the subscription.
inline const Error ErrNodeIPAssigned = Error::New("store: that IP is assigned to a subscription", ErrorKind::kConflict);

// A fresh enrolment token (48 lower-case hex characters) and its hash.
struct EnrollToken {
  std::string Token;
  std::string Hash;
};
Result<EnrollToken> GenerateEnrollToken(RandomSource& random = SystemRandom());

// Lower-case hex SHA-256 of the token without surrounding white space.
std::string HashToken(std::string_view token);

struct NodeInstanceRef {
  std::string InstID;
  std::string SubID;
  std::string OrgID;    // the subscription's owner; empty when unreadable
  std::string OrgName;  // that organisation's name
  std::string Hostname;
  std::string Status;
};

template <class F>
void JsonFields(F& f, NodeInstanceRef& r) {
  f("inst_id", r.InstID);
  f("sub_id", r.SubID);
  f("org_id", r.OrgID, json::kOmitEmpty);
  f("org_name", r.OrgName, json::kOmitEmpty);
  f("hostname", r.Hostname);
  f("status", r.Status);
}

struct NodeIPRef {
  std::string IP;
  std::string SubID;
};

template <class F>
void JsonFields(F& f, NodeIPRef& r) {
  f("ip", r.IP);
  f("sub_id", r.SubID);
}

struct NodeDestroyVerdict {
  std::string NodeID;
  bool Destroyable = false;
  std::vector<NodeInstanceRef> Instances;  // never absent from the JSON
  std::vector<NodeIPRef> AssignedIPs;

  // What stands in the way, instances first; empty when destroyable.
  std::vector<std::string> Blockers() const;
};

template <class F>
void JsonFields(F& f, NodeDestroyVerdict& v) {
  f("node_id", v.NodeID);
  f("destroyable", v.Destroyable);
  f("instances", v.Instances);
  f("assigned_ips", v.AssignedIPs);
}

// "this node still hosts workloads — <blockers>; move or cancel them
// first": the refusal of every deletion the verdict stops.
std::string NodeDestroyRefusal(const NodeDestroyVerdict& v);

// The nodes that `where` (SQL after FROM nodes, built with Lit) selects, on
// one connection, Online as of `time`; group names and origins not filled.
Result<std::vector<Node>> nodesOn(const Context& ctx, dovrindb::Conn& c, const std::string& where,
                                  const TimeSource& time);
// The first node `where` selects, with its group's name and its origin;
// ErrNoSuchNode when none.
Result<Node> nodeOn(const Context& ctx, dovrindb::Conn& c, const std::string& where, const TimeSource& time);
// Fills the nodes' origins, reading only the one node's row for a single
// node (origins_store.cc).
void resolveOrigins(const Context& ctx, dovrindb::Conn& c, std::vector<Node>& nodes);

// The nodes over the store's connections. Built once at start-up.
class NodeStore {
 public:
  struct Options {
    // The extension host the deletion removes platform DNS records
    // through; null when it is not available.
    exthost::Invoker* extensions = nullptr;
    // Test seam: runs in a node lifecycle change (reissue, delete) after the
    // node's pending commands were read and before the batch that cancels
    // them is sent, with the try's number from 0, so that a test can claim a
    // command in between. Empty in the engine.
    std::function<void(int attempt)> lifecycle_race_hook;
  };

  NodeStore(store::Store& st, Options opts) : st_(st), opts_(std::move(opts)) {}

  // Nodes (nodes.cc). CreateNode reads the new node back by name; a taken
  // name fails with dovrindb::ErrUniqueViolation.
  Result<Node> CreateNode(const Context& ctx, std::string_view name, std::string_view token_hash, int64_t token_expires,
                          int64_t created, std::string_view public_url, std::string_view group_id,
                          std::string_view actor);
  // Lookups fill the group's name and the origin, reading only this node's.
  Result<Node> NodeByID(const Context& ctx, std::string_view id);
  Result<Node> NodeByName(const Context& ctx, std::string_view name);
  // Exact match on the stored hash; group name and origin are not filled.
  Result<Node> NodeByEnrollToken(const Context& ctx, std::string_view token_hash);
  Result<int64_t> CountNodes(const Context& ctx, std::string_view group_id);
  // Oldest first (by creation, then id); a limit or offset of 0 or less does
  // not narrow.
  Result<std::vector<Node>> ListNodesPage(const Context& ctx, std::string_view group_id, int64_t limit, int64_t offset);
  // Sorted by "name", "group", "status", "created" or "last_seen" (any other
  // key: id order), ties in id order, then paged by the database; "group"
  // sorts here, reading every node's group id and the page's rows. No key
  // pages as ListNodesPage.
  Result<std::vector<Node>> ListNodesSorted(const Context& ctx, std::string_view group_id, std::string_view key,
                                            std::string_view direction, int64_t limit, int64_t offset);
  // Nil when the node's last health snapshot lists every name in its
  // `delivery_capabilities`; ErrAgentTooOld (with the first missing name)
  // otherwise, or the read's error (nodes_store_capabilities.cc).
  Error requireDeliveryCapabilities(const Context& ctx, std::string_view node_id,
                                    const std::vector<std::string>& names);
  // The names the node's last health snapshot lists, for a caller that
  // judges several demands against one read (requireAnnounced);
  // ErrAgentTooOld when the node never reported or its snapshot does not
  // decode, or the read's error.
  Result<std::vector<std::string>> announcedCapabilities(const Context& ctx, std::string_view node_id);
  // Guarded by the node's revision (ErrNodeChanged); no change, no write.
  Error RenameNode(const Context& ctx, std::string_view name, std::string_view actor, const Node& node);
  Error ChangeNodeGroup(const Context& ctx, std::string_view group_id, std::string_view actor, const Node& node);
  Error RejectNodeProvision(const Context& ctx, std::string_view reason, std::string_view actor, const Node& node);
  // Tags an address of an existing node (ErrNoSuchNode otherwise); an
  // address assigned to a subscription may only become "dedicated".
  Error SetNodeIP(const Context& ctx, std::string_view node_id, std::string_view ip, std::string_view role,
                  std::string_view actor);
  // In address text order; empty (not absent) for none.
  Result<std::vector<NodeIP>> NodeIPs(const Context& ctx, std::string_view node_id);

  // Lifecycle changes that cancel the node's pending commands
  // (node_lifecycle.cc):
  // back to "pending" with a new token and no certificate.
  Error ReissueToken(const Context& ctx, std::string_view token_hash, int64_t token_expires, std::string_view actor,
                     const Node& node);

  // Deletes the node with its origin, role assignments, logical-server
  // memberships and releases, after its platform DNS records are gone
  // (removed through the extension host of the options; without one a
  // node with such records stays); its addresses, telemetry and command
  // history stay.
  Error DeleteNode(const Context& ctx, std::string_view actor, const Node& node);

  // Quotas (node_quotas.cc), checked against the capacity the node last
  // reported; each refusal is ErrInvalidNodeQuota wrapped with its reason.
  Error UpdateNodeQuotas(const Context& ctx, std::string_view node_id, int64_t cpu, int64_t mem_mb, int64_t disk_gb,
                         std::string_view actor);
  // Found only for a snapshot that decodes and reports its CPUs.
  std::optional<NodeCapacity> NodeCapacityOf(const Context& ctx, std::string_view node_id);
  // The console list: the group's count (limit and offset aside), the
  // ListNodesSorted page, and each node's NodeCapacityOf; the count and an
  // empty page cost one round trip, the capacities one more.
  Result<NodeListing> ListNodesCounted(const Context& ctx, std::string_view group_id, std::string_view key,
                                       std::string_view direction, int64_t limit, int64_t offset);

  // Destroy preflight (node_destroy.cc); reads only, the node unchecked.
  Result<NodeDestroyVerdict> NodeDestroyPreflight(const Context& ctx, std::string_view node_id);

 private:
  int64_t nowSeconds() const;
  // NodeCapacityOf of each node, in one round trip.
  std::vector<std::optional<NodeCapacity>> nodeCapacitiesOf(const Context& ctx,
                                                            const std::vector<std::string>& node_ids);
  Result<std::vector<Node>> listNodesByGroupName(const Context& ctx, std::string_view group_id,
                                                 std::string_view direction, int64_t limit, int64_t offset);
  // Runs the change with every pending command of the node cancelled; a
  // command claimed meanwhile starts the next of three tries.
  Error withCanceledCommands(const Context& ctx, std::string_view actor, std::string_view reason, const Node& node,
                             const std::vector<std::string>& change);

  store::Store& st_;
  const Options opts_;
};

}  // namespace quarnel::fleet
