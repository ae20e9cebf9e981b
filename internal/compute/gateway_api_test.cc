// The compute gateway and its console routes behind the real console frame
// over a real, migrated database, with a fake compute provider behind the
// extension-host seam: the provider list and locations, the reply-error
// convention, discovery against health snapshots, and a node's origin.
#include "compute/gateway_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "compute/gateway.h"
#include "dovrin-db-clients/literal.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "fleet/telemetry_store.h"
#include "marketplace/store.h"
#include "store/cells.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"
#include "users/store.h"

namespace quarnel::compute {
namespace {

using dovrindb::Lit;
using nlohmann::json;
using panel::testing::Reply;
using Console = panel::testing::GroupConsole;

// The provider that SetUp installs; the same id selects its fake in providers_.
constexpr char kCloud[] = "cloud";

// One console over a gateway; several may share the fixture's database.
struct Served {
  Served(store::Store& st, panel::Sessions& sessions, exthost::Invoker* host)
      : origins(st, host), extensions(st), gateway(origins, extensions, host), api(st, gateway),
        console(sessions, st, api) {}
  // Members are built in this order and destroyed in reverse. Each takes references to earlier
  // ones, so the console, which serves requests, comes last and goes first.
  fleet::OriginStore origins;
  marketplace::ExtensionStore extensions;
  Gateway gateway;
  GatewayAPI api;
  Console console;
};

// Gives each test a console with an operator and a viewer logged in and the "cloud" provider
// installed. Requests go over HTTP to the real handlers and stores; only the provider behind the
// host is a fake.
class GatewayAPITest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // set-up would go on without a usable store.
    if (HasFatalFailure()) return;
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    served_ = std::make_unique<Served>(*st_, *sessions_, &providers_);
    // The role's name doubles as the username and as the key in cookies_.
    for (const char* role : {"operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
      cookies_[role] = served_->console.client().Login(role, "password-1");
    }
    install(kCloud, R"({"id":"cloud","implements":"compute-provider@1","slug":"cl"})", "installed");
  }
  void TearDown() override {
    // The console and its stores refer to what the base fixture owns, so they go before the base
    // takes it down.
    served_.reset();
    StoreDbTest::TearDown();
  }

