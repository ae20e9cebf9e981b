/*
 * Builds the SQL that moves a command through the node_commands table and runs it on leased
 * connections. A command is written as pending, a claim makes it delivered, and a result, a sweep
 * or a cancel ends it. These updates match the row id and revision the caller read, so of two
 * callers with the same reading only one gets through; claims, results and sweeps take a lost race
 * as a normal outcome. Each change shares an atomic batch with its event.
 */
#include "commands/store.h"

#include <algorithm>

#include "base/log.h"
#include "base/openssl.h"
#include "base/random.h"
#include "base/strings.h"
#include "commands/verdicts.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "placement/roles.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::commands {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// scanCommand reads the cells by position, so a change to this column list or its order must be
// made there too.
constexpr std::string_view kSelectCommand =
    "SELECT xid, x_rev, command_id, node, action, pid, sig, pname, status, requested_by, requested_at, delivered_at, "
    "completed_at, result, spec FROM node_commands";
constexpr std::string_view kLeaseLost = "no result from the agent \u2014 delivery or its report may have been lost";

NodeCommand scanCommand(const dovrindb::Row& r) {
  NodeCommand c;
  c.ID = store::cellText(r[0]);
  c.Rev = AsInt64(r[1]);
  c.CommandID = store::cellText(r[2]);
  c.Node = store::cellText(r[3]);
  c.Action = store::cellText(r[4]);
  c.PID = AsInt64(r[5]);
  c.Signal = store::cellText(r[6]);
  c.PName = store::cellText(r[7]);
  c.Status = store::cellText(r[8]);
  c.RequestedBy = store::cellText(r[9]);
  c.RequestedAt = AsInt64(r[10]);
  c.DeliveredAt = AsInt64(r[11]);
  c.CompletedAt = AsInt64(r[12]);
  c.Result = store::cellText(r[13]);
  if (r.size() >= 15) c.Spec = store::cellText(r[14]);
  return c;
}

// Oldest first, as listings of a node's commands read them: by request
// time, and commands of one millisecond in the order they were queued (the
// database's own order; their ids are random).
constexpr std::string_view kCommandOrder = " ORDER BY requested_at";

// The where text is appended as it stands, so callers start it with a space and pass strings
// through Lit. Rows with fewer than 14 cells are skipped without failing the listing.
Result<std::vector<NodeCommand>> commandsWhere(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, Format("%s%s", kSelectCommand, where));
  if (!rs.ok()) return rs.error();
  std::vector<NodeCommand> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 14) out.push_back(scanCommand(r));
  }
  return out;
}

// The common part of a command's events; callers add what their step needs to Data. Success,
// failure, timeout and cancel share one dedupe key ending in :done, while requested and delivered
// have their own.
store::EventSpec commandEvent(std::string type, const NodeCommand& cmd, std::string_view actor, std::string dedupe) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "command";
  e.AggregateID = cmd.CommandID;
  e.Actor = std::string(actor);
  e.DedupeKey = std::move(dedupe);
  e.Data = {{"node", cmd.Node}, {"action", cmd.Action}};
  return e;
}

// Ends a command with status and result, guarded by the revision as read.
std::string finishStmt(const NodeCommand& cmd, std::string_view status, int64_t now, std::string_view result) {
  return Format("UPDATE node_commands SET status=%s, completed_at=%d, result=%s WHERE xid=%s AND x_rev=%d", Lit(status),
                now, Lit(result), Lit(cmd.ID), cmd.Rev);
}

// The requester is not compared, so when two users ask for the same thing the second is given the
// first one's command.
bool sameCommand(const NodeCommand& c, std::string_view action, int64_t pid, std::string_view signal,
                 std::string_view pname, std::string_view spec) {
  return c.Action == action && c.PID == pid && c.Signal == signal && c.PName == pname && c.Spec == spec;
}

// The hash of the configuration a role test was queued for. Left empty, it turns off the
// comparison in roleVerdictOn.
struct InvokeSpec {
  std::string config_hash;
};
template <class F>
void JsonFields(F& f, InvokeSpec& s) {
  f("config_hash", s.config_hash);
}

