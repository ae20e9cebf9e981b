// The engine's database layer: one Store, opened at start-up, holds a pool of
// serialised, reconnecting connections; each operation runs on one of them
// (each statement and each atomic batch on one connection), plus the hooks
// that start-up fills with console-side services. Its fields are written
// only before it is shared; afterwards any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sealed.h"
#include "base/time_source.h"
#include "config/config.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/pool.h"
#include "store/cloud_instances.h"
#include "store/commands.h"
#include "store/control_reads.h"
#include "store/event_queries.h"
#include "store/event_tail.h"
#include "store/events.h"
#include "store/groups.h"
#include "store/health.h"
#include "store/hooks.h"
#include "store/job_operations.h"
#include "store/jobs.h"
#include "store/logs.h"
#include "store/migrations.h"
#include "store/node_destroy.h"
#include "store/node_enrollments.h"
#include "store/node_origins.h"
#include "store/node_roles.h"
#include "store/nodes.h"
#include "store/processes.h"
#include "store/releases.h"
#include "store/settings.h"
#include "store/users.h"

namespace quarnel::certificates {
class Manager;
}

namespace quarnel::store {

// Told when a hosted instance's setup link is issued; answers the recipients.
class SetupNotifier {
 public:
  virtual ~SetupNotifier() = default;
  virtual Result<std::string> SetupLinkIssued(const Context& ctx, const std::string& sub_id, const std::string& link,
                                              int64_t expires_ms) = 0;
};

// The lowest dovrin-db server version the store works with.
inline constexpr std::string_view kMinEngineVersion = "0.2.0";

class Store {
 public:
  // Start-up fills these before the store is shared; an empty one means the
  // service it stands for is not available. Borrowed, never owned.
  certificates::Manager* CloudTLS = nullptr;
  store::SetupNotifier* SetupNotifier = nullptr;

  // Features above the store that its operations call out to (hooks.h).
  ExtensionHost* Extensions = nullptr;
  NodeVerbs* Verbs = nullptr;
  ComputeProvisioner* Compute = nullptr;

  // Test seam: runs in a node lifecycle change (reissue, delete) after the
  // node's pending commands were read and before the batch that cancels
  // them is sent, with the try's number from 0, so that a test can claim a
  // command in between. Empty in the engine.
  std::function<void(int attempt)> LifecycleRaceHook;

  // Seals the secret settings; start-up sets it before the store is shared.
  // Without it, secret settings are refused rather than stored in the clear.
  const sealed::Key* Sealing = nullptr;

  // Where every "now" of the operations comes from: the system's unless a
  // test or start-up sets another before the store is shared.
  const TimeSource* Time = &SystemTime();
  int64_t NowMillis() const { return Time->NowMillis(); }

