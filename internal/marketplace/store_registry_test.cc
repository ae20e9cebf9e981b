/*
 * Checks how manifests turn into registry rows, mostly by installing and uninstalling extensions
 * and then comparing the row, the events and the counts. Rows that the store would not write
 * itself are put in with plain SQL. The tests follow a key through its life: registered, refused,
 * taken over, deprecated and reactivated. Defaults, core resources and the feature list are tested
 * through their own calls.
 */
#include "marketplace/store_test_fixture.h"
#include "store/cells.h"
#include "store/errors.h"

namespace quarnel::marketplace {
namespace {

using dovrindb::Lit;

class RegistryTest : public ExtensionStoreTest {
 protected:
  // One registry row as "field=value" texts, in the table's order.
  std::string Resource(const std::string& key) {
    auto rs = conn().Query(ctx_,
                           "SELECT ext_id, source, label, unit, scope, enforcement_default, status, fulfillment "
                           "FROM resource_registry WHERE resource_key = " +
                               Lit(key));
    // "none" stands for a missing row, so a test can compare absence like a normal value.
    if (!rs.ok() || rs->Rows.empty()) return "none";
    std::string out;
    // The names come from the result set, so the text follows the SELECT's order; a blank column
    // still shows, as in "fulfillment=".
    for (size_t i = 0; i < rs->Cols.size(); ++i) {
      if (i) out += " ";
      out += rs->Cols[i] + "=" + store::cellText(rs->Rows[0][i]);
    }
    return out;
  }
  std::string FeatureStatus(const std::string& key) {
    auto v = Column("SELECT status FROM feature_registry WHERE feat_key = " + Lit(key));
    return v.empty() ? "none" : v[0];
  }
  // The version is the same every time; what differs is the manifest and the clock. The extra
  // millisecond keeps apart the event keys that contain a time.
  Error Install(const std::string& id, const std::string& manifest) {
    clock_.Advance(std::chrono::milliseconds(1));
    return store_->InstallExtension(ctx_, id, "Name", "1.0.0", manifest, "{}", "alice");
  }
};

TEST_F(RegistryTest, DeclarationsRegisterUnderTheSlugWithTheirDefaults) {
  struct Case {
    std::string name, id, manifest, key, want;
  };
  // Each case has its own extension id, so the rows cannot affect one another. The last two expect
  // no row although the install itself succeeds.
  const std::vector<Case> cases = {
      {"key only, no slug", "ext.one", R"({"resources":[{"key":"disk"}]})", "ext.one.disk",
       "ext_id=ext.one source=extension label=disk unit=count scope=subscription enforcement_default=hard "
       "status=active fulfillment=provisioned"},
      {"slug and settings", "ext.two",
       R"({"slug":"db","resources":[{"key":"pg","label":"Postgres","unit":"GB","scope":"org",)"
       R"("enforcement_default":"soft","fulfillment":"tenant"}]})",
       "db.pg",
       "ext_id=ext.two source=extension label=Postgres unit=GB scope=org enforcement_default=soft status=active "
       "fulfillment=tenant"},
      {"undecodable manifest", "ext.three", "not json", "ext.three.disk", "none"},
      {"blank key skipped", "ext.four", R"({"resources":[{"key":""}]})", "ext.four.", "none"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(Install(c.id, c.manifest)) << c.name;
    EXPECT_EQ(Resource(c.key), c.want) << c.name;
  }
  // Two of the four manifests register something, so there are two events.
  EXPECT_EQ(EventData("sku.registered"), (std::vector<std::string>{R"({"ext_id":"ext.one","scope":"subscription"})",
                                                                   R"({"ext_id":"ext.two","scope":"org"})"}));
  // All four are installed, even the one whose manifest is not JSON: a manifest that cannot be
  // read does not block an install.
  EXPECT_EQ(Count("SELECT count(*) FROM marketplace_installed"), 4);
}

TEST_F(RegistryTest, RefusedDeclarationsLeaveTheRowAsItWas) {
  // Registers the row with the default scope "subscription", which the first case below then
  // contradicts.
  ASSERT_FALSE(Install("ext.a", R"({"resources":[{"key":"disk","label":"Disk"}]})"));
  struct Case {
    std::string name, manifest;
    Error sentinel;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"scope changed", R"({"resources":[{"key":"disk","label":"New","scope":"node"}]})", ErrScopeConflict,
       "store: resource scope conflicts with the registered SKU: ext.a.disk is \"subscription\", manifest declares "
       "\"node\""},
      {"fulfillment in capitals", R"({"resources":[{"key":"disk","fulfillment":"Tenant"}]})", store::ErrInvalidPlanSpec,
       "store: invalid plan spec: resource ext.a.disk declares fulfillment \"Tenant\" (provisioned or tenant)"},
  };
  for (const Case& c : cases) {
    Error err = Install("ext.a", c.manifest);
    EXPECT_TRUE(Is(err, c.sentinel)) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
    // The refused manifest says "New", so the old label proves that nothing was written. The space
    // after "Disk" marks the end of the value, because the unit follows it.
    EXPECT_NE(Resource("ext.a.disk").find("label=Disk "), std::string::npos) << c.name;
  }
  EXPECT_EQ(Column("SELECT version FROM marketplace_installed WHERE ext_id = 'ext.a'").size(), 1u);
}

TEST_F(RegistryTest, CoreResourcesStayTheEngines) {
  // The slug "core" makes the declared keys come out as "core.plenths" and "core.nodes".
  const std::string plenths = R"({"slug":"core","resources":[{"key":"plenths"}]})";
  const std::string nodes = R"({"slug":"core","resources":[{"key":"nodes","label":"Mine"}]})";
  // Refused by its key even before the engine registered it.
  EXPECT_TRUE(Is(store_->CheckExtensionResources(ctx_, "ext.c", plenths), ErrCoreResource));
  ASSERT_FALSE(store_->EnsureCoreResources(ctx_));
  const std::string before = Resource("core.nodes");
  for (const std::string& manifest : {plenths, nodes}) {
    EXPECT_TRUE(Is(store_->CheckExtensionResources(ctx_, "ext.c", manifest), ErrCoreResource)) << manifest;
    Error err = Install("ext.c", manifest);
    EXPECT_TRUE(Is(err, ErrCoreResource)) << manifest;
    // Searching backwards from position 0 is a test for a prefix. It ends at "(core." so that it
    // fits both keys.
    EXPECT_EQ(err.message().rfind("store: a core resource belongs to the engine, not to an extension (core.", 0), 0u)
        << err.message();
  }
  EXPECT_EQ(Resource("core.nodes"), before);
  // The refusal comes before the extension's own row is stored.
  EXPECT_EQ(Count("SELECT count(*) FROM marketplace_installed WHERE ext_id = 'ext.c'"), 0);

  // A core row an extension took over before this rule stays active when
  // that extension is uninstalled.
  ASSERT_FALSE(conn().Exec(ctx_, "UPDATE resource_registry SET ext_id = 'ext.c' WHERE resource_key = 'core.nodes'"));
  // The empty manifest gives the uninstall something to remove without declaring the core key.
  ASSERT_FALSE(Install("ext.c", "{}"));
  ASSERT_FALSE(store_->UninstallExtension(ctx_, "ext.c", "alice"));
  // The row now carries the extension's id, so what protects it is the condition on the source.
  EXPECT_NE(Resource("core.nodes").find("status=active"), std::string::npos);
  EXPECT_EQ(Events("sku.deprecated"), 0);
}

TEST_F(RegistryTest, UninstallDeprecatesAndReinstallReactivates) {
  // One resource and one feature, so that both registries go through the same cycle.
  const std::string manifest = R"({"resources":[{"key":"disk"}],"features":[{"key":"backups","help":"Nightly"}]})";
  ASSERT_FALSE(Install("ext.a", manifest));
  EXPECT_EQ(EventData("feature.registered"), std::vector<std::string>{R"({"ext_id":"ext.a"})"});
  ASSERT_FALSE(store_->UninstallExtension(ctx_, "ext.a", "alice"));
  // The row is still there after the uninstall; just its status has changed.
  EXPECT_NE(Resource("ext.a.disk").find("status=deprecated"), std::string::npos);
  EXPECT_EQ(FeatureStatus("ext.a.backups"), "deprecated");
  EXPECT_EQ(Events("sku.deprecated"), 1);
  EXPECT_EQ(Events("feature.deprecated"), 1);

  // Deprecating again changes nothing and writes nothing: a version that no
  // longer declares them leaves them deprecated, and so does its uninstall.
  ASSERT_FALSE(Install("ext.a", "{}"));
  // Installing alone does not reactivate: the manifest has to declare the key again.
  EXPECT_NE(Resource("ext.a.disk").find("status=deprecated"), std::string::npos);
  ASSERT_FALSE(store_->UninstallExtension(ctx_, "ext.a", "alice"));
  EXPECT_EQ(Events("sku.deprecated"), 1);
  EXPECT_EQ(Events("feature.deprecated"), 1);

  ASSERT_FALSE(Install("ext.a", manifest));
  EXPECT_NE(Resource("ext.a.disk").find("status=active"), std::string::npos);
  EXPECT_EQ(FeatureStatus("ext.a.backups"), "active");
  EXPECT_EQ(Events("sku.reactivated"), 1);
  EXPECT_EQ(Events("feature.reactivated"), 1);
  // The old row was brought back, not joined by a second one.
  EXPECT_EQ(Count("SELECT count(*) FROM resource_registry WHERE resource_key = 'ext.a.disk'"), 1);
}

TEST_F(RegistryTest, ASecondExtensionTakesASharedKeyOver) {
  // Both extensions use this slug, so both declare the key "shared.ip".
  const std::string manifest = R"({"slug":"shared","resources":[{"key":"ip"}]})";
  ASSERT_FALSE(Install("ext.a", manifest));
  std::vector<std::string> sku = Column("SELECT sku_id FROM resource_registry WHERE resource_key = 'shared.ip'");
  ASSERT_EQ(sku.size(), 1u);
  // "sku_" is 4 characters and the 10 random bytes make 20 hex digits: 24 in all.
  EXPECT_EQ(sku[0].size(), 24u);
  ASSERT_FALSE(Install("ext.b", manifest));
  // The first 30 characters hold exactly the owner and the source, 13 and 17 characters with their
  // trailing spaces.
  EXPECT_EQ(Resource("shared.ip").substr(0, 30), "ext_id=ext.b source=extension ");
  // The owner changes but the sku does not, so whatever refers to it stays valid.
  EXPECT_EQ(Column("SELECT sku_id FROM resource_registry WHERE resource_key = 'shared.ip'"), sku);
}

TEST_F(RegistryTest, DeclaredDefaultsSeedOnlyTheFirstInstall) {
  // The second resource has an explicit null, which must leave no defaults row.
  const std::string manifest = R"({"resources":[{"key":"vm","defaults":{"cpu": 2}},{"key":"none","defaults":null}]})";
  ASSERT_FALSE(Install("ext.a", manifest));
  // Reads the table anew on each call, so the expectations below see the latest write.
  auto defaults = [&] { return store_->resourceDefaultsMap(ctx_).value_or({}); };
  // The space after the colon shows that the defaults are kept as written in the manifest.
  EXPECT_EQ(defaults(), (std::map<std::string, std::string>{{"ext.a.vm", R"({"cpu": 2})"}}));
  // Defaults events are keyed by pair and millisecond; without this step the new one would share
  // its key with the event from the install.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(store_->SetResourceDefaults(ctx_, "ext.a", "ext.a.vm", "bob", R"({"cpu":4})"));
  ASSERT_FALSE(Install("ext.a", manifest));
  // The reinstall declares 2 again, but the value that was set by hand stays.
  EXPECT_EQ(defaults()["ext.a.vm"], R"({"cpu":4})");
  EXPECT_EQ(EventData("resource.defaults_set").back(), R"({"ext_id":"ext.a","resource_key":"ext.a.vm"})");

  // Nothing, an unclosed object and a cut-off word: none of them is a JSON value.
  for (std::string_view bad : {"", "{", "nul"}) {
    EXPECT_TRUE(Is(store_->SetResourceDefaults(ctx_, "ext.a", "ext.a.vm", "bob", bad), ErrDefaultsNotJSON)) << bad;
  }
  clock_.Advance(std::chrono::milliseconds(1));
  // Set directly, null is a value like another and is stored; in a manifest it means no defaults.
  ASSERT_FALSE(store_->SetResourceDefaults(ctx_, "ext.a", "ext.a.vm", "bob", "null"));
  EXPECT_EQ(defaults()["ext.a.vm"], "null");
}

TEST_F(RegistryTest, CoreResourcesAreRegisteredOnceAndReadAsCore) {
  ASSERT_FALSE(store_->EnsureCoreResources(ctx_));
  // The second call finds both rows and adds neither a row nor an event.
  ASSERT_FALSE(store_->EnsureCoreResources(ctx_));
  EXPECT_EQ(Count("SELECT count(*) FROM resource_registry WHERE source = 'core'"), 2);
  EXPECT_EQ(EventData("sku.registered"), (std::vector<std::string>{R"({"source":"core"})", R"({"source":"core"})"}));
  // The stored fulfillment is blank, while ResourceMeta below reports "provisioned" for a core
  // resource.
  EXPECT_EQ(Resource("core.nodes"),
            "ext_id= source=core label=Nodes unit=count scope=subscription enforcement_default=hard status=active "
            "fulfillment=");

  struct Case {
    std::string key;
    std::optional<ResourceOwner> want;
  };
  ASSERT_FALSE(Install("ext.t", R"({"resources":[{"key":"db","fulfillment":"tenant"}]})"));
  for (const Case& c : std::vector<Case>{{"core.plenths", ResourceOwner{"", "core", "provisioned"}},
                                         {"ext.t.db", ResourceOwner{"ext.t", "extension", "tenant"}},
                                         {"unknown", std::nullopt}}) {
    Result<std::optional<ResourceOwner>> got = store_->ResourceMeta(ctx_, c.key);
    ASSERT_TRUE(got.ok()) << c.key;
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.key;
    // For an unknown key the absence is the whole result, so there are no fields to compare.
    if (!c.want) continue;
    EXPECT_EQ((*got)->ExtID, c.want->ExtID) << c.key;
    EXPECT_EQ((*got)->Source, c.want->Source) << c.key;
    EXPECT_EQ((*got)->Fulfillment, c.want->Fulfillment) << c.key;
  }
}

TEST_F(RegistryTest, ScopeAndStatusAsRegistered) {
  ASSERT_FALSE(store_->EnsureCoreResources(ctx_));
  ASSERT_FALSE(Install("ext.o", R"({"resources":[{"key":"seats","scope":"org"}]})"));
  // A row without a scope and with a status the registry code does not set itself, to show that
  // both are returned as stored.
  ASSERT_TRUE(conn()
                  .Exec(ctx_,
                        "INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, status) "
                        "VALUES ('sku_x', 'bare', 'ext.x', 'extension', 'retired')")
                  .ok());
  struct Case {
    std::string key;
    RegistryScope want;
  };
  // "bare" and "unknown" both have a blank scope; Found is what tells them apart.
  for (const Case& c : std::vector<Case>{{"core.nodes", {"subscription", "active", true}},
                                         {"ext.o.seats", {"org", "active", true}},
                                         {"bare", {"", "retired", true}},
                                         {"unknown", {"", "", false}}}) {
    auto got = registryScopeStatus(ctx_, conn(), c.key);
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().message();
    EXPECT_EQ(got->Scope, c.want.Scope) << c.key;
    EXPECT_EQ(got->Status, c.want.Status) << c.key;
    EXPECT_EQ(got->Found, c.want.Found) << c.key;
  }
}

TEST_F(RegistryTest, FeaturesNameTheirInstalledExtension) {
  ASSERT_FALSE(store_->InstallExtension(ctx_, "ext.a", "Backups", "1", R"({"features":[{"key":"b","label":"B"}]})",
                                        "{}", "alice"));
  // Belongs to an installed extension, so its "test." prefix is the sole reason for it to be left
  // out.
  ASSERT_TRUE(conn()
                  .Exec(ctx_,
                        "INSERT INTO feature_registry (feat_key, ext_id, label, help, status, created, "
                        "updated) VALUES ('test.x', 'ext.a', 'x', '', 'active', 1, 1)")
                  .ok());
  // A leftover feature whose extension is not installed.
  ASSERT_TRUE(conn()
                  .Exec(ctx_,
                        "INSERT INTO feature_registry (feat_key, ext_id, label, help, status, created, "
                        "updated) VALUES ('gone.y', 'ext.gone', 'y', '', 'deprecated', 1, 1)")
                  .ok());
  std::vector<Feature> features = store_->ListFeatures(ctx_).value_or({});
  // The query sets no order, so the test sorts before it compares by index.
  std::sort(features.begin(), features.end(), [](auto& a, auto& b) { return a.FeatKey < b.FeatKey; });
  ASSERT_EQ(features.size(), 2u);
  // Compares the encoded text, which also fixes the JSON names and their order.
  EXPECT_EQ(json::Encode(features[0]),
            R"({"feat_key":"ext.a.b","ext_id":"ext.a","ext_name":"Backups","label":"B","help":"","status":"active"})");
  // The feature without an installed owner is listed, with a blank extension name.
  EXPECT_EQ(features[1].ExtName, "");
}

}  // namespace
}  // namespace quarnel::marketplace
