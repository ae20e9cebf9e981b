// The provider-operation routes behind the real console frame over a real,
// migrated database, with the fake compute provider "cloud": power actions
// and their ledger, server deletion and its preflight, a node's operation
// list, and provisioning with every outcome of the provider's answer.
#include "compute/operations_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "compute/testing_operations.h"
#include "dovrin-db-clients/literal.h"

namespace quarnel::compute {
namespace {

using dovrindb::Lit;
using nlohmann::json;
using testing::kCloud;
using testing::Served;

// The helpers send whole requests through the routes, so a test sees the same status codes and
// JSON bodies as the console, while the provider's side is read from cloud() and the stored state
// from the database. Bodies built here are well-formed JSON; a case that needs a broken one has to
// use call() itself.
class OperationsAPITest : public testing::OperationsTest {
 protected:
  Reply power(const std::string& node_id, const std::string& action, const std::string& role = "operator") {
    return call("POST", "/api/nodes/" + node_id + "/origin/power", json{{"action", action}}.dump(), role);
  }
  // A complete order. Cases derive from it by erasing or overwriting one key, so that a refusal
  // can only come from that key.
  json provisionBody(const std::string& name) {
    return {{"account", "acct"},  {"name", name},          {"offer", "small"},
            {"location", "fsn1"}, {"server_type", "cx22"}, {"image", "debian-12"}};
  }
  // A test that needs another public URL, random source or invoker passes the server it built with
  // serve().
  Reply provision(const json& body, Served* served = nullptr) {
    return call("POST", "/api/compute/cloud/provision", body.dump(), "operator", served);
  }
  // The node of that name, or its status "absent".
  fleet::Node named(const std::string& name) {
    // Every error of the read, not only a missing row, ends as "absent" with an empty ID, so
    // callers can compare fields without unwrapping a Result.
    Result<fleet::Node> n = served_->nodes.NodeByName(ctx_, name);
    fleet::Node out;
    out.Status = "absent";
    return n.ok() ? *n : out;
  }
};

// The table holds one request per refusal and also fixes the order of the checks: an unknown
// action on an unknown node answers 400 and not 404, so the action is judged before the node is
// read.
TEST_F(OperationsAPITest, PowerRefusesBeforeItRecords) {
  const std::string bound = node("web-1", "srv-1");
  const std::string loose = node("web-2");
  struct Case {
    std::string label, path, body, role;
    int status;
    // Empty means that only the status is compared, as in the viewer's 403.
    std::string error;
  } cases[] = {
      {"an unknown action, before the node read", "/api/nodes/nope/origin/power", R"({"action":"halt"})", "operator",
       400, "action must be start, stop or reboot"},
      {"no action", "/api/nodes/" + bound + "/origin/power", "{}", "operator", 400,
       "action must be start, stop or reboot"},
      {"an unreadable body", "/api/nodes/" + bound + "/origin/power", "{", "operator", 400, "bad request"},
      {"an unknown node", "/api/nodes/nope/origin/power", R"({"action":"stop"})", "operator", 404, "no such node"},
      {"a node without origin", "/api/nodes/" + loose + "/origin/power", R"({"action":"stop"})", "operator", 409,
       "node is not bound to a provider server"},
      {"a viewer", "/api/nodes/" + bound + "/origin/power", R"({"action":"stop"})", "viewer", 403, ""},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", c.path, c.body, c.role);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.label;
    }
  }
  // Checked once after all cases, so a single recorded operation from any of them fails the test.
  // The valid actions in the table are all "stop", which reaches the provider as "poweroff", so
  // that is the verb to look for.
  EXPECT_EQ(opCount(), 0);
  EXPECT_TRUE(cloud().Requests("poweroff").empty());
}

// With nothing scripted the fake answers at once, and the operation is opened and closed within
// the one request. Both the requested and the changed event must therefore exist when the 202
// arrives.
TEST_F(OperationsAPITest, AnImmediateAnswerIsDoneWithTheRefreshedStatus) {
  const std::string id = node("web-1", "srv-1");
  Reply r = power(id, "stop");
  ASSERT_EQ(r.status, 202) << r.text;
  EXPECT_EQ(r.body["ok"], true);
  const json& op = r.body["op"];
  EXPECT_EQ(op["status"], "done");
  EXPECT_EQ(op["kind"], "power.stop");
  EXPECT_EQ(op["requested_by"], "operator");
  // Fields without a value are left out of the operation's JSON and not sent as empty strings.
  EXPECT_FALSE(op.contains("op_ref"));
  EXPECT_FALSE(op.contains("result"));
  // Comparing the whole list proves exactly one dispatch, addressed by the account and server
  // reference of the node's binding.
  EXPECT_EQ(cloud().Requests("poweroff"), std::vector<json>{json({{"account", "acct"}, {"ref", "srv-1"}})});

  // Equality on the whole object: a key added to the event must be added here too.
  EXPECT_EQ(event("node.power_requested", op["id"]),
            json({{"node", id}, {"action", "stop"}, {"provider_ref", "srv-1"}, {"op", op["id"]}, {"name", "web-1"}}));
  // The closing event carries the server's power state, "off", next to the operation's outcome,
  // "done"; the two are separate values.
  json closed = event("node.power_changed", op["id"]);
  EXPECT_EQ(closed["status"], "off") << "the origin's refreshed description: " << closed;
  EXPECT_EQ(closed["outcome"], "done");
  // The attributes are stored as JSON text, and this search relies on them being written without a
  // space after the colon.
  EXPECT_EQ(origin(id)->Attrs.text.find("\"status\":\"off\"") != std::string::npos, true) << origin(id)->Attrs.text;
  // The local op hides the fixture's method of that name, hence the explicit this.
  EXPECT_EQ(this->op(op["id"]).Status, "done");
}

// What keeps an operation running is the op_ref and not the word "pending": with a reference there
// is something to ask the provider about later, without one there is not.
TEST_F(OperationsAPITest, ThePendingAnswerDecidesWhetherItRuns) {
  const std::string id = node("web-1", "srv-1");
  cloud().PendFor("poweron", 2);
  Reply running = power(id, "start");
  ASSERT_EQ(running.status, 202) << running.text;
  EXPECT_EQ(running.body["op"]["status"], "running");
  EXPECT_EQ(running.body["op"]["op_ref"], "op-1");
  // The closing event must not appear while the provider is still working; only the request has
  // been recorded.
  EXPECT_TRUE(event("node.power_changed", running.body["op"]["id"]).is_null());

  // The same status as a pending answer but no reference, so the operation is closed in this
  // request, closing event included.
  cloud().ReplyWith("reboot", R"({"status":"pending"})");
  Reply no_ref = power(id, "reboot");
  ASSERT_EQ(no_ref.status, 202) << no_ref.text;
  EXPECT_EQ(no_ref.body["op"]["status"], "done") << "pending without an op_ref is finished";
  EXPECT_FALSE(event("node.power_changed", no_ref.body["op"]["id"]).is_null());
}

// A dispatch that fails still leaves a ledger entry, in contrast to the refusals that come before
// recording. The same text must appear in three places: the HTTP reply, the operation's Result and
// the node.power_failed event.
TEST_F(OperationsAPITest, AFailedDispatchIsAFailedOperation) {
  const std::string id = node("web-1", "srv-1");
  struct Case {
    std::string label;
    // Run inside the loop and not while the table is built. Each script has to replace the one
    // before it, because Unscript comes only after the last case.
    std::function<void()> script;
    std::string error;
  } cases[] = {
      {"the reply's error", [&] { cloud().FailVerb("poweroff", "quota exceeded"); }, "provider: quota exceeded"},
      {"a failed call", [&] { cloud().FailHost("poweroff", "module trapped"); }, "provider: module trapped"},
      {"an unreadable reply", [&] { cloud().ReplyWith("poweroff", "<html>busy</html>"); },
       "provider: unreadable reply"},
      {"a reply of the wrong shape", [&] { cloud().ReplyWith("poweroff", R"({"status":7})"); },
       "provider: unreadable reply"},
  };
  for (const Case& c : cases) {
    c.script();
    Reply r = power(id, "stop");
    EXPECT_EQ(r.status, 502) << c.label << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.label;
    // The list is newest first, so a limit of 1 gives this case's operation even though earlier
    // cases left failed ones on the same node.
    Result<ProviderOpPage> page = served_->ops.NodeProviderOps(ctx_, id, 1);
    ASSERT_TRUE(page.ok() && page->Ops.size() == 1);
    const ProviderOp& failed = page->Ops[0];
    EXPECT_EQ(failed.Status, "failed") << c.label;
    EXPECT_EQ(failed.Result, c.error) << c.label;
    EXPECT_EQ(event("node.power_failed", failed.ID).value("error", ""), c.error) << c.label;
  }
  cloud().Unscript("poweroff");
}

// The steps follow the checks in order: no binding gives 404, hosted workloads give 409, an
// unreadable provider answer gives 502, and only an accepted deletion removes the binding.
TEST_F(OperationsAPITest, ServerDeletionChecksTheNodeFirstAndUnbindsIt) {
  const std::string loose = node("web-0");
  Reply unbound = call("POST", "/api/nodes/" + loose + "/origin/delete-server");
  EXPECT_EQ(unbound.status, 404) << unbound.text;
  EXPECT_EQ(unbound.body["error"], "node is not bound to a provider");

  const std::string busy = node("web-1", "srv-1");
  // Exec returns an error that is true on failure, so ASSERT_FALSE asserts that the insert worked.
  // The row's node_id and its "running" status make it the one hosted instance that the refusal
  // counts.
  ASSERT_FALSE(conn().Exec(ctx_, Format("INSERT INTO cloud_instances (inst_id, sub_id, node_id, hostname, ports, "
                                        "limits, status) VALUES ('ins_1', 'sub_1', %s, 'a.example', '{}', '{}', "
                                        "'running')",
                                        Lit(busy))));
  Reply refused = call("POST", "/api/nodes/" + busy + "/origin/delete-server");
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(
      refused.body["error"],
      "this node still hosts workloads \u2014 1 hosted instance(s) still on this node; move or cancel them first");
  // A refused preflight leaves no trace: no operation, no request to the provider, and the binding
  // still in place.
  EXPECT_EQ(opCount(), 0);
  EXPECT_TRUE(cloud().Requests("delete").empty());
  EXPECT_TRUE(origin(busy));

  // A second node is needed, since web-1 stays blocked by its hosted instance.
  const std::string id = node("web-2", "srv-2");
  // After an answer that cannot be read nobody knows whether the server is gone. Dropping the
  // binding here would lose the only link to a machine that may still exist.
  cloud().ReplyWith("delete", "not json");
  Reply unreadable = call("POST", "/api/nodes/" + id + "/origin/delete-server");
  EXPECT_EQ(unreadable.status, 502) << unreadable.text;
  EXPECT_EQ(unreadable.body["error"], "provider: unreadable reply");
  EXPECT_TRUE(origin(id)) << "a server that may still run stays bound";
  // The script must go before the next deletion, which needs the fake's own pending answer.
  cloud().Unscript("delete");

  cloud().PendFor("delete", 1);
  Reply deleted = call("POST", "/api/nodes/" + id + "/origin/delete-server");
  ASSERT_EQ(deleted.status, 202) << deleted.text;
  // The status stands twice in the reply, at the top level and inside the operation.
  EXPECT_EQ(deleted.body["status"], "running");
  EXPECT_EQ(deleted.body["op"]["kind"], "delete");
  EXPECT_EQ(deleted.body["op"]["op_ref"], "op-1");
  // The binding goes when the provider accepts the deletion and not when it completes, so a
  // running delete operation belongs to a node that no longer has an origin.
  EXPECT_FALSE(origin(id)) << "unbound while the provider still deletes";
  EXPECT_EQ(named("web-2").ID, id) << "the node stays";
  EXPECT_FALSE(event("node.server_delete_requested", deleted.body["op"]["id"]).is_null());
}

// The counterpart of the pending deletion: with no op_ref to follow, the operation and its
// node.server_deleted event are both complete when the reply arrives.
TEST_F(OperationsAPITest, AnImmediateDeletionEndsDone) {
  const std::string id = node("web-1", "srv-1");
  Reply deleted = call("POST", "/api/nodes/" + id + "/origin/delete-server");
  ASSERT_EQ(deleted.status, 202) << deleted.text;
  EXPECT_EQ(deleted.body["status"], "done");
  EXPECT_EQ(deleted.body["op"]["status"], "done");
  // A null description means that the fake no longer knows the server, so the request really
  // reached it.
  EXPECT_TRUE(cloud().Server("srv-1").is_null());
  EXPECT_FALSE(origin(id));
  EXPECT_EQ(event("node.server_deleted", deleted.body["op"]["id"])["outcome"], "done");
}

TEST_F(OperationsAPITest, TheListIsTheNewestTenByDefault) {
  const std::string id = node("web-1", "srv-1");
  Reply none = call("GET", "/api/nodes/" + id + "/provider-ops", "", "viewer");
  ASSERT_EQ(none.status, 200) << none.text;
  // A node without operations gives an empty array and a total of zero, not null and not a missing
  // key.
  EXPECT_EQ(none.body, json::parse(R"({"ops":[],"total":0})"));

  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // The operations need different times for "newest first" to have one answer; the test clock is
    // moved by a millisecond before each.
    clock_.Advance(std::chrono::milliseconds(1));
    // Even rounds stop and odd rounds start, so the twelve operations run from a stop at index 0
    // to a start at index 11.
    Reply r = power(id, i % 2 ? "start" : "stop");
    ASSERT_EQ(r.status, 202) << r.text;
    ids.push_back(r.body["op"]["id"]);
  }
  // Zero, a word and an empty value all fall back to the default of ten and are not refused.
  for (const char* limit : {"0", "x", ""}) {
    Reply r = call("GET", "/api/nodes/" + id + "/provider-ops?limit=" + limit, "", "viewer");
    ASSERT_EQ(r.status, 200) << r.text;
    // The total counts all operations of the node, not those on the page: 12 here against 10
    // listed.
    EXPECT_EQ(r.body["total"], 12);
    ASSERT_EQ(r.body["ops"].size(), 10u) << limit;
    EXPECT_EQ(r.body["ops"][0]["id"], ids[11]);
    // Ten entries from index 11 downwards end at index 2; the two oldest, 0 and 1, are cut off.
    EXPECT_EQ(r.body["ops"][9]["id"], ids[2]);
  }
  // A valid limit below the default is taken as given.
  EXPECT_EQ(call("GET", "/api/nodes/" + id + "/provider-ops?limit=2", "", "viewer").body["ops"].size(), 2u);
}

