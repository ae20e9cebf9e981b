// The hosting's storage: the hosted-instance record (table
// `cloud_instances`), its status writes with their events and its side-note
// row (`cloud_instance_endpoints`); which instances occupy a node (with the
// capacity live migrations hold in `cloud_migrations`); what the control
// API's data-transfer routes read and write of a migration: who may use the
// transfer, its allowance, and its seal; a subscription's hosted plan change;
// and what closing and purging an organisation read and delete.
// HostingStore is stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "hosting/instances.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::hosting {

// The instance statuses, exactly these words. Rows are never deleted: a
// removed instance keeps its row, so that its subscription never gets a
// second one.
inline constexpr std::string_view kInstProvisioning = "provisioning";
inline constexpr std::string_view kInstRunning = "running";
inline constexpr std::string_view kInstUpdating = "updating";
inline constexpr std::string_view kInstMigrating = "migrating";
inline constexpr std::string_view kInstSuspending = "suspending";
inline constexpr std::string_view kInstSuspended = "suspended";
inline constexpr std::string_view kInstRemoving = "removing";
inline constexpr std::string_view kInstRemoved = "removed";

// An address or command of an instance, as its planner declares it.
struct Endpoint {
  std::string Label;
  std::string URL;
  std::string Command;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

template <class F>
void JsonFields(F& f, Endpoint& e) {
  f("label", e.Label);
  f("url", e.URL, json::kOmitEmpty);
  f("command", e.Command, json::kOmitEmpty);
}

struct CloudInstance {
  std::string RowID;  // the row's xid
  int64_t Rev = 0;
  std::string InstID;
  std::string SubID;
  std::string NodeID;
  std::string ZoneID;
  std::string Hostname;
  std::string IPMode;
  std::string IP;
  std::map<std::string, int64_t> Ports;
  std::map<std::string, int64_t> Limits;
  std::string Status;
  std::string Message;
  int64_t Created = 0;  // Unix milliseconds
  int64_t Updated = 0;
  // Filled by the views from the side-note row; never stored in the
  // instance's own row.
  std::vector<Endpoint> Endpoints;
};

template <class F>
void JsonFields(F& f, CloudInstance& c) {
  f("inst_id", c.InstID);
  f("sub_id", c.SubID);
  f("node_id", c.NodeID);
  f("zone_id", c.ZoneID, json::kOmitEmpty);
  f("hostname", c.Hostname, json::kOmitEmpty);
  f("ip_mode", c.IPMode, json::kOmitEmpty);
  f("ip", c.IP, json::kOmitEmpty);
  f("ports", c.Ports, json::kOmitEmpty);
  f("limits", c.Limits, json::kOmitEmpty);
  f("status", c.Status);
  f("message", c.Message, json::kOmitEmpty);
  f("created", c.Created);
  f("updated", c.Updated);
  f("endpoints", c.Endpoints, json::kOmitEmpty);
}

// The columns of an instance's side-note row. A fixed set: no text a caller
// passes ever names a column.
enum class SideNote { kEndpoints, kSetup };

// How an instance's first administrator is created, as its planner
// declared it; only mode "claim" (a setup link to url) is known, and no
// declaration is stored as mode "verifier" (a password's verifier).
struct SetupDecl {
  std::string Mode;
  std::string URL;
  friend bool operator==(const SetupDecl&, const SetupDecl&) = default;
};

template <class F>
void JsonFields(F& f, SetupDecl& d) {
  f("mode", d.Mode);
  f("url", d.URL, json::kOmitEmpty);
}

inline constexpr std::string_view kSetupClaim = "claim";
inline constexpr std::string_view kSetupVerifier = "verifier";

// A subscription's row of `cloud_setup_claims`: the current setup token's
// hash (the token itself is never stored) and its state.
struct SetupClaim {
  std::string RowID;  // the row's xid
  int64_t Rev = 0;
  std::string SubID;
  std::string InstID;
  std::string TokenHash;
  std::string SentTo;
  int64_t Issued = 0;   // Unix milliseconds
  int64_t Expires = 0;  // Unix milliseconds
  std::string Status;   // "pending", "claimed" or "expired"
  int64_t Claimed = 0;
  bool Delivered = false;
  int64_t Updated = 0;
};

// What the console shows of a claim instance's setup link: "none" before
// the first link; times in Unix milliseconds, 0 when not set.
struct SetupStatus {
  std::string Mode;
  std::string Status;
  std::string SentTo;
  int64_t Issued = 0;
  int64_t Expires = 0;
  int64_t Claimed = 0;
};

template <class F>
void JsonFields(F& f, SetupStatus& s) {
  f("mode", s.Mode);
  f("status", s.Status);
  f("sent_to", s.SentTo, json::kOmitEmpty);
  f("issued", s.Issued, json::kOmitEmpty);
  f("expires", s.Expires, json::kOmitEmpty);
  f("claimed", s.Claimed, json::kOmitEmpty);
}

// A SCRAM-SHA-256 verifier of an instance administrator's password, in
// standard Base64; what is stored and what the planner is given.
struct ScramVerifier {
  std::string Salt;
  int64_t Iterations = 0;
  std::string StoredKey;
  std::string ServerKey;
};

template <class F>
void JsonFields(F& f, ScramVerifier& v) {
  f("salt", v.Salt);
  f("iterations", v.Iterations);
  f("stored_key", v.StoredKey);
  f("server_key", v.ServerKey);
}

// A subscription's instance administrator; without a row, user "admin" and
// not Set.
struct CloudAdmin {
  std::string User;
  bool Set = false;
  ScramVerifier Verifier;
  int64_t Updated = 0;  // Unix milliseconds
};

// A subscription's row of `cloud_admins` as a credential write or its
// delivery guards it.
struct CloudAdminRow {
  std::string RowID;  // the row's xid
  int64_t Rev = 0;
  bool Delivered = false;
};

// An instance as the operator's console shows it: the record with its
// endpoints, then its administrator and, for a claim instance, its setup
// link.
struct CloudInstanceView {
  CloudInstance Instance;
  std::string AdminUser;
  bool AdminSet = false;
  std::optional<SetupStatus> Setup;
};

template <class F>
void JsonFields(F& f, CloudInstanceView& v) {
  JsonFields(f, v.Instance);
  f("admin_user", v.AdminUser, json::kOmitEmpty);
  f("admin_set", v.AdminSet);
  f("setup", v.Setup, json::kOmitEmpty);
}

// A migration as its transfer sees it: the row's identity and revision guard
// the seal's write; an empty Hash means not sealed yet.
struct MigrationTransferRecord {
  std::string RowID;  // the row's xid
  int64_t Rev = 0;
  std::string State;
  std::string Hash;  // artifact_hash
  int64_t Size = 0;  // artifact_size
};

// Access granted to one node: the archive's upper bound in bytes and the
// record it was granted on.
struct MigrationTransferAccess {
  int64_t MaxBytes = 0;
  MigrationTransferRecord Migration;
};

// No such migration, another node, or another state; the callers do not tell
// these apart.
inline const Error ErrTransferNotAllowed =
    Error::New("store: migration transfer not allowed for this node and state", ErrorKind::kForbidden);
// The migration already holds another seal.
inline const Error ErrTransferSealedOtherwise =
    Error::New("store: migration transfer already sealed with another checksum or size", ErrorKind::kConflict);

// The members of a migration's detail that name its two nodes.
struct MigrationEnd {
  std::string NodeID;
};

template <class F>
void JsonFields(F& f, MigrationEnd& e) {
  f("node_id", e.NodeID);
}

struct MigrationEnds {
  MigrationEnd Source;
  MigrationEnd Target;
};

template <class F>
void JsonFields(F& f, MigrationEnds& m) {
  f("source", m.Source);
  f("target", m.Target);
}

// A migration in one of these states is over; every other state is live.
inline bool FinishedMigrationState(std::string_view state) {
  return state == "committed" || state == "rolled_back" || state == "terminated";
}

// A subscription's row of `cloud_migrations`.
struct CloudMigration {
  std::string MigrationID;
  std::string State;
  std::string Message;
  std::string ArtifactHash;
  int64_t ArtifactSize = 0;
  std::string Detail;
};

// Readers on the caller's connection, for the billing's reservation
// keeping; only a failed read is an error.
// Whether the subscription has a hosted plan change in `state`.
Result<bool> cloudPlanChangeInState(const Context& ctx, dovrindb::Conn& c, std::string_view sub_id,
                                    std::string_view state);
// The subscription's migration; absent when it has none.
Result<std::optional<CloudMigration>> cloudMigrationBySub(const Context& ctx, dovrindb::Conn& c,
                                                          std::string_view sub_id);

// A subscription's instance as closing its organisation reads it; a status
// cell without text reads as "" (live).
struct InstanceStatus {
  std::string InstID;
  std::string Status;
};

// Every instance row of the subscription, whatever its status, on the
// caller's connection.
Result<std::vector<InstanceStatus>> cloudInstanceStatusesOf(const Context& ctx, dovrindb::Conn& c,
                                                            std::string_view sub_id);

// The instances occupying a node, on one connection.
Result<std::vector<CloudInstance>> cloudInstancesOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);