struct RoleResult {
  bool ok = false;
  std::string summary;
  std::string error;
  json::Raw facts;
};
template <class F>
void JsonFields(F& f, RoleResult& r) {
  f("ok", r.ok);
  f("summary", r.summary);
  f("error", r.error);
  f("facts", r.facts);
}

// Uses RoleResult's names for ok and error, so roleVerdictOn can read a sweep's result like one
// from the agent.
struct TimeoutResult {
  bool ok = false;
  std::string error;
};
template <class F>
void JsonFields(F& f, TimeoutResult& r) {
  f("ok", r.ok);
  f("error", r.error);
}

}  // namespace

// Run both statements in one atomic batch; apart, the event could be written for a cancel that
// lost its race.
std::vector<std::string> cancelCommandStmts(std::string_view actor, std::string_view reason, const NodeCommand& cmd,
                                            const TimeSource& time) {
  store::EventSpec ev = commandEvent("command.canceled", cmd, actor, "cmd:" + cmd.CommandID + ":done");
  ev.Data["reason"] = std::string(reason);
  return {finishStmt(cmd, "canceled", time.NowMillis(), reason), store::evInsert(ev, time)};
}

// Trimming first means that white space around a configuration does not count as a change. Whoever
// fills config_hash in a spec must use this same form, or roleVerdictOn drops the verdict.
std::string ConfigHash(std::string_view config) { return ossl::Sha256Hex(TrimSpace(config)).substr(0, 16); }

Result<std::vector<NodeCommand>> pendingCommandsOn(const Context& ctx, dovrindb::Conn& c, const std::string& node,
                                                   int64_t limit) {
  std::string where = " WHERE node = " + Lit(node) + " AND status = 'pending'" + std::string(kCommandOrder);
  if (limit > 0) where += Format(" LIMIT %d", limit);
  return commandsWhere(ctx, c, where);
}

// Locks are made on first use and not removed, so the returned reference lasts as long as the
// store object. The map's own lock covers only the lookup, so one busy node does not hold up
// another.
Mutex& CommandStore::queueLock(const std::string& node_id) {
  MutexLock lock(queue_locks_mu_);
  std::unique_ptr<Mutex>& mu = queue_locks_[node_id];
  if (!mu) mu = std::make_unique<Mutex>();
  return *mu;
}

// Looks for an equal pending command, checks the cap, then inserts and reads back. The node lock
// spans all of it, because these are separate statements. It works only among callers of the same
// CommandStore.
Result<NodeCommand> CommandStore::CreateCommandSpec(const Context& ctx, std::string_view node_id,
                                                    std::string_view node_name, std::string_view action, int64_t pid,
                                                    std::string_view signal, std::string_view pname,
                                                    std::string_view spec, std::string_view requested_by) {
  const std::string node(node_id);
  // Serialised per node: two quick presses must find each other, and
  // concurrent requests must not pass the cap together.
  MutexLock lock(queueLock(node));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<NodeCommand> {
    Result<std::vector<NodeCommand>> pending = pendingCommandsOn(ctx, c, node, kMaxPendingCommands);
    if (!pending.ok()) return pending.error();
    // The search comes before the cap: with 32 commands pending, repeating one of them still
    // returns it, and only a new one is refused.
    for (const NodeCommand& p : *pending) {
      if (sameCommand(p, action, pid, signal, pname, spec)) return p;
    }
    if (pending->size() >= static_cast<size_t>(kMaxPendingCommands)) return ErrTooManyPendingCommands;
    NodeCommand cmd;
    cmd.CommandID = "cmd_" + randHex(8);
    cmd.Node = node;
    cmd.Action = std::string(action);
    cmd.PID = pid;
    cmd.Signal = std::string(signal);
    cmd.PName = std::string(pname);
    cmd.Status = "pending";
    cmd.RequestedBy = std::string(requested_by);
    cmd.RequestedAt = st_.NowMillis();
    cmd.Spec = std::string(spec);
    store::EventSpec ev = commandEvent("command.requested", cmd, requested_by, "cmd:" + cmd.CommandID + ":requested");
    ev.Data["node_name"] = std::string(node_name);
    if (cmd.Action == "kill") {
      ev.Data["pid"] = cmd.PID;
      ev.Data["signal"] = cmd.Signal;
      if (!cmd.PName.empty()) ev.Data["process"] = cmd.PName;
    }
    Error err = c.Atomic(
        ctx, {Format("INSERT INTO node_commands (command_id, node, action, pid, sig, pname, status, requested_by, "
                     "requested_at, delivered_at, completed_at, result, spec) VALUES "
                     "(%s,%s,%s,%d,%s,%s,'pending',%s,%d,0,0,'',%s)",
                     Lit(cmd.CommandID), Lit(cmd.Node), Lit(cmd.Action), cmd.PID, Lit(cmd.Signal), Lit(cmd.PName),
                     Lit(cmd.RequestedBy), cmd.RequestedAt, Lit(cmd.Spec)),
              store::evInsert(ev, st_.Time())});
    if (err) return err;
    // The insert does not set the row id and revision, which a later claim or cancel needs, so the
    // stored row is returned and not cmd.
    Result<std::vector<NodeCommand>> stored = commandsWhere(ctx, c, " WHERE command_id = " + Lit(cmd.CommandID));
    if (!stored.ok()) return stored.error();
    if (stored->empty()) return ErrNoSuchCommand;
    return std::move(stored->front());
  });
}