  // A store over a connection it borrows (the migration's, for data steps):
  // no hooks, no database settings, and Close leaves the connection open.
  explicit Store(dovrindb::Conn& borrowed) : borrowed_(&borrowed) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connections the store owns (operations then fail with
  // dovrindb::ErrPoolClosed); nothing when it owns none.
  void Close();

  // The database settings Open was given, for connections of one's own.
  const config::Engine& engine() const { return eng_; }

  // Settings (settings.cc); a failed read is an error, never "missing".
  Result<Setting> GetSetting(const Context& ctx, std::string_view key);
  Error SetSetting(const Context& ctx, std::string_view key, std::string_view value);
  // settingOrInsert (conn_ops.h): value only when the key holds nothing.
  Result<std::string> SettingOrInsert(const Context& ctx, std::string_view key, std::string_view value);
  // Whether the database's sealed secrets open with the sealing key beside
  // `config_path` (settings.h: LoadSealingKey); ErrForeignSealingKey if not.
  Error CheckSealingKey(const Context& ctx, std::string_view config_path);

  // The events table (events.cc, event_queries.cc, event_tail.cc).
  Error AppendEvent(const Context& ctx, const EventSpec& e);
  Result<EventPage> EventsPage(const Context& ctx, std::string_view aggregate, std::string_view aggregate_id,
                               std::string_view org_id, int64_t limit, int64_t offset);
  Result<std::vector<Event>> EventsSince(const Context& ctx, int64_t since_millis, int64_t limit);
  // Follows the events table on a connection of its own until ctx ends.
  void RunEventTail(const Context& ctx, const ChangeHandler& handler, const TailLog& logf,
                    const TimeSource& clock = SystemTime());

  // Console users (users.cc). Names are canonicalised; creation refuses a
  // name holding "|" or control characters and a role outside kUserRoles.
  Result<User> UserByUsername(const Context& ctx, std::string_view username);
  Result<User> UserByID(const Context& ctx, std::string_view id);
  // The user and their password hash in one read; ErrNoSuchUser when absent.
  Result<SessionRecord> SessionUser(const Context& ctx, std::string_view username);
  Result<int64_t> CountUsers(const Context& ctx);
  Result<std::vector<User>> ListUsers(const Context& ctx);
  // An empty role becomes "admin"; a taken name, in any letter case, fails
  // with ErrUniqueViolation.
  Error CreateUser(const Context& ctx, std::string_view username, std::string_view email, std::string_view name,
                   std::string_view role, std::string_view password_hash, std::string_view actor);
  Error SetPassword(const Context& ctx, std::string_view username, std::string_view password_hash,
                    std::string_view actor);
  // Update and delete are guarded writes: removing the last "admin" fails
  // with ErrLastAdmin even when two such changes race.
  Error UpdateUser(const Context& ctx, std::string_view id, const UserUpdate& update, std::string_view actor);
  Error SetPasswordByID(const Context& ctx, std::string_view password_hash, std::string_view actor,
                        const User& current);
  Error DeleteUser(const Context& ctx, std::string_view actor, std::string_view id);

  // Job rows (jobs.cc). EnsureJob creates a missing row (enabled, the
  // default interval in whole seconds, at least 1) and leaves an existing
  // one as the operator set it; the administrative writes accept only the
  // job "command-sweeper", version 1 and the runtime "local".
  Error EnsureJob(const Context& ctx, std::string_view key, std::chrono::nanoseconds default_interval);
  Result<JobRow> JobByKey(const Context& ctx, std::string_view key);
  Result<std::vector<JobRow>> ListJobs(const Context& ctx);
  Error UpdateJobConfig(const Context& ctx, std::string_view key, bool enabled, int64_t interval_sec,
                        std::string_view actor);
  // Merges params into the stored object; keys are never removed.
  Error UpdateJobParams(const Context& ctx, std::string_view key, const std::map<std::string, nlohmann::json>& params,
                        std::string_view actor);
  Error SetJobDefinition(const Context& ctx, std::string_view key, int64_t version, std::string_view actor);
  // Only while the job is disabled, idle and has nothing queued.
  Error SetJobRuntime(const Context& ctx, std::string_view key, std::string_view runtime, std::string_view actor);

  // Job operations (job_operations.cc). A manual run is queued under
  // "manual:" + job + ":" + request id (a replay by the same actor returns
  // it); a claim answers nullopt when there is nothing to run now.
  Result<JobOperation> AcceptJobOperation(const Context& ctx, std::string_view job_key, std::string_view request_id,
                                          std::string_view actor);
  Result<std::optional<JobOperation>> ClaimJobOperationWith(const Context& ctx, std::string_view job_key,
                                                            std::string_view worker, const ClaimOptions& opts);
  Error HeartbeatJobOperation(const Context& ctx, std::string_view id, std::string_view worker);
  Error CompleteJobOperation(const Context& ctx, std::string_view id, std::string_view worker, bool failed,
                             std::string_view summary);
  // ErrJobOperationNotFound when there is none.
  Result<JobOperation> JobOperationByID(const Context& ctx, std::string_view id);

  // Operator decisions on job operations and their history
  // (job_resolution.cc). Cancel and resolve act only at the revision the
  // operator saw, and the same request again returns the first result.
  Result<JobOperation> CancelJobOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                          int64_t expected_rev, std::string_view actor, std::string_view reason);
  Result<JobOperation> ResolveLocalOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                             int64_t expected_rev, std::string_view actor, std::string_view reason);
  Result<JobOperation> ResolveJobOperation(const Context& ctx, std::string_view job_key, std::string_view id,
                                           int64_t expected_rev, std::string_view actor, std::string_view reason);
  // The last 50 sequence numbers and every queued run, highest first.
  Result<std::vector<JobOperation>> ListJobOperations(const Context& ctx, std::string_view job_key);
  // Deletes finished operations older than their job's cut-off (Unix ms), at
  // most `limit`; `out` holds what was deleted also when a batch fails.
  Error PruneJobOperations(const Context& ctx, const std::map<std::string, int64_t>& cutoffs, int64_t limit,
                           PruneResult& out);

