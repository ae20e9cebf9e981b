// The node telemetry store on a real migrated database.
#include <gtest/gtest.h>

#include <string>

#include "dovrin-db-clients/literal.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::store {
namespace {

using dovrindb::Lit;

// The store is opened only after the base fixture's SetUp has run. Rows are planted with plain SQL
// through the fixture's conn(), so GetHealth is checked against data that no Store method wrote.
class HealthTest : public quarnel::testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    st_ = OpenStore(2);
    ASSERT_NE(st_, nullptr);
  }
  void exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  std::unique_ptr<Store> st_;
};

// The row of another node makes the table non-empty, so this fails if the lookup ever stops
// filtering by node.
TEST_F(HealthTest, GetHealthOfANodeThatNeverReportedIsEmpty) {
  exec("INSERT INTO node_health (node, snapshot, updated) VALUES ('other', '{\"cpu_count\":2}', 5)");
  auto h = st_->GetHealth(ctx_, "n1");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Snapshot, "");
  EXPECT_EQ(h->Updated, 0);
}

TEST_F(HealthTest, GetHealthReadsTheNodesRowByTrimmedId) {
  exec("INSERT INTO node_health (node, snapshot, updated) VALUES ('other', '{}', 5)");
  exec("INSERT INTO node_health (node, snapshot, updated) VALUES ('n1', '{\"cpu_count\":4}', 1700000030)");
  auto h = st_->GetHealth(ctx_, "  n1\n");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Snapshot, "{\"cpu_count\":4}");
  EXPECT_EQ(h->Updated, 1700000030);
}

TEST_F(HealthTest, GetHealthPassesADatabaseFailureOn) {
  // Without the table the query itself fails, which must come back as an error and not as the
  // empty answer of a silent node.
  exec("DROP TABLE node_health");
  EXPECT_FALSE(st_->GetHealth(ctx_, "n1").ok());
}

}  // namespace
}  // namespace quarnel::store
