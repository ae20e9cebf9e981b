// Node groups on a real, migrated database.
#include <gtest/gtest.h>

#include "base/time_source.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/groups_store.h"
#include "fleet/nodes_store.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

// Failures in the helpers go through EXPECT, and the helper then returns an empty value, so the
// test runs on to its own checks.
class GroupsDbTest : public quarnel::testing::StoreDbTest {
 protected:
  Group create(const std::string& name, const std::string& color = "") {
    Result<Group> g = fleet::GroupStore(*st_).CreateGroup(ctx_, name, color, 100, "alice");
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? *g : Group{};
  }
  // Created with an empty token hash and expiry 0: these nodes are here for their group_id alone,
  // and "" leaves a node outside any group.
  std::string node(const std::string& name, const std::string& group_id) {
    Result<Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 100, "", group_id, "alice");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? n->ID : "";
  }
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + dovrindb::Lit(type));
  }
};

TEST_F(GroupsDbTest, CreateTrimsAndRefusesATakenName) {
  Group web = create(" Web ", " #ff0000 ");
  EXPECT_EQ(web.Name, "Web");
  EXPECT_EQ(web.Color, "#ff0000");
  EXPECT_EQ(web.Created, 100);
  EXPECT_EQ(web.Nodes, 0);
  // The stored name is the trimmed form of " Web ", so the plain "Web" collides with it.
  EXPECT_TRUE(
      Is(fleet::GroupStore(*st_).CreateGroup(ctx_, "Web", "", 1, "alice").error(), dovrindb::ErrUniqueViolation));
  EXPECT_TRUE(Is(fleet::GroupStore(*st_).CreateGroup(ctx_, " \t", "", 1, "alice").error(), ErrGroupNameRequired));
  Result<Group> same_letters = fleet::GroupStore(*st_).CreateGroup(ctx_, "web", "", 1, "alice");
  EXPECT_TRUE(same_letters.ok()) << "names are unique as exact text";
  // The events carry the group's name as aggregate_id. Two of them after four attempts show that a
  // refused creation leaves no event.
  EXPECT_EQ(Column("SELECT aggregate_id FROM events WHERE event_type = 'group.created'"),
            (std::vector<std::string>{"Web", "web"}));
  EXPECT_TRUE(Is(fleet::GroupStore(*st_).GroupByID(ctx_, "missing").error(), ErrNoSuchGroup));
  // Lookup trims as creation does, so the padded name finds the same row.
  Result<Group> by_name = fleet::GroupStore(*st_).groupByName(ctx_, " Web ");
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->ID, web.ID);
}

TEST_F(GroupsDbTest, UpdateWritesOnlyAChangeAndIsGuarded) {
  Group web = create("Web", "#111111");
  // Once trimmed, both values equal the stored ones, so nothing is written. The revision does not
  // move either, which is why the next update can pass the same `web`.
  ASSERT_TRUE(fleet::GroupStore(*st_).UpdateGroup(ctx_, " Web", "#111111 ", "alice", web).ok());
  EXPECT_EQ(events("group.updated"), 0);

  ASSERT_TRUE(fleet::GroupStore(*st_).UpdateGroup(ctx_, "Edge", "#222222", "alice", web).ok());
  Result<Group> now = fleet::GroupStore(*st_).GroupByID(ctx_, web.ID);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Name, "Edge");
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type = 'group.updated'"),
            std::vector<std::string>{R"({"color":"#222222","name":"Edge","old_color":"#111111","old_name":"Web"})"});

  // `web` still carries the revision from before the change to Edge, so the guard refuses it.
  Error stale = fleet::GroupStore(*st_).UpdateGroup(ctx_, "Core", "", "alice", web);
  EXPECT_TRUE(Is(stale, ErrGroupChanged)) << stale.message();
  create("Taken");
  // `now` holds the current revision, so this failure and the next come from the name and not from
  // the guard.
  EXPECT_TRUE(Is(fleet::GroupStore(*st_).UpdateGroup(ctx_, "Taken", "", "alice", *now), dovrindb::ErrUniqueViolation));
  EXPECT_TRUE(Is(fleet::GroupStore(*st_).UpdateGroup(ctx_, "", "", "alice", *now), ErrGroupNameRequired));
}

TEST_F(GroupsDbTest, CountsAndDeletionLeaveNodesTheirGroupID) {
  Group web = create("Web"), db = create("DB"), empty = create("Empty");
  node("a", web.ID);
  node("b", web.ID);
  std::string c = node("c", web.ID);
  node("d", db.ID);
  node("e", "");

  Result<std::vector<Group>> groups = fleet::GroupStore(*st_).ListGroups(ctx_);
  ASSERT_TRUE(groups.ok()) << groups.error().message();
  std::map<std::string, int64_t> counts;
  for (const Group& g : *groups) counts[g.Name] = g.Nodes;
  // Web holds a, b and c, and DB holds d. Empty is still listed, with 0, and node e adds to none
  // of them.
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"Web", 3}, {"DB", 1}, {"Empty", 0}}));

  ASSERT_TRUE(fleet::GroupStore(*st_).DeleteGroup(ctx_, "alice", web).ok());
  // The node keeps the group's id, while Grp comes back empty once the group is gone.
  Result<Node> orphan = fleet::NodeStore(*st_, {}).NodeByID(ctx_, c);
  ASSERT_TRUE(orphan.ok());
  EXPECT_EQ(orphan->GrpID, web.ID);
  EXPECT_EQ(orphan->Grp, "");
  Result<int64_t> still = fleet::NodeStore(*st_, {}).CountNodes(ctx_, web.ID);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, 3);
  EXPECT_EQ(events("group.deleted"), 1);
  // A Group without an ID matches no row, so the deletion reports it as missing.
  EXPECT_TRUE(Is(fleet::GroupStore(*st_).DeleteGroup(ctx_, "alice", Group{}), ErrNoSuchGroup));
}

}  // namespace
}  // namespace quarnel::fleet