TEST_F(OperationsAPITest, ProvisioningRefusesIncompleteOrdersBeforeAnyNode) {
  // Spaces alone count as no name, so this order is refused with the same text as one that lacks a
  // key.
  json blank = provisionBody("  ");
  json no_image = provisionBody("web-1");
  no_image.erase("image");
  json listed_params = provisionBody("web-1");
  // An array where an object belongs makes the whole body unreadable; the parameters are not
  // silently dropped.
  listed_params["params"] = json::array({1});
  struct Case {
    std::string label, body;
    std::string error;
  } cases[] = {
      {"a blank name", blank.dump(), "name, location, server_type and image are required"},
      {"no image", no_image.dump(), "name, location, server_type and image are required"},
      {"an unreadable body", "{\"name\":", "bad request"},
      {"params that are no object", listed_params.dump(), "bad request"},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", "/api/compute/cloud/provision", c.body);
    EXPECT_EQ(r.status, 400) << c.label << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.label;
  }
  // This test makes no nodes of its own, so the whole table can be counted.
  EXPECT_EQ(Count("SELECT count(*) FROM nodes"), 0);
  EXPECT_TRUE(cloud().Requests("create").empty());

  // The order is complete, so it passes the body check and fails at the provider lookup, which
  // comes before the node is created.
  Reply unknown = call("POST", "/api/compute/ghost/provision", provisionBody("web-1").dump());
  EXPECT_EQ(unknown.status, 400) << unknown.text;
  EXPECT_EQ(unknown.body["error"], "store: extension not installed");
  EXPECT_EQ(Count("SELECT count(*) FROM nodes"), 0) << "no node for a provider that cannot be called";
}