  // Writes the row directly, so a test can plant a manifest that does not parse or a disabled
  // extension. All rows share the same installation time.
  void install(const std::string& id, const std::string& manifest, const std::string& status) {
    ASSERT_FALSE(conn().Exec(ctx_, Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, "
                                          "params, installed_at, updated_at) VALUES (%s, %s, '1.2.0', %s, %s, '{}', "
                                          "1, 1)",
                                          Lit(id), Lit("The " + id), Lit(manifest), Lit(status))));
  }
  // A node created `created` seconds into the fleet, so that the fleet's
  // order is the order of creation.
  std::string node(const std::string& name, int64_t created) {
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, created, "", "", "t");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; a failure yields an empty id.
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? n->ID : "";
  }
  // A health report of the node with these interface addresses (one list
  // per interface) and host name.
  void report(const std::string& node_id, const std::string& hostname, const json& network) {
    fleet::HealthReport r;
    r.NodeID = node_id;
    // The host name travels beside the snapshot and not in it, so a report can carry addresses
    // without a name.
    r.Snapshot = json{{"cpu_count", 2}, {"network", network}}.dump();
    r.T = 1'700'000'000;
    r.Hostname = hostname;
    ASSERT_FALSE(fleet::TelemetryStore(*st_).ReportHealth(ctx_, r));
  }
  // Each request a millisecond on: the origin events' dedupe keys hold the
  // time of the change.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& role = "operator") {
    clock_.Advance(std::chrono::milliseconds(1));
    return served_->console.client().Call(method, path, cookies_[role], body);
  }
  testing::FakeCompute& cloud() { return providers_.Compute(kCloud); }
  // The node's origin row as stored: region and attrs.
  std::pair<std::string, std::string> stored(const std::string& node_id) {
    Result<std::optional<fleet::OriginRow>> row = served_->origins.originRowOf(ctx_, node_id);
    EXPECT_TRUE(row.ok());
    // The pair of dashes stands for "no row", which keeps an unbound node apart from one bound
    // with an empty region.
    if (!row.ok() || !*row) return {"-", "-"};
    Result<dovrindb::ResultSet> rs =
        conn().Query(ctx_, "SELECT region, attrs FROM node_origins WHERE node_id=" + Lit(node_id));
    EXPECT_TRUE(rs.ok() && rs->Rows.size() == 1);
    if (!rs.ok() || rs->Rows.size() != 1) return {"-", "-"};
    return {store::cellText(rs->Rows[0][0]), store::cellText(rs->Rows[0][1])};
  }
  // Uses the real route, so it also sends "adopt": a server that the fake already knows then
  // carries the node's id. A reference it does not know can be bound all the same, since adoption
  // does not decide the binding.
  void bind(const std::string& node_id, const std::string& ref, const std::string& region = "") {
    Reply r = call("PUT", "/api/nodes/" + node_id + "/origin",
                   json{{"ext_id", kCloud}, {"account", "acct"}, {"provider_ref", ref}, {"region", region}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Declared before served_, whose stores and gateway hold a pointer to it, so that it is
  // destroyed after them.
  testing::FakeProviders providers_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<Served> served_;
  std::map<std::string, std::string> cookies_;
};

// The sentinel needs three things together: the verb "create", an error text, and the outcome
// spelled exactly "rejected". The cases change one at a time; "Rejected" or "unknown" leaves an
// ordinary provider error, since neither says for certain that nothing was created.
TEST(ProviderReplyError, OnlyARejectedCreateWrapsTheSentinel) {
  struct Case {
    std::string verb, reply;
    std::string want;  // empty: no error
    bool rejected = false;
  } cases[] = {
      {"create", R"({"error":"sold out","create_outcome":"rejected"})",
       "store: provider rejected server creation: sold out", true},
      {"create", R"({"error":"timed out"})", "provider: timed out"},
      {"create", R"({"error":"sold out","create_outcome":"Rejected"})", "provider: sold out"},
      {"create", R"({"error":"sold out","create_outcome":"unknown"})", "provider: sold out"},
      {"delete", R"({"error":"sold out","create_outcome":"rejected"})", "provider: sold out"},
      {"create", R"({"error":"","create_outcome":"rejected"})", ""},
      {"create", R"({"status":"pending","op_ref":"op-1"})", ""},
      {"servers", "not json at all", ""},
      {"servers", R"(["error"])", ""},
      {"servers", R"({"error":7})", ""},
  };
  // A reply that is no object, or whose "error" is not text, describes no error at all. The
  // callers that decode the reply have to notice the wrong shape themselves.
  for (const Case& c : cases) {
    Error err = providerReplyError(c.verb, c.reply);
    EXPECT_EQ(err.message(), c.want) << c.verb << " " << c.reply;
    EXPECT_EQ(Is(err, ErrProviderRejected), c.rejected) << c.verb << " " << c.reply;
    // Checked only for real errors: both the wrapped sentinel and the plain provider text must
    // come out as 502.
    if (err) {
      EXPECT_EQ(computeStatus(err), 502) << c.reply;
    }
  }
}

// Both functions see through %w wrapping, so a store may add detail to a sentinel without changing
// the status. An error that matches no sentinel, such as a refused database connection, falls to
// 502 in both.
TEST(ComputeStatus, TheSentinelsThroughWrappingAndTheProvidersOwn) {
  struct Case {
    Error err;
    int origin, compute;
  } cases[] = {
      {fleet::ErrNoSuchNode, 404, 404},
      {Errorf("reading: %w", fleet::ErrNotBoundToProvider), 404, 404},
      {marketplace::ErrExtensionNotInstalled, 400, 400},
      {fleet::ErrNotComputeProvider, 400, 400},
      {Errorf("%w: attrs must be a JSON object", fleet::ErrOriginInvalid), 400, 400},
      {fleet::ErrServerBoundElsewhere, 409, 409},
      {exthost::ErrNoExtensionHost, 502, 502},
      {Errorf("%w: sold out", ErrProviderRejected), 502, 502},
      {Error::New("provider: no such server"), 502, 502},
      {Error::New("dovrindb: connection refused"), 502, 502},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(originStatus(c.err), c.origin) << c.err.message();
    EXPECT_EQ(computeStatus(c.err), c.compute) << c.err.message();
  }
}

TEST_F(GatewayAPITest, TheProviderListAndLocationsCheckTheExtensionFirst) {
  // Has the contract only under "also_implements", which must count as much as "implements".
  install("also", R"({"implements":"dns-provider@1","also_implements":["compute-provider@1"],"slug":"al",)"
                  R"("account_label":"project","account_fields":[{"key":"token","type":"secret"}]})",
          "installed");
  // This and the next two must stay out of the list, each for its own reason: disabled, another
  // contract, and a manifest cut off before its closing brace.
  install("off", R"({"implements":"compute-provider@1"})", "disabled");
  install("dns", R"({"implements":"dns-provider@1"})", "installed");
  install("broken", R"({"implements":"compute-provider@1",)", "installed");
  Reply list = call("GET", "/api/compute/providers", "", "viewer");
  ASSERT_EQ(list.status, 200) << list.body;
  // "cloud" comes before "also", so the list does not follow the ids alphabetically. Its missing
  // account keys also show that empty fields are left out.
  EXPECT_EQ(list.body, json::parse(R"({"providers":[
      {"ext_id":"cloud","name":"The cloud","version":"1.2.0","slug":"cl"},
      {"ext_id":"also","name":"The also","version":"1.2.0","slug":"al","account_label":"project",
       "account_fields":[{"key":"token","type":"secret"}]}]})"));

  // The "x" key means nothing to the engine; it is there to show that the reply is not rebuilt
  // from known fields.
  cloud().SetLocations(R"({"locations":[{"ref":"fsn1","name":"Falkenstein","country":"DE"}],"x":1})");
  struct Case {
    std::string label, path;
    int status;
    std::string want;  // the body's bytes for 200, else the error text
  } cases[] = {
      {"a disabled provider", "/api/compute/off/locations", 400, "store: extension not installed"},
      {"an unknown extension", "/api/compute/ghost/locations", 400, "store: extension not installed"},
      {"another contract", "/api/compute/dns/locations", 400,
       "store: extension does not implement compute-provider@1"},
      {"a manifest that does not parse", "/api/compute/broken/locations", 400,
       "store: extension does not implement compute-provider@1"},
      {"the provider's reply", "/api/compute/cloud/locations?account=a-1&account=a-2", 200,
       R"({"locations":[{"ref":"fsn1","name":"Falkenstein","country":"DE"}],"x":1})"},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", c.path, "", "viewer");
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.text;
    if (c.status == 200) {
      // Compared as text, because parsed JSON would hide a reordering or a change of spacing.
      EXPECT_EQ(r.text, c.want) << c.label;
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << c.label;
    } else {
      // A whole-body comparison: the error reply must hold no other key.
      EXPECT_EQ(r.body, json({{"error", c.want}})) << c.label;
    }
  }
  EXPECT_EQ(cloud().Requests("locations"), std::vector<json>{json({{"account", "a-1"}})})
      << "refused extensions are never called; the first account value is sent";

  // Not JSON, and with characters that an HTML-escaping encoder would change, so equality proves
  // that the bytes went through unread.
  cloud().ReplyWith("locations", "fsn1, nbg1 <&>");
  Reply raw = call("GET", "/api/compute/cloud/locations", "", "viewer");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.text, "fsn1, nbg1 <&>") << "a reply without \"error\" comes back byte for byte";
  // Without an account in the query the provider still receives the key, holding an empty string.
  EXPECT_EQ(cloud().Requests("locations").back(), json({{"account", ""}}));

  // Here the provider itself answers with an "error" text; further down the call fails in the host
  // and no reply exists. Both give 502 and the "provider: " prefix, so the console shows them
  // alike.
  cloud().FailVerb("locations", "quota exceeded");
  Reply failed = call("GET", "/api/compute/cloud/locations", "", "viewer");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, json({{"error", "provider: quota exceeded"}}));

  cloud().FailHost("locations", "module trapped");
  Reply trapped = call("GET", "/api/compute/cloud/locations", "", "viewer");
  EXPECT_EQ(trapped.status, 502);
  EXPECT_EQ(trapped.body, json({{"error", "provider: module trapped"}}));
}

