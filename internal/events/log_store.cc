#include "events/log_store.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/conn_ops.h"
#include "store/store.h"

namespace quarnel::events {

namespace {

constexpr std::string_view kEventColumns =
    "xid, event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, data";

// The first nine cells in kEventColumns order.
LogEvent eventFromRow(const dovrindb::Row& r) {
  LogEvent e;
  e.ID = store::cellText(r[0]);
  e.Type = store::cellText(r[1]);
  e.Version = dovrindb::AsInt64(r[2]);
  e.OccurredAt = dovrindb::AsInt64(r[3]);
  e.Producer = store::cellText(r[4]);
  e.Actor = store::cellText(r[5]);
  e.Aggregate = store::cellText(r[6]);
  e.AggregateID = store::cellText(r[7]);
  // The cell is embedded in replies as it stands, so only a whole JSON value
  // may pass: anything else could break the reply or add to it.
  std::string data = store::cellText(r[8]);
  e.Data = json::Raw{json::Parse(data).ok() ? std::move(data) : "{}"};
  return e;
}

std::string filterClause(std::string_view aggregate, std::string_view aggregate_id, std::string_view org_id,
                         const EventFilter& more) {
  std::string where;
  auto add = [&where](std::string_view column, std::string_view op, std::string_view value) {
    where += where.empty() ? " WHERE " : " AND ";
    where += std::string(column) + " " + std::string(op) + " " + dovrindb::Lit(value);
  };
  auto equal = [&add](std::string_view column, std::string_view value) {
    value = TrimSpace(value);
    if (!value.empty()) add(column, "=", value);
  };
  equal("aggregate", aggregate);
  equal("aggregate_id", aggregate_id);
  equal("org_id", org_id);
  equal("actor", more.actor);
  // A prefix is the range from itself up to the first text past all its
  // continuations: its last byte below 0xFF raised by one.
  std::string prefix(TrimSpace(more.type_prefix));
  if (!prefix.empty()) {
    add("event_type", ">=", prefix);
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (!prefix.empty()) {
      prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
      add("event_type", "<", prefix);
    }
  }
  return where;
}

}  // namespace

Result<EventPage> eventsPage(const Context& ctx, dovrindb::Conn& c, std::string_view aggregate,
                             std::string_view aggregate_id, std::string_view org_id, int64_t limit, int64_t offset,
                             const EventFilter& more) {
  std::string where = filterClause(aggregate, aggregate_id, org_id, more);
  Result<dovrindb::ResultSet> count = c.Query(ctx, "SELECT count(*) FROM events" + where);
  if (!count.ok()) return count.error();
  EventPage page;
  if (count->Rows.empty() || count->Rows[0].empty()) return page;
  page.total = dovrindb::AsInt64(count->Rows[0][0]);

  offset = std::max<int64_t>(offset, 0);
  int64_t remaining = page.total - offset;
  if (remaining <= 0) return page;
  if (limit <= 0) limit = 50;
  // The table answers oldest first, so the page is the tail of the first
  // `remaining` rows, read back to front.
  int64_t start = std::max<int64_t>(remaining - limit, 0);
  std::string stmt = Format("SELECT %s FROM events%s LIMIT %d", kEventColumns, where, remaining - start);
  if (start > 0) stmt += Format(" OFFSET %d", start);
  Result<dovrindb::ResultSet> rows = c.Query(ctx, stmt);
  if (!rows.ok()) return rows.error();
  for (auto it = rows->Rows.rbegin(); it != rows->Rows.rend(); ++it) {
    if (it->size() < 9) continue;
    page.events.push_back(eventFromRow(*it));
  }
  return page;
}

namespace {

// Appends the events of `where` in `order`, at most `limit`.
Error appendEvents(const Context& ctx, dovrindb::Conn& c, const std::string& where, std::string_view order,
                   int64_t limit, std::vector<LogEvent>& out) {
  Result<dovrindb::ResultSet> rows = c.Query(
      ctx,
      Format("SELECT %s, org_id, x_rev FROM events WHERE %s ORDER BY %s LIMIT %d", kEventColumns, where, order, limit));
  if (!rows.ok()) return rows.error();
  for (const dovrindb::Row& r : rows->Rows) {
    if (r.size() < 11) continue;
    LogEvent e = eventFromRow(r);
    e.OrgID = store::cellText(r[9]);
    e.Rev = dovrindb::AsInt64(r[10]);
    out.push_back(std::move(e));
  }
  return Error();
}

// The most events a read after a position in time takes in time order.
constexpr int64_t kTimeOrderRead = 500;

// The commit revision of event `id`; nothing when no event has that id.
Result<std::optional<int64_t>> eventRev(const Context& ctx, dovrindb::Conn& c, std::string_view id) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT x_rev FROM events WHERE xid = " + dovrindb::Lit(id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(dovrindb::AsInt64(rs->Rows[0][0]));
}

}  // namespace

