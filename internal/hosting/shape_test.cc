// Hosted shapes of plan revisions, the provisioner they name and compute
// providers' offers, on a real, migrated database with the fake clock.
#include <nlohmann/json.hpp>

#include "hosting/shape.h"
#include "hosting/testing_hosted.h"
#include "placement/neighbours.h"
#include "testing/fake_providers.h"

namespace quarnel::hosting {
namespace {

using nlohmann::json;

// Sets up one logical server, the extensions and the registry entries that the grants below refer
// to, then turns spec JSON into stored plans and asks for their shapes. GoogleTest builds a new
// fixture for each test, so ls_ and plans_ start afresh.
class ShapeTest : public testing::HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function; without this check the
    // calls below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ls_ = logicalServer("web");
    // The site key is provisioned by one extension and owned by another, ext_app, so a shared
    // shape that named the owner would fail the extID check.
    provisioner(kProvisioner, kSiteKey);
    licensedResource(kSiteKey, "ext_app");
    installExtension(kComputeProvider, "Compute", R"({"implements":"compute-provider@1"})");
    registerResource(kServerKey, kComputeProvider);
    // Its owner is not the provider that dedicatedGrant names, which makes the ownership test in
    // dedicatedShape the one that refuses it.
    registerResource("other.server", "ext_other");
    // An extension resource that is not "licensed". It gets a provisioner of its own on the next
    // line, so a refusal can only come from its fulfillment and not from a missing provisioner.
    registerResource("db.tenant", "ext_app", "extension", "tenant");
    provisioner("ext_prov_db", "db.tenant");
  }
  // Stores the spec as revision 1 of a new plan and derives its shape. The counter gives every
  // call its own id, starting at plan_1.
  std::optional<CloudShape> shapeOf(const std::string& spec) {
    const std::string plan_id = Format("plan_%d", ++plans_);
    hostedPlan(plan_id, spec);
    return cloudShapeOf(ctx_, *st_, plan_id, 1);
  }
  json sharedGrant(const std::string& key = kSiteKey) {
    return {{"resource_key", key}, {"placement", {{"logical_server", ls_}}}};
  }
  static json dedicatedGrant(const std::string& key = kServerKey, const std::string& rating = "extension") {
    return {{"resource_key", key},
            {"rating", rating},
            {"placement", {{"provider_ext", kComputeProvider}, {"offer", "small"}}}};
  }
  // Builds the spec's JSON text. settings is copied into s, so adding billing_type leaves the
  // caller's object alone. With limits false the key is left out entirely, which is what stops
  // cloudShapeOf before the shared walk.
  static std::string spec(const json& grants, const json& settings = json::object(), bool limits = true) {
    json s{{"settings", settings}, {"resources", grants}};
    s["settings"]["billing_type"] = "paid";
    if (limits) s["limits"] = {{"disk_gb", 10}};
    return s.dump();
  }

  std::string ls_;
  int plans_ = 0;
};

