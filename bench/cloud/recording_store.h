// The benches' store over a fresh migrated database, keeping every text it
// sends while `recording` is set, for the statement counts and the replays.
// One thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_source.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::bench {

struct RecordingStore {
  std::unique_ptr<quarnel::testing::MigratedDb> db;
  std::unique_ptr<store::Store> st;
  bool recording = false;
  std::vector<std::string> sent;
};

inline Result<std::unique_ptr<RecordingStore>> OpenRecordingStore(const Context& ctx) {
  auto rec = std::make_unique<RecordingStore>();
  Result<std::unique_ptr<quarnel::testing::MigratedDb>> db = quarnel::testing::MigratedDb::Start();
  if (!db.ok()) return db.error();
  rec->db = std::move(*db);
  store::Store::Options opts{SystemTime()};
  RecordingStore* r = rec.get();
  opts.before_send = [r](std::string_view text) {
    if (r->recording) r->sent.emplace_back(text);
    return Error();
  };
  Result<std::unique_ptr<store::Store>> core = store::Open(ctx, rec->db->EngineConfig(4), opts);
  if (!core.ok()) return core.error();
  rec->st = std::move(*core);
  return rec;
}

}  // namespace quarnel::bench
