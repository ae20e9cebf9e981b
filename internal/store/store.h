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
#include "base/sealed.h"
#include "base/time_source.h"
#include "config/config.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/pool.h"
#include "store/event_queries.h"
#include "store/event_tail.h"
#include "store/events.h"
#include "store/health.h"
#include "store/job_operations.h"
#include "store/jobs.h"
#include "store/logs.h"
#include "store/migrations.h"
#include "store/processes.h"
#include "store/releases.h"
#include "store/settings.h"
#include "store/users.h"

namespace quarnel::certificates {
class Manager;
}

namespace quarnel::store {

// Defined with the node command queue.
struct NodeCommand;

// Told when a hosted instance's setup link is issued; answers the recipients.
class SetupNotifier {
 public:
  virtual ~SetupNotifier() = default;
  virtual Result<std::string> SetupLinkIssued(const Context& ctx, const std::string& sub_id, const std::string& link,
                                              int64_t expires_ms) = 0;
};

struct ProvisionedServer {
  std::string NodeID;
  std::string ProviderRef;
};

struct FoundServer {
  std::string ProviderRef;
  std::string Location;
  std::string NodeID;
  bool Found = false;
};

// The lowest dovrin-db server version the store works with.
inline constexpr std::string_view kMinEngineVersion = "0.2.0";

class Store {
 public:
  // Start-up fills these before the store is shared; an empty one means the
  // service it stands for is not available. Borrowed, never owned.
  certificates::Manager* CloudTLS = nullptr;
  store::SetupNotifier* SetupNotifier = nullptr;

  // The hooks, in the order start-up fills them.
  std::function<Result<std::string>(const Context&, const std::string& ext_id, const std::string& request)> ExtRater;
  std::function<Result<std::string>(const Context&, const std::string& ext_id, const std::string& verb,
                                    const std::string& request)>
      ExtInvoker;
  std::function<Result<NodeCommand>(const Context&, const std::string& node_id, const std::string& ext_id,
                                    const std::string& verb, const std::string& payload, const std::string& request_key,
                                    const std::string& actor)>
      NodeVerb;
  // extension id, account, offer, location, server type, image, node name, group
  std::function<Result<ProvisionedServer>(const Context&, const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&)>
      CloudProvisionVPS;
  // extension id, account, server name
  std::function<Result<FoundServer>(const Context&, const std::string&, const std::string&, const std::string&)>
      CloudFindServer;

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
                    const Clock& clock = SystemClock());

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