Result<std::vector<LogEvent>> eventsAfterRev(const Context& ctx, dovrindb::Conn& c, int64_t rev, int64_t limit) {
  std::vector<LogEvent> events;
  if (limit <= 0) return events;
  if (Error err = appendEvents(ctx, c, Format("x_rev > %d", rev), "x_rev", limit, events)) return err;
  return events;
}

Result<std::vector<LogEvent>> eventsAfterTime(const Context& ctx, dovrindb::Conn& c, int64_t at, std::string_view id,
                                              int64_t limit) {
  std::vector<LogEvent> events;
  if (limit <= 0) return events;
  std::string later = Format("occurred_at >= %d", at);
  if (!id.empty()) {
    later = Format("occurred_at > %d", at);
    Result<std::optional<int64_t>> rev = eventRev(ctx, c, id);
    if (!rev.ok()) return rev.error();
    if (*rev) {
      if (Error err =
              appendEvents(ctx, c, Format("occurred_at = %d AND x_rev > %d", at, **rev), "x_rev", limit, events)) {
        return err;
      }
    }
  }
  // Read in time order, which the time's index serves, the later events are
  // all known when they are fewer than the read takes; more of them are
  // read in commit order instead, which may scan the table.
  std::vector<LogEvent> rest;
  if (Error err = appendEvents(ctx, c, later, "occurred_at, x_rev", kTimeOrderRead, rest)) return err;
  if (static_cast<int64_t>(rest.size()) >= kTimeOrderRead) {
    rest.clear();
    if (Error err = appendEvents(ctx, c, later, "x_rev", limit, rest)) return err;
  }
  events.insert(events.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  // Each part holds at least its first `limit` in commit order, so the
  // merge's first `limit` are those of the whole.
  std::stable_sort(events.begin(), events.end(), [](const LogEvent& a, const LogEvent& b) { return a.Rev < b.Rev; });
  if (static_cast<int64_t>(events.size()) > limit) events.resize(static_cast<size_t>(limit));
  return events;
}

Result<std::vector<LogEvent>> eventsSince(const Context& ctx, dovrindb::Conn& c, int64_t since_millis, int64_t limit) {
  if (limit <= 0) limit = 200;
  Result<dovrindb::ResultSet> rows = c.Query(
      ctx,
      Format("SELECT %s, org_id FROM events WHERE occurred_at >= %d LIMIT %d", kEventColumns, since_millis, limit));
  if (!rows.ok()) return rows.error();
  std::vector<LogEvent> events;
  for (const dovrindb::Row& r : rows->Rows) {
    if (r.size() < 10) continue;
    LogEvent e = eventFromRow(r);
    e.OrgID = store::cellText(r[9]);
    events.push_back(std::move(e));
  }
  return events;
}

Result<std::vector<LogEvent>> LogStore::EventsAfterRev(const Context& ctx, int64_t rev, int64_t limit) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return eventsAfterRev(ctx, c, rev, limit); });
}

Result<std::vector<LogEvent>> LogStore::EventsAfterTime(const Context& ctx, int64_t at, std::string_view id,
                                                        int64_t limit) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return eventsAfterTime(ctx, c, at, id, limit); });
}

Result<EventPage> LogStore::EventsPage(const Context& ctx, std::string_view aggregate, std::string_view aggregate_id,
                                       std::string_view org_id, int64_t limit, int64_t offset,
                                       const EventFilter& more) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return eventsPage(ctx, c, aggregate, aggregate_id, org_id, limit, offset, more);
  });
}

Result<std::vector<LogEvent>> LogStore::EventsSince(const Context& ctx, int64_t since_millis, int64_t limit) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return eventsSince(ctx, c, since_millis, limit); });
}

}  // namespace quarnel::events