TEST_F(GatewayAPITest, WithoutAHostTheExtensionIsStillCheckedFirst) {
  install("off", R"({"implements":"compute-provider@1"})", "disabled");
  // A second console over the same database and sessions, differing only in the null host. "off"
  // fails the extension check with 400, while "cloud" passes it and so gets as far as the missing
  // host, 502.
  Served hostless(*st_, *sessions_, nullptr);
  const std::string cookie = hostless.console.client().Login("viewer", "password-1");
  Reply off = hostless.console.client().Call("GET", "/api/compute/off/locations", cookie);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body, json({{"error", "store: extension not installed"}}));
  Reply none = hostless.console.client().Call("GET", "/api/compute/cloud/locations", cookie);
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, json({{"error", "extension host not available"}}));
  // The fixture's own host must not have been used in place of the missing one.
  EXPECT_TRUE(providers_.Calls().empty());
}

TEST_F(GatewayAPITest, DiscoveryMatchesServersToNodesByAddressThenName) {
  const std::string a = node("alpha", 100), b = node("beta", 200), c = node("gamma", 300), d = node("delta", 400),
                    e = node("Web-1", 500), f = node("epsilon", 600);
  // Fleet order a, b, c, d, e, f; each report lists its interfaces.
  report(a, "alpha.example", json::array({json{{"addrs", {"127.0.0.1/8", "10.1.2.3/24"}}}}));
  report(b, "", json::array({json{{"addrs", {"192.0.2.7"}}}, json{{"addrs", {"10.1.2.77/24", "::1/128"}}}}));
  // Loopback, link-local and unspecified addresses recur on unrelated machines. "srv-inward" lists
  // the same ones and must match nothing, or any two hosts would look like the same server.
  report(c, "", json::array({json{{"addrs", {"127.0.0.1", "::1", "fe80::1/64", "169.254.1.1/16", "0.0.0.0"}}}}));
  report(d, "", json::array({json{{"addrs", {"2001:DB8::0:1/64", "::ffff:10.9.9.9"}}}}));
  report(e, "", json::array({json{{"addrs", {"10.1.3.1"}}}}));
  report(f, "", json::array({json{{"addrs", {"10.1.2.200", "broadcast", "255.255.255.255"}}}}));
  // Bound before the fake knows the server, so the adoption leaves no node id in the description
  // compared below.
  bind(f, "srv-bound");

  auto server = [](const std::string& ref, const std::string& name, json addresses) {
    return json{{"provider_ref", ref}, {"name", name}, {"status", "running"}, {"addresses", addresses},
                {"managed", true}};
  };
  cloud().AddServer(server("srv-range", "range", {"10.1.2.0/24"}));
  // Matches "alpha" twice, by the address inside the spaces and by host name regardless of case;
  // the result must hold the node once, by address.
  cloud().AddServer(server("srv-both", "ALPHA.example", {" 10.1.2.3 "}));
  // Compared after trimming and without regard to case. The node reported no host name, so its own
  // name "Web-1" is what matches, though the result still says "hostname".
  cloud().AddServer(server("srv-name", "  web-1 ", json::array()));
  cloud().AddServer(server("srv-v6", "", {"2001:db8::1", "10.9.9.9/32"}));
  cloud().AddServer(server("srv-inward", "", {"127.0.0.1", "::1", "fe80::1", "169.254.1.1", "0.0.0.0/8"}));
  cloud().AddServer(server("srv-junk", "nobody", {"not an address", "10.0.0.0/33", "", "255.255.255.255"}));
  cloud().AddServer(server("srv-bound", "", {"10.1.2.200"}));
  json unmanaged = server("srv-unmanaged", "beta", {"192.0.2.7"});
  // Without the key the fake leaves this server out of the "managed" scope: the first request
  // returns seven servers, the one with scope "all" eight.
  unmanaged.erase("managed");
  cloud().AddServer(unmanaged);

  Reply r = call("POST", "/api/compute/cloud/discover", R"({"account":"acct"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = [](const std::string& id, const std::string& name, const char* via) {
    return json{{"node_id", id}, {"name", name}, {"via", via}};
  };
  // Starts from what the provider sent; the lines after it add only what discovery contributes, so
  // any other change to a server fails the comparison.
  std::vector<json> expected = {
      server("srv-range", "range", {"10.1.2.0/24"}),
      server("srv-both", "ALPHA.example", {" 10.1.2.3 "}),
      server("srv-name", "  web-1 ", json::array()),
      server("srv-v6", "", {"2001:db8::1", "10.9.9.9/32"}),
      server("srv-inward", "", {"127.0.0.1", "::1", "fe80::1", "169.254.1.1", "0.0.0.0/8"}),
      server("srv-junk", "nobody", {"not an address", "10.0.0.0/33", "", "255.255.255.255"}),
      server("srv-bound", "", {"10.1.2.200"}),
  };
  expected[0]["matches"] = {m(a, "alpha", "address"), m(b, "beta", "address"), m(f, "epsilon", "address")};
  expected[1]["matches"] = {m(a, "alpha", "address")};
  expected[2]["matches"] = {m(e, "Web-1", "hostname")};
  // An empty list is dropped when the inventory is written again, although the provider sent
  // "addresses":[].
  expected[2].erase("addresses");
  expected[3]["matches"] = {m(d, "delta", "address")};
  // A bound server still lists its matches; the two are worked out independently.
  expected[6]["bound_node"] = {{"node_id", f}, {"name", "epsilon"}};
  expected[6]["matches"] = {m(f, "epsilon", "address")};
  EXPECT_EQ(r.body, json({{"servers", expected}}));
  // The request named no scope, so the default must show up in the payload itself.
  EXPECT_EQ(cloud().Requests("servers"), std::vector<json>{json({{"account", "acct"}, {"scope", "managed"}})});

  Reply all = call("POST", "/api/compute/cloud/discover", R"({"account":"acct","scope":"all"})");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.body["servers"].size(), 8u);
  EXPECT_EQ(all.body["servers"][7]["matches"], json::array({m(b, "beta", "address")}))
      << "one node matched by address and by name is listed once, by address";
  EXPECT_EQ(cloud().Requests("servers").back()["scope"], "all");
}

