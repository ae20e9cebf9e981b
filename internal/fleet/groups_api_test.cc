// The groups routes signed in with a cookie.
#include "fleet/nodes_store.h"
#include "fleet/testing_console.h"

namespace quarnel::fleet {
namespace {

using GroupsAPITest = FleetConsoleTest;

// Follows one group from creation to deletion, so each step relies on the state the earlier ones
// left.
TEST_F(GroupsAPITest, OperatorsManageGroupsAndViewersList) {
  Reply empty = call("GET", "/api/groups", viewer_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, nlohmann::json::parse(R"({"groups":[]})"));

  // The spaces around the name check the trimming: " Web " comes back as "Web".
  Reply created = call("POST", "/api/groups", operator_, R"({"name":" Web ","color":"#ff0000"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // A reference into created, which has to stay alive while g is used.
  const nlohmann::json& g = created.body["group"];
  EXPECT_EQ(g["name"], "Web");
  EXPECT_EQ(g["color"], "#ff0000");
  EXPECT_EQ(g["created"], 1'700'000'123);
  EXPECT_EQ(g["nodes"], 0);
  const std::string id = g["id"];
  // These nodes are created in the new group, which takes its listed count from 0 to 3.
  for (const char* name : {"a", "b", "c"})
    ASSERT_TRUE(fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 1, "", id, "t").ok());

  Reply listed = call("GET", "/api/groups", viewer_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["groups"][0]["nodes"], 3);

  Reply renamed = call("PATCH", "/api/groups/" + id, operator_, R"({"name":"Edge","color":""})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body["group"]["name"], "Edge");
  // Still 0 with three nodes in the group, because the count is worked out for the list alone.
  EXPECT_EQ(renamed.body["group"]["nodes"], 0);
  // Name and colour equal what is stored, so the request succeeds without a write; the event count
  // below proves it.
  Reply unchanged = call("PATCH", "/api/groups/" + id, operator_, R"({"name":"Edge","color":""})");
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(unchanged.body["group"]["name"], "Edge");
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'group.updated'"), 1);

  // The three nodes still belong to the group, which does not stop the deletion.
  Reply deleted = call("DELETE", "/api/groups/" + id, operator_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, nlohmann::json::parse(R"({"ok":true})"));
}

// Runs a table of refused requests against one existing group, then a rename that clashes.
TEST_F(GroupsAPITest, RefusalsAndRoles) {
  ASSERT_EQ(call("POST", "/api/groups", operator_, R"({"name":"Web"})").status, 200);
  std::string id = call("GET", "/api/groups", viewer_).body["groups"][0]["id"];
  struct Case {
    std::string label, method, path, cookie, body;
    int status;
    std::string error;
  };
  // None of these requests succeeds, so they can share the group and their order does not matter.
  const Case cases[] = {
      {"taken name", "POST", "/api/groups", operator_, R"({"name":"Web"})", 409,
       "a group with that name already exists"},
      {"blank name", "POST", "/api/groups", operator_, R"({"name":"  "})", 400, "group name is required"},
      {"bad JSON", "POST", "/api/groups", operator_, "{", 400, "bad request"},
      {"viewer creates", "POST", "/api/groups", viewer_, R"({"name":"Other"})", 403, "insufficient role"},
      {"not signed in", "GET", "/api/groups", "", "", 401, "not signed in"},
      {"unknown group", "PATCH", "/api/groups/missing", operator_, R"({"name":"X"})", 404, "no such group"},
      {"blank rename", "PATCH", "/api/groups/" + id, operator_, R"({"name":""})", 400, "group name is required"},
      {"viewer deletes", "DELETE", "/api/groups/" + id, viewer_, "", 403, "insufficient role"},
      {"unknown deletion", "DELETE", "/api/groups/missing", operator_, "", 404, "no such group"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.path, c.cookie, c.body);
    // EXPECT lets the loop go on after a failure, and the label tells which case it was.
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.label;
  }
  // The clash needs a second group: renaming "Web" to "Web" would change nothing and answer 200.
  ASSERT_EQ(call("POST", "/api/groups", operator_, R"({"name":"Other"})").status, 200);
  Reply clash = call("PATCH", "/api/groups/" + id, operator_, R"({"name":"Other"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body["error"], "a group with that name already exists");
}

}  // namespace
}  // namespace quarnel::fleet
