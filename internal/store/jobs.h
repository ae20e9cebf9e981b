// Job rows: the durable record of each background job (its operator
// settings, the facts of its last run and the scheduling state that job
// operations move), and the helpers job operations share to read that state
// and write it back under the row's revision. Stateless functions; the
// operations are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {

inline const Error ErrNoSuchJob = Error::New("store: no such job", ErrorKind::kNotFound);
inline const Error ErrOperationChanged =
    Error::New("store: operation changed or has already started; refresh before acting", ErrorKind::kConflict);

// The largest interval whose count of nanoseconds fits a signed 64-bit value.
inline constexpr int64_t kMaxJobIntervalSec = 9223372036;

struct JobRow {
  std::string Key;
  bool Enabled = false;
  int64_t IntervalSec = 0;
  std::string Params;
  int64_t LastRun = 0;  // Unix ms
  std::string LastStatus;
  std::string LastSummary;
  std::string LastError;
  int64_t LastDurationMs = 0;
  std::string ActiveOperationID;
  int64_t RunCount = 0;
};

// A job row as the scheduling writes read it: what they decide on, and the
// revision their guarded update names.
struct JobExecution {
  std::string xid;
  int64_t rev = 0;
  std::string active_operation_id;
  int64_t next_due_ms = 0;
  bool enabled = false;  // the column is exactly 1
  int64_t interval_sec = 0;
  int64_t run_count = 0;
  int64_t operation_sequence = 0;
  std::string execution_runtime;  // empty reads "local"
  std::string params;
  int64_t definition_version = 1;  // empty or 0 reads 1
};

// The eleven columns scanJob reads, in its order.
inline constexpr std::string_view kJobColumns =
    "jkey, enabled, interval_sec, params, last_run, last_status, last_summary, last_error, last_duration_ms, "
    "run_count, active_operation_id";
JobRow scanJob(const dovrindb::Row& row);

// The row whose jkey is exactly `key`; ErrNoSuchJob when there is none.
Result<JobExecution> jobExecutionRow(const Context& ctx, dovrindb::Conn& c, std::string_view key);

// The update of that row setting `assignments`, guarded by the revision the
// view was read at: in a batch it fails the batch as a lost race when the
// row changed since.
std::string jobGuard(std::string_view assignments, const JobExecution& view);

}  // namespace quarnel::store
