// The plan lint over whole plans, and its capability demands against health
// reports stored on a real, migrated database.
#include "hosting/plan_lint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controlapi/capabilities.h"
#include "controlapi/testing_gateway_routes.h"
#include "fleet/nodes_store.h"
#include "hosting/testing_hosted.h"

namespace quarnel::hosting {
namespace {

using nlohmann::json;
using Plan = std::vector<control::planResource>;

// Builds a resource as a provisioner's reply would carry it. The spec is copied key by key because
// planResource holds a map of JSON values, not one JSON object; an empty object therefore leaves
// only "v".
control::planResource res(const std::string& rtype, const std::string& rkey, const json& spec) {
  control::planResource r{rtype, rkey, {}};
  for (const auto& [key, value] : spec.items()) r.Spec[key] = value;
  // Set after the copy, so a "v" passed in spec would be overwritten by 1.
  r.Spec["v"] = 1;
  return r;
}
// The directory itself needs no declared parent: dir("d", "/srv") opens many plans below, and its
// path then serves as the parent for what follows.
control::planResource dir(const std::string& rkey, const std::string& path) {
  return res("directory", rkey, {{"path", path}, {"mode", "0755"}});
}
control::planResource file(const std::string& rkey, const std::string& path) {
  return res("file", rkey, {{"path", path}, {"content_b64", "aGk="}});
}
// The image and the mount path are separate arguments because the lint looks for a declared parent
// of each.
control::planResource volume(const std::string& rkey, const std::string& image, const std::string& mount) {
  return res("loop-volume", rkey, {{"image_path", image}, {"size_gb", 10}, {"fs", "ext4"}, {"mount_path", mount}});
}
// The name is JSON, not a string, so that a case can pass 5 and reach the "needs a name" refusal.
control::planResource unit(const std::string& rkey, const json& name = "app.service") {
  return res("systemd-unit", rkey, {{"name", name}, {"unit_b64", "W1VuaXRd"}, {"enabled", true}, {"running", true}});
}
control::planResource route(const std::string& rkey, const std::string& hostname) {
  return res("gateway-route", rkey, {{"hostname", hostname}, {"target", "127.0.0.1:16001"}, {"proxy", "v2"}});
}
// masked goes into the spec as it is given, so the cases can pass null, an empty array or an array
// that mixes strings and numbers.
control::planResource maskedPackage(const std::string& rkey, const json& masked) {
  return res("apt-package", rkey, {{"package", "nginx"}, {"masked_services", masked}});
}

// Every primitive, in an order the agent can apply.
Plan wholePlan() {
  return {
      dir("app", "/srv/app"),
      volume("data", "/srv/app/data.img", "/srv/app/data"),
      res("directory", "www", {{"path", "/srv/app/data/www"}, {"owner", "app"}, {"remove", "if_empty"}}),
      file("index", "/srv/app/data/www/index.html"),
      res("file", "tls", {{"path", "/srv/app/tls.pem"}, {"mode", "0600"}, {"slot", "tls_bundle"}}),
      res("apt-package", "nginx",
          {{"repo_url", ""}, {"package", "nginx"}, {"min_version", "1.22"}, {"masked_services", {"nginx.service"}}}),
      res("system-user", "app", {{"name", "app"}}),
      unit("app"),
      route("site", "app.example.test"),
  };
}

// The full set that the capability test reports for one node and from which it removes a single
// entry for others. The entries are copied to std::string so that the list can be edited and
// handed to health().
const std::vector<std::string> kEveryCapability = {
    std::string(controlapi::kCapRelease),        std::string(controlapi::kCapDirectory),
    std::string(controlapi::kCapLoopVolumeGrow), std::string(controlapi::kCapServiceStop),
    std::string(controlapi::kCapDataTransfer),   std::string(controlapi::kCapAptMaskedServices),
    std::string(controlapi::kCapExtSandbox),     std::string(controlapi::kCapNetLocal),
    std::string(controlapi::kCapGateway),        std::string(controlapi::kCapAgentUpdate)};

TEST(CleanAbsTest, CleansLexicallyAndRefusesTheRoot) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // "/a/../../b" becomes "/b": the first ".." removes a and the second has nothing left to climb.
  // "/a/.." and "/.." both reduce to the root, which is refused just like "/" itself, while "a/b"
  // fails because it does not begin with a slash.
  const Case cases[] = {
      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},    {"/a/../../b", "/b"},  {"/a/b", "/a/b"},        {"/", std::nullopt},
      {"", std::nullopt},  {"a/b", std::nullopt}, {"/..", std::nullopt}, {"/a/..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanAbs(c.in), c.out) << Quote(c.in);
}

// Runs the lint against a node store on the fixture's database. lint() turns the result into text,
// with "" for a pass, so that whole tables of cases can be compared as strings.
class PlanLintTest : public testing::HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // next line could dereference a store that was never made.
    if (HasFatalFailure()) return;
    nodes_ = std::make_unique<fleet::NodeStore>(*st_, fleet::NodeStore::Options{});
  }
  // Without a node id the lint judges the resources alone. A plan with routes or masked services
  // then passes without a health report.
  std::string lint(const Plan& plan, const std::string& node_id = "") {
    Error err = validatePlan(ctx_, *nodes_, node_id, plan);
    return err ? err.message() : "";
  }

