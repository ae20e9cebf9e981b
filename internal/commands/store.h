// The node command queue (table `node_commands`): one-shot commands the
// engine hands a node's agent, from queuing through claim and result to a
// final status. CommandStore holds the operations; every step is one
// guarded atomic batch with its event. Waking the node's long polls is the
// caller's business (commands::Notifier). Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time_source.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::commands {

struct NodeCommand {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string CommandID;  // "cmd_" + 16 hex
  std::string Node;
  std::string Action;
  int64_t PID = 0;
  std::string Signal;
  std::string PName;
  std::string Status;  // "pending", "delivered", "succeeded", "failed", "canceled", "timed_out"
  std::string RequestedBy;
  int64_t RequestedAt = 0;  // Unix milliseconds
  int64_t DeliveredAt = 0;
  int64_t CompletedAt = 0;
  std::string Result;
  std::string Spec;  // JSON text for the verbs that take one

  bool Terminal() const {
    return Status == "succeeded" || Status == "failed" || Status == "canceled" || Status == "timed_out";
  }
};

template <class F>
void JsonFields(F& f, NodeCommand& c) {
  f("id", c.CommandID);
  f("node", c.Node);
  f("action", c.Action);
  f("pid", c.PID, json::kOmitEmpty);
  f("signal", c.Signal, json::kOmitEmpty);
  f("pname", c.PName, json::kOmitEmpty);
  f("status", c.Status);
  f("requested_by", c.RequestedBy, json::kOmitEmpty);
  f("requested_at", c.RequestedAt);
  f("delivered_at", c.DeliveredAt, json::kOmitEmpty);
  f("completed_at", c.CompletedAt, json::kOmitEmpty);
  f("result", c.Result, json::kOmitEmpty);
  f("spec", c.Spec, json::kOmitEmpty);
}

// A node's most recent commands, newest first, and how many it has.
struct CommandPage {
  std::vector<NodeCommand> Commands;
  int64_t Total = 0;
};

// How many commands a sweep timed out, and the failure that ended it early.
struct SweepResult {
  int64_t TimedOut = 0;
  Error Err;
};

inline constexpr int kMaxPendingCommands = 32;

inline const Error ErrTooManyPendingCommands =
    Error::New("store: node has too many pending commands", ErrorKind::kUnavailable);
inline const Error ErrNoSuchCommand = Error::New("store: no such command", ErrorKind::kNotFound);
// The class of "store: node lifecycle kept racing command claims for <name>".
inline const Error ErrLifecycleRaced =
    Error::New("store: node lifecycle kept racing command claims", ErrorKind::kConflict);

// The two statements that cancel a command as read (guarded update, then
// its "command.canceled" event); touch no database.
std::vector<std::string> cancelCommandStmts(std::string_view actor, std::string_view reason, const NodeCommand& cmd,
                                            const TimeSource& time);

// 16 lower-case hex characters: the first 8 bytes of the SHA-256 of the
// configuration without surrounding white space.
std::string ConfigHash(std::string_view config);

// The node's pending commands in table order, on one connection; a limit of
// 0 or less reads every one.
Result<std::vector<NodeCommand>> pendingCommandsOn(const Context& ctx, dovrindb::Conn& c, const std::string& node,
                                                   int64_t limit);

class CommandVerdicts;

// The command queue over the store's connections. Built once at start-up
// and shared by every queuer: it holds the per-node locks that serialise
// queuing. A node is given by its id and name.
class CommandStore {
 public:
  // verdicts: borrowed, may be null; what the features above the queue
  // record of a completed command (verdicts.h).
  explicit CommandStore(store::Store& st, CommandVerdicts* verdicts = nullptr) : st_(st), verdicts_(verdicts) {}

  // Queuing is serialised per node: an
  // identical pending command is returned instead of a second, and a node
  // holds at most kMaxPendingCommands pending (ErrTooManyPendingCommands).
  Result<NodeCommand> CreateCommandSpec(const Context& ctx, std::string_view node_id, std::string_view node_name,
                                        std::string_view action, int64_t pid, std::string_view signal,
                                        std::string_view pname, std::string_view spec, std::string_view requested_by);
  Result<NodeCommand> CreateCommand(const Context& ctx, std::string_view node_id, std::string_view node_name,
                                    std::string_view action, int64_t pid, std::string_view signal,
                                    std::string_view pname, std::string_view requested_by);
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

 private:
  std::vector<std::string> roleVerdictOn(const Context& ctx, dovrindb::Conn& c, bool ok, std::string_view result,
                                         const NodeCommand& cmd);
  // The lock that serialises queuing for one node; taken before a
  // connection is leased.
  Mutex& queueLock(const std::string& node_id);

  store::Store& st_;
  CommandVerdicts* const verdicts_;
  Mutex queue_locks_mu_;
  std::map<std::string, std::unique_ptr<Mutex>> queue_locks_ QUARNEL_GUARDED_BY(queue_locks_mu_);
};

}  // namespace quarnel::commands
