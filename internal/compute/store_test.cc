// The provider-operation ledger on a real, migrated database: the events of
// each kind and outcome, guarded settlements and dispatches that lose their
// race, the open operations' order and a node's page.
#include "compute/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::compute {
namespace {

using dovrindb::Lit;
using nlohmann::json;

// Tests reach the ledger through ops_, built over the base fixture's store. The helpers report a
// failure with EXPECT and hand back an empty ProviderOp, so a failed call marks the test without
// ending it.
class ProviderOpStoreTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so this must stop here
    // before st_ is dereferenced.
    if (HasFatalFailure()) return;
    ops_ = std::make_unique<ProviderOpStore>(*st_);
  }
  void TearDown() override {
    // Released before the base class tears down, because it was built over the base's store.
    ops_.reset();
    StoreDbTest::TearDown();
  }
  // Stores an operation for the node name "web-1" with fixed provider fields. An empty status or
  // requester is passed on as it is, which leaves the ledger to fill in "requested" and "system".
  ProviderOp record(const std::string& kind, const std::string& status = "", const std::string& node = "n1",
                    const std::string& by = "alice") {
    ProviderOp op;
    op.Node = node;
    op.ExtID = "cloud";
    op.Account = "acct";
    op.Kind = kind;
    op.ProviderRef = "srv-1";
    op.Status = status;
    op.RequestedBy = by;
    Result<ProviderOp> stored = ops_->CreateProviderOp(ctx_, "web-1", op);
    EXPECT_TRUE(stored.ok()) << stored.error().message();
    return stored.ok() ? *stored : ProviderOp{};
  }
  // Fetches the row again by ID, so a test sees what was stored and not the copy it already holds.
  ProviderOp read(const ProviderOp& op) {
    Result<ProviderOp> got = ops_->ProviderOpByID(ctx_, op.ID);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : ProviderOp{};
  }
  // Setting the ID alone is enough, because read uses no other field.
  ProviderOp byID(const std::string& id) {
    ProviderOp op;
    op.ID = id;
    return read(op);
  }
  // The operation's events, its request's and its ending's: type, actor
  // and data.
  std::vector<std::tuple<std::string, std::string, json>> events(const ProviderOp& op) {
    std::vector<std::tuple<std::string, std::string, json>> out;
    // The step order fixes the result's order: the request's event, if there is one, comes first
    // and the ending last, which is why callers can take back() as the ending.
    for (const char* step : {":requested", ":closed"}) {
      Result<dovrindb::ResultSet> rs =
          conn().Query(ctx_, "SELECT event_type, actor, data, aggregate, aggregate_id FROM events WHERE dedupe_key = " +
                                 Lit("pop:" + op.ID + step));
      EXPECT_TRUE(rs.ok());
      if (!rs.ok()) return out;
      for (const dovrindb::Row& r : rs->Rows) {
        // Each event must be filed under the operation's node, so the op passed in needs its Node
        // set as well as its ID.
        EXPECT_EQ(store::cellText(r[3]), "node");
        EXPECT_EQ(store::cellText(r[4]), op.Node);
        out.emplace_back(store::cellText(r[0]), store::cellText(r[1]), json::parse(store::cellText(r[2])));
      }
    }
    return out;
  }

  std::unique_ptr<ProviderOpStore> ops_;
};

