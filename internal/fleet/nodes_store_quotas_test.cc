// Node quotas against the capacity a node last reported, on a real,
// migrated database.
#include <gtest/gtest.h>

#include "base/time_source.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

using dovrindb::Lit;

// Creates one node that has not reported any health. Tests that need a capacity add it with
// report().
class NodeQuotasDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    Result<Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, "edge-1", "", 0, 100, "", "", "alice");
    ASSERT_TRUE(n.ok()) << n.error().message();
    node_ = n->ID;
  }
  // Writes the snapshot text straight into node_health, so a test can choose values a reporting
  // node might not send.
  void report(const std::string& snapshot) {
    Error err = conn_->Exec(
        ctx_, Format("INSERT INTO node_health (node, snapshot, updated) VALUES (%s,%s,1)", Lit(node_), Lit(snapshot)));
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Reads the stored quotas back as cpu, memory, disk. A failed read gives an empty list, which
  // matches no expected value.
  std::vector<int64_t> quotas() {
    Result<Node> n = fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_);
    EXPECT_TRUE(n.ok());
    return n.ok() ? std::vector<int64_t>{n->QuotaCPU, n->QuotaMemMB, n->QuotaDiskGB} : std::vector<int64_t>{};
  }

  std::string node_;
};

TEST_F(NodeQuotasDbTest, ASilentNodeTakesOnlyNoQuota) {
  // Three zeros set no quota, so they pass although the capacity is unknown.
  ASSERT_TRUE(fleet::NodeStore(*st_, {}).UpdateNodeQuotas(ctx_, node_, 0, 0, 0, "alice").ok());
  Error cpu = fleet::NodeStore(*st_, {}).UpdateNodeQuotas(ctx_, node_, 1, 0, 0, "alice");
  EXPECT_TRUE(Is(cpu, fleet::ErrInvalidNodeQuota));
  EXPECT_EQ(cpu.message(), "store: invalid node quota: cpu capacity unknown \u2014 the node has not reported yet");
  // The sign is checked before the capacity, so a silent node gives the "negative value" error
  // here and not "capacity unknown".
  Error negative = fleet::NodeStore(*st_, {}).UpdateNodeQuotas(ctx_, node_, 0, 0, -1, "alice");
  EXPECT_EQ(negative.message(), "store: invalid node quota: negative value");
  EXPECT_TRUE(Is(fleet::NodeStore(*st_, {}).UpdateNodeQuotas(ctx_, "missing", 0, 0, 0, "alice"), ErrNoSuchNode));
  EXPECT_FALSE(fleet::NodeStore(*st_, {}).NodeCapacityOf(ctx_, node_).has_value());
}

TEST_F(NodeQuotasDbTest, QuotasAreCheckedAgainstTheReportedBox) {
  // In quota units this box has 4 CPUs, 8589934592 / 1048576 = 8192 MB of memory and 107374182400
  // / 1073741824 = 100 GB of disk.
  report(R"({"cpu_count":4,"mem_total":8589934592,"mem_used":1024,"disk_total":107374182400,"disk_used":5})");
  struct Case {
    int64_t cpu, mem, disk;
    std::string error;  // empty: accepted
  };
  // The first case sits exactly on the three limits and passes. {5, 8193, 101} breaks all of them
  // and reports cpu, which is checked first, while {-1, 99999, 0} shows that the sign wins over
  // the capacity.
  const Case cases[] = {
      {4, 8192, 100, ""},
      {4, 8193, 100, "store: invalid node quota: memory quota 8193 exceeds the box's 8192"},
      {5, 8193, 101, "store: invalid node quota: cpu quota 5 exceeds the box's 4"},
      {0, 0, 101, "store: invalid node quota: disk quota 101 exceeds the box's 100"},
      {-1, 99999, 0, "store: invalid node quota: negative value"},
      {2, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The event's dedupe key contains the millisecond, so the clock has to move for two accepted
    // changes to have different keys.
    clock_.Advance(std::chrono::milliseconds(1));
    Error err = fleet::NodeStore(*st_, {}).UpdateNodeQuotas(ctx_, node_, c.cpu, c.mem, c.disk, "alice");
    // An accepted change returns an ok error whose message is empty, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.message(), c.error) << c.cpu << "/" << c.mem << "/" << c.disk;
    if (err) {
      EXPECT_TRUE(Is(err, fleet::ErrInvalidNodeQuota));
    }
  }
  // The last accepted case was {2, 0, 0}. It also shows that zeros clear the memory and disk
  // quotas set by the first case.
  EXPECT_EQ(quotas(), (std::vector<int64_t>{2, 0, 0})) << "a refused change writes nothing";
  // Two of the six cases are accepted, and the refused ones leave no event.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'node.quotas_changed'"), 2);

  std::optional<NodeCapacity> box = fleet::NodeStore(*st_, {}).NodeCapacityOf(ctx_, node_);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->CPUCount, 4);
  EXPECT_EQ(box->MemUsed, 1024);
  EXPECT_EQ(box->DiskTotal, 107374182400);
}

TEST_F(NodeQuotasDbTest, ACapacityWithoutCPUsIsNotFound) {
  // Memory and disk are given, so the CPU count of 0 is what makes the snapshot unusable.
  report(R"({"cpu_count":0,"mem_total":8589934592,"disk_total":1})");
  EXPECT_FALSE(fleet::NodeStore(*st_, {}).NodeCapacityOf(ctx_, node_).has_value());
}

}  // namespace
}  // namespace quarnel::fleet
