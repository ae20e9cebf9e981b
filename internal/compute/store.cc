/*
 * Records provider operations as rows of provider_ops and reads them back as ProviderOp values. A
 * change that has an event goes into the same Atomic batch as that event, so the two are written
 * together or not at all. An operation is created, usually marked as dispatched and finally
 * settled; the last two steps find the row by the RowID and Rev the caller last read, so callers
 * must carry on with the row that the step before returned. Texts from outside enter the SQL
 * through Lit.
 */
#include "compute/store.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::compute {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

// The order of these 14 columns is a contract with scanOp, which reads them by position. The text
// ends before any WHERE so that opsWhere can append one.
constexpr std::string_view kSelectOp =
    "SELECT xid, x_rev, op_id, node, ext_id, account, kind, provider_ref, op_ref, status, requested_by, "
    "requested_at, updated, result FROM provider_ops";
// Operations of one millisecond keep the order they were recorded in (the
// database's own); a settlement moves no row.
constexpr std::string_view kOpOrder = " ORDER BY requested_at";

// Needs a row of at least 14 cells, which opsWhere checks. A column added to kSelectOp must go at
// the end, or every index after it shifts.
ProviderOp scanOp(const dovrindb::Row& r) {
  ProviderOp op;
  op.RowID = store::cellText(r[0]);
  op.Rev = AsInt64(r[1]);
  op.ID = store::cellText(r[2]);
  op.Node = store::cellText(r[3]);
  op.ExtID = store::cellText(r[4]);
  op.Account = store::cellText(r[5]);
  op.Kind = store::cellText(r[6]);
  op.ProviderRef = store::cellText(r[7]);
  op.OpRef = store::cellText(r[8]);
  op.Status = store::cellText(r[9]);
  op.RequestedBy = store::cellText(r[10]);
  op.RequestedAt = AsInt64(r[11]);
  op.Updated = AsInt64(r[12]);
  op.Result = store::cellText(r[13]);
  return op;
}

// The condition is appended as it stands, so it must begin with a space and have its values
// already quoted.
Result<std::vector<ProviderOp>> opsWhere(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectOp) + where);
  if (!rs.ok()) return rs.error();
  std::vector<ProviderOp> out;
  out.reserve(rs->Rows.size());
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 14) out.push_back(scanOp(r));
  }
  return out;
}

// The id is trimmed before the lookup, and an empty answer becomes ErrNoSuchProviderOp, so callers
// can tell a missing row from a failed query.
Result<ProviderOp> opOn(const Context& ctx, dovrindb::Conn& c, std::string_view op_id) {
  Result<std::vector<ProviderOp>> rows = opsWhere(ctx, c, " WHERE op_id=" + Lit(TrimSpace(op_id)));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return ErrNoSuchProviderOp;
  return std::move(rows->front());
}

bool isPower(std::string_view kind) { return kind.starts_with(kPowerKindPrefix); }

// The event of a settlement by kind and outcome.
std::string closingType(std::string_view kind, std::string_view status) {
  // Every status other than "done" takes the failure type, so "timed_out" yields node.power_failed
  // just as "failed" does.
  const bool done = status == kOpDone;
  if (isPower(kind)) return done ? "node.power_changed" : "node.power_failed";
  if (kind == kKindDelete) return done ? "node.server_deleted" : "node.server_delete_failed";
  // Kinds that are neither power nor delete end up here, which for the known kinds means "create".
  return done ? "node.server_ready" : "node.server_failed";
}

store::EventSpec opEvent(std::string type, const ProviderOp& op, std::string_view node_name, std::string dedupe,
                         const EventExtra& extra) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "node";
  e.AggregateID = op.Node;
  e.Actor = op.RequestedBy;
  e.DedupeKey = std::move(dedupe);
  e.Data = {{"node", op.Node}, {"action", opAction(op.Kind)}, {"provider_ref", op.ProviderRef}, {"op", op.ID}};
  // The settler passes an empty name when it could not read the node; the key is then left out
  // instead of being sent blank.
  if (!node_name.empty()) e.Data["name"] = std::string(node_name);
  // The extra entries come last and so replace a standard entry that has the same key.
  for (const auto& [key, value] : extra) e.Data[key] = value;
  return e;
}

}  // namespace

std::string opAction(std::string_view kind) {
  // "power.stop" becomes "stop", while "delete" has no prefix and stays whole.
  if (isPower(kind)) kind.remove_prefix(kPowerKindPrefix.size());
  return std::string(kind);
}

Result<ProviderOp> ProviderOpStore::CreateProviderOp(const Context& ctx, std::string_view node_name,
                                                     const ProviderOp& input) {
  ProviderOp op = input;
  op.ID = "pop_" + randHex(8);
  // Both times come from one reading of the clock. The settler measures the 15-minute deadline
  // from RequestedAt and the 60 seconds for unsent operations from Updated.
  op.RequestedAt = op.Updated = st_.NowMillis();
  op.Result.clear();
  if (op.Status.empty()) op.Status = std::string(kOpRequested);
  if (op.RequestedBy.empty()) op.RequestedBy = "system";
  std::vector<std::string> batch = {Format(
      "INSERT INTO provider_ops (op_id, node, ext_id, account, kind, provider_ref, op_ref, status, requested_by, "
      "requested_at, updated, result) VALUES (%s,%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,'')",
      Lit(op.ID), Lit(op.Node), Lit(op.ExtID), Lit(op.Account), Lit(op.Kind), Lit(op.ProviderRef), Lit(op.OpRef),
      Lit(op.Status), Lit(op.RequestedBy), op.RequestedAt, op.Updated)};
  // Creations, and operations recorded with a status other than "requested", get no opening event,
  // only the closing one when they are settled.
  if (op.Status == kOpRequested && (isPower(op.Kind) || op.Kind == kKindDelete)) {
    const std::string type = op.Kind == kKindDelete ? "node.server_delete_requested" : "node.power_requested";
    // The key is built from the operation's id and the step, so the opening and closing events of
    // one operation never share a key.
    batch.push_back(store::evInsert(opEvent(type, op, node_name, "pop:" + op.ID + ":requested", {}), st_.Time()));
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<ProviderOp> {
    if (Error err = c.Atomic(ctx, batch)) return err;
    // Reading the row back supplies its xid and revision, without which the later guarded updates
    // could not find it.
    return opOn(ctx, c, op.ID);
  });
}

