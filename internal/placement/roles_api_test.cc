// The node roles routes behind the real console frame, with a scripted
// extension host that records every verb it is asked and answers what the
// test set for that verb.
#include <map>

#include "commands/relay.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/telemetry_store.h"
#include "fleet/testing_console.h"
#include "marketplace/store.h"
#include "placement/fleet_reads.h"
#include "placement/roles_api.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;
using fleet::Reply;
using nlohmann::json;

// Joins the real stores and command dispatch to one scripted extension host. Tests steer the host
// through replies_ and read what it was asked through heard(), so both act on the calls made
// through the HTTP routes.
class NodeRolesAPITest : public fleet::FleetConsoleTest {
 protected:
  // Built in order of need: the dispatch takes the relay, and the API takes the fleet view, the
  // invoker and the dispatch. The API keeps references and a raw pointer to these, so they must
  // outlive it.
  void installGroups(panel::Frame& frame) override {
    fleet_view_ = std::make_unique<FleetReads>(*st_);
    relay_ = std::make_unique<commands::SecretRelay>(clock_);
    dispatch_ = std::make_unique<NodeVerbDispatch>(*st_, *command_store_, relay_.get(), &notify_);
    invoker_ = std::make_unique<exthost::ScriptedInvoker>(
        [this](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
          // Recorded before the reply is looked up, so a verb that is made to fail is heard as
          // well. An entry is the extension, the verb and the request text with single spaces
          // between.
          calls_.push_back(call.ExtID + " " + call.Verb + " " + call.Request);
          auto it = replies_.find(call.Verb);
          // An unscripted verb answers {}, which passes for "role_save" and "role_forget", so most
          // setups need no script.
          if (it == replies_.end()) return std::string("{}");
          // A stored Error makes the call itself fail, unlike a JSON reply that has an "error"
          // member.
          if (!it->second.ok()) return it->second.error();
          return *it->second;
        });
    api_ = std::make_unique<NodeRolesAPI>(*st_, *fleet_view_, invoker_.get(), *dispatch_);
    ASSERT_TRUE(frame.Install(*api_).ok());
  }
  void SetUp() override {
    FleetConsoleTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    n1_ = node("n1");
    extension("ext_pg", "Postgres", R"({"implements":"role@1","slug":"pg"})");
    // ext_pg is the one extension here that gets a module; those added through extension() are a
    // row and nothing more.
    ASSERT_TRUE(marketplace::ExtensionStore(*st_).PutExtensionWASM(ctx_, "ext_pg", "wasm", "sha256:ab", "s").ok());
  }
  void TearDown() override {
    // The API refers to the base fixture's store, and as a member it would otherwise live on past
    // the base's TearDown.
    api_.reset();
    FleetConsoleTest::TearDown();
  }
  // Goes to the database directly, past the stores. A failed ASSERT leaves this helper but not the
  // test that called it.
  void exec(const std::string& stmt) { ASSERT_TRUE(conn_->Exec(ctx_, stmt).ok()) << stmt; }
  // Inserting the row directly allows manifests that are hidden or not even JSON.
  void extension(const std::string& id, const std::string& name, const std::string& manifest,
                 const std::string& params = "{}") {
    exec(Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, installed_at, "
                "updated_at) VALUES (%s,%s,'1',%s,'installed',%s,1,1)",
                Lit(id), Lit(name), Lit(manifest), Lit(params)));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failure yields
  // an empty id.
  std::string node(const std::string& name) {
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 1, "", "", "t");
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->ID : "";
  }
  // Reports the node's agent as able to run extensions. Until a node has reported this, a
  // delegated test is refused with 409.
  void sandbox(const std::string& node, bool has = true) {
    fleet::HealthReport h;
    h.NodeID = node;
    h.Snapshot = has ? R"({"delivery_capabilities":["ext-sandbox@1"]})" : R"({"delivery_capabilities":[]})";
    h.T = 100;
    ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, h).ok());
  }
  // The rest begins with its own slash: path("n", "/ext_pg/role") gives
  // /api/nodes/n/extensions/ext_pg/role.
  std::string path(const std::string& node, const std::string& rest = "") {
    return "/api/nodes/" + node + "/extensions" + rest;
  }
  // The text in more is spliced in after ext_id and must begin with a comma, as in
  // ,"mode":"existing".
  void assign(const std::string& ext = "ext_pg", const std::string& more = "") {
    Reply r = call("POST", path(n1_), operator_, R"({"ext_id":")" + ext + "\"" + more + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Fetches the assignment through the listing route, so it shows what the console would see; null
  // JSON when the extension is not assigned.
  json role(const std::string& ext = "ext_pg") {
    Reply r = call("GET", path(n1_), viewer_);
    EXPECT_EQ(r.status, 200);
    for (const json& a : r.body["assigned"]) {
      if (a["ext_id"] == ext) return a;
    }
    return json();
  }
  // Empties the record as it returns it, so each call covers the verbs since the one before. A
  // bare heard() discards what the setup caused.
  std::vector<std::string> heard() {
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

  std::unique_ptr<FleetReads> fleet_view_;
  std::unique_ptr<commands::SecretRelay> relay_;
  std::unique_ptr<NodeVerbDispatch> dispatch_;
  std::unique_ptr<exthost::ScriptedInvoker> invoker_;
  std::unique_ptr<NodeRolesAPI> api_;
  std::vector<std::string> calls_;
  // Keyed by verb. An entry stays until replaced, and emplace does not overwrite, so a test that
  // changes its script needs insert_or_assign.
  std::map<std::string, Result<std::string>> replies_;
  std::string n1_;
};

TEST_F(NodeRolesAPITest, ViewersListAndOnlyOperatorsChange) {
  Reply listed = call("GET", path(n1_), viewer_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body["assigned"], json::array());
  EXPECT_EQ(listed.body["hosted_contracts"], json::parse(R"(["role@1","provisioner@1"])"));
  // An unknown node lists as empty.
  EXPECT_EQ(call("GET", path("node_missing"), viewer_).body["assigned"], json::array());
  EXPECT_EQ(call("GET", path(n1_), "").status, 401);
  struct Case {
    std::string method, path, body;
  };
  const Case changes[] = {
      {"POST", path(n1_), R"({"ext_id":"ext_pg"})"},
      {"DELETE", path(n1_, "/ext_pg"), ""},
      {"PUT", path(n1_, "/ext_pg/role"), R"({"mode":"managed"})"},
      {"POST", path(n1_, "/ext_pg/test"), ""},
  };
  // ext_pg is not assigned yet, so 403 instead of 404 shows that the permission is checked before
  // the handler looks at the assignment.
  for (const Case& c : changes) EXPECT_EQ(call(c.method, c.path, viewer_, c.body).status, 403) << c.method << c.path;
  EXPECT_TRUE(heard().empty());
}

TEST_F(NodeRolesAPITest, TheListShowsAssignableExtensionsWithoutSecretsAndTheNodesInstances) {
  extension("ext_inst", "Installer", R"({"implements":"provisioner@1"})");
  extension("ext_mail", "Mail", R"({"implements":"email-provider@1"})");
  extension("ext_hidden", "Hidden", R"({"implements":"role@1","hidden":true})");
  // Its main contract is not hosted on nodes, but the role@1 it also implements makes it
  // assignable. It carries one secret and one plain parameter to test the redaction.
  extension("ext_key", "Keyed", R"({"implements":"compute-provider@1","also_implements":["role@1"],)"
                                R"("params":[{"key":"token","label":"T","type":"secret"},)"
                                R"({"key":"zone","label":"Z","type":"text"}]})",
            R"({"token":"t0ps3cret","zone":"eu"})");
  assign();
  assign("ext_inst");
  EXPECT_EQ(role()["instances"], 0) << "no hosted instances";
  // One instance is live and one is removed, so the count expected below is 1.
  exec(Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, hostname, ports, limits, status) VALUES "
              "('i1','s1',%s,'a.example','{}','{}','active'), ('i2','s2',%s,'b.example','{}','{}','removed')",
              Lit(n1_), Lit(n1_)));
  Reply r = call("GET", path(n1_), viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> installed;
  for (const json& e : r.body["installed"]) installed.push_back(e["ext_id"]);
  // ext_mail is missing because its contract runs on the control plane, and ext_hidden because it
  // is hidden.
  EXPECT_EQ(installed, (std::vector<std::string>{"ext_pg", "ext_inst", "ext_key"}));
  EXPECT_EQ(r.body.dump().find("t0ps3cret"), std::string::npos) << r.body;
  // The params member is a string that holds JSON, hence the second parse. The secret's key is
  // gone together with its value.
  EXPECT_EQ(json::parse(r.body["installed"][2]["params"].get<std::string>()), json::parse(R"({"zone":"eu"})"));
  ASSERT_EQ(r.body["assigned"].size(), 2u);
  // The count belongs to the node, so both roles show the same 1, though neither is tied to an
  // instance.
  for (const json& a : r.body["assigned"]) EXPECT_EQ(a["instances"], 1) << a;
  EXPECT_EQ(r.body["assigned"][0]["mode"], "managed");
  // A config that was never set is left out of the JSON altogether.
  EXPECT_FALSE(r.body["assigned"][0].contains("config"));
}

