// Node origins on a real, migrated database: validation order, binding
// rules, decoration, refresh through the provider hook, placement reasons.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time_source.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "marketplace/store.h"
#include "plans/spec.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::fleet {
namespace {

using dovrindb::Lit;

// Each test starts with five extensions and two unbound nodes. The extensions differ in contract,
// status and manifest, so that a test picks the one that fails, or passes, the rule it is after.
class NodeOriginsDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code below would go on with a fixture that is half built.
    if (HasFatalFailure()) return;
    // Built without an extension host, which is enough for binding, reading and clearing. The test
    // of the provider hook builds a second store with a host.
    origins_ = std::make_unique<OriginStore>(*st_, nullptr);
    extension("ext_cloud", "Cloud", R"({"implements":"compute-provider@1","slug":"cloud"})", "installed");
    // Names the contract only under `also_implements` and has no slug; it must still count as a
    // compute provider.
    extension("ext_also", "Also", R"({"implements":"dns@1","also_implements":["compute-provider@1"]})", "installed");
    extension("ext_dns", "DNS", R"({"implements":"dns@1","slug":"dns"})", "installed");
    // Implements the contract but is disabled, so that a refusal can only come from its status.
    extension("ext_off", "Off", R"({"implements":"compute-provider@1","slug":"off"})", "disabled");
    // A manifest that is not JSON: the extension is installed and enabled, yet its contracts can't
    // be read.
    extension("ext_broken", "Broken", "{not json", "installed");
    node_a_ = node("a");
    node_b_ = node("b");
  }
  void exec(const std::string& stmt) {
    Error err = conn_->Exec(ctx_, stmt);
    ASSERT_TRUE(err.ok()) << stmt << ": " << err.message();
  }
  void extension(const std::string& id, const std::string& name, const std::string& manifest,
                 const std::string& status) {
    exec(
        Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params) VALUES "
               "(%s,%s,'1.0.0',%s,%s,'{}')",
               Lit(id), Lit(name), Lit(manifest), Lit(status)));
  }
  std::string node(const std::string& name) {
    Result<Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 100, "", "", "alice");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? n->ID : "";
  }
  // Region and account carry blanks around them, so every binding made from this input also shows
  // whether they are trimmed: " fra1 " must come back as "fra1".
  static NodeOrigin input(std::string ext, std::string ref, std::string source = "", std::string attrs = "") {
    NodeOrigin o;
    o.ExtID = std::move(ext);
    o.ProviderRef = std::move(ref);
    o.Source = std::move(source);
    o.Attrs.text = std::move(attrs);
    o.Region = " fra1 ";
    o.Account = " main ";
    return o;
  }
  // Binds and expects success. The clock moves one millisecond first, so two bindings in a row
  // never share a timestamp. On failure the test is marked failed but goes on with an empty
  // origin.
  NodeOrigin bind(const std::string& node_id, const NodeOrigin& in) {
    clock_.Advance(std::chrono::milliseconds(1));
    Result<NodeOrigin> o = origins_->SetNodeOrigin(ctx_, node_id, "alice", in);
    EXPECT_TRUE(o.ok()) << o.error().message();
    return o.ok() ? *o : NodeOrigin{};
  }
  // Counts over all nodes, so a test that binds both nodes sees the sum.
  int64_t events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }

  std::string node_a_, node_b_;
  // One for the whole test: it holds the lock that binds a server once.
  std::unique_ptr<OriginStore> origins_;
};