// Follows one order through everything it leaves behind: the reply, the request the provider
// received, the first-boot script and the stored node with its origin.
TEST_F(OperationsAPITest, ProvisioningMakesAPendingNodeBoundToTheCreatedServer) {
  json body = provisionBody("  web-1 ");
  // Two spaces are not an empty location, so the order is accepted, and the provider receives them
  // untrimmed. The name, by contrast, is trimmed.
  body["location"] = "  ";
  // Two entries collide with fixed keys and must lose, while "labels" is free and must reach the
  // provider. The user_data entry matters most: if it won, the server would boot with a script
  // from the order.
  body["params"] = {{"name", "other"}, {"user_data", "#!/bin/sh\nrm -rf /"}, {"labels", {{"team", "a"}}}};
  Reply r = provision(body);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["node"]["name"], "web-1");
  EXPECT_EQ(r.body["node"]["status"], "pending");
  // Present as an empty string here, unlike in a power operation, where a missing op_ref has no
  // key at all.
  EXPECT_EQ(r.body["op_ref"], "");
  EXPECT_EQ(r.body["server"]["provider_ref"], "srv-1");
  const std::string node_id = r.body["node"]["id"];
  EXPECT_EQ(r.body["origin"]["source"], "created");
  EXPECT_EQ(r.body["origin"]["provider_ref"], "srv-1");
  EXPECT_EQ(r.body["origin"]["attrs"],
            json({{"image", "debian-12"}, {"offer", "small"}, {"op_ref", ""}, {"server_type", "cx22"}}));
  // The ledger holds operations that can be followed or closed; a creation finished at once is
  // described by the origin alone.
  EXPECT_EQ(opCount(), 0) << "nothing to follow without an op_ref";

  std::vector<json> sent = cloud().Requests("create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], "web-1") << "the fixed keys win";
  EXPECT_EQ(sent[0]["labels"], json({{"team", "a"}}));
  EXPECT_EQ(sent[0]["location"], "  ");
  EXPECT_EQ(sent[0]["node_id"], node_id);
  const std::string user_data = sent[0]["user_data"];
  // The command is a double-quoted string inside a YAML list, and itself begins with a nested sh
  // -c in single quotes, hence the two layers of quoting.
  const std::string head = "#cloud-config\npackage_update: false\nruncmd:\n  - [ sh, -c, \"sh -c '";
  ASSERT_TRUE(user_data.starts_with(head)) << user_data;
  // The command ends in a newline, which must appear as a backslash and an n inside the quoted
  // string, not as a real line break.
  EXPECT_TRUE(user_data.ends_with("\\n'\" ]\n")) << user_data;
  // The four breaks end the header, the package_update line, the runcmd line and the command's
  // entry. A fifth would mean that a line break of the command had escaped its quotes and broken
  // the YAML.
  EXPECT_EQ(std::count(user_data.begin(), user_data.end(), '\n'), 4) << "the whole command on the fourth line";
  // The handle the server's first boot presents names the new node.
  const std::string marker = "https://cp.example/bootstrap/node/";
  const size_t at = user_data.find(marker);
  ASSERT_NE(at, std::string::npos) << user_data;
  // The handle runs from the end of the marker to the first character outside the base64url
  // alphabet, and its length is that position less the start of the marker and the marker's
  // length.
  const std::string handle = user_data.substr(
      at + marker.size(), user_data.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", at + marker.size()) -
                              at - marker.size());
  std::optional<std::string> decoded = Base64URLDecode(handle);
  ASSERT_TRUE(decoded) << handle;
  // The decoded handle begins with the node's ID and a dot, which ties the first boot to this
  // node.
  EXPECT_TRUE(decoded->starts_with(node_id + ".")) << *decoded;

  fleet::Node stored = named("web-1");
  EXPECT_EQ(stored.Status, "pending");
  EXPECT_FALSE(stored.EnrollTokenHash.empty());
  // The expiry is in whole seconds while the clock gives milliseconds, hence the division; the
  // token lives for one hour, 3600 seconds.
  EXPECT_EQ(stored.EnrollExpires, clock_.NowMillis() / 1000 + 3600);
  ASSERT_TRUE(origin(node_id));
  EXPECT_EQ(origin(node_id)->Region, "") << "the provider's location, here as requested: blank";
}

