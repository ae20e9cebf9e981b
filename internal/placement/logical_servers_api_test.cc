// The logical-server and node-quota routes behind the real console frame,
// signed in as an operator and a viewer.
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "fleet/testing_console.h"
#include "placement/fleet_reads.h"
#include "placement/logical_servers_api.h"
#include "placement/node_verbs.h"
#include "placement/roles_api.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;
using fleet::Reply;

// Installs the logical-server and node-role groups in the fixture's console frame, over a store
// opened for them, and gives the tests signed-in calls, direct node creation and raw SQL.
class LogicalServersAPITest : public fleet::FleetConsoleTest {
 protected:
  // Each object is built from the ones before it, and LogicalServersAPI keeps references to the
  // store and the fleet view, so they are members here and not locals. A failed ASSERT leaves only
  // this method.
  void installGroups(panel::Frame& frame) override {
    // On the fixture's fake clock, so each change has a millisecond of its own.
    core_ = OpenStore(4, store::Store::Options{clock_});
    ASSERT_NE(core_, nullptr);
    fleet_view_ = std::make_unique<FleetReads>(*core_);
    api_ = std::make_unique<LogicalServersAPI>(*core_, *fleet_view_);
    ASSERT_TRUE(frame.Install(*api_).ok());
    // Beside it, as start-up installs them, the node roles.
    dispatch_ = std::make_unique<NodeVerbDispatch>(*core_, *command_store_, nullptr, nullptr);
    roles_api_ = std::make_unique<NodeRolesAPI>(*core_, *fleet_view_, nullptr, *dispatch_);
    ASSERT_TRUE(frame.Install(*roles_api_).ok());
  }
  // Releases in the reverse order of building, so nothing outlives what it refers to. The base
  // fixture goes last because core_ and dispatch_ were made from its clock_ and command_store_.
  // The installed routes still point at the API objects, so no call may go through the frame after
  // this starts.
  void TearDown() override {
    roles_api_.reset();
    dispatch_.reset();
    api_.reset();
    fleet_view_.reset();
    core_.reset();
    FleetConsoleTest::TearDown();
  }
  Reply as(const std::string& cookie, const std::string& method, const std::string& path,
           const std::string& body = "") {
    // Event dedupe keys can carry the current millisecond, as the store tests show for member
    // additions and deletions, so two such changes in one tick could collide on the key.
    clock_.Advance(std::chrono::milliseconds(1));
    return call(method, path, cookie, body);
  }
  // Writes through the store, not a route, and leaves the clock alone. ASSERT cannot be used in a
  // function that returns a value, so a failed create is recorded with EXPECT and gives an empty
  // id.
  std::string node(const std::string& name) {
    Result<fleet::Node> n = fleet::NodeStore(*core_, {}).CreateNode(ctx_, name, "", 0, 1, "", "", "test");
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->ID : "";
  }
  void exec(const std::string& stmt) { ASSERT_TRUE(conn_->Exec(ctx_, stmt).ok()) << stmt; }

  std::unique_ptr<store::Store> core_;
  std::unique_ptr<FleetReads> fleet_view_;
  std::unique_ptr<LogicalServersAPI> api_;
  std::unique_ptr<NodeVerbDispatch> dispatch_;
  std::unique_ptr<NodeRolesAPI> roles_api_;
};

