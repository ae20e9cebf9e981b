/*
 * Reads and writes the rows of the jobs table. Reads take two shapes: JobRow for display and
 * operator edits, and JobExecution, which also carries the row id and revision that a later
 * guarded update has to name. Every edit by an actor sends its UPDATE and a matching event in one
 * Atomic batch, so the change and its record go together. The definition and runtime edits also
 * tie their UPDATE to the revision they read and run under retryRaces, which starts again from a
 * new read when another writer got there first.
 */
#include "jobs/store.h"

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::jobs {

namespace {

using dovrindb::AsInt64;
using dovrindb::Lit;

constexpr std::string_view kCommandSweeper = "command-sweeper";
constexpr std::string_view kLocalRuntime = "local";

// Fills only the fields that job events share; the caller adds Data, and a DedupeKey where it
// needs one.
store::EventSpec jobEvent(std::string type, const std::string& key, std::string_view actor) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "job";
  e.AggregateID = key;
  e.Actor = std::string(actor);
  return e;
}

// Looks the key up with surrounding spaces trimmed, so " a " finds the job stored as "a". Callers
// that go on to write use the Key of the returned row, not their own argument.
Result<JobRow> jobByKeyOn(const Context& ctx, dovrindb::Conn& c, std::string_view key) {
  auto rs = c.Query(ctx, Format("SELECT %s FROM jobs WHERE jkey = %s", kJobColumns, Lit(TrimSpace(key))));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty()) return ErrNoSuchJob;
  return scanJob(rs->Rows.front());
}

}  // namespace

JobRow scanJob(const dovrindb::Row& r) {
  JobRow j;
  // A row with fewer columns than kJobColumns names yields a default JobRow with an empty Key, not
  // an error. The indexes below follow the order of that list, so the two must change together.
  if (r.size() < 11) return j;
  j.Key = store::cellText(r[0]);
  j.Enabled = AsInt64(r[1]) != 0;
  j.IntervalSec = AsInt64(r[2]);
  j.Params = store::cellText(r[3]);
  j.LastRun = AsInt64(r[4]);
  j.LastStatus = store::cellText(r[5]);
  j.LastSummary = store::cellText(r[6]);
  j.LastError = store::cellText(r[7]);
  j.LastDurationMs = AsInt64(r[8]);
  j.RunCount = AsInt64(r[9]);
  j.ActiveOperationID = store::cellText(r[10]);
  return j;
}

Result<JobExecution> jobExecutionRow(const Context& ctx, dovrindb::Conn& c, std::string_view key) {
  auto rs =
      c.Query(ctx, Format("SELECT xid, x_rev, active_operation_id, next_due_ms, enabled, interval_sec, run_count, "
                          "operation_sequence, execution_runtime, params, definition_version FROM jobs WHERE "
                          "jkey = %s",
                          Lit(key)));
  if (!rs.ok()) return rs.error();
  // A row too short to read is reported like a missing one, so callers never decide on a
  // half-filled view.
  if (rs->Rows.empty() || rs->Rows.front().size() < 11) return ErrNoSuchJob;
  const dovrindb::Row& r = rs->Rows.front();
  JobExecution v;
  v.xid = store::cellText(r[0]);
  v.rev = AsInt64(r[1]);
  v.active_operation_id = store::cellText(r[2]);
  v.next_due_ms = AsInt64(r[3]);
  v.enabled = AsInt64(r[4]) == 1;
  v.interval_sec = AsInt64(r[5]);
  v.run_count = AsInt64(r[6]);
  v.operation_sequence = AsInt64(r[7]);
  v.execution_runtime = store::cellText(r[8]);
  // The defaults are applied on reading and not written back, so callers compare against "local"
  // and 1 without handling blank columns themselves.
  if (v.execution_runtime.empty()) v.execution_runtime = kLocalRuntime;
  v.params = store::cellText(r[9]);
  v.definition_version = AsInt64(r[10]);
  if (v.definition_version == 0) v.definition_version = 1;
  return v;
}

// The revision in the WHERE clause makes the view single-use: once this update has been applied, a
// further write needs a new jobExecutionRow.
std::string jobGuard(std::string_view assignments, const JobExecution& view) {
  return Format("UPDATE jobs SET %s WHERE xid = %s AND x_rev = %d", assignments, Lit(view.xid), view.rev);
}

Error JobStore::EnsureJob(const Context& ctx, std::string_view key, std::chrono::nanoseconds default_interval) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<JobRow> existing = jobByKeyOn(ctx, c, key);
    if (existing.ok()) return Error();
    // Only a definite "not found" leads to the insert; after another error it is unknown whether
    // the row exists.
    if (!Is(existing.error(), ErrNoSuchJob)) return existing.error();
    // The cast drops fractions: 1500 ms becomes 1 second, while 500 ms becomes 0 and is then
    // raised to 1, the lowest interval a claim accepts.
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(default_interval).count();
    if (secs <= 0) secs = 1;
    return c.Exec(ctx, Format("INSERT INTO jobs (jkey, enabled, interval_sec, params, last_run, last_status, "
                              "last_summary, last_error, last_duration_ms, run_count) VALUES (%s, 1, %d, '{}', 0, "
                              "'', '', '', 0, 0)",
                              Lit(key), secs));
  });
}

Result<JobRow> JobStore::JobByKey(const Context& ctx, std::string_view key) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return jobByKeyOn(ctx, c, key); });
}

