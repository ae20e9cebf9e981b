/*
 * Reduces a process sample to its significant part, stores that as one JSON row per node and time,
 * and reads it back either whole or as the trend of one process name. Since the reduction comes
 * before storage, both readers see only what was kept: an idle process outside the largest by
 * memory is missing from the sample and adds nothing to a trend.
 */
#include "fleet/telemetry_store.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::fleet {

using dovrindb::Lit;

// Takes the busy processes first and then the largest, both through one pid index so that the
// overlap is stored once. With 200 processes, five of them busy and two of those among the 30
// largest, 33 are kept.
std::vector<ProcSample> selectSignificant(const std::vector<ProcSample>& sample) {
  std::vector<ProcSample> out;
  std::map<int, size_t> at;  // pid -> index in out
  auto take = [&](const ProcSample& p) {
    // The index is the size before the push, which is the slot the new entry is about to fill.
    auto [it, fresh] = at.emplace(p.Pid, out.size());
    if (fresh) {
      out.push_back(p);
    } else {
      out[it->second] = p;
    }
  };
  for (const ProcSample& p : sample) {
    if (p.CpuPct > 0) take(p);
  }
  // Pointers spare copying the strings while sorting; they stay valid because the sample is not
  // changed.
  std::vector<const ProcSample*> by_mem;
  by_mem.reserve(sample.size());
  for (const ProcSample& p : sample) by_mem.push_back(&p);
  size_t largest = std::min(kLargestProcesses, by_mem.size());
  // Only the leading part needs to be in order. Which of several processes with equal memory makes
  // the cut is not defined.
  std::partial_sort(by_mem.begin(), by_mem.begin() + static_cast<std::ptrdiff_t>(largest), by_mem.end(),
                    [](const ProcSample* a, const ProcSample* b) { return a->MemKB > b->MemKB; });
  for (size_t i = 0; i < largest; ++i) take(*by_mem[i]);
  return out;
}

Error TelemetryStore::RecordProcesses(const Context& ctx, std::string_view node_id, int64_t ts_ms,
                                      const std::vector<ProcSample>& sample) {
  std::vector<ProcSample> kept = selectSignificant(sample);
  // Any process at all in the sample leaves at least one in the selection, so this happens just
  // for an empty sample. Its time then has no row.
  if (kept.empty()) return Error();
  std::string stmt = Format("INSERT INTO node_processes (entity, ts, procs) VALUES (%s, %d, %s)", Lit(node_id), ts_ms,
                            Lit(json::Encode(kept)));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, stmt); });
}

Result<std::vector<ProcSample>> TelemetryStore::ProcessesAt(const Context& ctx, std::string_view node_id,
                                                            int64_t ts_ms) {
  std::string stmt =
      Format("SELECT procs FROM node_processes WHERE entity = %s AND ts = %d LIMIT 1", Lit(TrimSpace(node_id)), ts_ms);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<ProcSample>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<ProcSample> procs;
    if (rs->Rows.empty() || rs->Rows[0].empty()) return procs;
    // Here the caller asked for this one sample, so bad JSON is reported; ProcessTrend skips such
    // a row instead.
    if (Error err = json::Decode(store::cellText(rs->Rows[0][0]), procs)) {
      return Errorf("store: process sample at %d: %w", ts_ms, err);
    }
    return procs;
  });
}

// Decodes each stored sample of the window and adds up the matching entries. The row limit counts
// samples, oldest first, so a window with more of them loses its newest.
Result<std::vector<ProcTrendPoint>> TelemetryStore::ProcessTrend(const Context& ctx, std::string_view node_id,
                                                                 std::string_view name, int64_t from_ms,
                                                                 int64_t to_ms) {
  std::string stmt =
      Format("SELECT ts, procs FROM node_processes WHERE entity = %s AND ts >= %d AND ts <= %d ORDER BY ts LIMIT %d",
             Lit(TrimSpace(node_id)), from_ms, to_ms, kHistoryRows);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<ProcTrendPoint>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<ProcTrendPoint> out;
    int ts_col = store::columnIndex(*rs, "ts"), procs_col = store::columnIndex(*rs, "procs");
    if (ts_col < 0 || procs_col < 0) return out;
    for (const dovrindb::Row& row : rs->Rows) {
      if (row.size() <= static_cast<size_t>(std::max(ts_col, procs_col))) continue;
      std::vector<ProcSample> procs;
      if (json::Decode(store::cellText(row[procs_col]), procs)) continue;
      ProcTrendPoint point{dovrindb::AsInt64(row[ts_col]), 0, 0};
      // Tells a process that was present with zero use, which gives a point of zeros, from one
      // that was absent, which gives none.
      bool seen = false;
      for (const ProcSample& p : procs) {
        if (p.Name != name) continue;
        seen = true;
        point.CpuPct += p.CpuPct;
        point.MemKB += p.MemKB;
      }
      if (seen) out.push_back(point);
    }
    return out;
  });
}

}  // namespace quarnel::fleet