TEST_F(LogicalServersAPITest, OperatorsChangeViewersRead) {
  const std::string n1 = node("n1");
  // The spaces are deliberate: the list read further down expects the name to come back as "Web".
  Reply created = as(operator_, "POST", "/api/logical-servers", R"({"name":" Web "})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body["ls_id"];
  ASSERT_EQ(as(operator_, "POST", "/api/logical-servers/" + id + "/members", nlohmann::json{{"node_id", n1}}.dump())
                .body,
            nlohmann::json({{"ok", true}}));

  Reply list = as(viewer_, "GET", "/api/logical-servers");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["logical_servers"][0]["name"], "Web");
  EXPECT_EQ(list.body["logical_servers"][0]["members"], 1);
  Reply detail = as(viewer_, "GET", "/api/logical-servers/" + id);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["logical_server"]["ls_id"], id);
  EXPECT_EQ(detail.body["members"][0]["node_name"], "n1");
  // A node without capabilities must show an empty array; null would not compare equal to it.
  EXPECT_EQ(detail.body["members"][0]["capabilities"], nlohmann::json::array());
  EXPECT_EQ(as(viewer_, "GET", "/api/logical-servers/" + id + "/references").body,
            nlohmann::json::parse(R"({"plans":[],"instances":[],"records":0})"));

  struct Case {
    std::string label, cookie, method, path, body;
    int status;
    std::string error;  // empty: {"ok":true}
  };
  // The rows run in order against the one server made above. "duplicate name" needs Web to exist,
  // "add again" needs n1 to be a member still, "remove again" needs the removal before it, and
  // "delete" comes last because it takes away the server that the earlier rows name. The viewer
  // rows can send "{}" because the role is refused before the body matters.
  const Case cases[] = {
      {"viewer creates", viewer_, "POST", "/api/logical-servers", R"({"name":"X"})", 403, "insufficient role"},
      {"viewer adds", viewer_, "POST", "/api/logical-servers/" + id + "/members", "{}", 403, "insufficient role"},
      {"viewer removes", viewer_, "DELETE", "/api/logical-servers/" + id + "/members/" + n1, "", 403,
       "insufficient role"},
      {"viewer deletes", viewer_, "DELETE", "/api/logical-servers/" + id, "", 403, "insufficient role"},
      {"viewer sets quotas", viewer_, "POST", "/api/nodes/" + n1 + "/quotas", "{}", 403, "insufficient role"},
      {"not signed in", "", "GET", "/api/logical-servers", "", 401, "not signed in"},
      {"duplicate name", operator_, "POST", "/api/logical-servers", R"({"name":"WEB"})", 409,
       "store: a logical server with this name already exists"},
      {"blank name", operator_, "POST", "/api/logical-servers", R"({"name":"  "})", 502,
       "store: logical server needs a name"},
      {"bad JSON", operator_, "POST", "/api/logical-servers", "{", 400, "bad request"},
      {"unknown detail", viewer_, "GET", "/api/logical-servers/ls_missing", "", 404, "no such logical server"},
      {"add to unknown", operator_, "POST", "/api/logical-servers/ls_missing/members",
       nlohmann::json{{"node_id", n1}}.dump(), 404, "store: no such logical server"},
      {"add unknown node", operator_, "POST", "/api/logical-servers/" + id + "/members", R"({"node_id":"nope"})",
       404, "store: no such node"},
      {"add again", operator_, "POST", "/api/logical-servers/" + id + "/members",
       nlohmann::json{{"node_id", n1}}.dump(), 200, ""},
      {"remove", operator_, "DELETE", "/api/logical-servers/" + id + "/members/" + n1, "", 200, ""},
      {"remove again", operator_, "DELETE", "/api/logical-servers/" + id + "/members/" + n1, "", 404,
       "store: no such logical server member"},
      {"negative quota", operator_, "POST", "/api/nodes/" + n1 + "/quotas", R"({"cpu":-1,"mem_mb":0,"disk_gb":0})",
       400, "store: invalid node quota: negative value"},
      {"quota unknown node", operator_, "POST", "/api/nodes/nope/quotas", R"({"cpu":0,"mem_mb":0,"disk_gb":0})", 404,
       "store: no such node"},
      {"no quotas", operator_, "POST", "/api/nodes/" + n1 + "/quotas", R"({"cpu":0,"mem_mb":0,"disk_gb":0})", 200, ""},
      {"unknown id's references", viewer_, "GET", "/api/logical-servers/ls_missing/references", "", 200, ""},
      {"delete unknown", operator_, "DELETE", "/api/logical-servers/ls_missing", "", 404,
       "store: no such logical server"},
      {"delete", operator_, "DELETE", "/api/logical-servers/" + id, "", 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = as(c.cookie, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (!c.error.empty()) {
      // value falls back to an empty string when the reply has no error key, so a row that wrongly
      // succeeds fails the comparison instead of throwing.
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.label;
    } else if (c.label == "unknown id's references") {
      // This is the one successful row whose reply is not {"ok":true}. It is picked out by its
      // label, so renaming the row means changing the condition too.
      EXPECT_EQ(r.body, nlohmann::json::parse(R"({"plans":[],"instances":[],"records":0})")) << c.label;
    } else {
      EXPECT_EQ(r.body, nlohmann::json({{"ok", true}})) << c.label;
    }
  }
  // Of the four quota rows, the viewer's, the negative one and the unknown node are refused, which
  // leaves "no quotas". Setting all three to zero is therefore accepted and recorded as a change.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'node.quotas_changed'"), 1);
}

TEST_F(LogicalServersAPITest, RefusedDeleteAnswersWithTheReferences) {
  Reply created = as(operator_, "POST", "/api/logical-servers", R"({"name":"Web"})");
  ASSERT_EQ(created.status, 200);
  const std::string id = created.body["ls_id"];
  // The plan is retired and its head is revision 2, while the row inserted next is revision 1. An
  // old revision of a retired plan is thus enough to hold the server.
  exec("INSERT INTO plans (plan_id, name, status, head_revision) VALUES ('p1','Basic','retired',2)");
  exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec) VALUES ('p1:1','p1',1,%s)",
              Lit(Format(R"({"settings":{"logical_server":"%s"}})", id))));

  Reply refused = as(operator_, "DELETE", "/api/logical-servers/" + id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body,
            nlohmann::json::parse(R"({"error":"store: logical server is referenced by plan revisions by 1 plan(s) )"
                                  R"((Basic) \u2014 rebind them to another logical server first","references":)"
                                  R"({"plans":[{"plan_id":"p1","name":"Basic","revisions":[1],"head_revision":2}],)"
                                  R"("instances":[],"records":0}})"));
  EXPECT_EQ(as(viewer_, "GET", "/api/logical-servers/" + id + "/references").body["plans"][0]["plan_id"], "p1");

  // Only the revision row goes and plan p1 stays, which shows that revisions hold the server and
  // not the plan itself.
  exec("DELETE FROM plan_revisions WHERE rev_key='p1:1'");
  EXPECT_EQ(as(operator_, "DELETE", "/api/logical-servers/" + id).status, 200);
}