TEST_F(OperationsAPITest, TheOriginsRegionIsTheProvidersLocationElseTheRequested) {
  Reply reported = provision(provisionBody("web-1"));
  ASSERT_EQ(reported.status, 200) << reported.text;
  // The server in this reply has no location, which forces the fallback to the one in the order,
  // "nbg1".
  cloud().ReplyWith("create", R"({"status":"running","server":{"provider_ref":"srv-9","name":"web-2"}})");
  json elsewhere = provisionBody("web-2");
  elsewhere["location"] = "nbg1";
  Reply requested = provision(elsewhere);
  ASSERT_EQ(requested.status, 200) << requested.text;
  EXPECT_EQ(origin(reported.body["node"]["id"])->Region, "fsn1");
  EXPECT_EQ(origin(requested.body["node"]["id"])->Region, "nbg1");
}

// With a reference the creation can be followed, so it gets a ledger entry of its own, already
// tied to the node and the new server, while the reply is still a plain 200.
TEST_F(OperationsAPITest, AnOpRefMakesARunningCreation) {
  cloud().PendFor("create", 3);
  Reply r = provision(provisionBody("web-1"));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["op_ref"], "op-1");
  EXPECT_EQ(r.body["origin"]["attrs"]["op_ref"], "op-1");
  // A limit of 0 stands for the default page and not for an empty one.
  Result<ProviderOpPage> page = served_->ops.NodeProviderOps(ctx_, r.body["node"]["id"].get<std::string>(), 0);
  ASSERT_TRUE(page.ok() && page->Ops.size() == 1);
  const ProviderOp& created = page->Ops[0];
  EXPECT_EQ(created.Kind, "create");
  EXPECT_EQ(created.Status, "running");
  EXPECT_EQ(created.OpRef, "op-1");
  EXPECT_EQ(created.ProviderRef, "srv-1");
  EXPECT_EQ(created.Account, "acct");
  EXPECT_EQ(created.RequestedBy, "operator");
}