Result<NodeCommand> CommandStore::CreateCommand(const Context& ctx, std::string_view node_id,
                                                std::string_view node_name, std::string_view action, int64_t pid,
                                                std::string_view signal, std::string_view pname,
                                                std::string_view requested_by) {
  return CreateCommandSpec(ctx, node_id, node_name, action, pid, signal, pname, "", requested_by);
}

Result<std::vector<NodeCommand>> CommandStore::PendingCommands(const Context& ctx, std::string_view node_id,
                                                               int64_t limit) {
  std::string node(TrimSpace(node_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return pendingCommandsOn(ctx, c, node, limit < 1 ? 16 : limit); });
}

// The update tests the revision and not the status, so cmd must have been read as pending.
// Afterwards cmd still holds the old revision; read the command again before completing it.
Result<bool> CommandStore::ClaimCommand(const Context& ctx, const NodeCommand& cmd) {
  store::EventSpec ev =
      commandEvent("command.delivered", cmd, "node:" + cmd.Node, "cmd:" + cmd.CommandID + ":delivered");
  std::vector<std::string> batch{
      Format("UPDATE node_commands SET status='delivered', delivered_at=%d WHERE xid=%s AND x_rev=%d", st_.NowMillis(),
             Lit(cmd.ID), cmd.Rev),
      store::evInsert(ev, st_.Time())};
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
  if (store::lostRace(err)) return false;
  if (err) return err;
  return true;
}

// Works out the statements that record a role test's outcome on its assignment, but runs none of
// them. The caller adds them to the batch that ends the command, so a lost race drops the verdict
// too. Unreadable assignments give an empty list, so they do not keep the command from finishing.
std::vector<std::string> CommandStore::roleVerdictOn(const Context& ctx, dovrindb::Conn& c, bool ok,
                                                     std::string_view result, const NodeCommand& cmd) {
  if (cmd.Action != "ext.invoke" || !cmd.PName.starts_with("asg:")) return {};
  // The name is split at the first colon after the prefix: asg:n1:db:main gives node n1 and
  // extension db:main.
  std::string_view rest = std::string_view(cmd.PName).substr(4);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  std::string node(rest.substr(0, colon)), ext(rest.substr(colon + 1));
  InvokeSpec spec;
  // A spec that does not parse is reset, so half-read fields are not used and the hash check below
  // is skipped.
  if (json::Decode(cmd.Spec, spec)) spec = InvokeSpec{};
  Result<std::vector<placement::NodeExtension>> assignments = placement::nodeExtensionsOn(ctx, c, node);
  if (!assignments.ok()) {
    log::Warn("role verdict: assignment unreadable", {{"node", node}, {"ext", ext}, {"err", assignments.error()}});
    return {};
  }
  bool assigned = false;
  for (const placement::NodeExtension& a : *assignments) {
    if (a.ExtID != ext) continue;
    assigned = true;
    // A verdict belongs to the configuration that was tested; recording it now would mark the new
    // configuration with the old one's outcome.
    if (!spec.config_hash.empty() && ConfigHash(a.Config.text) != spec.config_hash) {
      log::Info("role verdict dropped: the assignment changed while the test ran", {{"node", node}, {"ext", ext}});
      return {};
    }
  }
  if (!assigned) return {};
  RoleResult verdict;
  // A result that does not parse counts as a failure even when ok is true, and its raw text
  // becomes the message.
  if (json::Decode(result, verdict)) verdict = RoleResult{};
  const bool passed = ok && verdict.ok;
  std::string message = passed ? verdict.summary : (verdict.error.empty() ? std::string(result) : verdict.error);
  std::vector<std::string> stmts =
      placement::roleStateStmts(node, ext, passed ? "ok" : "error", message, st_.Time(), cmd.CommandID);
  std::string facts(TrimSpace(verdict.facts.text));
  // Facts are stored after a failed test as well; missing, null or unparsable ones add no
  // statement.
  if (!facts.empty() && facts != "null" && json::Parse(facts).ok()) stmts.push_back(placement::factsStmt(node, ext, facts));
  return stmts;
}