TEST_F(LogicalServersAPITest, StartUpServesTheNodeRoleRoutesAndStillListsTheNodesTenants) {
  const std::vector<std::string> missing = frame_->MissingHandlers();
  // True means the route still lacks a handler, so the EXPECT_FALSE lines below are the ones that
  // claim a route is served.
  auto has = [&](const std::string& p) { return std::find(missing.begin(), missing.end(), p) != missing.end(); };
  EXPECT_FALSE(has("GET /api/nodes/{id}/extensions"));
  EXPECT_FALSE(has("DELETE /api/nodes/{id}/extensions/{ext}"));
  // No group installed here serves this route; finding it also proves that the list of missing
  // handlers is not simply empty.
  EXPECT_TRUE(has("GET /api/nodes/{id}/tenants"));
  EXPECT_FALSE(has("GET /api/logical-servers"));
  EXPECT_FALSE(has("POST /api/nodes/{id}/quotas"));
  // Served, behind the role guard like every console route.
  EXPECT_EQ(as(viewer_, "GET", "/api/nodes/" + node("n1") + "/extensions").status, 200);
  // Neither node x nor extension y was created, so a 403 here shows that the role is checked
  // before anything is looked up.
  EXPECT_EQ(as(viewer_, "DELETE", "/api/nodes/x/extensions/y").status, 403);
}

}  // namespace
}  // namespace quarnel::placement