  // Node telemetry (health.cc).
  // Node telemetry (health.cc, processes.cc, logs.cc). Readers trim the node
  // id and read at most kHistoryRows rows, oldest first; from and to are
  // inclusive Unix ms.
  // The node's last snapshot; empty and 0, not an error, when it never
  // reported.
  Result<NodeHealth> GetHealth(const Context& ctx, std::string_view node_id);
  // Three statements, not a batch (the first failure stops the rest): the
  // snapshot, the node's reported fields and last_seen, the metric point.
  Error ReportHealth(const Context& ctx, const HealthReport& report);
  // A limit outside 1..kHistoryRows reads kHistoryRows.
  Result<std::vector<MetricPoint>> MetricsHistory(const Context& ctx, std::string_view node_id, int64_t from_ms,
                                                  int64_t to_ms, int64_t limit);
  // Stores the significant processes of the sample; nothing when none are.
  Error RecordProcesses(const Context& ctx, std::string_view node_id, int64_t ts_ms,
                        const std::vector<ProcSample>& sample);
  // The sample stored at exactly ts_ms; empty when none. A stored sample
  // that does not decode is an error.
  Result<std::vector<ProcSample>> ProcessesAt(const Context& ctx, std::string_view node_id, int64_t ts_ms);
  // The summed use of the processes named exactly `name` per sample; a
  // sample without one gives no point.
  Result<std::vector<ProcTrendPoint>> ProcessTrend(const Context& ctx, std::string_view node_id, std::string_view name,
                                                   int64_t from_ms, int64_t to_ms);
  Error RecordLogs(const Context& ctx, std::string_view node_id, int64_t ts_ms, const std::vector<LogLine>& lines);
  // The lines of the window's batches ordered by their own time (ties keep
  // their order), at most kMaxLogLines, the newest; unreadable batches are
  // skipped.
  Result<std::vector<LogLine>> LogsSince(const Context& ctx, std::string_view node_id, int64_t from_ms, int64_t to_ms);

  // Desired-state releases (releases.cc). Node and owner are trimmed; every
  // write is one atomic batch with its "release.*" event, and a lost race is
  // ErrReleaseRace.
  Result<std::optional<Release>> releaseRow(const Context& ctx, std::string_view node, std::string_view owner);
  Result<std::optional<ReleaseStatus>> releaseStatusRow(const Context& ctx, std::string_view node,
                                                        std::string_view owner);
  // In the table's order.
  Result<std::vector<Release>> ListReleases(const Context& ctx, std::string_view node);
  // Over every release of the node, retracted ones too; 0 when none.
  Result<int64_t> MaxReleaseGeneration(const Context& ctx, std::string_view node);
  // The guarded write and its event that declare `resources` as the owner's
  // release (dropped resources become tombstones), for a writer's own batch;
  // nothing when the stored document already equals the new one.
  Result<ReleaseWrite> releaseStatements(const Context& ctx, std::string_view node, std::string_view owner,
                                         int64_t now_millis, const std::vector<planResource>& resources,
                                         std::string_view actor);
  Error SetRelease(const Context& ctx, std::string_view node, std::string_view owner, std::string_view actor,
                   const std::vector<planResource>& resources);
  // Drops the resource with key `rkey`; true when nothing of it remains,
  // false while its tombstone waits for the agent.
  Result<bool> releaseWithout(const Context& ctx, std::string_view node, std::string_view owner, std::string_view rkey,
                              std::string_view actor);
  // Asks the agent to remove the whole release; nothing when already asked.
  Error RetractRelease(const Context& ctx, std::string_view node, std::string_view owner, std::string_view actor);
  // Deletes a retracted release once the agent reported it removed at its
  // generation; ErrReleaseNotRemoved before. The status row stays.
  Error ReapRelease(const Context& ctx, std::string_view node, std::string_view owner);
  // Stores the agent's report (ErrStaleReleaseStatus for another
  // generation); "applied" on a present release also prunes its tombstones.
  Error UpsertReleaseStatus(const Context& ctx, std::string_view node, std::string_view owner, int64_t generation,
                            int step, std::string_view outcome, std::string_view message,
                            const std::vector<StepStatus>& steps, std::string_view actor);
  Result<ReleaseState> releaseState(const Context& ctx, std::string_view node, std::string_view owner);
  Result<ReleaseApplied> releaseApplied(const Context& ctx, std::string_view node, std::string_view owner);

