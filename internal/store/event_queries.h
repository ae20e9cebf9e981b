// Reads of the events table: one page of the log for the console, newest
// first, and the events from a point in time on for the notification job.
// Stateless; safe from any thread.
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

// One row of the log as the queries return it.
struct Event {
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
};

template <class F>
void JsonFields(F& f, Event& e) {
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
  std::vector<Event> events;  // newest first
  int64_t total = 0;          // matching events in all
};

}  // namespace quarnel::store
