// The node endpoints signed in with a cookie over a real database: paging
// and ordering, creation with its install command, rename and regroup,
// address tags, reissue, and deletion with its provider and role calls.
#include <mutex>

#include "base/format.h"
#include "compute/gateway.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "enroll/install_script.h"
#include "enroll/server.h"
#include "exthost/testing_invoker.h"
#include "fleet/nodes_api.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "fleet/telemetry_store.h"
#include "marketplace/store.h"
#include "fleet/testing_console.h"

namespace quarnel::fleet {
namespace {

using dovrindb::Lit;

// The trailing slash matters: the install URLs expected below have a single slash before
// "bootstrap", so the endpoints have to drop this one before they append the path.
constexpr char kPublicURL[] = "http://127.0.0.1:8090/";

// Puts the node endpoints and the enrolment server on one database and one clock, so a token
// handed out by the console can be tried at the install route. Nodes, origins and extensions are
// seeded below the HTTP layer, while the extension host is scripted: each test swaps script_ to
// decide what a provider or role answers, and calls_ keeps what was asked in order.
class NodesAPITest : public FleetConsoleTest {
 protected:
  // The two stores come first because the gateway is built over them, and the gateway before the
  // API that refers to it. invoker() is virtual, so a derived fixture changes the host for all
  // three users at once.
  void installGroups(panel::Frame& frame) override {
    origins_ = std::make_unique<fleet::OriginStore>(*st_, invoker());
    extensions_ = std::make_unique<marketplace::ExtensionStore>(*st_);
    compute_ = std::make_unique<compute::Gateway>(*origins_, *extensions_, invoker());
    nodes_ = std::make_unique<NodesAPI>(*st_, clock_, SystemRandom(), kPublicURL, invoker(), *compute_);
    ASSERT_TRUE(frame.Install(*nodes_).ok());
    enroll_ = std::make_unique<enroll::Server>(*st_, enroll::Settings{{}, kPublicURL, {}, "test", ""}, clock_);
    ASSERT_TRUE(enroll_->Routes(mux_).ok());
  }

  // The assertion inside returns from this helper alone. A failed statement marks the test as
  // failed, but the test body runs on.
  void exec(const std::string& stmt) {
    Error err = conn().Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  // Goes straight to the store so that a test can choose the creation second, which the endpoint
  // takes no input for. The node gets an empty token hash and no expiry. A failure is recorded
  // without aborting, since a fatal assertion cannot be used in a function that returns a value,
  // and the id is then empty.
  std::string node(const std::string& name, int64_t created, const std::string& group = "") {
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, created, "", group, "t");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? n->ID : "";
  }
  // Goes through the endpoint and returns the new group's id, not its name; the node filters and
  // bodies below take that id.
  std::string group(const std::string& name) {
    Reply g = call("POST", "/api/groups", operator_, nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(g.status, 200) << g.body;
    return g.body["group"]["id"];
  }
  // Keeps the order of the response, so comparing the result with a list checks sorting and paging
  // together.
  static std::vector<std::string> names(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& n : r.body["nodes"]) out.push_back(n["name"]);
    return out;
  }
  // A compute-provider extension, once per test.
  void installProvider() {
    // The status counts as well as the row: a later test changes it to disabled, and the same
    // deletion is then answered as if the extension were not installed.
    exec(
        "INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params) VALUES "
        "('ext_cloud','Cloud','1.0.0','{\"implements\":\"compute-provider@1\",\"slug\":\"cloud\"}','installed','{}')");
  }
  // An origin binding the node to the provider's server "srv-1".
  void bindOrigin(const std::string& node_id) {
    // The account and reference set here come back in the provider request, as
    // {"account":"main","ref":"srv-1"}, which is how the deletion tests recognise the call.
    fleet::NodeOrigin o;
    o.ExtID = "ext_cloud";
    o.Account = "main";
    o.ProviderRef = "srv-1";
    Result<fleet::NodeOrigin> bound = origins_->SetNodeOrigin(ctx_, node_id, "t", o);
    ASSERT_TRUE(bound.ok()) << bound.error().message();
  }
  // The extension host the nodes API is given: the scripted one.
  virtual exthost::Invoker* invoker() { return &host_; }
  // Records every extension call and answers {"ok":true}.
  void recordExtensionCalls() {
    // Joins extension, verb and request into one string, so one vector comparison covers the
    // content of the calls and their order. The lock keeps the record whole whichever thread the
    // host is invoked on.
    script_ = [this](const Context&, const exthost::ExtensionCall& c) -> Result<std::string> {
      std::lock_guard lock(calls_mu_);
      calls_.push_back(c.ExtID + " " + c.Verb + " " + c.Request);
      return std::string(R"({"ok":true})");
    };
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }

  std::unique_ptr<fleet::OriginStore> origins_;
  std::unique_ptr<marketplace::ExtensionStore> extensions_;
  std::unique_ptr<compute::Gateway> compute_;
  // NodesAPI keeps a reference to the gateway. Being declared after compute_, it is destroyed
  // before it.
  std::unique_ptr<NodesAPI> nodes_;
  std::unique_ptr<enroll::Server> enroll_;
  // What the scripted host answers; set by a test before its calls.
  exthost::ScriptedInvoker::InvokeFn script_ = [](const Context&,
                                                  const exthost::ExtensionCall&) -> Result<std::string> {
    // The default is a failure, so a test that reaches a provider or role without scripting an
    // answer sees an error and not a silent success.
    return Error::New("no extension call is scripted");
  };
  // Looks script_ up at each call and does not copy it, which is why a test can assign a new
  // script after the fixture has been built.
  exthost::ScriptedInvoker host_{
      [this](const Context& ctx, const exthost::ExtensionCall& c) { return script_(ctx, c); }};
  std::mutex calls_mu_;
  std::vector<std::string> calls_;
};

// Pins the query rules of the list: the default page of ten, limit 0 for everything, the fallback
// for unusable values, the default direction of each sort key, and a total that counts the whole
// filter.
TEST_F(NodesAPITest, ListPagesSortsAndCountsTheGroup) {
  // Twelve nodes inserted out of name order, created one second apart.
  const std::vector<std::string> inserted = {"n05", "n11", "n00", "n07", "n02", "n09",
                                             "n01", "n10", "n03", "n08", "n06", "n04"};
  // Creation seconds run 1000, 1001 and on to 1011, all different, so oldest first is exactly the
  // insertion order and no tie has to be settled by id.
  for (size_t i = 0; i < inserted.size(); ++i) node(inserted[i], 1000 + static_cast<int64_t>(i));
  // Clamps the end only; the start must lie within the vector. With twelve names, from 10 and n 5
  // the end is min(12, 15) = 12, which leaves two names, as a short last page should.
  auto slice = [](const std::vector<std::string>& v, size_t from, size_t n) {
    return std::vector<std::string>(v.begin() + from, v.begin() + std::min(v.size(), from + n));
  };
  std::vector<std::string> newest(inserted.rbegin(), inserted.rend());
  std::vector<std::string> by_name = inserted;
  std::sort(by_name.begin(), by_name.end());

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // A negative or non-numeric limit falls back to ten, whereas 0 lifts the limit. An unknown key
  // gives the default order. The store by itself reads any direction other than "desc" as
  // ascending, so the "sideways" case, which wants newest first, pins that the endpoint does not
  // hand such a word on unchanged.
  const Case cases[] = {
      {"", slice(inserted, 0, 10)},
      {"?limit=0", inserted},
      {"?limit=-3", slice(inserted, 0, 10)},
      {"?limit=ten", slice(inserted, 0, 10)},
      {"?limit=0&offset=9", slice(inserted, 9, 3)},
      {"?limit=5&offset=10", slice(inserted, 10, 5)},
      {"?sort=hostname&limit=0", inserted},
      {"?sort=created&limit=0", newest},
      {"?sort=created&dir=asc&limit=3", slice(inserted, 0, 3)},
      {"?sort=created&dir=sideways&limit=3", slice(newest, 0, 3)},
      {"?sort=name&limit=4", slice(by_name, 0, 4)},
      {"?sort=name&dir=desc&limit=2", {"n11", "n10"}},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", "/api/nodes" + c.query, viewer_);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(names(r), c.want) << c.query;
    // Twelve for each case, including the pages of two or three nodes, because the count uses the
    // filter without limit and offset.
    EXPECT_EQ(r.body["total"], 12) << c.query;
  }

  const std::string web = group("web");
  node("w1", 5000, web);
  node("w2", 5001, web);
  // Filters by group id. With limit 1 the older of the two, created at 5000, fills the page, and
  // the total still says 2.
  Reply grouped = call("GET", "/api/nodes?group=" + web + "&limit=1", viewer_);
  ASSERT_EQ(grouped.status, 200);
  EXPECT_EQ(names(grouped), std::vector<std::string>{"w1"});
  EXPECT_EQ(grouped.body["total"], 2) << "the total ignores the page";
  EXPECT_EQ(grouped.body["nodes"][0]["group"], "web");

  // A group that does not exist is an empty list and not an error; the filter simply matches no
  // row.
  Reply none = call("GET", "/api/nodes?group=nothing", viewer_);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, nlohmann::json::parse(R"({"nodes":[],"total":0})"));
}

TEST_F(NodesAPITest, CapacityOnlyForANodeThatReported) {
  const std::string reported = node("reported", 1);
  node("silent", 2);
  fleet::HealthReport h;
  h.NodeID = reported;
  h.Snapshot = R"({"cpu_count":4,"mem_total":8192,"mem_used":1024,"disk_total":100,"disk_used":5})";
  h.T = 100;
  ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, h).ok());

  // Sorting by name puts "reported" before "silent", which fixes the indexes 0 and 1 used below.
  Reply r = call("GET", "/api/nodes?sort=name", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(names(r), (std::vector<std::string>{"reported", "silent"}));
  const nlohmann::json& first = r.body["nodes"][0];
  EXPECT_EQ(
      first["capacity"],
      nlohmann::json::parse(R"({"cpu_count":4,"mem_total":8192,"mem_used":1024,"disk_total":100,"disk_used":5})"));
  EXPECT_EQ(first["id"], reported) << "the node's own fields stand at the top level";
  // The key is left out altogether for a node without a report, so a client must test for its
  // presence and not for null.
  EXPECT_FALSE(r.body["nodes"][1].contains("capacity")) << r.body;
}

