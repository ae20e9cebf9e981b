// What the control API's data-transfer routes read and write of a migration
// (`cloud_migrations`): who may use the transfer, its allowance, and its
// seal. The operations are methods of Store (store.h). Plain records; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::store {

// A migration as its transfer sees it: the row's identity and revision guard
// the seal's write; an empty Hash means not sealed yet.
struct MigrationTransferRecord {
  std::string RowID;  // the row's xid
  int64_t Rev = 0;
  std::string State;
  std::string Hash;  // artifact_hash
  int64_t Size = 0;  // artifact_size
};

// Access granted to one node: the archive's upper bound in bytes and the
// record it was granted on.
struct MigrationTransferAccess {
  int64_t MaxBytes = 0;
  MigrationTransferRecord Migration;
};

// No such migration, another node, or another state; the callers do not tell
// these apart.
inline const Error ErrTransferNotAllowed =
    Error::New("store: migration transfer not allowed for this node and state", ErrorKind::kForbidden);
// The migration already holds another seal.
inline const Error ErrTransferSealedOtherwise =
    Error::New("store: migration transfer already sealed with another checksum or size", ErrorKind::kConflict);

// The members of a migration's detail that name its two nodes.
struct MigrationEnd {
  std::string NodeID;
};

template <class F>
void JsonFields(F& f, MigrationEnd& e) {
  f("node_id", e.NodeID);
}

struct MigrationEnds {
  MigrationEnd Source;
  MigrationEnd Target;
};

template <class F>
void JsonFields(F& f, MigrationEnds& m) {
  f("source", m.Source);
  f("target", m.Target);
}

// A migration in one of these states is over; every other state is live.
inline bool FinishedMigrationState(std::string_view state) {
  return state == "committed" || state == "rolled_back" || state == "terminated";
}

}  // namespace quarnel::store