// Each case has its own node name, because every outcome leaves its node behind and a repeated
// name would be refused. Only a definite rejection changes the node's status; in the other cases a
// server may exist, so the node stays pending.
TEST_F(OperationsAPITest, EveryOutcomeOfTheCreationLeavesItsState) {
  // Holds srv-0, so that the last case's reply names a server that is already bound.
  node("taken", "srv-0");
  struct Case {
    std::string label, name;
    std::function<void()> script;
    int status;
    std::string error;  // "%s": the new node's id
    std::string node_status;
  } cases[] = {
      {"no server in the reply", "a", [&] { cloud().ReplyWith("create", R"({"status":"running"})"); }, 502,
       "provider create outcome is uncertain for node %s; reconcile inventory before retrying: provider returned "
       "no server",
       "pending"},
      {"a server without provider_ref", "b",
       [&] { cloud().ReplyWith("create", R"({"status":"running","server":{"name":"b"}})"); }, 502,
       "provider create outcome is uncertain for node %s; reconcile inventory before retrying: provider returned "
       "no server",
       "pending"},
      {"an unreadable reply", "c", [&] { cloud().ReplyWith("create", "<html>"); }, 502,
       "provider create outcome is uncertain for node %s; reconcile inventory before retrying: provider returned "
       "no server",
       "pending"},
      {"a failed call", "d", [&] { cloud().FailHost("create", "connection reset"); }, 502,
       "provider create outcome is uncertain for node %s; reconcile inventory before retrying: provider: "
       "connection reset",
       "pending"},
      {"an error without outcome", "e", [&] { cloud().FailVerb("create", "timed out"); }, 502,
       "provider create outcome is uncertain for node %s; reconcile inventory before retrying: provider: timed out",
       "pending"},
      {"a rejection", "f", [&] { cloud().FailVerb("create", "sold out", "rejected"); }, 502,
       "store: provider rejected server creation: sold out", "provision_rejected"},
      {"a server already bound elsewhere", "g",
       [&] { cloud().ReplyWith("create", R"({"status":"running","server":{"provider_ref":"srv-0"}})"); }, 409,
       "server created (srv-0) but the binding failed: store: that provider server is already bound to another "
       "node",
       "pending"},
  };
  for (const Case& c : cases) {
    c.script();
    Reply r = provision(provisionBody(c.name));
    fleet::Node made = named(c.name);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.text;
    // Two of the expected texts have no placeholder and are compared as they stand.
    const std::string want = c.error.find("%s") == std::string::npos ? c.error : Format(c.error, made.ID);
    EXPECT_EQ(r.body.value("error", ""), want) << c.label;
    EXPECT_EQ(made.Status, c.node_status) << c.label;
    // No outcome in this table binds the new node, not even the last, where the server was created
    // but belongs to "taken".
    EXPECT_FALSE(origin(made.ID)) << c.label;
    cloud().Unscript("create");
  }
  nlohmann::json rejected =
      json::parse(Column("SELECT data FROM events WHERE event_type = 'node.provision_rejected'").at(0));
  // The recorded reason is the same text that the caller received.
  EXPECT_EQ(rejected["reason"], "store: provider rejected server creation: sold out");
  // A rejected order has no server that could enrol, so the token's hash is cleared along with the
  // status change.
  EXPECT_TRUE(named("f").EnrollTokenHash.empty());
}