// Pins which check answers first when an input breaks several rules, and that a refused input
// leaves no trace.
TEST_F(NodeOriginsDbTest, InputIsCheckedInOrder) {
  struct Case {
    std::string label, node;
    NodeOrigin in;
    Error want;
    std::string message;  // checked when not empty
  };
  // Several inputs are wrong in more than one way, and the expected error shows the order. The
  // first has an unknown node, an extension that isn't installed and an empty reference, and must
  // report the node. The sixth has a blank reference, a bogus source and array attrs, and must
  // report the reference.
  const Case cases[] = {
      {"unknown node first", "missing", input("nope", ""), ErrNoSuchNode, ""},
      {"extension not installed", node_a_, input("nope", ""), marketplace::ErrExtensionNotInstalled, ""},
      {"disabled extension", node_a_, input("ext_off", "srv"), marketplace::ErrExtensionNotInstalled, ""},
      {"no compute contract", node_a_, input("ext_dns", "srv"), ErrNotComputeProvider, ""},
      {"manifest that does not decode", node_a_, input("ext_broken", "srv"), ErrNotComputeProvider, ""},
      {"reference before source and attrs", node_a_, input("ext_cloud", "  ", "bogus", "[1]"), ErrOriginInvalid,
       "store: origin is invalid: provider_ref is required"},
      {"source letter case", node_a_, input("ext_cloud", "srv", "Declared", "[1]"), ErrOriginInvalid,
       "store: origin is invalid: source is declared or discovered"},
      {"attrs an array", node_a_, input("ext_cloud", "srv", "", "[1]"), ErrOriginInvalid,
       "store: origin is invalid: attrs must be a JSON object"},
      {"attrs not JSON", node_a_, input("ext_cloud", "srv", "", "{oops"), ErrOriginInvalid, ""},
  };
  for (const Case& c : cases) {
    Result<NodeOrigin> got = origins_->SetNodeOrigin(ctx_, c.node, "alice", c.in);
    // Is matches the wrapped error as well, which ErrOriginInvalid needs since its text carries
    // the reason; the exact text is compared separately where a case gives one.
    EXPECT_TRUE(Is(got.error(), c.want)) << c.label << ": " << got.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message) << c.label;
    }
  }
  // Neither a row nor an event may remain from any of the refused inputs above.
  EXPECT_EQ(Count("SELECT count(*) FROM node_origins"), 0);
  EXPECT_EQ(events("node.origin_set"), 0);
}

// Follows an origin from input to row, event and the three ways of reading it back: by node, in
// the node list and by extension.
TEST_F(NodeOriginsDbTest, StoredFormAndDecoration) {
  // Blanks surround the reference, the source and the attrs. The attrs text "null" is accepted as
  // no description, unlike "[1]", which the test above sees refused.
  NodeOrigin created = bind(node_a_, input("ext_also", " srv-1 ", " created ", " null "));
  EXPECT_EQ(created.Source, "created");
  EXPECT_EQ(created.ProviderRef, "srv-1");
  EXPECT_EQ(created.Region, "fra1");
  EXPECT_EQ(created.Account, "main");
  EXPECT_TRUE(created.Attrs.empty()) << "stored as {} and read back as absent";
  EXPECT_EQ(created.ExtName, "Also");
  // The manifest of this extension has no `slug`, which reads as an empty string and not as an
  // error.
  EXPECT_EQ(created.ExtSlug, "");
  EXPECT_EQ(Column("SELECT attrs FROM node_origins"), std::vector<std::string>{"{}"});

  NodeOrigin declared = bind(node_b_, input("ext_cloud", "srv-2", "", R"( {"size":"s"} )"));
  EXPECT_EQ(declared.Source, "declared");
  // Only the outer blanks go; the object's own text is kept as given.
  EXPECT_EQ(declared.Attrs.text, R"({"size":"s"})");
  EXPECT_EQ(declared.ExtSlug, "cloud");
  // The whole event is compared, so a key added to or dropped from its data fails here. The attrs
  // are not part of it.
  nlohmann::json event = nlohmann::json::parse(
      Column("SELECT data FROM events WHERE event_type = 'node.origin_set' AND aggregate_id = " + Lit(node_b_)).at(0));
  EXPECT_EQ(event, (nlohmann::json{{"node", node_b_},
                                   {"name", "b"},
                                   {"ext_id", "ext_cloud"},
                                   {"ext_name", "Cloud"},
                                   {"account", "main"},
                                   {"provider_ref", "srv-2"},
                                   {"region", "fra1"},
                                   {"source", "declared"}}));

  // An extension disabled afterwards still names its origins.
  exec("UPDATE marketplace_installed SET status='disabled' WHERE ext_id='ext_cloud'");
  // The status matters for a new binding but not for decoration: ComputeProvider refuses the
  // disabled extension while the reads below still find its name and slug.
  EXPECT_TRUE(Is(origins_->ComputeProvider(ctx_, "ext_cloud").error(), marketplace::ErrExtensionNotInstalled));
  Result<Node> b = fleet::NodeStore(*st_, {}).NodeByID(ctx_, node_b_);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->Origin.has_value());
  EXPECT_EQ(b->Origin->ExtName, "Cloud");
  EXPECT_EQ(b->Origin->ExtSlug, "cloud");

  Result<std::vector<Node>> nodes = fleet::NodeStore(*st_, {}).ListNodesPage(ctx_, "", 0, 0);
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 2u);
  // The expected name is chosen by node ID, so the check doesn't depend on the order of the list.
  for (const Node& n : *nodes) {
    ASSERT_TRUE(n.Origin.has_value()) << n.Name;
    EXPECT_EQ(n.Origin->NodeID, n.ID);
    EXPECT_EQ(n.Origin->ExtName, n.ID == node_a_ ? "Also" : "Cloud");
  }
  // The padded ID must find the same origins as the bare one, and node a's origin, on another
  // extension, must stay out.
  Result<std::vector<NodeOrigin>> of_cloud = origins_->ListNodeOrigins(ctx_, " ext_cloud ");
  ASSERT_TRUE(of_cloud.ok());
  ASSERT_EQ(of_cloud->size(), 1u);
  EXPECT_EQ((*of_cloud)[0].ExtSlug, "cloud");
}

