// Placement kinds and the placement rules of a revision about to be
// published, on a real, migrated database with installed extensions,
// registry rows, logical servers and role assignments.
#include "base/json.h"
#include "placement/testing_placement.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;

// Builds one small world for all tests: server A, whose member n1 can serve the pool resource and
// runs the tenant and provisioner roles, and server B, whose member has none of these. A rule
// about roles or coverage is thus tested by naming A or B.
class PlacementRulesTest : public testing::PlacementDbTest {
 protected:
  void SetUp() override {
    PlacementDbTest::SetUp();
    if (HasFatalFailure()) return;
    installExtension("ext_pool", "Web pool");
    installExtension("ext_cloud", "Cloud", R"({"implements":"compute-provider@1"})");
    installExtension("ext_db", "Postgres");
    installExtension("ext_app", "App");
    // Each provisioner declares a single resource, so neither counts as generic and "app.other" is
    // left without one.
    installExtension("ext_prov", "Product Installer", R"({"implements":"provisioner@1","provisions":"app.site"})");
    installExtension("ext_prov2", "Blog Installer", R"({"implements":"provisioner@1","provisions":"app.blog"})");
    // One resource per kind, with three licensed ones: two that have a provisioner and one that
    // has none.
    registerResource("pool.web", "ext_pool");
    registerResource("cloud.vm", "ext_cloud");
    registerResource("db.tenant", "ext_db", "extension", "tenant");
    registerResource("app.site", "ext_app", "extension", "licensed");
    registerResource("app.blog", "ext_app", "extension", "licensed");
    registerResource("app.other", "ext_app", "extension", "licensed");
    // Owned by no extension; its source "core" alone makes it kind none.
    registerResource("core.nodes", "", "core");
    exec("INSERT INTO dns_zones (zone_id, zone) VALUES ('z1', 'example.com')");

    LogicalServerStore servers(*st_, *fleet_);
    // The ids are made at run time, which is why specs write "A" and "B" and withServers puts the
    // real ids in.
    a_ = servers.CreateLogicalServer(ctx_, "A", "t").value_or("");
    b_ = servers.CreateLogicalServer(ctx_, "B", "t").value_or("");
    n1_ = node("n1");
    const std::string n2 = node("n2");
    ASSERT_TRUE(servers.AddLSMember(ctx_, a_, n1_, "t").ok());
    ASSERT_TRUE(servers.AddLSMember(ctx_, b_, n2, "t").ok());
    // Makes n1 serve pool.web, so A covers the key and B does not.
    exec(Format("INSERT INTO node_ext_caps (cap_key, node_id, ext_id, resource_key, created) VALUES "
                "(%s,%s,'ext_pool','pool.web',1)",
                Lit(n1_ + ":ext_pool:pool.web"), Lit(n1_)));
    // Gives n1 the roles that tenant and hosted grants look for. Server B's node gets none, which
    // the two "no member runs" cases rely on.
    for (const char* ext : {"ext_db", "ext_prov", "ext_prov2"}) {
      exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created) VALUES (%s,%s,%s,1)",
                  Lit(n1_ + ":" + ext), Lit(n1_), Lit(ext)));
    }
  }
  PlacementStore placement() { return PlacementStore(*st_, *fleet_); }
  // The spec text with "A" and "B" standing for the two logical servers.
  std::string withServers(std::string text) {
    // The quotes belong to the search text, so only a whole string "A" or "B" is replaced and not
    // a letter inside a longer value.
    for (auto [from, to] : {std::pair{std::string("\"A\""), "\"" + a_ + "\""}, {"\"B\"", "\"" + b_ + "\""}}) {
      // The search goes on behind the inserted id, so the replacement itself is not scanned again.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
  std::string a_, b_, n1_;
};

TEST_F(PlacementRulesTest, Kinds) {
  struct Case {
    std::string key, kind, ext;
  };
  // "app.site" is owned by ext_app but answers with ext_prov, its provisioner. The three keys of
  // kind none get there by different ways: licensed without a provisioner, a source other than
  // "extension", and no registry row at all.
  const Case cases[] = {
      {"pool.web", "pool", "ext_pool"},   {"cloud.vm", "provider", "ext_cloud"}, {"db.tenant", "tenant", "ext_db"},
      {"app.site", "hosted", "ext_prov"}, {"app.other", "none", ""},             {"core.nodes", "none", ""},
      {"nothing.here", "none", ""},
  };
  for (const Case& c : cases) {
    Result<PlacementKind> got = placement().PlacementKindOf(ctx_, c.key);
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().message();
    EXPECT_EQ(got->Kind, c.kind) << c.key;
    EXPECT_EQ(got->ExtID, c.ext) << c.key;
  }
  // Two generic provisioners are no provisioner either.
  installExtension("ext_g1", "G1", R"({"implements":"provisioner@1"})");
  // The second one declares the interface through also_implements, which must count like
  // implements: together they make two generic provisioners, and "app.other" stays none.
  installExtension("ext_g2", "G2", R"({"also_implements":["provisioner@1"]})");
  EXPECT_EQ(placement().PlacementKindOf(ctx_, "app.other")->Kind, "none");
  // With one generic provisioner left there is a clear choice, so the same key now resolves to
  // ext_g1.
  exec("DELETE FROM marketplace_installed WHERE ext_id='ext_g2'");
  EXPECT_EQ(placement().PlacementKindOf(ctx_, "app.other")->ExtID, "ext_g1");
}

// Each case runs one spec through all three steps and compares either the full error text or the
// whole rewritten spec, so an unwanted change to another field shows up too.
TEST_F(PlacementRulesTest, BindPlacements) {
  const std::string bad = "store: invalid plan spec: ";
  struct Case {
    std::string label, spec;
    std::string want;  // the error's text, or the spec as stored
  };
  // Several rows also fix the order of the steps. The plan offer with only pool grants names the
  // unknown server "ls_x", yet the offer rule of step B answers first. The odd ip_mode has no
  // logical server, yet step A refuses it before step C could ask for one. In the plan offer case
  // the three grants keep server and provider, but only the first, cloud.vm priced by the
  // extension, keeps "small"; the other two pass without a coverage check because an offer is
  // bound.
  const Case cases[] = {
      {"a non-extension resource loses its placement",
       R"({"resources":[{"resource_key":"core.nodes","placement":{"logical_server":"ls_x"}}]})",
       R"({"settings":{},"resources":[{"resource_key":"core.nodes"}]})"},
      {"grants all of kind none keep the plan level unchecked",
       R"({"settings":{"logical_server":"ls_x","ip_mode":"odd"},"resources":[{"resource_key":"core.nodes"}]})",
       R"({"settings":{"logical_server":"ls_x","ip_mode":"odd"},"resources":[{"resource_key":"core.nodes"}]})"},
      {"ip_mode trimmed and lower-cased",
       R"({"resources":[{"resource_key":"pool.web","placement":{"logical_server":"A","ip_mode":" Shared "}}]})",
       R"({"settings":{},"resources":[{"resource_key":"pool.web","placement":{"logical_server":"A","ip_mode":"shared"}}]})"},
      {"any other ip_mode", R"({"resources":[{"resource_key":"pool.web","placement":{"ip_mode":"private"}}]})",
       bad + "pool.web: ip_mode must be shared or dedicated"},
      {"an empty placement takes the plan level",
       R"({"settings":{"logical_server":"A","dns_zone_id":"z1"},"resources":[{"resource_key":"pool.web","placement":{}}]})",
       R"({"settings":{},"resources":[{"resource_key":"pool.web","placement":{"logical_server":"A","dns_zone_id":"z1"}}]})"},
      {"an own field takes none of the plan level",
       R"({"settings":{"dns_zone_id":"z1"},"resources":[{"resource_key":"pool.web","placement":{"logical_server":"A"}}]})",
       R"({"settings":{},"resources":[{"resource_key":"pool.web","placement":{"logical_server":"A"}}]})"},
      {"the plan offer reaches only the provider's own grant priced by it",
       R"({"settings":{"logical_server":"A","placement_provider_ext":"ext_cloud","placement_offer":"small"},)"
       R"("resources":[{"resource_key":"cloud.vm","rating":"extension"},{"resource_key":"pool.web","rating":"extension"},)"
       R"({"resource_key":"cloud.vm"}]})",
       R"({"settings":{},"resources":[{"resource_key":"cloud.vm","rating":"extension","placement":{"logical_server":"A",)"
       R"("provider_ext":"ext_cloud","offer":"small"}},{"resource_key":"pool.web","rating":"extension","placement":)"
       R"({"logical_server":"A","provider_ext":"ext_cloud"}},{"resource_key":"cloud.vm","placement":{"logical_server":"A",)"
       R"("provider_ext":"ext_cloud"}}]})"},
      {"a plan offer with only pool grants",
       R"({"settings":{"logical_server":"ls_x","placement_provider_ext":"ext_cloud","placement_offer":"small"},)"
       R"("resources":[{"resource_key":"pool.web"}]})",
       bad + "a dedicated plan must grant a resource from its placement provider with pricing source \"extension\" "
             "\u2014 otherwise nothing is ever provisioned"},
      {"two hosted grants with limits",
       R"({"limits":{"sites":1},"resources":[{"resource_key":"app.site","placement":{"logical_server":"A"}},)"
       R"({"resource_key":"app.blog","placement":{"logical_server":"A"}}]})",
       bad + "app.site and app.blog are both hosted instances \u2014 one hosted instance per plan for now"},
      {"two hosted grants without limits",
       R"({"resources":[{"resource_key":"app.site"},{"resource_key":"app.blog","placement":{"logical_server":"B"}}]})",
       R"({"settings":{},"resources":[{"resource_key":"app.site"},{"resource_key":"app.blog","placement":{"logical_server":"B"}}]})"},
      {"a hosted grant without a logical server", R"({"limits":{"sites":1},"resources":[{"resource_key":"app.site"}]})",
       bad + "app.site is a hosted instance (the plan carries limits) but has no logical server \u2014 pick one on the "
             "resource"},
      {"no member runs the provisioner",
       R"({"limits":{"sites":1},"resources":[{"resource_key":"app.site","placement":{"logical_server":"B"}}]})",
       bad + "no node in the logical server has the Product Installer role \u2014 assign the extension to a member "
             "node first"},
      {"a tenant without a logical server", R"({"resources":[{"resource_key":"db.tenant"}]})",
       bad + "db.tenant lives on a shared server \u2014 pick the logical server whose member runs the role"},
      {"no member runs the tenant's role",
       R"({"resources":[{"resource_key":"db.tenant","placement":{"logical_server":"B"}}]})",
       bad + "no node in the logical server has the Postgres role \u2014 assign the extension to a member node first"},
      {"a tenant on a server running it", R"({"settings":{"logical_server":"A"},"resources":[{"resource_key":"db.tenant"}]})",
       R"({"settings":{},"resources":[{"resource_key":"db.tenant","placement":{"logical_server":"A"}}]})"},
      {"a pool grant without a logical server", R"({"resources":[{"resource_key":"pool.web"}]})",
       bad + "pool.web is a provisioned extension resource but has no logical server \u2014 pick one on the resource"},
      {"a server that does not serve it",
       R"({"resources":[{"resource_key":"pool.web","placement":{"logical_server":"B"}}]})",
       bad + "the logical server does not serve: pool.web"},
      {"an unknown logical server",
       R"({"resources":[{"resource_key":"pool.web","placement":{"logical_server":"ls_x"}}]})",
       bad + "pool.web: unknown logical server"},
      {"an unknown zone",
       R"({"resources":[{"resource_key":"pool.web","placement":{"logical_server":"A","dns_zone_id":"z9"}}]})",
       bad + "pool.web: dns_zone_id does not match a registered zone"},
      {"an offer on an extension that is no compute provider",
       R"({"resources":[{"resource_key":"cloud.vm","rating":"extension","placement":{"provider_ext":"ext_pool","offer":"x"}}]})",
       bad + "cloud.vm: the placement provider is not an installed compute provider: store: extension does not "
             "implement compute-provider@1"},
      {"an offer priced otherwise",
       R"({"resources":[{"resource_key":"cloud.vm","placement":{"provider_ext":"ext_cloud","offer":"x"}}]})",
       bad + "cloud.vm: an offer sits on the placement provider's own resource with pricing source \"extension\" "
             "\u2014 otherwise nothing is ever provisioned"},
  };
  // The branch follows what bindPlacements did, not what the row expects, so both kinds of
  // surprise must fail on their own: an unwanted error is compared with spec text, and an unwanted
  // success tries to decode an error text.
  for (const Case& c : cases) {
    PlanSpec spec;
    ASSERT_TRUE(json::Decode(withServers(c.spec), spec).ok()) << c.label;
    Error err = placement().bindPlacements(ctx_, spec);
    if (err) {
      // Each refusal in the table is the plan's fault, so each must carry this error and not that
      // of a failed read.
      EXPECT_TRUE(Is(err, store::ErrInvalidPlanSpec)) << c.label;
      EXPECT_EQ(err.message(), c.want) << c.label;
    } else {
      // The expected spec is written with only the keys that matter; as a
      // record it encodes with the grant keys a spec always has.
      PlanSpec want;
      ASSERT_TRUE(json::Decode(withServers(c.want), want).ok()) << c.label;
      // Compared as encoded text, which covers settings, grants and their order at once.
      EXPECT_EQ(json::Encode(spec), json::Encode(want)) << c.label;
    }
  }
}

// A storage failure must not look like "no provisioner": that answer would make the resource kind
// none and silently take the placement off the plan.
TEST_F(PlacementRulesTest, AFailingProvisionerReadFailsAndKeepsThePlacement) {
  PlanSpec spec;
  ASSERT_TRUE(json::Decode(withServers(R"({"resources":[{"resource_key":"app.site","placement":{"logical_server":"A"}}]})"),
                           spec)
                  .ok());
  // Takes away the table of installed extensions after the spec was decoded, while the placement
  // tests' other rows stay in place.
  exec("DROP TABLE marketplace_installed");
  Result<PlacementKind> kind = placement().PlacementKindOf(ctx_, "app.site");
  // An error, where a missing provisioner would have given a good result of kind none.
  EXPECT_FALSE(kind.ok());
  Error err = placement().bindPlacements(ctx_, spec);
  EXPECT_TRUE(err);
  // The caller can tell a failed read from a plan that needs correcting.
  EXPECT_FALSE(Is(err, store::ErrInvalidPlanSpec)) << err.message();
  // Step A stops at this grant before writing to it, so the placement still names server A.
  ASSERT_TRUE(spec.Resources[0].Placement.has_value());
  EXPECT_EQ(spec.Resources[0].Placement->LogicalServer, a_);
}

}  // namespace
}  // namespace quarnel::placement