TEST_F(NodeRolesAPITest, AssignAndSetRoleFailureTable) {
  extension("ext_inst", "Installer", R"({"implements":"provisioner@1"})");
  extension("ext_mail", "Mail", R"({"implements":"email-provider@1"})");
  extension("ext_hidden", "Hidden", R"({"implements":"role@1","hidden":true})");
  extension("ext_broken", "Broken", "not json");
  assign();
  assign("ext_inst");
  const std::string control_plane =
      "this extension runs on the control plane, not on nodes \u2014 only a node role or a product installer can be "
      "assigned";
  const std::string unkept =
      "this extension does not implement role@1 \u2014 it cannot keep the credentials of an existing installation";
  // The call succeeds but its JSON carries an error, which must fail the role change just as a
  // broken call would.
  replies_.emplace("role_save", Result<std::string>(std::string(R"({"error":"vault sealed"})")));
  struct Case {
    std::string label, method, path, body;
    int status;
    std::string error;
  };
  // The rows run in order against one store, and ext_pg and ext_inst are already assigned, so each
  // refusal comes from the cause in its label. The same bad mode gives 502 on assign, where the
  // store refuses it, and 400 on set, where the handler does.
  const Case cases[] = {
      {"unknown extension", "POST", path(n1_), R"({"ext_id":"ext_none"})", 404, "no such installed extension"},
      {"unreadable manifest", "POST", path(n1_), R"({"ext_id":"ext_broken"})", 404, "no such installed extension"},
      {"control-plane extension", "POST", path(n1_), R"({"ext_id":"ext_mail"})", 409, control_plane},
      {"hidden extension", "POST", path(n1_), R"({"ext_id":"ext_hidden"})", 409, control_plane},
      {"no such node", "POST", path("node_missing"), R"({"ext_id":"ext_pg"})", 404, "store: no such node"},
      {"not a resource", "POST", path(n1_), R"({"ext_id":"ext_pg","capabilities":["x.y"]})", 502,
       "store: x.y is not a resource of this extension"},
      {"bad mode on assign", "POST", path(n1_), R"({"ext_id":"ext_pg","mode":"wild"})", 502,
       "store: role mode must be managed or existing"},
      {"bad mode on set", "PUT", path(n1_, "/ext_pg/role"), R"({"mode":"wild"})", 400,
       "mode must be managed or existing"},
      {"set on an unassigned node", "PUT", path(node("n2"), "/ext_pg/role"), R"({"mode":"managed"})", 404,
       "store: extension is not assigned to this node"},
      {"credentials without role@1", "PUT", path(n1_, "/ext_inst/role"),
       R"({"mode":"existing","config":{"port":1},"secrets":{"pw":"x"}})", 502, unkept},
      {"the extension refuses", "PUT", path(n1_, "/ext_pg/role"), R"({"mode":"existing","secrets":{"pw":"x"}})",
       502, "extension role_save: vault sealed"},
      {"not JSON", "PUT", path(n1_, "/ext_pg/role"), "{", 400, "bad request"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.path, operator_, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << " " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.label;
  }
  // What was stored stays when the extension cannot take the credentials.
  EXPECT_EQ(role("ext_inst")["config"], json::parse(R"({"port":1})"));
  EXPECT_EQ(role("ext_inst")["mode"], "existing");
  EXPECT_EQ(call("PUT", path(n1_, "/ext_inst/role"), operator_, R"({"mode":"existing"})").status, 200)
      << "no credentials, nothing to keep";
  // ext_pg refused its credentials, and its state still shows that the stored role was set.
  EXPECT_EQ(role("ext_pg")["state"], "configured");
}

TEST_F(NodeRolesAPITest, TheRoleHearsItsModeAndCredentialsOnlyThroughItsVerbs) {
  assign();
  EXPECT_TRUE(heard().empty()) << "assigning without a mode calls no verb";
  // Assigning an extension that is already assigned succeeds, and the mode in the body is then
  // applied.
  assign("ext_pg", R"(,"mode":"existing","config":{"port":5432,"host":"db"},"secrets":{"pw":"hunter2"})");
  // The config keeps "port" before "host" as it was sent, because its text is passed through raw;
  // the outer members are in the payload's own order.
  EXPECT_EQ(heard(), (std::vector<std::string>{
                         R"(ext_pg role_save {"config":{"port":5432,"host":"db"},"mode":"existing","node_id":")" + n1_ +
                         R"(","secrets":{"pw":"hunter2"}})"}));
  // The password may appear in neither the events nor the stored configuration; the verb heard
  // above is its one way out.
  for (const std::string& data : Column("SELECT data FROM events")) EXPECT_EQ(data.find("hunter2"), std::string::npos);
  for (const std::string& cfg : Column("SELECT config FROM node_extensions")) EXPECT_EQ(cfg.find("hunter2"), std::string::npos);

  // An empty body means managed, so the extension is told to forget.
  ASSERT_EQ(call("PUT", path(n1_, "/ext_pg/role"), operator_, R"({})").status, 200);
  EXPECT_EQ(heard(), (std::vector<std::string>{R"(ext_pg role_forget {"node_id":")" + n1_ + "\"}"}));
  EXPECT_EQ(role()["mode"], "managed");

  // The role is managed by now, yet unassigning sends "role_forget" all the same.
  ASSERT_EQ(call("DELETE", path(n1_, "/ext_pg"), operator_).status, 200);
  EXPECT_EQ(heard(), (std::vector<std::string>{R"(ext_pg role_forget {"node_id":")" + n1_ + "\"}"}));
  Reply again = call("DELETE", path(n1_, "/ext_pg"), operator_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "store: extension is not assigned to this node");

  // An uninstalled extension still unassigns, and is not asked to forget.
  assign();
  // Removes the installed row behind the API's back, leaving the assignment without its extension.
  exec("DELETE FROM marketplace_installed WHERE ext_id = 'ext_pg'");
  heard();
  EXPECT_EQ(call("DELETE", path(n1_, "/ext_pg"), operator_).status, 200);
  EXPECT_TRUE(heard().empty());
}