  // Fills org_id of events written before the column existed; the number of
  // rows updated. Only a failed read of the events is an error.
  Result<int64_t> BackfillEventOrgs(const Context& ctx);

  // Data steps whose operations belong to the billing, plan and hosting
  // features; each tolerates being run again.
  Result<int64_t> BackfillLedgerOrgs(const Context& ctx);
  Result<int64_t> BackfillInvoiceParties(const Context& ctx);
  Error backfillCreditPolicies(const Context& ctx);
  Error stripMigrationSecrets(const Context& ctx);
  Error grandfatherSetupFees(const Context& ctx);
  Result<int64_t> BackfillPlanGroups(const Context& ctx);

  // The subscription's owner organisation; empty when the subscription is
  // missing or unreadable (no error).
  std::string ownerOrgOf(const Context& ctx, const std::string& sub_id);
  // Its payer, else its owner; ErrNoSuchSubscription when it does not exist.
  Result<std::string> payerOrgOf(const Context& ctx, const std::string& sub_id);
  // The billed-to and service-for parties of the subscription as JSON.
  Result<std::string> invoiceParties(const Context& ctx, const std::string& sub_id);

  // ---- Node fleet: nodes, groups, quotas, destroy preflight, origins ----
  // Node arguments are records as a lookup read them (ID, Rev, Name, Status,
  // GrpID and Grp are used); group and node ids are trimmed.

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
  // The database's own order; a limit or offset of 0 or less does not narrow.
  Result<std::vector<Node>> ListNodesPage(const Context& ctx, std::string_view group_id, int64_t limit, int64_t offset);
  // Sorted by "name", "group", "status", "created" or "last_seen" (any other
  // key: id order), ties in id order, then paged in memory; no key pages in
  // the database as ListNodesPage.
  Result<std::vector<Node>> ListNodesSorted(const Context& ctx, std::string_view group_id, std::string_view key,
                                            std::string_view direction, int64_t limit, int64_t offset);
  // The enrolment commit: the guarded update to "enrolled", its event, then
  // the caller's statements, in one batch; a lost race is ErrEnrollmentRaced.
  Error markEnrolled(const Context& ctx, std::string_view cert_fp, int64_t cert_expires, std::string_view device_fp,
                     const Node& node, const std::vector<std::string>& more);
  // Certificate hand-overs and their recovery (node_enrollments.cc,
  // node_cert_renewals.cc). A commit takes the node as read; its lost race
  // is ErrEnrollmentRaced, for renewals too. A recovery returns the
  // certificate the same key was given, within its window, while the node
  // still holds it; otherwise ErrEnrollmentRecoveryDenied or
  // ErrRenewalRecoveryDenied.
  Error CommitNodeEnrollment(const Context& ctx, const Node& node, std::string_view public_key_hash,
                             std::string_view device_fp, const IssuedCert& cert);
  Result<IssuedCert> RecoverNodeEnrollment(const Context& ctx, std::string_view node_id, std::string_view token_hash,
                                           std::string_view public_key_hash, std::string_view device_fp);
  Error CommitNodeCertificateRenewal(const Context& ctx, const Node& node, std::string_view public_key_hash,
                                     const IssuedCert& cert);
  Result<IssuedCert> RecoverNodeCertificate(const Context& ctx, std::string_view node_id,
                                            std::string_view old_fingerprint, std::string_view public_key_hash);
  // Nil when the node's last health snapshot lists every name in its
  // `delivery_capabilities`; ErrAgentTooOld (with the first missing name)
  // otherwise, or the read's error (agent_capabilities.cc).
  Error requireDeliveryCapabilities(const Context& ctx, std::string_view node_id,
                                    const std::vector<std::string>& names);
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
  // The authority's PEM texts, the key opened; a failed read is an error.
  Result<StoredCA> LoadCA(const Context& ctx);
  Error SaveCA(const Context& ctx, std::string_view cert_pem, std::string_view key_pem);