// Leases a connection of its own. If that fails the list is empty, just as when there is nothing
// to record.
std::vector<std::string> CommandStore::roleVerdictStmts(const Context& ctx, bool ok, std::string_view result,
                                                        const NodeCommand& cmd) {
  return st_
      .WithConn(
          ctx,
          [&](dovrindb::Conn& c) -> Result<std::vector<std::string>> { return roleVerdictOn(ctx, c, ok, result, cmd); })
      .value_or({});
}

Error CommandStore::CompleteCommand(const Context& ctx, bool ok, std::string_view result, const NodeCommand& cmd) {
  store::EventSpec ev = commandEvent(ok ? "command.succeeded" : "command.failed", cmd, "node:" + cmd.Node,
                                     "cmd:" + cmd.CommandID + ":done");
  if (!result.empty()) ev.Data["result"] = std::string(result);
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    std::vector<std::string> batch{finishStmt(cmd, ok ? "succeeded" : "failed", st_.NowMillis(), result),
                                   store::evInsert(ev, st_.Time())};
    std::vector<std::string> verdict = roleVerdictOn(ctx, c, ok, result, cmd);
    batch.insert(batch.end(), verdict.begin(), verdict.end());
    // These statements join the same batch, so if one fails the command is not completed either.
    if (verdicts_ != nullptr) {
      std::vector<std::string> more = verdicts_->VerdictStmts(ctx, c, ok, result, cmd);
      batch.insert(batch.end(), more.begin(), more.end());
    }
    return c.Atomic(ctx, batch);
  });
  // The row moved on (timed out, cancelled): the late result is dropped.
  if (store::lostRace(err)) return Error();
  return err;
}

// Looks at up to 100 delivered commands and ends each in its own batch. An error stops the sweep
// but keeps what was already ended, and TimedOut still counts it.
SweepResult CommandStore::SweepDeliveredCommands(const Context& ctx, std::chrono::milliseconds lease) {
  if (lease.count() <= 0) lease = std::chrono::minutes(2);
  SweepResult out;
  out.Err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    const int64_t cutoff = st_.NowMillis() - lease.count();
    Result<std::vector<NodeCommand>> delivered = commandsWhere(ctx, c, " WHERE status = 'delivered' LIMIT 100");
    if (!delivered.ok()) return delivered.error();
    for (const NodeCommand& cmd : *delivered) {
      // With a lease of 120000 and the clock at 500000 the cutoff is 380000: a command delivered
      // at 379999 is ended, one at 380000 is left. Rows without a delivery time are passed over.
      if (cmd.DeliveredAt <= 0 || cmd.DeliveredAt >= cutoff) continue;
      store::EventSpec ev = commandEvent("command.timed_out", cmd, "system", "cmd:" + cmd.CommandID + ":done");
      ev.Data["delivered_at"] = cmd.DeliveredAt;
      Error err =
          c.Atomic(ctx, {finishStmt(cmd, "timed_out", st_.NowMillis(), kLeaseLost), store::evInsert(ev, st_.Time())});
      if (store::lostRace(err)) continue;
      if (err) return err;
      ++out.TimedOut;
    }
    return Error();
  });
  return out;
}