  std::unique_ptr<fleet::NodeStore> nodes_;
};

TEST_F(PlanLintTest, WholePlanPassesAndEachFaultIsNamed) {
  // Two spaces, not an empty string: an rkey of nothing but white space counts as missing.
  Plan no_rkey = {unit("  ")};
  Plan unnamed_user = {res("system-user", "u", {{"name", ""}})};
  Plan tls_as_string = wholePlan();
  // Index 4 is the "tls" file of wholePlan(). With the number 5 as its slot the plan still passes,
  // because the unknown-slot refusal applies to strings; the slot "tls" in a case below is
  // refused.
  tls_as_string[4].Spec["slot"] = 5;
  struct Case {
    std::string what;
    Plan plan;
    std::string message;  // empty: passes
  };
  // Messages quote cleaned paths: "/srv/app/../etc/passwd" is reported as /srv/etc/passwd with
  // parent /srv/etc. Uniqueness is by type and rkey together, so file/x and directory/x may
  // coexist. A later volume at /srv/data hides /srv/data/www, but neither /srv/data itself nor
  // /srv/data2, so the comparison goes by whole path elements. When two later volumes both cover a
  // directory, the first of them in the list is named.
  const Case cases[] = {
      {"the whole plan", wholePlan(), ""},
      {"a slot that is not a string", tls_as_string, ""},
      {"empty", {}, "planner returned no resources"},
      {"one named unit", {unit("u")}, ""},
      {"a blank rkey", no_rkey, "planner emitted a resource with no rkey"},
      {"an unnamed unit", {unit("u", 5)}, "systemd-unit/u: systemd-unit needs a name"},
      {"an unnamed user", unnamed_user, "system-user/u: system-user needs a name"},
      {"two files with one rkey",
       {dir("d", "/srv"), file("x", "/srv/a"), file("x", "/srv/b")},
       "planner emitted duplicate resource file/x"},
      {"a file and a directory with one rkey", {dir("x", "/srv"), file("x", "/srv/a")}, ""},
      {"data-transfer",
       {res("data-transfer", "t", {{"mode", "export"}})},
       "planner emitted unknown primitive \"data-transfer\""},
      {"noop", {res("noop", "n", json::object())}, "planner emitted unknown primitive \"noop\""},
      {"File in another case", {res("File", "f", {{"path", "/srv/a"}})}, "planner emitted unknown primitive \"File\""},
      {"a relative file", {dir("d", "/srv"), file("f", "srv/a")}, "file/f: file needs an absolute path"},
      {"a file under the root",
       {file("f", "/motd")},
       "file/f: parent / of /motd is not declared before it (declare a directory or the volume first)"},
      {"a file cleaned into its declared parent", {dir("d", "/srv/app"), file("f", "/srv/app/./x/../index.html")}, ""},
      {"a file cleaned out of its declared parent",
       {dir("d", "/srv/app"), file("f", "/srv/app/../etc/passwd")},
       "file/f: parent /srv/etc of /srv/etc/passwd is not declared before it (declare a directory or the volume "
       "first)"},
      {"a file before its parent",
       {file("f", "/srv/app/a"), dir("d", "/srv/app")},
       "file/f: parent /srv/app of /srv/app/a is not declared before it (declare a directory or the volume first)"},
      {"a file before its volume",
       {dir("d", "/srv"), file("f", "/srv/data/a"), volume("v", "/srv/v.img", "/srv/data")},
       "file/f: parent /srv/data of /srv/data/a is not declared before it (declare a directory or the volume first)"},
      {"a file in a volume before it",
       {dir("d", "/srv"), volume("v", "/srv/v.img", "/srv/data"), file("f", "/srv/data/a")},
       ""},
      {"an unknown slot",
       {dir("d", "/srv"), res("file", "f", {{"path", "/srv/a"}, {"slot", "tls"}})},
       "file/f: unknown content slot \"tls\" (the core fills only \"tls_bundle\")"},
      {"the root directory", {dir("d", "/srv/..")}, "directory/d: directory needs an absolute path"},
      {"a directory without a path",
       {res("directory", "d", json::object())},
       "directory/d: directory needs an absolute path"},
      {"directory remove always",
       {res("directory", "d", {{"path", "/srv"}, {"remove", "always"}})},
       "directory/d: directory remove must be if_empty or keep"},
      {"a directory under a later volume",
       {dir("d", "/srv"), dir("www", "/srv/data/www"), volume("v", "/srv/v.img", "/srv/data")},
       "directory/www: /srv/data/www is under a volume declared after it (v)"},
      {"a directory under an earlier volume",
       {dir("d", "/srv"), volume("v", "/srv/v.img", "/srv/data"), dir("www", "/srv/data/www")},
       ""},
      {"a directory at a later volume's mount path",
       {dir("d", "/srv"), dir("data", "/srv/data"), volume("v", "/srv/v.img", "/srv/data")},
       ""},
      {"a directory beside a later volume's mount path",
       {dir("d", "/srv"), dir("data2", "/srv/data2"), volume("v", "/srv/v.img", "/srv/data")},
       ""},
      {"a later volume on the same mount path",
       {dir("d", "/srv"), volume("v1", "/srv/v1.img", "/srv/data"), dir("www", "/srv/data/www"),
        volume("v2", "/srv/v2.img", "/srv/data")},
       "directory/www: /srv/data/www is under a volume declared after it (v2)"},
      {"nested volumes, both later",
       {dir("d", "/srv"), dir("c", "/srv/a/b/c"), volume("outer", "/srv/o.img", "/srv/a"),
        volume("inner", "/srv/i.img", "/srv/a/b")},
       "directory/c: /srv/a/b/c is under a volume declared after it (outer)"},
      {"nested volumes, the inner one later",
       {dir("d", "/srv"), volume("outer", "/srv/o.img", "/srv/a"), dir("c", "/srv/a/b/c"),
        volume("inner", "/srv/i.img", "/srv/a/b")},
       "directory/c: /srv/a/b/c is under a volume declared after it (inner)"},
      {"a volume without an image path",
       {res("loop-volume", "v", {{"mount_path", "/srv/data"}})},
       "loop-volume/v: loop-volume needs an absolute image_path"},
      {"a volume without a mount path",
       {dir("d", "/srv"), res("loop-volume", "v", {{"image_path", "/srv/v.img"}})},
       "loop-volume/v: loop-volume needs an absolute mount_path"},
      {"a volume's image parent undeclared",
       {dir("d", "/srv"), volume("v", "/var/v.img", "/srv/data")},
       "loop-volume/v: parent /var of /var/v.img is not declared before it"},
      {"a volume's mount parent undeclared",
       {dir("d", "/srv"), volume("v", "/srv/v.img", "/mnt/data")},
       "loop-volume/v: parent /mnt of /mnt/data is not declared before it"},
      {"a package without a name",
       {res("apt-package", "p", {{"package", ""}})},
       "apt-package/p: apt-package needs a package"},
      {"masked services null", {maskedPackage("p", nullptr)}, "planner emitted invalid package service policy"},
      {"masked services empty", {maskedPackage("p", json::array())}, "planner emitted invalid package service policy"},
      {"masked services not names",
       {maskedPackage("p", {"nginx.service", 2})},
       "planner emitted invalid package service policy"},
      {"masked services without a node", {maskedPackage("p", {"nginx.service"})}, ""},
      {"the first fault only",
       {file("f", "/motd"), res("noop", "n", json::object())},
       "file/f: parent / of /motd is not declared before it (declare a directory or the volume first)"},
  };
  // The whole message is compared, so rewording a refusal in the lint means changing this table
  // too. EXPECT lets the remaining cases run after a mismatch, and the label tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(lint(c.plan), c.message) << c.what;
}

