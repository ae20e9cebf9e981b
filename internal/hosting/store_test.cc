// The hosted-instance record, its status writes and side notes, on a real,
// migrated database with the fake clock.
#include <nlohmann/json.hpp>

#include "dovrin-db-clients/errors.h"
#include "fleet/nodes_store.h"
#include "hosting/store.h"
#include "hosting/testing_hosted.h"
#include "store/cells.h"
#include "store/events.h"

namespace quarnel::hosting {
namespace {

using dovrindb::Lit;

// The store's own getters check what a caller would see; plain SQL is used where the stored text
// itself matters.
class HostingStoreTest : public testing::HostedFixture {
 protected:
  // Each call builds a new HostingStore over the fixture's database, so no test leans on state
  // kept in the object.
  HostingStore hosting() { return HostingStore(*st_); }
  // A missing row fails the test without stopping it and yields a default instance, so the
  // expectations that follow compare empty fields rather than dereference an empty optional.
  CloudInstance read(const std::string& sub) {
    Result<std::optional<CloudInstance>> got = hosting().CloudInstanceBySub(ctx_, sub);
    EXPECT_TRUE(got.ok() && got->has_value()) << sub;
    return got.ok() && *got ? **got : CloudInstance{};
  }
  // The side-note row of the instance: {endpoints, setup}; empty when none.
  std::vector<std::string> sideNote(const std::string& inst_id) {
    auto rs =
        conn().Query(ctx_, "SELECT endpoints, setup FROM cloud_instance_endpoints WHERE inst_id = " + Lit(inst_id));
    EXPECT_TRUE(rs.ok());
    if (!rs.ok() || rs->Rows.empty()) return {};
    // Endpoints and setup share one row per instance, so a second row would mean two first writers
    // both inserted.
    EXPECT_EQ(rs->Rows.size(), 1u);
    return {store::cellText(rs->Rows[0][0]), store::cellText(rs->Rows[0][1])};
  }
};

TEST_F(HostingStoreTest, AnInstanceIsReadBySubscriptionAndASecondOneIsRefused) {
  instance("ins_1", "sub_1", "running", "node_1", "zone_1", "shop.example.com");
  // The row holds one column that decodes and one that does not, to show that bad limits cost
  // neither the ports nor the read as a whole.
  exec("UPDATE cloud_instances SET ports = '{\"pg\":5433,\"http\":8081}', limits = 'not json' WHERE inst_id = 'ins_1'");
  CloudInstance inst = read("sub_1");
  EXPECT_EQ(inst.InstID, "ins_1");
  EXPECT_EQ(inst.NodeID, "node_1");
  EXPECT_EQ(inst.ZoneID, "zone_1");
  EXPECT_EQ(inst.Hostname, "shop.example.com");
  EXPECT_EQ(inst.Status, "running");
  EXPECT_EQ(inst.Ports, (std::map<std::string, int64_t>{{"http", 8081}, {"pg", 5433}}));
  EXPECT_TRUE(inst.Limits.empty()) << "text that does not decode reads as no limits";
  EXPECT_FALSE(inst.RowID.empty());

  // A subscription without an instance is a successful read holding no value, so callers must test
  // both the result and the optional.
  Result<std::optional<CloudInstance>> none = hosting().CloudInstanceBySub(ctx_, "sub_without");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Instance id and node differ from the first row, so sub_id alone can collide. The violation
  // also counts as a lost race, which lets a caller handle a rival insert the same way as a stale
  // update.
  Error second =
      conn().Exec(ctx_,
                  "INSERT INTO cloud_instances (inst_id, sub_id, node_id, status) VALUES ('ins_2','sub_1','node_2',"
                  "'provisioning')");
  EXPECT_TRUE(Is(second, dovrindb::ErrUniqueViolation)) << second.message();
  EXPECT_TRUE(store::lostRace(second));
  EXPECT_EQ(read("sub_1").InstID, "ins_1");
}

TEST_F(HostingStoreTest, AStatusWriteAnnouncesOnlyAChangeOfStatus) {
  struct Case {
    std::string name, from, to, message;
    // Counts the rows of every event type under the subscription, so an unexpected event would
    // show too.
    int64_t events;
  };
  const Case cases[] = {
      {"same status, new message", "running", "running", "disk full", 0},
      {"first run", "provisioning", "running", "", 1},
      {"re-plan", "running", "provisioning", "Re-planned", 1},
      {"teardown done", "removing", "removed", "", 1},
  };
  // A subscription holds one instance, and events are counted per subscription, so each case gets
  // its own pair of ids.
  int n = 0;
  for (const Case& c : cases) {
    const std::string sub = Format("sub_%d", ++n), inst_id = Format("ins_%d", n);
    subscription(sub, "active", "plan_x");
    // The old text is seeded so that the cases with an empty message prove it is overwritten, not
    // kept.
    instance(inst_id, sub, c.from, "node_1", "", "h.example.com", "old text");
    CloudInstance before = read(sub);
    // The row was stamped with the present fake time; without this step the check of Updated would
    // pass even if the write left the stamp alone.
    clock_.Advance(std::chrono::milliseconds(1500));
    // An Error converts to true when it is set, so ASSERT_FALSE means the write succeeded.
    ASSERT_FALSE(hosting().setCloudInstanceStatus(ctx_, c.to, c.message, before)) << c.name;
    CloudInstance after = read(sub);
    EXPECT_EQ(after.Status, c.to) << c.name;
    EXPECT_EQ(after.Message, c.message) << c.name;
    EXPECT_EQ(after.Updated, clock_.NowMillis()) << c.name;
    // In the "same status" case the message and the time above have changed, yet the count stays
    // 0.
    EXPECT_EQ(Count("SELECT count(*) FROM events WHERE aggregate_id = " + Lit(sub)), c.events) << c.name;
  }
}

TEST_F(HostingStoreTest, TheStatusEventCarriesTheInstanceAndItsTimeSoAReturnGetsItsOwn) {
  subscription("sub_1", "active", "plan_x");
  instance("ins_1", "sub_1", "provisioning", "node_1", "zone_1", "shop.example.com");
  const int64_t first = clock_.NowMillis();
  // Every write takes a freshly read instance, because the write before it moved the row on.
  ASSERT_FALSE(hosting().setCloudInstanceStatus(ctx_, "running", "", read("sub_1")));
  clock_.Advance(std::chrono::seconds(20));
  // The detour is needed: a second "running" straight after the first would be no change of status
  // and so raise no event.
  ASSERT_FALSE(hosting().setCloudInstanceStatus(ctx_, "provisioning", "Re-planned", read("sub_1")));
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_FALSE(hosting().setCloudInstanceStatus(ctx_, "running", "", read("sub_1")));

  auto rs = conn().Query(ctx_,
                         "SELECT dedupe_key, aggregate, actor, org_id, data FROM events WHERE event_type = "
                         "'instance.running'");
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->Rows.size(), 2u);
  std::set<std::string> keys;
  // The query sets no order, so the keys are compared as a set. The two runs lie 20 s + 20 s =
  // 40,000 ms apart; without the time in the key both would share "inst:ins_1:running".
  for (const auto& r : rs->Rows) keys.insert(store::cellText(r[0]));
  EXPECT_EQ(keys, (std::set<std::string>{Format("inst:ins_1:running:%d", first),
                                         Format("inst:ins_1:running:%d", first + 40'000)}));
  // Either row will do, as both runs carry the same instance data and an empty message.
  const auto& row = rs->Rows[0];
  EXPECT_EQ(store::cellText(row[1]), "subscription");
  EXPECT_EQ(store::cellText(row[2]), "saga");
  EXPECT_EQ(store::cellText(row[3]), kOrg);
  EXPECT_EQ(
      nlohmann::json::parse(store::cellText(row[4])),
      (nlohmann::json{{"inst_id", "ins_1"}, {"node_id", "node_1"}, {"hostname", "shop.example.com"}, {"message", ""}}));
  // The first "provisioning" was inserted directly by the fixture, so only the re-plan is
  // announced.
  EXPECT_EQ(events("instance.provisioning"), 1);
}

TEST_F(HostingStoreTest, AStatusWriteOnAnInstanceThatMovedOnLosesAndWritesNothing) {
  subscription("sub_1", "active", "plan_x");
  instance("ins_1", "sub_1", "provisioning");
  CloudInstance stale = read("sub_1");
  // This write keeps the status and changes only the message, yet it makes the copy in `stale` out
  // of date. A guard on the status alone would let the next write through.
  ASSERT_FALSE(hosting().setCloudInstanceStatus(ctx_, "provisioning", "planning", stale));
  Error lost = hosting().setCloudInstanceStatus(ctx_, "running", "", stale);
  EXPECT_TRUE(store::lostRace(lost)) << lost.message();
  EXPECT_EQ(read("sub_1").Status, "provisioning");
  EXPECT_EQ(read("sub_1").Message, "planning");
  // The event shares the fate of the row's update: a write that loses must not announce a run that
  // never happened.
  EXPECT_EQ(events("instance.running"), 0);
}

TEST_F(HostingStoreTest, SideNotesKeepTheOtherColumnAndWriteOnlyAChange) {
  const std::vector<Endpoint> site = {{"Site", "https://shop.example.com", ""}, {"Shell", "", "ssh shop"}};
  ASSERT_FALSE(hosting().putInstanceEndpoints(ctx_, "ins_e", site));
  // Empty members are left out of the stored JSON, and a row first made by the endpoints has an
  // empty setup.
  EXPECT_EQ(sideNote("ins_e"),
            (std::vector<std::string>{
                R"([{"label":"Site","url":"https://shop.example.com"},{"label":"Shell","command":"ssh shop"}])", ""}));
  EXPECT_EQ(hosting().instanceEndpoints(ctx_, "ins_e"), site);

  // In the other direction, a row first made by the setup stores "[]" for the endpoints, so that
  // column decodes as an empty list.
  ASSERT_FALSE(hosting().putInstanceSideNote(ctx_, "ins_s", SideNote::kSetup, R"({"mode":"claim"})"));
  EXPECT_EQ(sideNote("ins_s"), (std::vector<std::string>{"[]", R"({"mode":"claim"})"}));
  ASSERT_FALSE(hosting().putInstanceEndpoints(ctx_, "ins_s", {}));
  EXPECT_EQ(sideNote("ins_s"), (std::vector<std::string>{"[]", R"({"mode":"claim"})"}));

  // The same list again is a read alone; another one is one guarded write.
  std::vector<std::string> sent;
  std::unique_ptr<store::Store> recording = RecordingStore(&sent);
  ASSERT_FALSE(HostingStore(*recording).putInstanceEndpoints(ctx_, "ins_e", site));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("SELECT")) << sent[0];
  // Cleared so that the next count covers one call: its read, then its write.
  sent.clear();
  const std::vector<Endpoint> moved = {{"Site", "https://new.example.com", ""}};
  ASSERT_FALSE(HostingStore(*recording).putInstanceEndpoints(ctx_, "ins_e", moved));
  ASSERT_EQ(sent.size(), 2u);
  // The update names x_rev, so it applies only to the revision that was just read.
  EXPECT_NE(sent[1].find("x_rev"), std::string::npos) << sent[1];
  EXPECT_EQ(hosting().instanceEndpoints(ctx_, "ins_e"), moved);
  EXPECT_EQ(sideNote("ins_e")[1], "");

  // Broken text and a missing row both read as an empty list, so a caller cannot tell them apart.
  exec("UPDATE cloud_instance_endpoints SET endpoints = '{broken' WHERE inst_id = 'ins_e'");
  EXPECT_TRUE(hosting().instanceEndpoints(ctx_, "ins_e").empty());
  EXPECT_TRUE(hosting().instanceEndpoints(ctx_, "ins_none").empty());
}

TEST_F(HostingStoreTest, TwoFirstSideNoteWritersBothSucceedWithOneRow) {
  // The store holds a pointer to the hook, so the hook is declared first to outlive it and can be
  // filled in afterwards.
  std::function<void(std::string_view)> hook;
  std::unique_ptr<store::Store> second = HookedStore(&hook);
  // The first writer reads no row, then the other inserts before it does.
  hook = quarnel::testing::AtFirstBatch([&] {
    Error err = hosting().putInstanceSideNote(ctx_, "ins_1", SideNote::kSetup, R"({"mode":"claim"})");
    EXPECT_FALSE(err) << err.message();
  });
  // This writer finds no row, then meets the one the hook inserted. It has to take up that row and
  // set only its own column; failing, or replacing the row, would lose one of the two notes.
  Error err = HostingStore(*second).putInstanceEndpoints(ctx_, "ins_1", {{"Site", "https://a.example.com", ""}});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(sideNote("ins_1"),
            (std::vector<std::string>{R"([{"label":"Site","url":"https://a.example.com"}])", R"({"mode":"claim"})"}));
}

TEST_F(HostingStoreTest, ASubscriptionsPlanChangeIsReadWithItsRevisions) {
  // Source and target differ in both plan and revision (1 and 3), so swapped columns would show.
  exec(
      "INSERT INTO cloud_plan_changes (operation_key, sub_id, source_plan, source_revision, target_plan, "
      "target_revision, actor, request_id, state) VALUES ('plan:sub_1:r1','sub_1','plan_a',1,'plan_b',3,'staff',"
      "'r1','applying')");
  Result<std::optional<CloudPlanChange>> change = hosting().cloudPlanChange(ctx_, "sub_1");
  ASSERT_TRUE(change.ok() && change->has_value());
  EXPECT_EQ((*change)->OperationKey, "plan:sub_1:r1");
  EXPECT_EQ((*change)->SourcePlan, "plan_a");
  EXPECT_EQ((*change)->SourceRevision, 1);
  EXPECT_EQ((*change)->TargetPlan, "plan_b");
  EXPECT_EQ((*change)->TargetRevision, 3);
  EXPECT_EQ((*change)->Actor, "staff");
  EXPECT_EQ((*change)->RequestID, "r1");
  EXPECT_EQ((*change)->State, "applying");
  Result<std::optional<CloudPlanChange>> none = hosting().cloudPlanChange(ctx_, "sub_2");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Guards the fixture itself: its helpers partly write by SQL, and other tests rely on the real
// readers accepting those rows.
TEST_F(HostingStoreTest, TheFixturesNodesAreWhatTheFleetAndPlacementRead) {
  const std::string ls = logicalServer("web");
  const std::string id = member(ls, "web-1");
  nodeAddress(id, "10.0.0.7");
  health(id, {"release@1", "gateway@1"});

  fleet::NodeStore nodes(*st_, {});
  Result<std::vector<fleet::NodeIP>> ips = nodes.NodeIPs(ctx_, id);
  ASSERT_TRUE(ips.ok());
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].IP, "10.0.0.7");
  // The role comes from the default argument of nodeAddress.
  EXPECT_EQ((*ips)[0].Role, "shared");
  EXPECT_FALSE(nodes.requireDeliveryCapabilities(ctx_, id, {"release@1", "gateway@1"}));
  // The last report lists no "tls@1", and one missing capability is enough for a refusal.
  EXPECT_TRUE(Is(nodes.requireDeliveryCapabilities(ctx_, id, {"tls@1"}), fleet::ErrAgentTooOld));
  Result<std::optional<placement::LogicalServerDetail>> server =
      placement::LogicalServerStore(*st_, *fleet_).LogicalServerByID(ctx_, ls);
  ASSERT_TRUE(server.ok() && server->has_value());
  ASSERT_EQ((*server)->Members.size(), 1u);
  EXPECT_EQ((*server)->Members[0].NodeID, id);
  EXPECT_EQ((*server)->Members[0].Status, "enrolled");
}

}  // namespace
}  // namespace quarnel::hosting