TEST_F(GatewayAPITest, DiscoveryFailuresAndAnEmptyInventory) {
  // A fake to which no server is added, so its natural answer is an empty inventory.
  providers_.Compute("empty");
  install("empty", R"({"implements":"compute-provider@1"})", "installed");
  struct Case {
    std::string label, ext, body, reply;  // reply: the provider's bytes; empty: as it would answer
    int status;
    json want;
  } cases[] = {
      {"no servers", "empty", "{}", "", 200, json::parse(R"({"servers":[]})")},
      {"no servers key", "cloud", "{}", R"({"next":null})", 200, json::parse(R"({"servers":[]})")},
      {"a body that is no JSON", "cloud", "{", "", 400, {{"error", "bad request"}}},
      {"an inventory that is no JSON", "cloud", "{}", "<html>", 502, {{"error", "provider: unreadable inventory"}}},
      {"servers of the wrong shape", "cloud", "{}", R"({"servers":{"a":1}})", 502,
       {{"error", "provider: unreadable inventory"}}},
      {"an address that is no text", "cloud", "{}", R"({"servers":[{"provider_ref":"x","addresses":[1]}]})", 502,
       {{"error", "provider: unreadable inventory"}}},
      {"the provider's refusal", "cloud", "{}", R"({"error":"bad token"})", 502, {{"error", "provider: bad token"}}},
      {"another contract", "dns", "{}", "", 400, {{"error", "store: extension not installed"}}},
  };
  // A missing "servers" key is an empty list, but one of the wrong shape is a provider failure.
  // One bad address, as in "addresses":[1], refuses the entire inventory and not just its server.
  for (const Case& c : cases) {
    if (c.reply.empty()) {
      // A scripted reply stays in force until it is removed, so without this a case would see the
      // reply of the one before.
      cloud().Unscript("servers");
    } else {
      cloud().ReplyWith("servers", c.reply);
    }
    Reply r = call("POST", "/api/compute/" + c.ext + "/discover", c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.text;
    EXPECT_EQ(r.body, c.want) << c.label;
  }
  // Discovery is closed to a viewer, although the same role may read the providers and locations.
  EXPECT_EQ(call("POST", "/api/compute/cloud/discover", "{}", "viewer").status, 403);
}

TEST_F(GatewayAPITest, DiscoveryGoesOnWithoutOriginsOrSnapshots) {
  const std::string a = node("alpha", 100);
  report(a, "alpha.example", json::array({json{{"addrs", {"10.1.2.3"}}}}));
  // The report and the binding are written through the working store, so the data is there and
  // only the later reads fail.
  bind(a, "srv-1");
  cloud().AddServer({{"provider_ref", "srv-1"}, {"name", "alpha.example"}, {"addresses", {"10.1.2.3"}},
                     {"managed", true}});
  std::vector<std::string> sent;
  // Statements that contain this text are refused, and what was asked is collected in sent. "FROM
  // nodes" does not contain it, since an "s" stands where the underscore would be.
  std::unique_ptr<store::Store> refusing = RecordingStore(&sent, "FROM node_");
  // Only the origin and health reads name those tables after FROM; the
  // node list reads "FROM nodes".
  Served degraded(*refusing, *sessions_, &providers_);
  const std::string cookie = degraded.console.client().Login("operator", "password-1");
  Reply r = degraded.console.client().Call("POST", "/api/compute/cloud/discover", cookie, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The node's own name is just "alpha", so the match by "alpha.example" shows that the reported
  // host name can be read without the health table.
  EXPECT_EQ(r.body["servers"][0], json::parse(Format(R"({"provider_ref":"srv-1","name":"alpha.example","status":"",
      "addresses":["10.1.2.3"],"managed":true,"matches":[{"node_id":"%s","name":"alpha","via":"hostname"}]})", a)))
      << "no bound node and no address match, the host name still matches";
  auto asked = [&](const std::string& what) {
    return std::any_of(sent.begin(), sent.end(), [&](const std::string& t) { return t.find(what) != t.npos; });
  };
  // Proves that both reads were tried and refused. Without this the test would also pass if
  // discovery never asked for origins or snapshots.
  EXPECT_TRUE(asked("FROM node_origins WHERE ext_id='cloud'"));
  EXPECT_TRUE(asked("FROM node_health"));
}

TEST_F(GatewayAPITest, BindingReadingAndUnbindingAnOrigin) {
  const std::string a = node("alpha", 100), b = node("beta", 200);
  cloud().AddServer({{"provider_ref", "srv-1"}, {"name", "one"}});
  // An unbound node is a normal answer: the origin is null, and the providers are listed to choose
  // from.
  Reply none = call("GET", "/api/nodes/" + a + "/origin", "", "viewer");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, json::parse(R"({"origin":null,"providers":[{"ext_id":"cloud","name":"The cloud",
      "version":"1.2.0","slug":"cl"}]})"));

  const std::string path = "/api/nodes/" + a + "/origin";
  // Each body breaks one rule, and the exact text shows which check refused it. A missing "ext_id"
  // reads as an extension that is not installed, and a reference of two spaces counts as missing
  // because it is trimmed.
  struct Case {
    std::string label, node, body;
    int status;
    std::string error;
  } refusals[] = {
      {"a body that is no JSON", a, "[", 400, "bad request"},
      {"no extension", a, R"({"provider_ref":"srv-1"})", 400, "store: extension not installed"},
      {"an unknown node", "nd_ghost", R"({"ext_id":"cloud","provider_ref":"srv-1"})", 404, "store: no such node"},
      {"no server", a, R"({"ext_id":"cloud","provider_ref":"  "})", 400,
       "store: origin is invalid: provider_ref is required"},
      {"an unknown source", a, R"({"ext_id":"cloud","provider_ref":"srv-1","source":"guessed"})", 400,
       "store: origin is invalid: source is declared or discovered"},
      {"attrs that are a list", a, R"({"ext_id":"cloud","provider_ref":"srv-1","attrs":[1]})", 400,
       "store: origin is invalid: attrs must be a JSON object"},
  };
  for (const Case& c : refusals) {
    Reply r = call("PUT", "/api/nodes/" + c.node + "/origin", c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.text;
    EXPECT_EQ(r.body, json({{"error", c.error}})) << c.label;
  }
  EXPECT_EQ(stored(a).first, "-") << "refusals write nothing";
  // The handler returns before the adoption when the store refuses, so the provider must not hear
  // of a binding that does not exist.
  EXPECT_TRUE(cloud().Requests("adopt").empty());
  EXPECT_EQ(call("PUT", path, R"({"ext_id":"cloud","provider_ref":"srv-1"})", "viewer").status, 403);

  // Spaces surround the texts so that the reply, the row and the adoption can each be checked for
  // the trimmed form.
  Reply bound = call("PUT", path,
                     R"({"ext_id":" cloud ","account":" acct ","provider_ref":" srv-1 ","region":" fsn1 ",
                         "attrs":null,"source":"discovered"})");
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(bound.body["ok"], true);
  EXPECT_EQ(bound.body["adopted"], true);
  json origin = bound.body["origin"];
  EXPECT_EQ(origin["ext_id"], "cloud");
  EXPECT_EQ(origin["ext_name"], "The cloud");
  EXPECT_EQ(origin["ext_slug"], "cl");
  EXPECT_EQ(origin["account"], "acct");
  EXPECT_EQ(origin["provider_ref"], "srv-1");
  EXPECT_EQ(origin["region"], "fsn1");
  EXPECT_EQ(origin["source"], "discovered");
  // The reply leaves empty attributes out, while the row holds {}.
  EXPECT_FALSE(origin.contains("attrs"));
  EXPECT_EQ(stored(a), std::make_pair(std::string("fsn1"), std::string("{}"))) << "attrs null are stored as {}";
  EXPECT_EQ(cloud().Requests("adopt"), std::vector<json>{json({{"account", "acct"}, {"ref", "srv-1"}, {"node_id", a}})})
      << "the adoption names the server as stored";
  // The fake took the node's id from the adoption, so the request had its effect and was not
  // merely sent.
  EXPECT_EQ(cloud().Server("srv-1")["node_id"], a);

  Reply read = call("GET", path, "", "viewer");
  ASSERT_EQ(read.status, 200);
  // Reading returns exactly what binding reported, the extension's name and slug included.
  EXPECT_EQ(read.body["origin"], origin);

  // Names no account, while the first binding holds "acct". The conflict therefore depends on the
  // extension and the reference, and another account does not get round it.
  Reply taken = call("PUT", "/api/nodes/" + b + "/origin", R"({"ext_id":"cloud","provider_ref":"srv-1"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, json({{"error", "store: that provider server is already bound to another node"}}));

  Reply released = call("DELETE", path);
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(released.body, json({{"ok", true}, {"released", true}}));
  // The release names only the account and the server, without the node's id that the adoption
  // carries.
  EXPECT_EQ(cloud().Requests("release"), std::vector<json>{json({{"account", "acct"}, {"ref", "srv-1"}})});
  EXPECT_FALSE(cloud().Server("srv-1").contains("managed"));
  // Unbinding is not idempotent for the caller: the store refuses to clear an origin that is gone,
  // and no second release is sent.
  Reply again = call("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, json({{"error", "store: node is not bound to a provider"}}));
  // The handler's own text, without the "store: " prefix that the same mistake gets when binding.
  EXPECT_EQ(call("GET", "/api/nodes/nd_ghost/origin", "", "viewer").body, json({{"error", "no such node"}}));
}

TEST_F(GatewayAPITest, ARefusedAdoptionKeepsTheBindingAndAGoneProviderStillUnbinds) {
  const std::string a = node("alpha", 100);
  cloud().AddServer({{"provider_ref", "srv-1"}});
  // A plain no, an error, an "ok" that is text and not a boolean, and a reply that is no JSON:
  // only a readable true counts as adopted. The loop also binds the same node to the same server
  // four times, which is no conflict.
  for (const char* refusal : {R"({"ok":false})", R"({"error":"locked"})", R"({"ok":"yes"})", "nope"}) {
    cloud().ReplyWith("adopt", refusal);
    Reply r = call("PUT", "/api/nodes/" + a + "/origin",
                   R"({"ext_id":"cloud","provider_ref":"srv-1","attrs":{"status":"running"}})");
    ASSERT_EQ(r.status, 200) << refusal << ": " << r.body;
    EXPECT_EQ(r.body["adopted"], false) << refusal;
    EXPECT_EQ(r.body["origin"]["attrs"], json({{"status", "running"}})) << refusal;
  }
  EXPECT_EQ(call("GET", "/api/nodes/" + a + "/origin").body["origin"]["provider_ref"], "srv-1");

  // Removes the extension beneath an existing binding, leaving an origin that points to a provider
  // nobody can call.
  ASSERT_FALSE(conn().Exec(ctx_, "DELETE FROM marketplace_installed WHERE ext_id='cloud'"));
  // Counted before the request, since the adoptions above have already been recorded.
  const size_t calls = providers_.Calls().size();
  Reply r = call("DELETE", "/api/nodes/" + a + "/origin");
  ASSERT_EQ(r.status, 200) << r.body;
  // The gateway's extension check fails, so the release reports false while the unbinding itself
  // succeeds.
  EXPECT_EQ(r.body, json({{"ok", true}, {"released", false}}));
  EXPECT_EQ(stored(a).first, "-") << "the origin is gone";
  EXPECT_EQ(providers_.Calls().size(), calls) << "an uninstalled provider is not called";
}

TEST_F(GatewayAPITest, VerifyingAnOriginAgainstTheProvider) {
  const std::string a = node("alpha", 100);
  const std::string path = "/api/nodes/" + a + "/origin/verify";
  // An unbound node is refused before any provider is asked.
  Reply unbound = call("POST", path);
  EXPECT_EQ(unbound.status, 404);
  EXPECT_EQ(unbound.body, json({{"error", "node is not bound to a provider"}}));

  cloud().AddServer({{"provider_ref", "srv-1"}, {"status", "running"}});
  bind(a, "srv-1", "fsn1");
  const std::string gone =
      "the provider no longer knows server srv-1 \u2014 unbind, or rebind to the right one";
  // The provider's description after it adopted the server for the node.
  const json described = cloud().Server("srv-1");
  // Guards the expected values below, which compare with this description: it has to be taken
  // after the binding, when the server already carries the node's id.
  ASSERT_EQ(described["node_id"], a);
  struct Case {
    std::string label, reply;  // the provider's describe reply; empty: as it would answer
    int status;
    json want;
    std::pair<std::string, std::string> after;  // region and attrs stored afterwards
  } cases[] = {
      {"found without a location keeps the region", "", 200, json({{"ok", true}, {"server", described}}),
       {"fsn1", described.dump()}},
      {"found false changes nothing", R"({"found":false,"server":{"location":"nbg1"}})", 409, {{"error", gone}},
       {"fsn1", described.dump()}},
      {"an unparsable reply is not found", "{found", 409, {{"error", gone}}, {"fsn1", described.dump()}},
      {"the provider's refusal", R"({"error":"no token"})", 502, {{"error", "provider: no token"}},
       {"fsn1", described.dump()}},
      {"found with a location", R"({"found":true,"server":{"location":" nbg1 ","status":"off"}})", 200,
       json::parse(R"({"ok":true,"server":{"location":" nbg1 ","status":"off"}})"),
       {"nbg1", R"({"location":" nbg1 ","status":"off"})"}},
      {"found without a server object", R"({"found":true})", 200, json::parse(R"({"ok":true,"server":null})"),
       {"nbg1", "{}"}},
      {"found with a server that is no object", R"({"found":true,"server":[1]})", 200,
       json::parse(R"({"ok":true,"server":[1]})"), {"nbg1", "{}"}},
  };
  // The cases share one row, so their order matters: "fsn1" stands until the found location " nbg1
  // " is stored trimmed as "nbg1", and that then outlives the two replies without a location. The
  // reply with found false offers "nbg1" earlier, to show that it is not taken.
  for (const Case& c : cases) {
    if (c.reply.empty()) {
      cloud().Unscript("describe");
    } else {
      cloud().ReplyWith("describe", c.reply);
    }
    // The body is no JSON and changes nothing, because verifying takes all it needs from the path
    // and the stored origin.
    Reply r = call("POST", path, "ignored");
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.text;
    EXPECT_EQ(r.body, c.want) << c.label;
    // The attributes are compared as text: the server's bytes are kept as sent, inner spaces
    // included, while a missing server or a list is stored as {}.
    EXPECT_EQ(stored(a), c.after) << c.label;
  }
  EXPECT_EQ(cloud().Requests("describe").front(), json({{"account", "acct"}, {"ref", "srv-1"}}));
}

TEST_F(GatewayAPITest, OneServerBoundFromTwoThreadsGoesToOneNode) {
  const std::string a = node("alpha", 100), b = node("beta", 200);
  cloud().AddServer({{"provider_ref", "srv-x"}});
  // Taken out of the map before the threads start, as operator[] may insert and the map has no
  // lock.
  const std::string cookie = cookies_["operator"];
  // Each round binds a new server from both nodes at once.
  for (int round = 0; round < 12; ++round) {
    // A reference not used before, so that each round starts with a free server. Whichever node
    // won the last round is simply bound anew.
    const std::string body = json{{"ext_id", kCloud}, {"provider_ref", Format("srv-%d", round)}}.dump();
    // Done here because the threads do not use call(), which otherwise moves the clock between
    // changes.
    clock_.Advance(std::chrono::milliseconds(1));
    std::latch start(2);
    int statuses[2] = {0, 0};
    std::string errors[2];
    auto bindFrom = [&](int i, const std::string& node_id) {
      // Each thread has its own client, made before the latch, so that setting it up does not
      // spread the two requests apart.
      panel::testing::ConsoleClient client(served_->console.url());
      start.arrive_and_wait();
      Reply r = client.Call("PUT", "/api/nodes/" + node_id + "/origin", cookie, body);
      // Each thread writes only its own slot, and the slots are read after both joins, so no lock
      // is needed.
      statuses[i] = r.status;
      errors[i] = r.body.value("error", "");
    };
    std::thread one(bindFrom, 0, a), two(bindFrom, 1, b);
    one.join();
    two.join();
    std::multiset<int> got{statuses[0], statuses[1]};
    // Either thread may win, hence a set without order. Two 200s would mean one server on two
    // nodes, and two 409s a server that nobody got.
    ASSERT_EQ(got, (std::multiset<int>{200, 409})) << "round " << round;
    // Picks the loser's text: slot 0 if the first thread got 409, otherwise slot 1.
    EXPECT_EQ(errors[statuses[0] == 409 ? 0 : 1], "store: that provider server is already bound to another node");
  }
}

}  // namespace
}  // namespace quarnel::compute