// The provider's calls, with a step of the test's before each "create".
class BeforeCreate : public exthost::Invoker {
 public:
  // Borrows next, which must outlive this object; the step is owned.
  BeforeCreate(exthost::Invoker& next, std::function<void(const json& request)> step)
      : next_(next), step_(std::move(step)) {}
  // The step runs to its end before the provider sees the call. For a creation that is the moment
  // when the node is already stored but its fate is still open.
  Result<std::string> Invoke(const Context& ctx, const exthost::ExtensionCall& call) override {
    if (call.Verb == "create") step_(json::parse(call.Request));
    return next_.Invoke(ctx, call);
  }
  Result<std::string> Rate(const Context& ctx, const std::string& ext, const std::string& req) override {
    return next_.Rate(ctx, ext, req);
  }

 private:
  exthost::Invoker& next_;
  std::function<void(const json&)> step_;
};

TEST_F(OperationsAPITest, ARejectionThatCannotBeRecordedSaysSo) {
  // A rename while the provider decides moves the node's revision on.
  BeforeCreate renaming(providers_, [&](const json& request) {
    // The create request carries the node's ID, which is how the step finds a node that did not
    // exist when the test began.
    Result<fleet::Node> n = served_->nodes.NodeByID(ctx_, request.value("node_id", ""));
    ASSERT_TRUE(n.ok());
    // RenameNode returns an error, so ASSERT_FALSE asserts success. A failed ASSERT leaves only
    // this lambda; the provisioning call would go on.
    ASSERT_FALSE(served_->nodes.RenameNode(ctx_, "web-1-renamed", "bob", *n));
  });
  // The server borrows the wrapper, which is declared first and so is destroyed last.
  std::unique_ptr<Served> served = serve("https://cp.example", nullptr, nullptr, &renaming);
  // The rejection is then to be written with the node as it was read before the rename. The
  // guarded write refuses that stale revision.
  cloud().FailVerb("create", "sold out", "rejected");
  Reply r = provision(provisionBody("web-1"), served.get());
  EXPECT_EQ(r.status, 502) << r.text;
  const std::string error = r.body.value("error", "");
  EXPECT_TRUE(error.starts_with("could not persist provider rejection: ")) << error;
  EXPECT_NE(error.find("CAS precondition"), std::string::npos) << "the guarded write's own text: " << error;
  // The failed write changed nothing: the node keeps its new name and its pending status.
  EXPECT_EQ(named("web-1-renamed").Status, "pending");
}