// The hosted instances and migrations over the store's connections.
class HostingStore {
 public:
  explicit HostingStore(store::Store& st) : st_(st) {}

  // The subscription's instance, whatever its status; nothing when it has
  // none. Only a failed read is an error.
  Result<std::optional<CloudInstance>> CloudInstanceBySub(const Context& ctx, std::string_view sub_id) const;
  // Writes status, message and `updated` now on the instance as read,
  // guarded by its revision; a new status brings its "instance.<status>"
  // event (actor "saga") into the same batch, the same status none. A row
  // that moved on fails with the revision conflict; no retry here.
  Error setCloudInstanceStatus(const Context& ctx, std::string_view status, std::string_view message,
                               const CloudInstance& inst) const;
  // Stores one column of the instance's side-note row, creating the row
  // with the other column's empty form ("[]" endpoints, "" setup); a value
  // equal to the stored one writes nothing. Two first writers both succeed
  // with one row.
  Error putInstanceSideNote(const Context& ctx, std::string_view inst_id, SideNote column,
                            std::string_view value) const;
  Error putInstanceEndpoints(const Context& ctx, std::string_view inst_id,
                             const std::vector<Endpoint>& endpoints) const;
  // The stored endpoints; empty when they cannot be read or decoded.
  std::vector<Endpoint> instanceEndpoints(const Context& ctx, std::string_view inst_id) const;

