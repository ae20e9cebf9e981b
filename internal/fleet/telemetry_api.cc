/*
 * Answers read requests for one node's stored telemetry and for the event log as JSON. A node
 * request first passes knownNode, which writes the 404 itself, then has its parameters read, and
 * then queries a store object built over store_ for that call. The rows are moved into a small
 * reply struct whose JsonFields sets the JSON keys, and a failed read becomes a bad gateway reply.
 * The event list skips the node check and pages by limit and offset.
 */
#include "fleet/telemetry_api.h"

#include "base/strings.h"
#include "events/log_store.h"
#include "fleet/nodes_api.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "panel/query.h"
#include "panel/reply.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using panel::Caller;

constexpr int64_t kDefaultMinutes = 60;
// One day: 24 × 60 minutes.
constexpr int64_t kMaxMetricMinutes = 1440;
// Fourteen days: 14 × 1440 minutes.
constexpr int64_t kMaxLogMinutes = 20160;
constexpr int64_t kMetricPoints = 5000;
constexpr int64_t kDefaultEvents = 50;
constexpr int64_t kMaxEvents = 200;

// Both ends are Unix-style millisecond values from the same clock, and `from` lies at least one
// minute before `to`.
struct Window {
  int64_t from = 0;
  int64_t to = 0;
};

// From now minus `mins` minutes to now; a value outside 1..max gives the
// default hour.
Window window(const http::Request& r, const TimeSource& time, int64_t max) {
  int64_t mins = panel::atoiDefault(r.Query("mins"), kDefaultMinutes);
  // Too large a value is not cut to the maximum: mins=2000 gives metrics 60 minutes, not 1440,
  // while logs accept it as it is.
  if (mins < 1 || mins > max) mins = kDefaultMinutes;
  // The clock is read once, so the window is exactly `mins` long; 60 minutes give 3,600,000 ms.
  const int64_t now = time.NowMillis();
  return {now - mins * 60'000, now};
}

struct PointsReply {
  std::vector<fleet::MetricPoint> points;
};
template <class F>
void JsonFields(F& f, PointsReply& r) {
  // The string is what clients read, so it has to stay the same even if the member is renamed.
  f("points", r.points);
}

struct ProcessesReply {
  std::vector<fleet::ProcSample> processes;
};
template <class F>
void JsonFields(F& f, ProcessesReply& r) {
  f("processes", r.processes);
}

// Uses the key "points" as PointsReply does, but for elements of another type, so the two replies
// are not interchangeable.
struct TrendReply {
  std::vector<fleet::ProcTrendPoint> points;
};
template <class F>
void JsonFields(F& f, TrendReply& r) {
  f("points", r.points);
}

struct LogsReply {
  std::vector<fleet::LogLine> logs;
};
template <class F>
void JsonFields(F& f, LogsReply& r) {
  f("logs", r.logs);
}

struct EventsReply {
  std::vector<events::LogEvent> events;
  // Taken from the page as the store reports it, not from the number of events in this reply.
  int64_t total = 0;
};
template <class F>
void JsonFields(F& f, EventsReply& r) {
  f("events", r.events);
  f("total", r.total);
}

}  // namespace

// The handlers capture `this`, so the object must outlive the routes. They ignore the caller and
// make no access decision of their own.
std::vector<panel::Route> TelemetryAPI::Routes() {
  return {
      {"GET /api/nodes/{id}/metrics", [this](auto& w, auto& r, const Caller&) { Metrics(w, r); }},
      {"GET /api/nodes/{id}/processes", [this](auto& w, auto& r, const Caller&) { Processes(w, r); }},
      {"GET /api/nodes/{id}/proc-trend", [this](auto& w, auto& r, const Caller&) { ProcTrend(w, r); }},
      {"GET /api/nodes/{id}/logs", [this](auto& w, auto& r, const Caller&) { Logs(w, r); }},
  };
}

// On false the reply has already been written, so a handler must return at once and write nothing
// more.
bool TelemetryAPI::knownNode(http::ResponseWriter& w, http::Request& r) {
  if (fleet::NodeStore(store_, {}).NodeByID(r.Ctx(), r.PathValue("id")).ok()) return true;
  panel::writeErr(w, 404, "no such node");
  return false;
}