TEST_F(NodeRolesAPITest, ControlPlaneProbesRecordOnlyTheStoredConfigurationOfAnExistingRole) {
  extension("ext_inst", "Installer", R"({"implements":"provisioner@1"})");
  assign();
  assign("ext_inst");
  // The assignment is looked up before any verb is sent, so an extension that is not assigned
  // gives 404 and not 501.
  EXPECT_EQ(call("POST", path(n1_, "/ext_none/test"), operator_).status, 404);
  Reply no_role = call("POST", path(n1_, "/ext_inst/test"), operator_);
  EXPECT_EQ(no_role.status, 501);
  EXPECT_EQ(no_role.body["error"], "this extension has no connection test (it does not implement role@1)");

  struct Case {
    std::string label, mode, body, reply;
    int status;
    std::string want_reply, want_state;
  };
  // In want_state, "configured" is what saving an existing role leaves and the empty string what a
  // managed one has. Either means that the test recorded nothing, while "ok" and "error" are
  // recorded verdicts.
  const Case cases[] = {
      {"managed: shown, not recorded", "managed", "", R"({"ok":true,"summary":"up"})", 200,
       R"({"error":"","ok":true,"summary":"up","unavailable":false})", ""},
      {"existing: recorded", "existing", "", R"({"ok":true,"summary":"pg 16"})", 200,
       R"({"error":"","ok":true,"summary":"pg 16","unavailable":false})", "ok"},
      {"existing, failing: recorded", "existing", "", R"({"ok":false,"error":"refused"})", 200,
       R"({"error":"refused","ok":false,"summary":"","unavailable":false})", "error"},
      {"unavailable: nothing recorded", "existing", "", R"({"ok":false,"unavailable":true,"error":"down"})", 200,
       R"({"error":"down","ok":false,"summary":"","unavailable":true})", "configured"},
      {"with a body: a probe records nothing", "existing", R"({"config":{"port":1}})", R"({"ok":true})", 200,
       R"({"error":"","ok":true,"summary":"","unavailable":false})", "configured"},
  };
  for (const Case& c : cases) {
    // Saving the role again each round resets its state. The third row leaves "error", and the
    // fourth could not expect "configured" without this.
    ASSERT_EQ(call("PUT", path(n1_, "/ext_pg/role"), operator_, R"({"mode":")" + c.mode + R"(","config":{"a":1}})")
                  .status,
              200);
    replies_.insert_or_assign("role_probe", Result<std::string>(c.reply));
    // Drops the "role_save" or "role_forget" that the PUT above caused, so the probe is the one
    // verb left to compare.
    heard();
    Reply r = call("POST", path(n1_, "/ext_pg/test"), operator_, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << r.body;
    EXPECT_EQ(r.body, json::parse(c.want_reply)) << c.label;
    EXPECT_EQ(role().value("state", ""), c.want_state) << c.label;
    // The stored config is sent when the test has no body, and the body's config replaces it when
    // there is one.
    const std::string config = c.body.empty() ? R"({"a":1})" : R"({"port":1})";
    // The mode is the stored one even for a probe, and secrets is null because no case sends any.
    EXPECT_EQ(heard(), (std::vector<std::string>{R"(ext_pg role_probe {"config":)" + config + R"(,"mode":")" + c.mode +
                                                 R"(","node_id":")" + n1_ + R"(","secrets":null})"}))
        << c.label;
  }
  // Here the call itself fails. The extension does implement the verb, so this is shown as a
  // failed verdict with status 200 and the call's message, not as a gateway error.
  replies_.insert_or_assign("role_probe", Result<std::string>(Error::New("module trapped", ErrorKind::kUnavailable)));
  Reply failed = call("POST", path(n1_, "/ext_pg/test"), operator_);
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, json::parse(R"({"error":"module trapped","ok":false,"summary":"","unavailable":false})"));
}