TEST_F(NodesAPITest, CreateReturnsTheTokenOnceWithTheInstallCommand) {
  const std::string web = group("web");
  // The spaces around the name are part of the test: the stored name is expected trimmed. The
  // group goes in as an id and comes back as a name.
  Reply r = call("POST", "/api/nodes", operator_, nlohmann::json{{"name", " edge-1 "}, {"group", web}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = r.body["token"];
  // GenerateEnrollToken draws 24 random bytes and writes two hex digits for each, hence 48
  // characters.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.body["node"]["name"], "edge-1");
  EXPECT_EQ(r.body["node"]["group"], "web");
  EXPECT_EQ(r.body["node"]["status"], "pending");
  // The clock is the fixture's, so the expiry can be compared exactly: its current second plus
  // 3600.
  EXPECT_EQ(r.body["enroll_expires"], 1'700'000'123 + 3600);
  EXPECT_EQ(r.body["install_command"], enroll::InstallCommand("http://127.0.0.1:8090", token));
  EXPECT_EQ(r.body["install_url"], "http://127.0.0.1:8090/bootstrap/install/" + token);
  EXPECT_NE(r.body["install_command"].get<std::string>().find("http://127.0.0.1:8090/bootstrap/install/" + token),
            std::string::npos);
  EXPECT_FALSE(r.body["warning"].get<std::string>().empty());
  // The answer carries the plain token once; the hash that the database keeps must not appear
  // among the node's fields.
  EXPECT_FALSE(r.body["node"].contains("enroll_token_hash"));
  // Called with an empty cookie: the install route goes by the token in the path, not by a console
  // session.
  EXPECT_EQ(call("GET", "/bootstrap/install/" + token, "").status, 200) << "the new token opens the script";

  struct Case {
    std::string label, cookie, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"blank name", operator_, R"({"name":"  "})", 400, "node name is required"},
      {"line break inside", operator_, R"({"name":"edge\nfake-event"})", 400,
       "node name must not contain control characters"},
      {"escape", operator_, R"({"name":"edge\u001b[31m"})", 400, "node name must not contain control characters"},
      {"taken name", operator_, R"({"name":"edge-1"})", 409, "a node with that name already exists"},
      {"unknown group", operator_, R"({"name":"edge-2","group":"grp_missing"})", 400, "no such group"},
      {"bad JSON", operator_, "{", 400, "bad request"},
      {"viewer", viewer_, R"({"name":"edge-3"})", 403, "insufficient role"},
  };
  for (const Case& c : cases) {
    Reply refused = call("POST", "/api/nodes", c.cookie, c.body);
    EXPECT_EQ(refused.status, c.status) << c.label << " " << refused.body;
    EXPECT_EQ(refused.body["error"], c.error) << c.label;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM nodes"), 1) << "no refused creation wrote a node";
}

TEST_F(NodesAPITest, DetailCarriesHealthAndAddresses) {
  const std::string id = node("edge", 1);
  // Read before any report: health is null, updated is 0 and the addresses are an empty array, so
  // all three keys are present even for a new node.
  Reply bare = call("GET", "/api/nodes/" + id, viewer_);
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_TRUE(bare.body["health"].is_null());
  EXPECT_EQ(bare.body["updated"], 0);
  EXPECT_EQ(bare.body["ips"], nlohmann::json::array());

  fleet::HealthReport h;
  h.NodeID = id;
  h.Snapshot = R"({"cpu_count":2,"hostname":"edge.local"})";
  h.T = 1234;
  ASSERT_TRUE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, h).ok());
  ASSERT_EQ(call("POST", "/api/nodes/" + id + "/ips", operator_, R"({"ip":"10.0.0.2","role":"shared"})").status, 200);
  Reply full = call("GET", "/api/nodes/" + id, viewer_);
  ASSERT_EQ(full.status, 200);
  // The snapshot is stored as text but must come back as a JSON object, not as a quoted string.
  // The updated field is the report's own time, 1234, not the clock's.
  EXPECT_EQ(full.body["health"], nlohmann::json::parse(h.Snapshot));
  EXPECT_EQ(full.body["updated"], 1234);
  // Only address and role are expected: an address assigned to nobody carries no assignment key.
  EXPECT_EQ(full.body["ips"], nlohmann::json::parse(R"([{"ip":"10.0.0.2","role":"shared"}])"));
  EXPECT_EQ(full.body["node"]["id"], id);

  Reply missing = call("GET", "/api/nodes/missing", viewer_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "no such node");
}

TEST_F(NodesAPITest, PatchRenamesRegroupsAndRefuses) {
  const std::string web = group("web");
  const std::string id = node("edge", 1, web);
  // A second node whose only use is to own the name that the conflict case asks for.
  node("taken", 2);
  struct Case {
    std::string label, path, body;
    int status;
    std::string error;
  };
  // The order of the checks shows in the expected answers. A missing node with a broken body gives
  // 404, so the node is looked up before the body is decoded, and null fields count as absent, so
  // a body of nulls changes nothing and is refused.
  const Case cases[] = {
      {"empty object", id, "{}", 400, "nothing to change"},
      {"nulls only", id, R"({"name":null,"group":null})", 400, "nothing to change"},
      {"unknown node, bad JSON", "missing", "{", 404, "no such node"},
      {"bad JSON", id, "{", 400, "bad request"},
      {"blank name", id, R"({"name":" "})", 400, "node name is required"},
      {"control character", id, R"({"name":"ed\u0000ge"})", 400, "node name must not contain control characters"},
      {"DEL", id, R"({"name":"edge\u007f"})", 400, "node name must not contain control characters"},
      {"taken name", id, R"({"name":"taken"})", 409, "a node with that name already exists"},
      {"unknown group", id, R"({"group":"grp_missing"})", 400, "no such group"},
  };
  for (const Case& c : cases) {
    Reply r = call("PATCH", "/api/nodes/" + c.path, operator_, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << " " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.label;
  }

  Reply renamed = call("PATCH", "/api/nodes/" + id, operator_, R"({"name":" edge-2 "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body["node"]["name"], "edge-2");
  EXPECT_EQ(renamed.body["node"]["group_id"], web) << "a rename leaves the group";

  // An empty string takes the node out of its group, unlike null or an absent field, which leave
  // the group alone. The key group_id then disappears from the answer.
  Reply left = call("PATCH", "/api/nodes/" + id, operator_, R"({"group":""})");
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_FALSE(left.body["node"].contains("group_id")) << left.body;
  EXPECT_EQ(left.body["node"]["name"], "edge-2");

  // A name change that succeeded stays when the group change then fails.
  Reply half = call("PATCH", "/api/nodes/" + id, operator_, R"({"name":"edge-3","group":"grp_missing"})");
  // Name and group are separate writes, name first, and nothing undoes the first when the second
  // is refused. The client gets 400 although the name is now edge-3.
  EXPECT_EQ(half.status, 400);
  EXPECT_EQ(call("GET", "/api/nodes/" + id, viewer_).body["node"]["name"], "edge-3");
  EXPECT_EQ(call("PATCH", "/api/nodes/" + id, viewer_, R"({"name":"x"})").status, 403);
}

TEST_F(NodesAPITest, AddressTagsAnswerStoreErrorsAs400) {
  const std::string id = node("edge", 1);
  struct Case {
    std::string label, path, body;
    int status;
    std::string error;
  };
  // An unknown node is answered here with 400 and the store's own text, not with the 404 of the
  // other routes. Each case has one fault only, so the store's order of checks does not decide the
  // outcome.
  const Case cases[] = {
      {"unknown node", "missing", R"({"ip":"10.0.0.1","role":"shared"})", 400, "store: no such node"},
      {"bad role", id, R"({"ip":"10.0.0.1","role":"public"})", 400, "store: role is shared, dedicated or off"},
      {"no address", id, R"({"ip":"","role":"shared"})", 400, "store: an ip is required"},
      {"bad JSON", id, "[", 400, "bad request"},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", "/api/nodes/" + c.path + "/ips", operator_, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << " " << r.body;
    EXPECT_EQ(r.body["error"], c.error) << c.label;
  }
  Reply tagged = call("POST", "/api/nodes/" + id + "/ips", operator_, R"({"ip":"10.0.0.1","role":"shared"})");
  EXPECT_EQ(tagged.status, 200);
  EXPECT_EQ(tagged.body, nlohmann::json::parse(R"({"ok":true})"));
  // Tags the same address again. The store finds the existing row and updates it, so the list
  // still has one entry, and an address that is off stays listed.
  ASSERT_EQ(call("POST", "/api/nodes/" + id + "/ips", operator_, R"({"ip":"10.0.0.1","role":"off"})").status, 200);
  EXPECT_EQ(call("GET", "/api/nodes/" + id, viewer_).body["ips"][0]["role"], "off") << "a retag updates the role";
}

TEST_F(NodesAPITest, ReissueReplacesTheToken) {
  Reply created = call("POST", "/api/nodes", operator_, R"({"name":"edge"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body["node"]["id"];
  const std::string old_token = created.body["token"];

  Reply reissued = call("POST", "/api/nodes/" + id + "/reissue", operator_);
  ASSERT_EQ(reissued.status, 200) << reissued.body;
  const std::string token = reissued.body["token"];
  EXPECT_NE(token, old_token);
  EXPECT_EQ(reissued.body["install_command"], enroll::InstallCommand("http://127.0.0.1:8090", token));
  EXPECT_EQ(reissued.body["install_url"], "http://127.0.0.1:8090/bootstrap/install/" + token);
  EXPECT_FALSE(reissued.body["warning"].get<std::string>().empty());
  // The node holds one token hash, so the new one overwrites the old and the earlier install link
  // finds no node.
  EXPECT_EQ(call("GET", "/bootstrap/install/" + old_token, "").status, 404) << "the old token is spent";
  EXPECT_EQ(call("GET", "/bootstrap/install/" + token, "").status, 200);

  Reply missing = call("POST", "/api/nodes/missing/reissue", operator_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "no such node");
}

TEST_F(NodesAPITest, DeletionStopsAtWorkloadsAndRemovesNothing) {
  const std::string id = node("edge", 1);
  installProvider();
  bindOrigin(id);
  recordExtensionCalls();
  // The role row and the origin give the deletion something to call. Without them, the empty call
  // list checked below would prove nothing.
  exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES (%s,%s,'ext_dns')", Lit(id + ":ext_dns"),
              Lit(id)));
  exec(
      Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, hostname, ports, limits, status) VALUES "
             "('inst_1','sub_1',%s,'a.example.com','{}','{}','active')",
             Lit(id)));

  Reply preflight = call("GET", "/api/nodes/" + id + "/destroy-preflight", operator_);
  ASSERT_EQ(preflight.status, 200) << preflight.body;
  EXPECT_EQ(preflight.body["destroyable"], false);
  EXPECT_EQ(preflight.body["instances"][0]["inst_id"], "inst_1");

  Reply refused = call("DELETE", "/api/nodes/" + id + "?delete_server=true", operator_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(
      refused.body["error"],
      "this node still hosts workloads \u2014 1 hosted instance(s) still on this node; move or cancel them first");
  // The refusal has to come before the provider step, since a server deleted there could not be
  // brought back for the instance that still runs on it.
  EXPECT_TRUE(calls().empty()) << "no provider or role call before the preflight passed";
  EXPECT_EQ(call("GET", "/api/nodes/" + id, viewer_).status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM node_origins"), 1);

  // The preflight needs more than the viewer role. For an unknown node it answers 200 and
  // destroyable, because no workload refers to that id.
  EXPECT_EQ(call("GET", "/api/nodes/" + id + "/destroy-preflight", viewer_).status, 403);
  Reply unknown = call("GET", "/api/nodes/missing/destroy-preflight", operator_);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body["destroyable"], true);
}

// The nodes API given no extension host.
class NodesAPIWithoutHostTest : public NodesAPITest {
 protected:
  exthost::Invoker* invoker() override { return nullptr; }
};

// Without a host both provider actions fail, but with different weight: a failed delete stops the
// deletion with 502 and keeps the node, while a failed release is passed over.
TEST_F(NodesAPIWithoutHostTest, DeletionWithoutAnExtensionHostKeepsAServerThatWasToGo) {
  const std::string id = node("edge", 1);
  installProvider();
  bindOrigin(id);
  Reply r = call("DELETE", "/api/nodes/" + id + "?delete_server=true", operator_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "could not delete the server at the provider: extension host not available");
  EXPECT_EQ(call("GET", "/api/nodes/" + id, viewer_).status, 200) << "the node stays";

  // Releasing instead: its failure does not matter, the node goes.
  Reply released = call("DELETE", "/api/nodes/" + id, operator_);
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(released.body, nlohmann::json::parse(R"({"ok":true,"server_deleted":false})"));
  EXPECT_EQ(call("GET", "/api/nodes/" + id, viewer_).status, 404);
  // A repeated deletion finds no node and answers 404, so it is not idempotent in its status.
  EXPECT_EQ(call("DELETE", "/api/nodes/" + id, operator_).status, 404);
}

TEST_F(NodesAPITest, DeletionCallsTheProviderThenForgetsRolesThenDeletes) {
  struct Case {
    std::string query;
    std::string verb_call;
    bool server_deleted;
  };
  // The parameter is matched exactly: TRUE in capitals is not "true", so the server is only
  // released and server_deleted is false.
  const Case cases[] = {
      {"?delete_server=TRUE", R"(ext_cloud release {"account":"main","ref":"srv-1"})", false},
      {"?delete_server=true", R"(ext_cloud delete {"account":"main","ref":"srv-1"})", true},
  };
  installProvider();
  exec("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params) VALUES "
       "('ext_dns','DNS role','1.0.0','{\"implements\":\"role@1\"}','installed','{}')");
  int n = 0;
  for (const Case& c : cases) {
    // The names become edge-0 and edge-1, one for each case.
    const std::string id = node("edge-" + std::to_string(n++), 1);
    bindOrigin(id);
    exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id) VALUES (%s,%s,'ext_dns')", Lit(id + ":ext_dns"),
                Lit(id)));
    // Drops the calls of the previous case, since the comparison below expects exactly two.
    calls_.clear();
    recordExtensionCalls();
    Reply r = call("DELETE", "/api/nodes/" + id + c.query, operator_);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.body["server_deleted"], c.server_deleted) << c.query;
    // The provider comes first and role_forget second. A provider failure can then still stop the
    // deletion before any role has forgotten the node.
    EXPECT_EQ(calls(), (std::vector<std::string>{c.verb_call, R"(ext_dns role_forget {"node_id":")" + id + "\"}"}))
        << c.query;
    EXPECT_EQ(call("GET", "/api/nodes/" + id, viewer_).status, 404) << c.query;
    EXPECT_EQ(Count("SELECT count(*) FROM node_origins"), 0) << c.query;
  }
}

TEST_F(NodesAPITest, AProviderThatRefusesTheDeletionKeepsTheNode) {
  const std::string id = node("edge", 1);
  installProvider();
  bindOrigin(id);
  // The call itself succeeds and the refusal sits in the answer's error member, which must count
  // as a failure just as a failed call does.
  script_ = [](const Context&, const exthost::ExtensionCall&) -> Result<std::string> {
    return std::string(R"({"error":"locked"})");
  };
  Reply r = call("DELETE", "/api/nodes/" + id + "?delete_server=true", operator_);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "could not delete the server at the provider: provider: locked");
  EXPECT_EQ(call("GET", "/api/nodes/" + id, viewer_).status, 200);

  // With the extension disabled the request never gets as far as the provider: the store's error
  // comes back as 400, where the provider's own refusal gave 502.
  exec("UPDATE marketplace_installed SET status = 'disabled' WHERE ext_id = 'ext_cloud'");
  Reply gone = call("DELETE", "/api/nodes/" + id + "?delete_server=true", operator_);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body["error"], "could not delete the server at the provider: store: extension not installed");
}

}  // namespace
}  // namespace quarnel::fleet