Result<ProviderOp> ProviderOpStore::ProviderOpDispatched(const Context& ctx, std::string_view op_ref,
                                                         const ProviderOp& op) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<ProviderOp> {
    // The update matches only the revision the caller read, so a row that was settled in the
    // meantime is not set back to "running".
    Error err = c.Atomic(ctx, {Format("UPDATE provider_ops SET status=%s, op_ref=%s, updated=%d WHERE xid=%s AND "
                                      "x_rev=%d",
                                      Lit(kOpRunning), Lit(op_ref), st_.NowMillis(), Lit(op.RowID), op.Rev)});
    // After a lost race the method still goes on to read the row, so the caller sees the status
    // the other writer left.
    if (err && !store::lostRace(err)) return err;
    return opOn(ctx, c, op.ID);
  });
}

Error ProviderOpStore::SettleProviderOp(const Context& ctx, std::string_view status, std::string_view message,
                                        std::string_view node_name, const ProviderOp& op, const EventExtra& extra) {
  store::EventSpec ev = opEvent(closingType(op.Kind, status), op, node_name, "pop:" + op.ID + ":closed", extra);
  // Outcome and error are set after the extra entries were merged, so an extra entry cannot
  // override them.
  ev.Data["outcome"] = std::string(status);
  if (!message.empty() && status != kOpDone) ev.Data["error"] = std::string(message);
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    // Update and event stand or fall together: when the revision no longer matches, the closing
    // event is not written either.
    return c.Atomic(ctx, {Format("UPDATE provider_ops SET status=%s, updated=%d, result=%s WHERE xid=%s AND x_rev=%d",
                                 Lit(status), st_.NowMillis(), Lit(message), Lit(op.RowID), op.Rev),
                          store::evInsert(ev, st_.Time())});
  });
  // Suppose two callers both read revision 3 and settle. The first one changes the row, the second
  // no longer matches and gets success without a second event.
  if (store::lostRace(err)) return Error();
  return err;
}

Result<ProviderOp> ProviderOpStore::ProviderOpByID(const Context& ctx, std::string_view op_id) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return opOn(ctx, c, op_id); });
}

Result<std::vector<ProviderOp>> ProviderOpStore::OpenProviderOps(const Context& ctx) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<ProviderOp>> {
    Result<std::vector<ProviderOp>> open = opsWhere(ctx, c, " WHERE status=" + Lit(kOpRequested));
    if (!open.ok()) return open.error();
    Result<std::vector<ProviderOp>> running = opsWhere(ctx, c, " WHERE status=" + Lit(kOpRunning));
    if (!running.ok()) return running.error();
    open->insert(open->end(), std::make_move_iterator(running->begin()), std::make_move_iterator(running->end()));
    // Each query covers one status, so the joined list has to be sorted by request time. A stable
    // sort keeps the joined order for equal times.
    std::stable_sort(open->begin(), open->end(),
                     [](const ProviderOp& a, const ProviderOp& b) { return a.RequestedAt < b.RequestedAt; });
    return std::move(*open);
  });
}

Result<ProviderOpPage> ProviderOpStore::NodeProviderOps(const Context& ctx, std::string_view node_id, int64_t limit) {
  if (limit <= 0) limit = 10;
  const std::string node(TrimSpace(node_id));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<ProviderOpPage> {
    Result<dovrindb::ResultSet> count = c.Query(ctx, "SELECT count(*) FROM provider_ops WHERE node=" + Lit(node));
    if (!count.ok()) return count.error();
    ProviderOpPage page;
    if (!count->Rows.empty() && !count->Rows[0].empty()) page.Total = AsInt64(count->Rows[0][0]);
    if (page.Total == 0) return page;
    // The rows are read oldest first, so the latest ones are reached by skipping the rest. With 25
    // operations and a limit of 10, skip is 15 and the query takes LIMIT 10 OFFSET 15; with 4
    // operations, skip is 0 and the limit becomes 4.
    const int64_t skip = std::max<int64_t>(page.Total - limit, 0);
    std::string where = " WHERE node=" + Lit(node) + std::string(kOpOrder) + Format(" LIMIT %d", page.Total - skip);
    if (skip > 0) where += Format(" OFFSET %d", skip);
    Result<std::vector<ProviderOp>> rows = opsWhere(ctx, c, where);
    if (!rows.ok()) return rows.error();
    // Reversing here puts the newest first and also turns round operations of the same
    // millisecond, so the one recorded last leads.
    page.Ops.assign(std::make_move_iterator(rows->rbegin()), std::make_move_iterator(rows->rend()));
    return page;
  });
}

}  // namespace quarnel::compute
