/*
 * Stores each batch of log lines as one JSON row and merges the batches of a window into a single
 * list on reading. The window selects by the time of the batch, while sorting and the final cut go
 * by each line's own time, so a returned line may be older than from_ms.
 */
#include "fleet/telemetry_store.h"

#include <algorithm>

#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"

namespace quarnel::fleet {

using dovrindb::Lit;

Error TelemetryStore::RecordLogs(const Context& ctx, std::string_view node_id, int64_t ts_ms,
                                 const std::vector<LogLine>& lines) {
  std::string stmt = Format("INSERT INTO node_logs (entity, ts, lines) VALUES (%s, %d, %s)", Lit(node_id), ts_ms,
                            Lit(json::Encode(lines)));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, stmt); });
}

Result<std::vector<LogLine>> TelemetryStore::LogsSince(const Context& ctx, std::string_view node_id, int64_t from_ms,
                                                       int64_t to_ms) {
  std::string stmt =
      Format("SELECT ts, lines FROM node_logs WHERE entity = %s AND ts >= %d AND ts <= %d ORDER BY ts LIMIT %d",
             Lit(TrimSpace(node_id)), from_ms, to_ms, kHistoryRows);
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<LogLine>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    std::vector<LogLine> out;
    int col = store::columnIndex(*rs, "lines");
    if (col < 0) return out;
    for (const dovrindb::Row& row : rs->Rows) {
      if (row.size() <= static_cast<size_t>(col)) continue;
      std::vector<LogLine> batch;
      // Decode returns an error that tests true on failure; one bad batch does not cost the caller
      // the others.
      if (json::Decode(store::cellText(row[col]), batch)) continue;
      out.insert(out.end(), batch.begin(), batch.end());
    }
    std::stable_sort(out.begin(), out.end(), [](const LogLine& a, const LogLine& b) { return a.Ts < b.Ts; });
    // Relies on the sort above: of 5000 lines the first 3000, the oldest, are dropped.
    if (out.size() > kMaxLogLines) out.erase(out.begin(), out.end() - kMaxLogLines);
    return out;
  });
}

}  // namespace quarnel::fleet