TEST_F(ShapeTest, ARevisionsShapeComesFromItsFirstQualifyingGrantDedicatedFirst) {
  struct Case {
    std::string name, spec;
    std::string mode, ext, key;  // empty mode: not hosted
  };
  const json ls_settings{{"logical_server", ls_}};
  // The first row passes since the dedicated walk covers all grants before the shared one starts.
  // A grant with no placement key inherits the plan's, while one with an empty object keeps that
  // empty object, finds no logical server and is skipped. In the last row db.tenant falls to its
  // fulfillment and unregistered.key to its missing registry entry, so the third grant carries the
  // shape. json::array keeps a braced list from being read as an object.
  const Case cases[] = {
      {"dedicated beats an earlier shared grant", spec(json::array({sharedGrant(), dedicatedGrant()})), "dedicated",
       kComputeProvider, kServerKey},
      {"shared on the grant's logical server", spec(json::array({sharedGrant()})), "shared", kProvisioner, kSiteKey},
      {"dedicated needs no limits", spec(json::array({dedicatedGrant()}), json::object(), false), "dedicated",
       kComputeProvider, kServerKey},
      {"shared without limits", spec(json::array({sharedGrant()}), json::object(), false), "", "", ""},
      {"the provider does not own the resource", spec(json::array({dedicatedGrant("other.server")})), "", "", ""},
      {"rated by the engine", spec(json::array({dedicatedGrant(kServerKey, "engine")})), "", "", ""},
      {"no placement of its own takes the plan's", spec(json::array({{{"resource_key", kSiteKey}}}), ls_settings),
       "shared", kProvisioner, kSiteKey},
      {"an empty placement of its own stays empty",
       spec(json::array({{{"resource_key", kSiteKey}, {"placement", json::object()}}}), ls_settings), "", "", ""},
      {"the plan's provider and offer",
       spec(json::array({{{"resource_key", kServerKey}, {"rating", "extension"}}}),
            {{"placement_provider_ext", kComputeProvider}, {"placement_offer", "small"}}),
       "dedicated", kComputeProvider, kServerKey},
      {"a resource not licensed", spec(json::array({sharedGrant("db.tenant")})), "", "", ""},
      {"the first shared grant that qualifies",
       spec(json::array({sharedGrant("db.tenant"), sharedGrant("unregistered.key"), sharedGrant()})), "shared",
       kProvisioner, kSiteKey},
  };
  for (const Case& c : cases) {
    std::optional<CloudShape> shape = shapeOf(c.spec);
    if (c.mode.empty()) {
      EXPECT_FALSE(shape.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(shape.has_value()) << c.name;
    EXPECT_EQ(shape->mode, c.mode) << c.name;
    EXPECT_EQ(shape->extID, c.ext) << c.name;
    EXPECT_EQ(shape->resourceKey, c.key) << c.name;
    EXPECT_EQ(shape->offer, c.mode == "dedicated" ? "small" : "") << c.name;
    // A grant qualifies only with a logical server, or a provider and an offer, in its placement,
    // and the shape carries that placement along.
    EXPECT_FALSE(shape->place().IsZero()) << c.name;
  }
  // plan_1 comes from the table's first row and was asked for as revision 1, so here the plan is
  // known and only the revision is absent.
  EXPECT_FALSE(cloudShapeOf(ctx_, *st_, "plan_1", 7).has_value()) << "a revision that does not exist";
  // Written by SQL so that the stored text can be cut-off JSON.
  exec("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec, created) VALUES ('broken:1','broken',1,'{',1)");
  EXPECT_FALSE(cloudShapeOf(ctx_, *st_, "broken", 1).has_value()) << "a spec that does not decode";
}

// Checks the same choice twice: directly through findProvisioner, where the error text is visible,
// and through cloudShapeOf, which turns that error into no shape.
TEST_F(ShapeTest, TheProvisionerIsTheSpecificOneElseTheOnlyGenericOne) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> installed;  // ext id, what it provisions ("-": disabled)
    std::string want;                                            // the provisioner, or the error's text
  };
  // An empty string installs a generic provisioner. One that declares blog.app is not generic, so
  // beside ext_generic it adds no ambiguity, and alone it does not serve the site key.
  const Case cases[] = {
      {"specific after a generic", {{"ext_generic", ""}, {"ext_site", kSiteKey}}, "ext_site"},
      {"specific before a generic", {{"ext_site", kSiteKey}, {"ext_generic", ""}}, "ext_site"},
      {"one generic", {{"ext_generic", ""}, {"ext_blog", "blog.app"}}, "ext_generic"},
      {"two generics",
       {{"ext_g1", ""}, {"ext_g2", ""}},
       "2 generic provisioners installed \u2014 each must declare what it provisions"},
      {"another key's only", {{"ext_blog", "blog.app"}}, Format("no provisioner installed for %s", kSiteKey)},
      {"a disabled specific one", {{"ext_site", "-"}}, Format("no provisioner installed for %s", kSiteKey)},
  };
  for (const Case& c : cases) {
    // Clears the provisioners of SetUp and of the previous case, which would otherwise compete
    // with this one's. The site key's registry entry has to outlive this, as the shape checks
    // depend on it.
    exec("DELETE FROM marketplace_installed");
    for (const auto& [ext, provisions] : c.installed) {
      // "-" is this table's own mark and is not passed on: the extension declares the site key but
      // is installed disabled.
      if (provisions == "-") {
        provisioner(ext, kSiteKey, "disabled");
      } else {
        provisioner(ext, provisions);
      }
    }
    Result<std::string> found = placement::findProvisioner(ctx_, *st_, kSiteKey);
    std::optional<CloudShape> shape = shapeOf(spec(json::array({sharedGrant()})));
    // The prefix tells an extension id from an error text, so ids in the table must start with
    // ext_ and error texts must not.
    if (c.want.starts_with("ext_")) {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().message();
      EXPECT_EQ(*found, c.want) << c.name;
      ASSERT_TRUE(shape.has_value()) << c.name;
      EXPECT_EQ(shape->extID, c.want) << c.name;
    } else {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error().message(), c.want) << c.name;
      EXPECT_FALSE(shape.has_value()) << c.name;
    }
  }
}

TEST(CloudShapePlace, ItsOwnPlacementElseItsGrantsElseThePlans) {
  plans::PlanSpec spec;
  spec.Settings.LogicalServer = "ls_plan";
  plans::ResourceGrant own;
  own.ResourceKey = "a.key";
  // Placement is optional: own has one set, while bare below leaves it unset and so falls through
  // to the plan's.
  own.Placement = plans::GrantPlacement{};
  own.Placement->LogicalServer = "ls_grant";
  plans::ResourceGrant bare;
  bare.ResourceKey = "b.key";
  spec.Resources = {own, bare};
  struct Case {
    std::string name, key;
    plans::GrantPlacement placement;
    std::string want;
  };
  // Only regions, no logical server. Paired with a.key, whose grant names ls_grant, it must answer
  // an empty logical server, which shows that placements are not merged field by field.
  plans::GrantPlacement regions;
  regions.Regions = {"eu"};
  const Case cases[] = {
      {"its own", "a.key", regions, ""},
      {"the grant's own", "a.key", {}, "ls_grant"},
      {"the grant without one takes the plan's", "b.key", {}, "ls_plan"},
      {"no such grant", "c.key", {}, "ls_plan"},
  };
  for (const Case& c : cases) {
    // Only the spec, the key and the placement affect place(); the other values are filler.
    CloudShape shape{spec, c.key, "ext", "shared", "", c.placement};
    plans::GrantPlacement got = shape.place();
    EXPECT_EQ(got.LogicalServer, c.want) << c.name;
    EXPECT_EQ(got.Regions.empty(), c.placement.Regions.empty()) << c.name;
  }
}

