// Reads of the events table: one page of the log for the console, newest
// first, the events from a point in time on, and the events after a
// position in commit order for the notification job;
// on a bare connection for the event tail and the tests. Stateless; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::events {

// One row of the log as the queries return it.
struct LogEvent {
  std::string ID;  // the row's xid
  std::string Type;
  int64_t Version = 0;
  int64_t OccurredAt = 0;  // Unix milliseconds
  std::string Producer;
  std::string Actor;
  std::string Aggregate;
  std::string AggregateID;
  json::Raw Data{"{}"};  // embedded as JSON, not as a string; "{}" unless the cell is JSON
  std::string OrgID;
  int64_t Rev = 0;  // the row's x_rev, its place in commit order; filled by the reads after a position only
};

template <class F>
void JsonFields(F& f, LogEvent& e) {
  f("id", e.ID);
  f("type", e.Type);
  f("version", e.Version);
  f("occurred_at", e.OccurredAt);
  f("producer", e.Producer);
  f("actor", e.Actor);
  f("aggregate", e.Aggregate);
  f("aggregate_id", e.AggregateID);
  f("data", e.Data);
  f("org_id", e.OrgID, json::kOmitEmpty);
}

struct EventPage {
  std::vector<LogEvent> events;  // newest first
  int64_t total = 0;          // matching events in all
};

// The audit log's further narrowing: events whose type begins with
// `type_prefix`, of one `actor`.
struct EventFilter {
  std::string_view type_prefix;
  std::string_view actor;
};

// Blank filters do not narrow; a limit of 0 or less means 50, a negative
// offset 0. The offset counts back from the newest matching event.
Result<EventPage> eventsPage(const Context& ctx, dovrindb::Conn& c, std::string_view aggregate,
                             std::string_view aggregate_id, std::string_view org_id, int64_t limit, int64_t offset,
                             const EventFilter& more = {});

// Events at or after `since_millis`, in the table's order; a limit of 0 or
// less means 200.
Result<std::vector<LogEvent>> eventsSince(const Context& ctx, dovrindb::Conn& c, int64_t since_millis, int64_t limit);

// Up to `limit` events committed after revision `rev`, in commit order.
// The database hands out x_rev at commit, so an event whose batch commits
// late still lands after every position read before it.
Result<std::vector<LogEvent>> eventsAfterRev(const Context& ctx, dovrindb::Conn& c, int64_t rev, int64_t limit);

// Up to `limit` events after a position in time, in commit order: the rest
// of millisecond `at` committed after event `id` (all of it for an empty
// id; none of it for an id no event has), and every later millisecond.
Result<std::vector<LogEvent>> eventsAfterTime(const Context& ctx, dovrindb::Conn& c, int64_t at, std::string_view id,
                                              int64_t limit);

// The number of rows of events.
Result<int64_t> eventCount(const Context& ctx, dovrindb::Conn& c);

struct EventTip {
  int64_t count = 0;
  int64_t rev = 0;  // x_rev of the table's last row; 0 when empty
};
Result<EventTip> eventTip(const Context& ctx, dovrindb::Conn& c);

// The events table's reads over the store's connections.
class LogStore {
 public:
  explicit LogStore(store::Store& st) : st_(st) {}

  Result<EventPage> EventsPage(const Context& ctx, std::string_view aggregate, std::string_view aggregate_id,
                               std::string_view org_id, int64_t limit, int64_t offset,
                               const EventFilter& more = {}) const;
  Result<std::vector<LogEvent>> EventsSince(const Context& ctx, int64_t since_millis, int64_t limit) const;
  Result<std::vector<LogEvent>> EventsAfterRev(const Context& ctx, int64_t rev, int64_t limit) const;
  Result<std::vector<LogEvent>> EventsAfterTime(const Context& ctx, int64_t at, std::string_view id,
                                                int64_t limit) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::events