SweepResult CommandStore::SweepPendingExtInvokes(const Context& ctx, std::chrono::milliseconds max_age) {
  if (max_age.count() <= 0) max_age = std::chrono::minutes(10);
  // Shaped like an agent's report, because roleVerdictOn takes the assignment's message from its
  // error field.
  const std::string result = json::Encode(
      TimeoutResult{false, Format("the node did not pick up the test within %s \u2014 is it connected? run it again",
                                  std::chrono::duration_cast<std::chrono::seconds>(max_age))});
  SweepResult out;
  out.Err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    const int64_t cutoff = st_.NowMillis() - max_age.count();
    // Only extension invocations time out here; other verbs wait for their
    // claim however old, and must not hide them from the sweep.
    Result<std::vector<NodeCommand>> pending =
        commandsWhere(ctx, c, " WHERE status = 'pending' AND action = 'ext.invoke' LIMIT 200");
    if (!pending.ok()) return pending.error();
    for (const NodeCommand& cmd : *pending) {
      if (cmd.RequestedAt <= 0 || cmd.RequestedAt >= cutoff) continue;
      store::EventSpec ev = commandEvent("command.timed_out", cmd, "system", "cmd:" + cmd.CommandID + ":done");
      ev.Data["requested_at"] = cmd.RequestedAt;
      ev.Data["reason"] = "never claimed";
      std::vector<std::string> batch{finishStmt(cmd, "timed_out", st_.NowMillis(), result),
                                     store::evInsert(ev, st_.Time())};
      // A test that was never claimed counts as failed, so its assignment gets the error state in
      // the same batch, unless its configuration has changed since.
      std::vector<std::string> verdict = roleVerdictOn(ctx, c, false, result, cmd);
      batch.insert(batch.end(), verdict.begin(), verdict.end());
      Error err = c.Atomic(ctx, batch);
      // The command was claimed or ended after it was read, so it is not counted and the sweep
      // goes on.
      if (store::lostRace(err)) continue;
      if (err) return err;
      ++out.TimedOut;
    }
    return Error();
  });
  return out;
}

Result<NodeCommand> CommandStore::CommandByCommandID(const Context& ctx, std::string_view command_id) {
  std::string where = " WHERE command_id = " + Lit(TrimSpace(command_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<NodeCommand> {
    Result<std::vector<NodeCommand>> rows = commandsWhere(ctx, c, where);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return ErrNoSuchCommand;
    return std::move(rows->front());
  });
}

// Reads the end of the oldest-first list and turns it round. A total of 45 with limit 20 skips 25
// and reads 20; a total of 5 skips none and reads 5.
Result<CommandPage> CommandStore::NodeCommandsPage(const Context& ctx, std::string_view node_id, int64_t limit) {
  if (limit < 1) limit = 20;
  std::string node(TrimSpace(node_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<CommandPage> {
    Result<dovrindb::ResultSet> count = c.Query(ctx, "SELECT count(*) FROM node_commands WHERE node = " + Lit(node));
    if (!count.ok()) return count.error();
    CommandPage page;
    if (!count->Rows.empty() && !count->Rows[0].empty()) page.Total = AsInt64(count->Rows[0][0]);
    if (page.Total == 0) return page;
    const int64_t skip = std::max<int64_t>(page.Total - limit, 0);
    // The window is cut from the count, so a command queued between the two queries sorts behind
    // it and the page still agrees with Total.
    std::string where =
        " WHERE node = " + Lit(node) + std::string(kCommandOrder) + Format(" LIMIT %d", page.Total - skip);
    if (skip > 0) where += Format(" OFFSET %d", skip);
    Result<std::vector<NodeCommand>> rows = commandsWhere(ctx, c, where);
    if (!rows.ok()) return rows.error();
    // Reversing also turns round commands of the same millisecond, which a descending sort by time
    // alone would not promise.
    page.Commands.assign(std::make_move_iterator(rows->rbegin()), std::make_move_iterator(rows->rend()));
    return page;
  });
}

}  // namespace quarnel::commands