// The agent's executor judges the same table (agent/gateway_route_test.cc).
TEST_F(PlanLintTest, GatewayRoutesAsTheAgentJudgesThem) {
  using controlapi::testing::RouteFault;
  // The table names a fault, not a text; the switch turns it into the lint's own message. For
  // kNone want stays empty, which is what lint() returns for a pass.
  for (const controlapi::testing::RouteCase& c : controlapi::testing::GatewayRouteCases()) {
    std::string want;
    switch (c.fault) {
      case RouteFault::kNone:
        break;
      case RouteFault::kHostname:
        want = "gateway-route/r: gateway-route needs a hostname";
        break;
      case RouteFault::kDNSName:
        // The one message here that depends on the case: it quotes the refused host name.
        want = Format("gateway-route/r: gateway-route hostname %q is not a DNS name", c.name);
        break;
      case RouteFault::kTarget:
        want = "gateway-route/r: gateway-route target must be a loopback host:port (the instance's internal listener)";
        break;
      case RouteFault::kProxy:
        want = "gateway-route/r: gateway-route proxy must be empty or v2";
        break;
    }
    // Filled by hand and not through res(), which would add a "v" key; the lint sees exactly the
    // spec in the table.
    control::planResource r{"gateway-route", "r", {}};
    for (const auto& [key, value] : c.spec.items()) r.Spec[key] = value;
    // No node id is given, so no gateway capability is demanded and only the spec's own rules
    // decide.
    EXPECT_EQ(lint({r}), want) << c.what;
  }
}