// Covers the conflict, the rebinding of a node to its own server and the release of a server by
// clearing, in that order on the same row.
TEST_F(NodeOriginsDbTest, OneServerBelongsToOneNode) {
  bind(node_a_, input("ext_cloud", "srv-1"));
  Result<NodeOrigin> taken = origins_->SetNodeOrigin(ctx_, node_b_, "alice", input("ext_cloud", "srv-1"));
  EXPECT_TRUE(Is(taken.error(), ErrServerBoundElsewhere)) << taken.error().message();

  // A node's own row must not count as a conflict. The rebinding replaces that row, hence two
  // events but one row below; the refused attempt of node b added neither.
  NodeOrigin again = bind(node_a_, input("ext_cloud", "srv-1", "discovered"));
  EXPECT_EQ(again.Source, "discovered");
  EXPECT_EQ(events("node.origin_set"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM node_origins"), 1);

  // Clearing frees the server, so node b can take it at the end. A second clear has nothing to
  // remove and says so instead of passing silently.
  ASSERT_TRUE(origins_->ClearNodeOrigin(ctx_, node_a_, "alice").ok());
  EXPECT_TRUE(Is(origins_->ClearNodeOrigin(ctx_, node_a_, "alice"), ErrNotBoundToProvider));
  bind(node_b_, input("ext_cloud", "srv-1"));
}

// Two threads bind different nodes to one server at once through the shared store. Eight rounds
// give the race several chances to show.
TEST_F(NodeOriginsDbTest, ConcurrentBindingsOfOneServerLetExactlyOneWin) {
  for (int round = 0; round < 8; ++round) {
    std::string server = Format("srv-%d", round);
    // Fresh nodes and a fresh server each round, so that a binding left by an earlier round can't
    // decide this one.
    std::string nodes[2] = {node(Format("x%d", round)), node(Format("y%d", round))};
    std::atomic<int> wins{0}, refused{0};
    // Holds both threads at the start line until both exist; otherwise the first could finish
    // before the second begins and nothing would race.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const std::string& id : nodes) {
      threads.emplace_back([&, id] {
        while (!go.load()) std::this_thread::yield();
        Result<NodeOrigin> o = origins_->SetNodeOrigin(ctx_, id, "alice", input("ext_cloud", server));
        // The two outcomes are counted apart: one win and one refusal prove that the loser got the
        // conflict error and not some other failure.
        if (o.ok()) ++wins;
        if (Is(o.error(), ErrServerBoundElsewhere)) ++refused;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << server;
    EXPECT_EQ(refused.load(), 1) << server;
    // Checks the table too, as the return values alone would not show a second row.
    EXPECT_EQ(Count("SELECT count(*) FROM node_origins WHERE provider_ref = " + Lit(server)), 1) << server;
  }
}

// Region and attrs follow different rules on a refresh: a blank region keeps the old one, whereas
// attrs are replaced each time.
TEST_F(NodeOriginsDbTest, RefreshKeepsARegionNotGivenAndStoresOnlyObjects) {
  EXPECT_TRUE(Is(origins_->RefreshNodeOrigin(ctx_, node_a_, "x", "alice", "{}"), ErrNotBoundToProvider));
  bind(node_a_, input("ext_cloud", "srv-1"));
  clock_.Advance(std::chrono::milliseconds(1));
  // Two blanks count as no region, so "fra1" stays while the attrs become the new object.
  ASSERT_TRUE(origins_->RefreshNodeOrigin(ctx_, node_a_, "  ", "system", R"({"cpu":2})").ok());
  Result<std::optional<NodeOrigin>> o = origins_->NodeOriginOf(ctx_, node_a_);
  ASSERT_TRUE(o.ok() && o->has_value());
  EXPECT_EQ((*o)->Region, "fra1");
  EXPECT_EQ((*o)->Attrs.text, R"({"cpu":2})");
  clock_.Advance(std::chrono::milliseconds(1));
  // The array is not an error here, as it is when binding, but it isn't stored either. It also
  // doesn't leave {"cpu":2} in place: the attrs read back as absent.
  ASSERT_TRUE(origins_->RefreshNodeOrigin(ctx_, node_a_, " ams3 ", "system", "[1,2]").ok());
  o = origins_->NodeOriginOf(ctx_, node_a_);
  ASSERT_TRUE(o.ok() && o->has_value());
  EXPECT_EQ((*o)->Region, "ams3");
  EXPECT_TRUE((*o)->Attrs.empty());
  // One event for each of the two refreshes that found an origin; the first call, on an unbound
  // node, adds none.
  EXPECT_EQ(events("node.origin_verified"), 2);
}

// Runs the describe call against a scripted host and checks what is asked, which errors come out
// and when the stored origin changes.
TEST_F(NodeOriginsDbTest, RefreshFromProviderThroughTheHook) {
  // Node a has no origin yet, so this also shows that the missing host is reported before the
  // origin is looked up.
  EXPECT_TRUE(Is(origins_->RefreshOriginFromProvider(ctx_, node_a_, "system"), exthost::ErrNoExtensionHost));

  std::vector<std::string> asked;
  // The host captures this by reference, so assigning to it sets the next answer without building
  // a new host.
  Result<std::string> reply = std::string("{}");
  exthost::ScriptedInvoker host([&](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
    asked.push_back(call.ExtID + " " + call.Verb + " " + call.Request);
    return reply;
  });
  // A second store on the same database is fine here because only refreshes go through it; the
  // binding below still uses the fixture's store and its lock.
  ASSERT_TRUE(OriginStore(*st_, &host).RefreshOriginFromProvider(ctx_, node_a_, "system").ok());
  EXPECT_TRUE(asked.empty()) << "no origin asks nothing";

  bind(node_a_, input("ext_cloud", "srv-1"));
  auto region = [&] {
    Result<std::optional<NodeOrigin>> o = origins_->NodeOriginOf(ctx_, node_a_);
    return o.ok() && o->has_value() ? (*o)->Region : std::string("(none)");
  };
  struct Case {
    std::string label;
    Result<std::string> reply;
    std::string error;  // the refresh's error text; empty for none
    std::string region;
  };
  // The order matters, as all cases share one origin: the failing ones must each leave "fra1", and
  // the one that changes the region to "nyc3" comes last.
  const Case cases[] = {
      {"not found", std::string(R"({"found":false})"), "", "fra1"},
      {"reply error", std::string(R"({"error":"quota exceeded","found":true,"server":{"location":"x"}})"),
       "provider: quota exceeded", "fra1"},
      {"undecodable reply", std::string("[]"), "provider: invalid describe reply", "fra1"},
      {"invocation fails", Error::New("host busy"), "provider: host busy", "fra1"},
      {"found", std::string(R"({"found":true,"server":{"location":"nyc3","size":"s"}})"), "", "nyc3"},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    clock_.Advance(std::chrono::milliseconds(1));
    Error err = OriginStore(*st_, &host).RefreshOriginFromProvider(ctx_, node_a_, "system");
    EXPECT_EQ(err.message(), c.error) << c.label;
    if (!c.error.empty()) {
      EXPECT_TRUE(Is(err, ErrProviderFailed)) << c.label;
    }
    EXPECT_EQ(region(), c.region) << c.label;
  }
  // The last request carries the account as stored, so "main" without the blanks of the input.
  EXPECT_EQ(asked.back(), R"(ext_cloud describe {"account":"main","ref":"srv-1"})");
  Result<std::optional<NodeOrigin>> o = origins_->NodeOriginOf(ctx_, node_a_);
  ASSERT_TRUE(o.ok() && o->has_value());
  // The attrs hold the provider's whole server object, including the location that was also copied
  // to the region.
  EXPECT_EQ((*o)->Attrs.text, R"({"location":"nyc3","size":"s"})");
}

// Each case pairs a node with a placement and expects the exact reason, or an empty string when
// the node fits.
TEST_F(NodeOriginsDbTest, PlacementReasons) {
  bind(node_a_, input("ext_cloud", "srv-1"));
  // Written by SQL because input() always sets a region, and this case needs a node bound to a
  // provider with none.
  exec(
      Format("INSERT INTO node_origins (node_id, ext_id, provider_ref, region, attrs, source) VALUES "
             "(%s,'ext_cloud','srv-2','','{}','declared')",
             Lit(node_b_)));
  // Stays without an origin, so it fits only a placement that asks for nothing.
  std::string bare = node("bare");
  struct Case {
    std::string label, node;
    plans::GrantPlacement p;
    std::string want;
  };
  auto placed = [](std::string provider, std::vector<std::string> regions) {
    plans::GrantPlacement p;
    p.ProviderExt = std::move(provider);
    p.Regions = std::move(regions);
    return p;
  };
  // Regions match regardless of letter case and outer blanks: stored "fra1" fits the listed " FRA1
  // ". An empty list allows any region, and an empty stored region is reported as "unknown".
  const Case cases[] = {
      {"no provider, no regions, no origin", bare, placed("", {}), ""},
      {"no origin", bare, placed("ext_cloud", {}), "not bound to a provider (the plan requires one)"},
      {"other provider", node_a_, placed("ext_also", {}), "on a different provider than the plan requires"},
      {"same provider", node_a_, placed("ext_cloud", {}), ""},
      {"region in other case and blanks", node_a_, placed("", {"ams3", " FRA1 "}), ""},
      {"region not listed", node_a_, placed("", {"ams3"}), "region fra1 is not allowed by the plan"},
      {"origin without region", node_b_, placed("ext_cloud", {"ams3"}), "region unknown is not allowed by the plan"},
  };

  for (const Case& c : cases) EXPECT_EQ(origins_->placementReason(ctx_, c.node, c.p), c.want) << c.label;
}

}  // namespace
}  // namespace quarnel::fleet
