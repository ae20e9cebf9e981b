// A change feed over one table: batch by batch, the rows written after a
// cursor, in cursor order. Mode "ts" follows a table with sync on by x_seq
// within one sync epoch; mode "rows" follows a rows table by x_rev. A Feed
// borrows its Conn and is used by one task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::dovrindb {

class Feed {
 public:
  std::string Table;
  std::string Mode;                  // "ts" or "rows"
  int64_t Epoch = 0;                 // mode "ts": the epoch followed; "rows": as given
  std::vector<std::string> Columns;  // carried besides the system columns

  // The next rows after the cursor (limit <= 0 means 500), each in select
  // order with the cursor column last; empty when nothing changed.
  Result<std::vector<Row>> Next(const Context& ctx, int limit);

 private:
  friend class Conn;
  Feed() = default;

  int64_t cursor_ = 0;  // the last x_seq or x_rev delivered
  Conn* conn_ = nullptr;
  std::string sel_;  // the select list, cursor column last
};

}  // namespace quarnel::dovrindb