TEST_F(OperationsAPITest, ATakenNameOrAnUnsafeURLStopsBeforeTheProvider) {
  // The node needs no server; the name alone is enough for the conflict.
  node("web-1");
  Reply taken = provision(provisionBody("web-1"));
  EXPECT_EQ(taken.status, 409) << taken.text;
  EXPECT_EQ(taken.body["error"], "a node with that name already exists");

  std::unique_ptr<Served> plain = serve("http://cp.example");
  Reply unsafe = provision(provisionBody("web-2"), plain.get());
  EXPECT_EQ(unsafe.status, 400) << unsafe.text;
  EXPECT_EQ(unsafe.body["error"],
            "provisioning needs an https public_url: the new server downloads its installer from it");
  // The public URL is judged before a node is made, so the refused order leaves none.
  EXPECT_EQ(named("web-2").Status, "absent");
  // Must stay ahead of the loopback order below, which does reach the provider.
  EXPECT_TRUE(cloud().Requests("create").empty());

  // Plain HTTP is accepted for a loopback host, with or without a port and a trailing slash.
  std::unique_ptr<Served> local = serve("http://127.0.0.1:8090/");
  Reply loopback = provision(provisionBody("web-3"), local.get());
  EXPECT_EQ(loopback.status, 200) << loopback.text;
}