Result<std::vector<JobRow>> JobStore::ListJobs(const Context& ctx) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<JobRow>> {
    auto rs = c.Query(ctx, Format("SELECT %s FROM jobs", kJobColumns));
    if (!rs.ok()) return rs.error();
    std::vector<JobRow> out;
    for (const dovrindb::Row& r : rs->Rows) out.push_back(scanJob(r));
    return out;
  });
}

Error JobStore::UpdateJobConfig(const Context& ctx, std::string_view key, bool enabled, int64_t interval_sec,
                                std::string_view actor) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<JobRow> job = jobByKeyOn(ctx, c, key);
    if (!job.ok()) return job.error();
    // Checked after the lookup, so an unknown key answers ErrNoSuchJob even when the interval is
    // out of range as well.
    if (interval_sec < 1 || interval_sec > kMaxJobIntervalSec) return store::ErrInvalidPlanSpec;
    store::EventSpec ev = jobEvent("job.updated", job->Key, actor);
    ev.Data = {{"job", job->Key}, {"enabled", enabled}, {"interval_sec", interval_sec}};
    return c.Atomic(ctx, {Format("UPDATE jobs SET enabled = %d, interval_sec = %d WHERE jkey = %s", enabled ? 1 : 0,
                                 interval_sec, Lit(job->Key)),
                          store::evInsert(ev, st_.Time())});
  });
}

Error JobStore::UpdateJobParams(const Context& ctx, std::string_view key,
                                const std::map<std::string, nlohmann::json>& params, std::string_view actor) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    Result<JobRow> job = jobByKeyOn(ctx, c, key);
    if (!job.ok()) return job.error();
    // With exceptions turned off, text that does not parse gives a discarded value. That is not an
    // object, so the merge then starts from an empty one, as it does for stored arrays or plain
    // values.
    nlohmann::json merged = nlohmann::json::parse(job->Params, nullptr, false);
    if (!merged.is_object()) merged = nlohmann::json::object();
    nlohmann::json given = nlohmann::json::object();
    nlohmann::json keys = nlohmann::json::array();
    // Merging is by top-level key: stored {"a":1,"b":2} with given {"b":3} becomes {"a":1,"b":3}.
    // A nested object is replaced whole. The event records just the given part.
    for (const auto& [k, v] : params) {
      merged[k] = v;
      given[k] = v;
      keys.push_back(k);
    }
    std::string text;
    // dump throws on strings that are not valid UTF-8; catching it here turns that into an Error
    // before anything is written.
    try {
      text = merged.dump();
    } catch (const nlohmann::json::exception& e) {
      return Errorf("store: job params: %s", e.what());
    }
    store::EventSpec ev = jobEvent("job.params_changed", job->Key, actor);
    ev.Data = {{"job", job->Key}, {"keys", keys}, {"params", given}};
    return c.Atomic(ctx, {Format("UPDATE jobs SET params = %s WHERE jkey = %s", Lit(text), Lit(job->Key)),
                          store::evInsert(ev, st_.Time())});
  });
}

Error JobStore::SetJobDefinition(const Context& ctx, std::string_view key, int64_t version, std::string_view actor) {
  if (key != kCommandSweeper || actor.empty()) return store::ErrInvalidPlanSpec;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Error {
      Result<JobExecution> view = jobExecutionRow(ctx, c, key);
      if (!view.ok()) return view.error();
      if (version != 1) return store::ErrInvalidPlanSpec;
      // Already at the target, so no write and no event. A stored 0 also ends here, because
      // jobExecutionRow reads it as 1.
      if (view->definition_version == 1) return Error();
      store::EventSpec ev = jobEvent("job.definition_changed", std::string(key), actor);
      ev.Data = {{"from", view->definition_version}, {"to", 1}};
      return c.Atomic(ctx, {jobGuard("definition_version = 1", *view), store::evInsert(ev, st_.Time())});
    });
  });
}

Error JobStore::SetJobRuntime(const Context& ctx, std::string_view key, std::string_view runtime,
                              std::string_view actor) {
  if (key != kCommandSweeper || actor.empty() || runtime != kLocalRuntime) return store::ErrInvalidPlanSpec;
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Error {
      Result<JobExecution> view = jobExecutionRow(ctx, c, key);
      if (!view.ok()) return view.error();
      // Asking for the runtime already in force succeeds even while the job is enabled or busy,
      // since the checks below guard only a real change.
      if (view->execution_runtime == kLocalRuntime) return Error();
      if (view->definition_version != 1) return store::ErrInvalidPlanSpec;
      if (view->enabled || !view->active_operation_id.empty()) return ErrOperationChanged;
      // Queued runs carry the runtime they were accepted with, so the switch waits until none is
      // left. Accepting a run updates the job row too, so one that arrives after this query makes
      // the guarded update lose its race and the checks run again.
      auto queued = c.Query(
          ctx,
          Format("SELECT operation_id FROM job_operations WHERE job_key = %s AND status = 'queued' LIMIT 1", Lit(key)));
      if (!queued.ok()) return queued.error();
      if (!queued->Rows.empty()) return ErrOperationChanged;
      store::EventSpec ev = jobEvent("job.runtime_changed", std::string(key), actor);
      // The sequence separates switches made at different points in the job's history: at sequence
      // 7 the key is "job:command-sweeper:runtime:local:7".
      ev.DedupeKey = Format("job:%s:runtime:%s:%d", key, runtime, view->operation_sequence);
      ev.Data = {{"job", std::string(key)}, {"runtime", std::string(runtime)}};
      return c.Atomic(ctx, {jobGuard("execution_runtime = 'local'", *view), store::evInsert(ev, st_.Time())});
    });
  });
}

}  // namespace quarnel::jobs