  // The setup declaration beside them (store_setup.cc): none stores mode
  // "verifier". Read, it is known only when it decodes with a mode.
  Error putInstanceSetup(const Context& ctx, std::string_view inst_id, const std::optional<SetupDecl>& decl) const;
  std::optional<SetupDecl> instanceSetup(const Context& ctx, std::string_view inst_id) const;
  // The subscription's setup claim; nothing when it has none.
  Result<std::optional<SetupClaim>> setupClaimRow(const Context& ctx, std::string_view sub_id) const;
  // The subscription's administrator; a stored verifier that does not
  // decode is an error.
  Result<hosting::CloudAdmin> CloudAdmin(const Context& ctx, std::string_view sub_id) const;
  Result<std::optional<CloudAdminRow>> cloudAdminRow(const Context& ctx, std::string_view sub_id) const;
  // Writes the claim's status, its claim time and `updated` now guarded by
  // its revision, with the event of type `event_type` (actor "saga") whose
  // dedupe key names the token's hash and the status: the same status twice
  // for one token loses its batch.
  Error setSetupStatus(const Context& ctx, std::string_view status, int64_t claimed, std::string_view event_type,
                       const SetupClaim& claim) const;
  // Nothing unless the instance's declared setup mode is "claim"; then the
  // claim's state, a pending claim past its expiry shown "expired" (a claim
  // that cannot be read shows "none").
  std::optional<SetupStatus> SetupStatusOf(const Context& ctx, const CloudInstance& inst) const;
  // The instance with its endpoints, administrator and setup link; nothing
  // when the subscription has no instance.
  Result<std::optional<CloudInstanceView>> CloudInstanceWithAdmin(const Context& ctx, std::string_view sub_id) const;
  // Delete the row by its xid, unguarded; no row is success. Teardown and the
  // switch to setup links use them.
  Error dropCloudAdmin(const Context& ctx, std::string_view sub_id) const;
  Error dropSetupClaim(const Context& ctx, std::string_view sub_id) const;
  Error dropInstanceSideNotes(const Context& ctx, std::string_view inst_id) const;

  // The subscription's hosted plan change, in any state; nothing when it
  // has none. Only a failed read is an error.
  Result<std::optional<CloudPlanChange>> cloudPlanChange(const Context& ctx, std::string_view sub_id) const;

  // The instances occupying a node: its rows not "removed", plus what live
  // migrations hold there (store.cc).
  Result<std::vector<CloudInstance>> cloudInstancesOnNode(const Context& ctx, std::string_view node_id) const;

  // The ids of committed, rolled back and terminated migrations whose detail
  // names the node as source or target, in table order; a detail that does
  // not decode fails the whole read.
  Result<std::vector<std::string>> FinishedTransfersForNode(const Context& ctx, std::string_view node_id) const;

  // Data transfers of migrations (store_transfers.cc). Writing is for
  // the source instance's node while "exporting", reading for the target
  // instance's node while "importing", "starting" or "cutover"; any other
  // case is ErrTransferNotAllowed, a read or decoding failure its own error.
  Result<MigrationTransferAccess> MigrationTransfer(const Context& ctx, std::string_view transfer_id,
                                                    std::string_view node_id, bool write) const;
  // Records the seal on the migration as read, guarded by its revision (no
  // event). A record already sealed: no error for the same seal, else
  // ErrTransferSealedOtherwise, and nothing is written.
  Error CompleteMigrationTransfer(const Context& ctx, std::string_view sha256, int64_t size,
                                  const MigrationTransferRecord& migration) const;
  // The ids of every migration not committed, rolled back or terminated.
  Result<std::set<std::string>> ActiveMigrationIDs(const Context& ctx) const;
  Result<std::optional<CloudMigration>> CloudMigrationBySub(const Context& ctx, std::string_view sub_id) const;

  // The xids of the subscription's `cloud_admins` rows, and the delete of
  // one by xid (its own batch, no event): the purge of an organisation
  // removes its instances' administrator credentials one by one.
  Result<std::vector<std::string>> cloudAdminRowIDs(const Context& ctx, std::string_view sub_id) const;
  Error DeleteCloudAdminRow(const Context& ctx, std::string_view xid) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::hosting