// Checks three things for each case: the message, the identity of the error, and how many
// statements the lint sent to the store.
TEST_F(PlanLintTest, CapabilitiesAreReadOnceAndJudgedInPlanOrder) {
  const std::string ls = logicalServer("web");
  const std::string every = member(ls, "every");
  const std::string no_gateway = member(ls, "no-gateway");
  const std::string no_masking = member(ls, "no-masking");
  // Given no health report below, so this node stands for one that has never reported.
  const std::string silent = member(ls, "silent");
  health(every, kEveryCapability);
  std::vector<std::string> caps = kEveryCapability;
  std::erase(caps, std::string(controlapi::kCapGateway));
  health(no_gateway, caps);
  // Starts again from the full list; otherwise this node would lack the gateway capability as well
  // and fail at the first route.
  caps = kEveryCapability;
  std::erase(caps, std::string(controlapi::kCapAptMaskedServices));
  health(no_masking, caps);

  // The directory demands nothing, the first route demands the gateway and the package demands
  // masking. Two routes and a package are three demands, yet one read must serve them all.
  const Plan plan = {dir("d", "/srv"), route("a", "a.example.test"), route("b", "b.example.test"),
                     maskedPackage("p", {"nginx.service"})};
  std::vector<std::string> sent;
  std::unique_ptr<store::Store> recording = RecordingStore(&sent);
  // The lint under test uses its own node store over the recording one. The health reports were
  // stored earlier, so they do not enter the count.
  fleet::NodeStore nodes(*recording, {});
  struct Case {
    std::string what;
    Plan plan;
    std::string node;
    std::string message;
    size_t reads;
  };
  // A missing capability is appended to this text after a colon. A node without a report gets the
  // text alone, as there is no list to compare with.
  const std::string too_old = fleet::ErrAgentTooOld.message();
  // The node without masking passes both routes and fails only at the last resource, still with
  // one read. An empty node id reads nothing although the plan makes demands, and a silent node
  // passes when the plan makes none.
  const Case cases[] = {
      {"every capability", plan, every, "", 1},
      {"the whole plan", wholePlan(), every, "", 1},
      {"no gateway@1", plan, no_gateway, too_old + ": gateway@1", 1},
      {"routes pass, masking missing", plan, no_masking, too_old + ": apt-package-masked-services@1", 1},
      {"never reported", plan, silent, too_old, 1},
      {"no node", plan, "", "", 0},
      {"nothing demanded", {dir("d", "/srv")}, silent, "", 0},
  };
  for (const Case& c : cases) {
    // Cleared per case; the counts would otherwise add up over the table.
    sent.clear();
    Error err = validatePlan(ctx_, nodes, c.node, c.plan);
    EXPECT_EQ(err ? err.message() : "", c.message) << c.what;
    // The sentinel must survive the added capability name, because callers tell this refusal apart
    // with Is() and not by its text.
    EXPECT_EQ(Is(err, fleet::ErrAgentTooOld), !c.message.empty()) << c.what;
    EXPECT_EQ(sent.size(), c.reads) << c.what;
  }
}

TEST_F(PlanLintTest, AFailedHealthReadIsReturnedAsItCame) {
  const std::string id = node("n1");
  // The node reports every capability, so the failing read is the only reason left for a refusal.
  health(id, kEveryCapability);
  std::vector<std::string> sent;
  std::unique_ptr<store::Store> refusing = RecordingStore(&sent, "node_health");
  fleet::NodeStore nodes(*refusing, {});
  Error err = validatePlan(ctx_, nodes, id, {route("a", "a.example.test")});
  // Fatal on purpose: the lines below ask for the message of an error that must exist.
  ASSERT_TRUE(err);
  // A failed read says nothing about the agent's age, so it must not be turned into the too-old
  // refusal; the store's own text has to come through.
  EXPECT_FALSE(Is(err, fleet::ErrAgentTooOld));
  EXPECT_NE(err.message().find("refused by the test"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace quarnel::hosting