  // Groups (groups.cc). A taken name fails with dovrindb::ErrUniqueViolation.
  Result<Group> CreateGroup(const Context& ctx, std::string_view name, std::string_view color, int64_t created,
                            std::string_view actor);
  Result<Group> groupByName(const Context& ctx, std::string_view name);
  Result<Group> GroupByID(const Context& ctx, std::string_view id);
  // With each group's node count, from one read of every node's group id.
  Result<std::vector<Group>> ListGroups(const Context& ctx);
  Result<std::map<std::string, int64_t>> groupCounts(const Context& ctx);
  // Guarded by the group's revision (ErrGroupChanged); no change, no write.
  Error UpdateGroup(const Context& ctx, std::string_view name, std::string_view color, std::string_view actor,
                    const Group& group);
  // The group's nodes keep its id, which then names no group.
  Error DeleteGroup(const Context& ctx, std::string_view actor, const Group& group);

  // Lifecycle changes that cancel the node's pending commands
  // (node_lifecycle.cc):
  // back to "pending" with a new token and no certificate.
  Error ReissueToken(const Context& ctx, std::string_view token_hash, int64_t token_expires, std::string_view actor,
                     const Node& node);

  // Deletes the node with its origin, role assignments, logical-server
  // memberships and releases, after its platform DNS records are gone; its
  // addresses, telemetry and command history stay.
  Error DeleteNode(const Context& ctx, std::string_view actor, const Node& node);

  // The command queue (commands.cc). Queuing is serialised per node: an
  // identical pending command is returned instead of a second, and a node
  // holds at most kMaxPendingCommands pending (ErrTooManyPendingCommands).
  Result<NodeCommand> CreateCommandSpec(const Context& ctx, const Node& node, std::string_view action, int64_t pid,
                                        std::string_view signal, std::string_view pname, std::string_view spec,
                                        std::string_view requested_by);
  Result<NodeCommand> CreateCommand(const Context& ctx, const Node& node, std::string_view action, int64_t pid,
                                    std::string_view signal, std::string_view pname, std::string_view requested_by);
  // In table order; a limit below 1 means 16.
  Result<std::vector<NodeCommand>> PendingCommands(const Context& ctx, std::string_view node_id, int64_t limit);
  // False, without error, when another claimer, a cancel or a sweep won.
  Result<bool> ClaimCommand(const Context& ctx, const NodeCommand& cmd);
  // For a command read as "delivered"; a late result is dropped silently.
  Error CompleteCommand(const Context& ctx, bool ok, std::string_view result, const NodeCommand& cmd);
  // Times out what was delivered longer ago than the lease (2 minutes when
  // not positive), and extension invocations never claimed within max_age
  // (10 minutes when not positive).
  SweepResult SweepDeliveredCommands(const Context& ctx, std::chrono::milliseconds lease);
  SweepResult SweepPendingExtInvokes(const Context& ctx, std::chrono::milliseconds max_age);
  Result<NodeCommand> CommandByCommandID(const Context& ctx, std::string_view command_id);
  // The last `limit` commands (20 when below 1), newest first.
  Result<CommandPage> NodeCommandsPage(const Context& ctx, std::string_view node_id, int64_t limit);
  // What a role test's result records on its assignment; none for other
  // commands or when the assignment changed or went.
  std::vector<std::string> roleVerdictStmts(const Context& ctx, bool ok, std::string_view result,
                                            const NodeCommand& cmd);

  // Extension roles on nodes, read side (node_roles.cc).
  Result<std::vector<NodeExtension>> NodeExtensions(const Context& ctx, std::string_view node_id);