TEST_F(ProviderOpStoreTest, ARecordIsStoredAsGivenWithItsIdAndTimes) {
  // A fixed clock lets both timestamps be compared exactly.
  clock_.Set(1'700'000'123'000);
  ProviderOp op = record("power.stop", "", "n1", "");
  // Four characters of prefix and sixteen hex digits make the 20. The digit check below starts at
  // index 4, since the prefix itself is not hex.
  EXPECT_TRUE(op.ID.starts_with("pop_") && op.ID.size() == 20) << op.ID;
  EXPECT_EQ(op.ID.find_first_not_of("0123456789abcdef", 4), std::string::npos) << op.ID;
  EXPECT_EQ(op.Status, "requested");
  EXPECT_EQ(op.RequestedBy, "system");
  EXPECT_EQ(op.RequestedAt, 1'700'000'123'000);
  EXPECT_EQ(op.Updated, 1'700'000'123'000);
  // Both sides are parsed before they are compared, so key order and spacing do not matter, but an
  // extra or missing key fails.
  EXPECT_EQ(json::parse(quarnel::json::Encode(op)),
            json::parse(Format(R"({"id":"%s","node":"n1","ext_id":"cloud",)"
                               R"("account":"acct","kind":"power.stop",)"
                               R"("provider_ref":"srv-1","status":"requested",)"
                               R"("requested_by":"system","requested_at":1700000123000,)"
                               R"("updated":1700000123000})",
                               op.ID)))
      << "op_ref and result are left out when empty";
  EXPECT_EQ(std::get<1>(events(op).at(0)), "system");

  // An ID of the right shape with no row behind it must give the specific error as well as the
  // general not-found kind.
  Result<ProviderOp> missing = ops_->ProviderOpByID(ctx_, "pop_0000000000000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNoSuchProviderOp));
  EXPECT_EQ(KindOf(missing.error()), ErrorKind::kNotFound);
}

// Runs each kind from record to settlement. A "failed" and a "timed_out" ending share one event
// type and differ only in the data's outcome, and a creation has an ending event but no request
// event.
TEST_F(ProviderOpStoreTest, EventsByKindAndOutcome) {
  struct Case {
    std::string kind, status;
    std::string requested;  // the request's event type; empty: none
    std::string closed;
  } cases[] = {
      {"power.start", "done", "node.power_requested", "node.power_changed"},
      {"power.stop", "failed", "node.power_requested", "node.power_failed"},
      {"power.reboot", "timed_out", "node.power_requested", "node.power_failed"},
      {"delete", "done", "node.server_delete_requested", "node.server_deleted"},
      {"delete", "failed", "node.server_delete_requested", "node.server_delete_failed"},
      {"create", "done", "", "node.server_ready"},
      {"create", "timed_out", "", "node.server_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.status);
    ProviderOp op = record(c.kind);
    // "power." is six characters long, so "power.reboot" gives the action "reboot", while "delete"
    // and "create" stay whole.
    const std::string action = c.kind.starts_with("power.") ? c.kind.substr(6) : c.kind;
    const json base = {{"node", "n1"}, {"action", action}, {"provider_ref", "srv-1"}, {"op", op.ID}, {"name", "web-1"}};
    auto before = events(op);
    if (c.requested.empty()) {
      EXPECT_TRUE(before.empty());
    } else {
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(std::get<0>(before[0]), c.requested);
      EXPECT_EQ(std::get<1>(before[0]), "alice");
      EXPECT_EQ(std::get<2>(before[0]), base);
    }
    // An empty Error converts to false, so ASSERT_FALSE means success here. The extra data names
    // the node again, and the expectation below shows that "renamed" wins over the "web-1"
    // argument.
    ASSERT_FALSE(ops_->SettleProviderOp(ctx_, c.status, c.status == "done" ? "" : "provider: it broke", "web-1", op,
                                        {{"status", "off"}, {"name", "renamed"}}));
    auto after = events(op);
    // Settling adds exactly one event: one becomes two for power and delete, and none becomes one
    // for create.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(std::get<0>(after.back()), c.closed);
    json want = base;
    want["name"] = "renamed";
    want["status"] = "off";
    want["outcome"] = c.status;
    // The error key is expected only on an unsuccessful ending; a "done" event must lack it
    // altogether, because whole objects are compared.
    if (c.status != "done") want["error"] = "provider: it broke";
    EXPECT_EQ(std::get<2>(after.back()), want);
    ProviderOp settled = read(op);
    EXPECT_EQ(settled.Status, c.status);
    EXPECT_EQ(settled.Result, c.status == "done" ? "" : "provider: it broke");
  }

  ProviderOp running = record("create", "running");
  EXPECT_TRUE(events(running).empty()) << "a creation recorded running writes no event";
  ProviderOp unnamed = record("power.start");
  // With an empty node name and no extra data, the ending must leave the name key out and not
  // write it as an empty string.
  ASSERT_FALSE(ops_->SettleProviderOp(ctx_, "done", "", "", unnamed));
  EXPECT_FALSE(std::get<2>(events(unnamed).back()).contains("name"));
}

// Drives two ledgers over the same database into one operation. The hook lets the first settle
// while the second is already under way, so the second must notice that it lost, report success
// and write nothing.
TEST_F(ProviderOpStoreTest, TwoStoresSettlingOneOperationWriteOneEnding) {
  ProviderOp op = record("power.reboot");
  // The store is given the hook's address, so the function can be assigned after the store and the
  // settler exist.
  std::function<void(std::string_view)> hook;
  std::unique_ptr<store::Store> other = HookedStore(&hook);
  ASSERT_TRUE(other);
  ProviderOpStore settler(*other);
  // The request's settlement commits between the settler's read and its batch.
  hook = quarnel::testing::AtFirstBatch([&] { ASSERT_FALSE(ops_->SettleProviderOp(ctx_, "done", "", "web-1", op)); });
  EXPECT_FALSE(settler.SettleProviderOp(ctx_, "timed_out", "the provider did not finish within 15m0s", "web-1", op))
      << "a lost race succeeds";
  hook = nullptr;
  EXPECT_EQ(read(op).Status, "done");
  auto written = events(op);
  // One request event and one ending. Had the loser written too, a "node.power_failed" from its
  // "timed_out" would show up here.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(std::get<0>(written[1]), "node.power_changed");
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE dedupe_key = " + Lit("pop:" + op.ID + ":closed")), 1);
}

TEST_F(ProviderOpStoreTest, ADispatchAfterTheSettlementKeepsTheSettlement) {
  ProviderOp op = record("power.start");
  // Moves time on by 5 ms so that Updated must differ from the value set at the request.
  clock_.Advance(std::chrono::milliseconds(5));
  Result<ProviderOp> running = ops_->ProviderOpDispatched(ctx_, "op-9", op);
  ASSERT_TRUE(running.ok()) << running.error().message();
  EXPECT_EQ(running->Status, "running");
  EXPECT_EQ(running->OpRef, "op-9");
  EXPECT_EQ(running->Updated, op.Updated + 5);

  ProviderOp late = record("power.stop");
  // Only the row changes here; the late object still says "requested", which is the outdated view
  // the dispatch below works from.
  ASSERT_FALSE(ops_->SettleProviderOp(ctx_, "failed", "not dispatched", "web-1", late));
  Result<ProviderOp> stale = ops_->ProviderOpDispatched(ctx_, "op-10", late);
  ASSERT_TRUE(stale.ok()) << "a lost race is no error";
  // The caller gets the stored state back, and "op-10" is dropped, not attached to an operation
  // that has already ended.
  EXPECT_EQ(stale->Status, "failed");
  EXPECT_EQ(stale->OpRef, "");
}

// Records are made in an order unlike the expected one, so insertion order cannot pass. At the
// shared time of 1'700'000'001'000 the requested operation must precede the running one although
// it was recorded second, and the settled one must be absent.
TEST_F(ProviderOpStoreTest, OpenOperationsOldestRequestFirst) {
  clock_.Set(1'700'000'002'000);
  ProviderOp late_running = record("delete", "running");
  clock_.Set(1'700'000'001'000);
  ProviderOp tie_running = record("create", "running");
  ProviderOp tie_requested = record("power.start");
  ProviderOp settled = record("power.stop");
  ASSERT_FALSE(ops_->SettleProviderOp(ctx_, "done", "", "", settled));
  clock_.Set(1'700'000'000'000);
  ProviderOp first = record("power.reboot");

  Result<std::vector<ProviderOp>> open = ops_->OpenProviderOps(ctx_);
  ASSERT_TRUE(open.ok()) << open.error().message();
  std::vector<std::string> ids;
  for (const ProviderOp& op : *open) ids.push_back(op.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{first.ID, tie_requested.ID, tie_running.ID, late_running.ID}));
}

TEST_F(ProviderOpStoreTest, ANodesPageIsItsNewestByRequestTime) {
  std::vector<std::string> ids;  // oldest first
  for (int i = 0; i < 12; ++i) {
    // Steps of 10 ms give each operation its own request time, so newest first has a single right
    // answer.
    clock_.Advance(std::chrono::milliseconds(10));
    ids.push_back(record("power.start", "", "n1").ID);
  }
  // Another node's operation, which must appear neither in the page nor in the total of 12.
  record("power.start", "", "n2");
  // Settling the oldest moves its row to the end of the table's own order.
  ASSERT_FALSE(ops_->SettleProviderOp(ctx_, "failed", "x", "", byID(ids[0])));
  ASSERT_FALSE(ops_->SettleProviderOp(ctx_, "done", "", "", byID(ids[3])));

  // The node is passed with spaces around it, so each call also checks that the lookup trims them.
  // Total counts the node's operations whatever the limit: a limit of 3 still reports 12.
  auto page = [&](int64_t limit) {
    Result<ProviderOpPage> p = ops_->NodeProviderOps(ctx_, " n1 ", limit);
    EXPECT_TRUE(p.ok()) << p.error().message();
    std::vector<std::string> got;
    if (p.ok()) {
      EXPECT_EQ(p->Total, 12);
      for (const ProviderOp& op : p->Ops) got.push_back(op.ID);
    }
    return got;
  };
  const std::vector<std::string> newest(ids.rbegin(), ids.rend());
  // Zero and negative limits both fall back to a page of 10, while 100 is more than the node has
  // and returns all 12.
  EXPECT_EQ(page(0), std::vector<std::string>(newest.begin(), newest.begin() + 10));
  EXPECT_EQ(page(-4), std::vector<std::string>(newest.begin(), newest.begin() + 10));
  EXPECT_EQ(page(3), std::vector<std::string>(newest.begin(), newest.begin() + 3));
  EXPECT_EQ(page(100), newest);

  // A node without operations is an empty page, not an error.
  Result<ProviderOpPage> none = ops_->NodeProviderOps(ctx_, "n9", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Ops.empty());
}

}  // namespace
}  // namespace quarnel::compute