// Three failures at successive points: before any check of the order, before the node exists, and
// after it exists. Only the last has anything to undo.
TEST_F(OperationsAPITest, NoEnrolmentServerNoTokenOrNoHandleLeavesNoNode) {
  // Built by hand with a null enrolment server and called directly, so the error is seen before a
  // route turns it into a reply; computeStatus then shows which status it would get.
  Provisioner unwired(served_->gateway, served_->nodes, nullptr, clock_, random_);
  Result<ProvisionedNode> refused = unwired.ProvisionNodeFromOffer(
      ctx_, ServerOrder{kCloud, "acct", "small", "fsn1", "cx22", "debian-12", "web-1", "", "operator", {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "bootstrap is not wired on this engine");
  EXPECT_EQ(computeStatus(refused.error()), 502);

  testing::FailingRandom exhausted;
  // The failing source in second place breaks the enrolment token, which is made before the node.
  std::unique_ptr<Served> tokenless = serve("https://cp.example", &exhausted);
  Reply no_token = provision(provisionBody("web-1"), tokenless.get());
  EXPECT_EQ(no_token.status, 502) << no_token.text;
  EXPECT_EQ(no_token.body["error"], "could not mint token");

  // In third place it breaks the bootstrap handle, which needs the node's ID and so comes after
  // the node is stored. The name web-1 can be used again because the tokenless attempt left no
  // node.
  std::unique_ptr<Served> keyless = serve("https://cp.example", nullptr, &exhausted);
  Reply no_handle = provision(provisionBody("web-1"), keyless.get());
  EXPECT_EQ(no_handle.status, 502) << no_handle.text;
  EXPECT_EQ(no_handle.body["error"], "could not mint the bootstrap handle: random source exhausted");
  EXPECT_EQ(named("web-1").Status, "absent") << "the node is deleted again";
  // Exactly one deletion: only the handle's failure had a node to remove.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'node.deleted'"), 1);
  EXPECT_TRUE(cloud().Requests("create").empty());
}

// The provisioner is used through its abstract interface, as the features that borrow it do.
TEST_F(OperationsAPITest, TheSagaRentsAndFindsServersThroughTheProvisioner) {
  ComputeProvisioner& saga = served_->provisioner;
  Result<ProvisionedServer> rented =
      saga.ProvisionVPS(ctx_, ProvisionRequest{kCloud, "acct", "small", "fsn1", "cx22", "debian-12", "sub-1", ""});
  ASSERT_TRUE(rented.ok()) << rented.error().message();
  EXPECT_EQ(rented->ProviderRef, "srv-1");
  fleet::Node box = named("sub-1");
  EXPECT_EQ(rented->NodeID, box.ID);
  // The actor is fixed by the provisioner, since the request has no field for it.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'node.created'"), std::vector<std::string>{"saga"});
  std::vector<json> sent = cloud().Requests("create");
  ASSERT_EQ(sent.size(), 1u);
  // The seven are account, name, location, server_type, image, node_id and user_data; the offer is
  // not sent.
  EXPECT_EQ(sent[0].size(), 7u) << "no parameters beyond the fixed keys: " << sent[0];

  // Its name would match "sub-2" regardless of case, so only the managed scope keeps it out of the
  // result.
  cloud().AddServer({{"provider_ref", "srv-7"}, {"name", "SUB-2"}});  // not managed
  Result<FoundServer> unmanaged = saga.FindServer(ctx_, FindServerRequest{kCloud, "acct", "sub-2"});
  ASSERT_TRUE(unmanaged.ok()) << unmanaged.error().message();
  EXPECT_FALSE(unmanaged->Found);
  // The different case is deliberate: names are compared in lower case.
  Result<FoundServer> found = saga.FindServer(ctx_, FindServerRequest{kCloud, "acct", "Sub-1"});
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->ProviderRef, "srv-1");
  EXPECT_EQ(found->NodeID, box.ID);
  EXPECT_EQ(cloud().Requests("servers").back(), json({{"account", "acct"}, {"scope", "managed"}}));

  // A failed call must be an error and not Found = false, which a caller could take as leave to
  // rent a second server.
  cloud().FailHost("servers", "module trapped");
  Result<FoundServer> failed = saga.FindServer(ctx_, FindServerRequest{kCloud, "acct", "sub-1"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "provider: module trapped");
}

}  // namespace
}  // namespace quarnel::compute