  // Read by the control API (control_reads.cc). The module of an installed
  // extension (id trimmed), nothing when none is stored; ErrWASMNotBytes for
  // a module cell that is not bytes.
  Result<std::optional<ExtensionModule>> ExtensionWASMByID(const Context& ctx, std::string_view ext_id);
  // The ids of committed, rolled back and terminated migrations whose detail
  // names the node as source or target, in table order; a detail that does
  // not decode fails the whole read.
  Result<std::vector<std::string>> FinishedTransfersForNode(const Context& ctx, std::string_view node_id);

  // Quotas (node_quotas.cc), checked against the capacity the node last
  // reported; each refusal is ErrInvalidNodeQuota wrapped with its reason.
  Error UpdateNodeQuotas(const Context& ctx, std::string_view node_id, int64_t cpu, int64_t mem_mb, int64_t disk_gb,
                         std::string_view actor);
  // Found only for a snapshot that decodes and reports its CPUs.
  std::optional<NodeCapacity> NodeCapacityOf(const Context& ctx, std::string_view node_id);

  // Destroy preflight (node_destroy.cc); reads only, the node unchecked.
  Result<NodeDestroyVerdict> NodeDestroyPreflight(const Context& ctx, std::string_view node_id);
  // The instances occupying a node: its rows not "removed", plus what live
  // migrations hold there (cloud_instances.cc).
  Result<std::vector<CloudInstance>> cloudInstancesOnNode(const Context& ctx, std::string_view node_id);

  // Installed extensions, read side (installed_extensions.cc).
  Result<std::optional<InstalledExtension>> installedRow(const Context& ctx, std::string_view ext_id);
  Result<std::vector<InstalledExtension>> ListInstalled(const Context& ctx);