void TelemetryAPI::Metrics(http::ResponseWriter& w, http::Request& r) {
  if (!knownNode(w, r)) return;
  Window win = window(r, time_, kMaxMetricMinutes);
  Result<std::vector<fleet::MetricPoint>> points =
      fleet::TelemetryStore(store_).MetricsHistory(r.Ctx(), r.PathValue("id"), win.from, win.to, kMetricPoints);
  // The returned call yields nothing; the return is there to keep a second reply from being
  // written after the error.
  if (!points.ok()) return panel::writeBadGateway(w, r, points.error());
  panel::writeJSON(w, PointsReply{std::move(*points)});
}

void TelemetryAPI::Processes(http::ResponseWriter& w, http::Request& r) {
  if (!knownNode(w, r)) return;
  // The default of 0 sends an absent ts into the same 400 as a zero or negative one.
  const int64_t ts = panel::atoiDefault(r.Query("ts"), 0);
  if (ts <= 0) return panel::writeErr(w, 400, "ts is required");
  Result<std::vector<fleet::ProcSample>> sample =
      fleet::TelemetryStore(store_).ProcessesAt(r.Ctx(), r.PathValue("id"), ts);
  if (!sample.ok()) return panel::writeBadGateway(w, r, sample.error());
  panel::writeJSON(w, ProcessesReply{std::move(*sample)});
}

void TelemetryAPI::ProcTrend(http::ResponseWriter& w, http::Request& r) {
  if (!knownNode(w, r)) return;
  const std::string name = r.Query("name");
  // Checked after the node, so an unknown node answers 404 even when the name is missing too.
  if (name.empty()) return panel::writeErr(w, 400, "name is required");
  Window win = window(r, time_, kMaxMetricMinutes);
  Result<std::vector<fleet::ProcTrendPoint>> points =
      fleet::TelemetryStore(store_).ProcessTrend(r.Ctx(), r.PathValue("id"), name, win.from, win.to);
  if (!points.ok()) return panel::writeBadGateway(w, r, points.error());
  panel::writeJSON(w, TrendReply{std::move(*points)});
}

void TelemetryAPI::Logs(http::ResponseWriter& w, http::Request& r) {
  if (!knownNode(w, r)) return;
  // Logs may reach back further than metrics, but without a usable `mins` they also cover one
  // hour.
  Window win = window(r, time_, kMaxLogMinutes);
  Result<std::vector<fleet::LogLine>> lines =
      fleet::TelemetryStore(store_).LogsSince(r.Ctx(), r.PathValue("id"), win.from, win.to);
  if (!lines.ok()) return panel::writeBadGateway(w, r, lines.error());
  panel::writeJSON(w, LogsReply{std::move(*lines)});
}

std::vector<panel::Route> EventLogAPI::Routes() {
  return {{"GET /api/events", [this](auto& w, auto& r, const Caller&) { List(w, r); }}};
}

void EventLogAPI::List(http::ResponseWriter& w, http::Request& r) {
  // Unlike the minutes of a window, too large a limit is cut to the maximum: limit=500 gives 200,
  // and no limit gives 50.
  const int64_t limit = std::min(panel::atoiDefault(r.Query("limit"), kDefaultEvents), kMaxEvents);
  const int64_t offset = panel::atoiDefault(r.Query("offset"), 0);
  // The type and the actor are used as sent, while the three filters passed below are trimmed
  // first.
  const std::string type_prefix = r.Query("type");
  const std::string actor = r.Query("actor");
  Result<events::EventPage> page =
      events::LogStore(store_).EventsPage(r.Ctx(), TrimSpace(r.Query("aggregate")), TrimSpace(r.Query("aggregate_id")),
                                          TrimSpace(r.Query("org")), limit, offset,
                                          {.type_prefix = type_prefix, .actor = actor});
  if (!page.ok()) return panel::writeBadGateway(w, r, page.error());
  panel::writeJSON(w, EventsReply{std::move(page->events), page->total});
}

}  // namespace quarnel::fleet