TEST_F(NodeRolesAPITest, ADelegatedTestIsQueuedOnceForTheNode) {
  assign();
  replies_.emplace("role_probe", Result<std::string>(std::string(
                                     R"({"delegate":"node","verb":"pg_check","payload":{"dsn":"pw-in-memory"}})")));
  // No health has been reported for the node yet, so it is not known to run extensions and nothing
  // is queued.
  Reply old_agent = call("POST", path(n1_, "/ext_pg/test"), operator_);
  EXPECT_EQ(old_agent.status, 409);
  EXPECT_EQ(old_agent.body["error"],
            "store: the server agent must be updated before this service change: the node's agent must be updated to "
            "run extensions (ext-sandbox@1)");

  sandbox(n1_);
  Reply first = call("POST", path(n1_, "/ext_pg/test"), operator_);
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  const std::string id = first.body["command"];
  EXPECT_EQ(first.body, json({{"accepted", true}, {"command", id}, {"node", n1_}, {"ok", true}}));
  // Repeating the same test while the first is still queued returns the same command, so repeated
  // requests do not pile up work on the node.
  Reply again = call("POST", path(n1_, "/ext_pg/test"), operator_);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body["command"], id);

  Reply listed = call("GET", "/api/nodes/" + n1_ + "/commands", viewer_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.dump().find(id), std::string::npos);
  // The payload that the extension handed over for the node must not show up in the command
  // listing.
  EXPECT_EQ(listed.body.dump().find("pw-in-memory"), std::string::npos);

  // A body makes this a probe, which must not be merged with the queued test of the stored
  // configuration.
  Reply probe = call("POST", path(n1_, "/ext_pg/test"), operator_, R"({"config":{"port":1}})");
  ASSERT_EQ(probe.status, 202) << probe.body;
  EXPECT_NE(probe.body["command"], id);
  Result<commands::NodeCommand> cmd = command_store_->CommandByCommandID(ctx_, probe.body["command"].get<std::string>());
  ASSERT_TRUE(cmd.ok());
  // The "probe:" prefix keeps the probe's name apart from that of a recorded test for the same
  // node and extension.
  EXPECT_EQ(cmd->PName, "probe:" + n1_ + ":ext_pg");
  // A probe tests values that are not stored, so its command names no stored configuration that a
  // verdict could be matched with.
  EXPECT_FALSE(json::parse(cmd->Spec).contains("config_hash"));
}

}  // namespace
}  // namespace quarnel::placement