  // Origins (node_origins.cc, node_origin_refresh.cc).
  Result<std::optional<OriginRow>> originRowOf(const Context& ctx, std::string_view node_id);
  Result<std::optional<NodeOrigin>> NodeOriginOf(const Context& ctx, std::string_view node_id);
  Result<std::vector<NodeOrigin>> ListNodeOrigins(const Context& ctx, std::string_view ext_id);
  // The installed, enabled extension when it implements compute-provider@1.
  Result<InstalledExtension> ComputeProvider(const Context& ctx, std::string_view ext_id);
  // Binds or rebinds the node; one provider server is bound to one node at
  // most, even when two bindings race.
  Result<NodeOrigin> SetNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view actor,
                                   const NodeOrigin& input);
  Error RefreshNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view region, std::string_view actor,
                          std::string_view description);
  Error ClearNodeOrigin(const Context& ctx, std::string_view node_id, std::string_view actor);
  // Asks the provider (the extension host, verb "describe") and refreshes the origin
  // with its answer; no origin or an unknown server changes nothing.
  Error RefreshOriginFromProvider(const Context& ctx, std::string_view node_id, std::string_view actor);
  // Why the node does not fit the placement's provider and regions; empty
  // when it fits.
  std::string placementReason(const Context& ctx, std::string_view node_id, const GrantPlacement& placement);

 private:
  friend Result<std::unique_ptr<Store>> Open(const Context& ctx, const config::Engine& eng, SchemaOutOfDate* schema);
  Store(std::unique_ptr<dovrindb::Pool> pool, config::Engine eng) : pool_(std::move(pool)), eng_(std::move(eng)) {}

  // Runs f (returning Error or Result<T>) on one connection: the borrowed
  // one, or one leased for the length of the call. f works on that
  // connection alone and never calls another operation of this Store, so no
  // caller holds two connections at once.
  template <typename F>
  auto withConn(const Context& ctx, F&& f) -> std::invoke_result_t<F&, dovrindb::Conn&> {
    if (borrowed_ != nullptr) return f(*borrowed_);
    auto lease = pool_->Acquire(ctx);
    if (!lease.ok()) return lease.error();
    return f(**lease);
  }

  Result<std::optional<JobOperation>> claimJobOperation(const Context& ctx, dovrindb::Conn& c, const std::string& key,
                                                        const std::string& worker, std::string_view runtime,
                                                        std::string_view policy, bool scan_queued);

  using OrgCache = std::map<std::string, std::string>;
  static std::string ownerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id);
  static Result<std::string> payerOrgOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id);
  static Result<std::string> invoicePartiesOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id);
  static std::string orgOfSubCached(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id, OrgCache& cache);

  // ---- Node fleet, on one connection ----
  int64_t nowSeconds() const { return NowMillis() / 1000; }
  Result<std::vector<Node>> nodesOn(const Context& ctx, dovrindb::Conn& c, const std::string& where);
  Result<Node> nodeOn(const Context& ctx, dovrindb::Conn& c, const std::string& where);
  // Fill group names and origins, reading only the rows of a single node.
  void resolveGroups(const Context& ctx, dovrindb::Conn& c, std::vector<Node>& nodes);
  void resolveOrigins(const Context& ctx, dovrindb::Conn& c, std::vector<Node>& nodes);
  void decorateOrigins(const Context& ctx, dovrindb::Conn& c, std::vector<NodeOrigin>& origins);
  static Result<Group> groupOn(const Context& ctx, dovrindb::Conn& c, const std::string& where);
  static Result<std::optional<OriginRow>> originRowOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);
  static Result<std::optional<InstalledExtension>> installedRowOn(const Context& ctx, dovrindb::Conn& c,
                                                                  std::string_view ext_id);
  static Result<std::vector<InstalledExtension>> listInstalledOn(const Context& ctx, dovrindb::Conn& c);
  static Result<std::vector<CloudInstance>> cloudInstancesOn(const Context& ctx, dovrindb::Conn& c,
                                                             std::string_view node_id);
  Result<std::optional<NodeOrigin>> nodeOriginOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);
  Result<std::vector<NodeExtension>> nodeExtensionsOn(const Context& ctx, dovrindb::Conn& c, std::string_view node_id);
  std::vector<std::string> roleVerdictOn(const Context& ctx, dovrindb::Conn& c, bool ok, std::string_view result,
                                         const NodeCommand& cmd);
  // Runs the change with every pending command of the node cancelled; a
  // command claimed meanwhile starts the next of three tries.
  Error withCanceledCommands(const Context& ctx, std::string_view actor, std::string_view reason, const Node& node,
                             const std::vector<std::string>& change);
  // A limit of 0 or less reads every pending command.
  static Result<std::vector<NodeCommand>> pendingCommandsOn(const Context& ctx, dovrindb::Conn& c,
                                                            const std::string& node, int64_t limit);
  Error removeNodeDNS(const Context& ctx, std::string_view node_id, std::string_view actor);
  // The lock that serialises queuing for one node; taken before a
  // connection is leased.
  Mutex& queueLock(const std::string& node_id);

  // Held from the check that a provider server is free to the batch that
  // binds it.
  Mutex origin_bind_mu_;
  Mutex queue_locks_mu_;
  std::map<std::string, std::unique_ptr<Mutex>> queue_locks_ QUARNEL_GUARDED_BY(queue_locks_mu_);

  std::unique_ptr<dovrindb::Pool> pool_;  // null for a borrowing store
  dovrindb::Conn* borrowed_ = nullptr;    // set for a borrowing store only
  config::Engine eng_;                    // empty for a borrowing store
};

inline const Error ErrNoSuchSubscription = Error::New("store: no such subscription", ErrorKind::kNotFound);

// Dials eng.Pool connections (at least one), each strict, serialised and
// reconnecting, then refuses a server that is too old and a schema at any
// revision but the build's; for the latter, `schema` (when given) receives
// the two revisions.
Result<std::unique_ptr<Store>> Open(const Context& ctx, const config::Engine& eng, SchemaOutOfDate* schema = nullptr);

// A private connection to database `db` (neither serialised nor
// reconnecting, no durability check); the caller owns and closes it.
Result<std::unique_ptr<dovrindb::Conn>> dial(const Context& ctx, const std::string& db, const config::Engine& eng);

// None when the reported version is kMinEngineVersion or newer.
Error CheckEngineVersion(std::string_view version);

// The first three dotted places of a version; what cannot be read is 0.
std::tuple<int64_t, int64_t, int64_t> engineVer(std::string_view version);

}  // namespace quarnel::store