TEST(OfferSpec, AnOfferIsUsableOnlyWithLocationServerTypeAndImage) {
  const Context ctx_ = Context::Background();
  const std::string kComputeProvider = "ext_compute";
  quarnel::testing::FakeProviders providers;
  // "small" is listed twice with different accounts, so acc_1 proves that the first match wins.
  // "bare" lacks only its image, which is enough to leave OK false.
  providers.Offers(kComputeProvider, R"([
      {"key":"small","account":"acc_1","location":"fsn1","server_type":"cx22","image":"debian-12"},
      {"key":"bare","account":"acc_1","location":"fsn1","server_type":"cx22","image":""},
      {"key":"small","account":"acc_2","location":"nbg1","server_type":"cx32","image":"debian-12"}])");
  // This call succeeds with text that is not JSON, while the next one fails outright; offerSpec
  // answers both with an empty offer.
  providers.Script("ext_garbled", "offers", std::string("offers: not ready"));
  providers.Script("ext_down", "offers", Error::New("extension trapped"));

  OfferSpec small = offerSpec(ctx_, &providers, kComputeProvider, "small");
  EXPECT_TRUE(small.OK);
  EXPECT_EQ(small.Account, "acc_1") << "the first offer with the key";
  EXPECT_EQ(small.Location, "fsn1");
  EXPECT_EQ(small.ServerType, "cx22");
  EXPECT_EQ(small.Image, "debian-12");
  OfferSpec bare = offerSpec(ctx_, &providers, kComputeProvider, "bare");
  EXPECT_FALSE(bare.OK);
  EXPECT_EQ(bare.Location, "fsn1") << "what the offer lists is still read";
  OfferSpec missing = offerSpec(ctx_, &providers, kComputeProvider, "large");
  EXPECT_FALSE(missing.OK);
  EXPECT_TRUE(missing.Location.empty());
  EXPECT_FALSE(offerSpec(ctx_, &providers, "ext_garbled", "small").OK);
  EXPECT_FALSE(offerSpec(ctx_, &providers, "ext_down", "small").OK);
  EXPECT_FALSE(offerSpec(ctx_, nullptr, kComputeProvider, "small").OK);

  const std::vector<exthost::ExtensionCall> calls = providers.Calls();
  // Five lookups reached the provider: small, bare, large, garbled and down. The null one returned
  // before any call. The repeated calls to one provider also show that answers are not cached. The
  // size is asserted first because the lines below index the vector.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].Verb, "offers");
  EXPECT_EQ(calls[0].Request, "{}");
}

// Tests the fake itself, so that tests built on it can rely on its scripted answers.
TEST(FakeProviders, TheScriptedProvisionerAnswersAsItsScriptSays) {
  const Context ctx_ = Context::Background();
  quarnel::testing::FakeProviders providers;
  providers.Plan("ext_ok", R"([{"rtype":"file","rkey":"cfg","spec":{"path":"/etc/app"}}])",
                 R"([{"label":"Site","url":"https://a.example.com"}])");
  providers.RefusePlan("ext_no", "quota exhausted");
  providers.PlanDuplicates("ext_twice");
  providers.PlanNotJSON("ext_garbled");
  auto plan = [&](const std::string& ext) { return providers.Invoke(ctx_, {ext, "plan", "{}"}); };

  json ok = json::parse(*plan("ext_ok"));
  EXPECT_EQ(ok["resources"][0]["rkey"], "cfg");
  EXPECT_EQ(ok["endpoints"][0]["label"], "Site");
  EXPECT_FALSE(ok.contains("error"));
  // A refused plan is still a successful call: the refusal is an "error" field in the JSON, not a
  // failed Result.
  EXPECT_EQ(json::parse(*plan("ext_no"))["error"], "quota exhausted");
  json twice = json::parse(*plan("ext_twice"));
  ASSERT_EQ(twice["resources"].size(), 2u);
  // Both entries share rtype and rkey, which is what makes them duplicates.
  EXPECT_EQ(twice["resources"][0]["rtype"], twice["resources"][1]["rtype"]);
  EXPECT_EQ(twice["resources"][0]["rkey"], twice["resources"][1]["rkey"]);
  // With exceptions turned off by the last argument, parse returns a discarded value for bad JSON
  // instead of throwing.
  EXPECT_TRUE(json::parse(*plan("ext_garbled"), nullptr, false).is_discarded());
  // An extension with no script fails the call itself, unlike ext_garbled, whose call succeeds
  // with unreadable text.
  EXPECT_FALSE(plan("ext_unscripted").ok());
}

}  // namespace
}  // namespace quarnel::hosting
