// The server's inspection statements (SHOW SYNC, SHOW DURABILITY, SHOW
// TABLES, SHOW COLUMNS) as Conn methods; this header holds their answers.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::dovrindb {

// SHOW SYNC FROM a table with sync: whether sync is on, the current sync
// epoch, and the two further numbers (this server's sequence counter and
// retention days).
struct SyncState {
  bool On = false;
  int64_t Epoch = 0;
  int64_t Seq = 0;
  int64_t RetentionDays = 0;
};

// Whether SHOW COLUMNS names one of the table's own columns rather than one
// the server keeps (xid, entity, ts, x_..., _...).
bool ownColumn(std::string_view name);

inline const Error ErrEmptyDurability = Error::New("dovrindb: empty SHOW DURABILITY answer");

}  // namespace quarnel::dovrindb
