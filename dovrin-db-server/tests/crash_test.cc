// kill -9 in the middle of a load of atomic batches: after the restart every
// acknowledged batch is there whole and no batch is there in part.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dovrin-db-server/tests/pg.h"
#include "testing/dovrindb_server.h"

namespace quarnel::dovrindb_server {
namespace {

// Several connections write at once, so the kill is likely to land while some batches are still
// open.
constexpr int kWriters = 8;
constexpr int kPartsPerBatch = 4;
constexpr int kAckedBeforeKill = 400;

// Every part row comes before the batches row inside one atomic block, so the two tables can be
// checked against each other afterwards. Batch(7) inserts parts (7, 0) to (7, 3), then batch 7.
std::string Batch(int64_t id) {
  std::string sql = "ATOMIC ";
  for (int p = 0; p < kPartsPerBatch; p++) {
    sql += "INSERT INTO parts (batch, part) VALUES (" + std::to_string(id) + ", " + std::to_string(p) + "); ";
  }
  return sql + "INSERT INTO batches (id) VALUES (" + std::to_string(id) + "); END ATOMIC";
}

class CrashTest : public quarnel::testing::DovrinDbTest {};

TEST_F(CrashTest, AcknowledgedBatchesSurviveKillWholeAndNothingInPart) {
  {
    PgConn admin = PgConnect(db().AdminUri());
    ASSERT_TRUE(PgOk(PgExec(admin.get(), "CREATE DATABASE app").get()));
    ASSERT_TRUE(PgOk(PgExec(admin.get(), "CREATE USER app WITH PASSWORD 'pw' DATABASE app OWNER").get()));
    PgConn app = PgConnect(db().Uri("app", "pw", "app"));
    for (const char* ddl : {"CREATE ROWS TABLE parts (batch INT, part INT, UNIQUE (batch, part))",
                            "CREATE ROWS TABLE batches (id INT, UNIQUE (id))"}) {
      PgResult r = PgExec(app.get(), ddl);
      ASSERT_TRUE(PgOk(r.get())) << PgError(r.get());
    }
  }

  // Guards acked while the writers run; the main thread reads the set only after joining them, so
  // it takes no lock there.
  std::mutex mu;
  std::set<int64_t> acked;
  std::atomic<int> acked_count{0};
  std::atomic<bool> write_failed_while_up{false};
  std::atomic<bool> killed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      PgConn c = PgConnect(db().Uri("app", "pw", "app"));
      for (int64_t i = 0; i < 1000000; i++) {
        // Gives each writer its own id range, so the UNIQUE constraints never see a clash: writer
        // 3 at i = 5 uses 3000005.
        int64_t id = int64_t(w) * 1000000 + i;
        PgResult r = PgExec(c.get(), Batch(id));
        if (!PgOk(r.get())) {
          // Once the kill is announced a failed write is expected, and the writer just stops; its
          // last id stays out of acked.
          if (!killed.load()) write_failed_while_up = true;
          return;
        }
        std::lock_guard lock(mu);
        acked.insert(id);
        acked_count++;
      }
    });
  }
  // Waits at most 6000 sleeps of 10 ms, about a minute, and stops early when a write fails.
  for (int i = 0; i < 6000 && acked_count.load() < kAckedBeforeKill && !write_failed_while_up.load(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must be set before the kill: otherwise a writer could lose its connection, still read false
  // and report a failure while the server was up.
  killed = true;
  ASSERT_FALSE(db().Kill());
  for (auto& t : writers) t.join();
  ASSERT_FALSE(write_failed_while_up.load()) << db().Log();
  ASSERT_GE(acked_count.load(), kAckedBeforeKill);

  ASSERT_FALSE(db().Restart());
  PgConn app = PgConnect(db().Uri("app", "pw", "app"));
  PgResult parts = PgExec(app.get(), "SELECT batch, part FROM parts");
  PgResult batches = PgExec(app.get(), "SELECT id FROM batches");
  ASSERT_TRUE(PgOk(parts.get())) << PgError(parts.get());
  ASSERT_TRUE(PgOk(batches.get())) << PgError(batches.get());

  // Sets of part numbers, so a size of 4 means four different parts.
  std::map<int64_t, std::set<int>> found;
  for (int r = 0; r < PQntuples(parts.get()); r++) {
    found[std::stoll(PQgetvalue(parts.get(), r, 0))].insert(std::stoi(PQgetvalue(parts.get(), r, 1)));
  }
  std::set<int64_t> recorded;
  for (int r = 0; r < PQntuples(batches.get()); r++) recorded.insert(std::stoll(PQgetvalue(batches.get(), r, 0)));

  for (int64_t id : acked) {
    ASSERT_TRUE(recorded.count(id)) << "acknowledged batch " << id << " lost";
    // For a batch without parts, operator[] adds an empty set, and the size check then fails.
    ASSERT_EQ(found[id].size(), size_t(kPartsPerBatch)) << "acknowledged batch " << id << " incomplete";
  }
  size_t unacknowledged = 0;
  for (const auto& [id, set] : found) {
    EXPECT_EQ(set.size(), size_t(kPartsPerBatch)) << "batch " << id << " is there in part";
    EXPECT_TRUE(recorded.count(id)) << "batch " << id << " has parts but no batch row";
    if (!acked.count(id)) unacknowledged++;
  }
  // The loop above looks for each found id in recorded, so equal sizes also rule out a batch row
  // without parts.
  EXPECT_EQ(recorded.size(), found.size());
  // At most the batch each writer had in flight when the server died.
  EXPECT_LE(unacknowledged, size_t(kWriters));
}

}  // namespace
}  // namespace quarnel::dovrindb_server
