// GET /api/resources behind the real console frame.
#include "dovrin-db-clients/literal.h"
#include "fleet/testing_console.h"
#include "placement/fleet_reads.h"
#include "placement/resources_api.h"

namespace quarnel::placement {
namespace {

using dovrindb::Lit;
using fleet::Reply;

// Installs the resources group in the fixture's console and fills the registry tables by plain
// SQL, so a test sets up just the rows it needs.
class ResourcesAPITest : public fleet::FleetConsoleTest {
 protected:
  void installGroups(panel::Frame& frame) override {
    // The group keeps a reference to the fleet view, so the view has to exist first.
    fleet_view_ = std::make_unique<FleetReads>(*st_);
    api_ = std::make_unique<ResourcesAPI>(*st_, *fleet_view_);
    ASSERT_TRUE(frame.Install(*api_).ok());
  }
  void TearDown() override {
    // The reverse order of installGroups: the group refers to the view and the store, so it goes
    // before them.
    api_.reset();
    fleet_view_.reset();
    FleetConsoleTest::TearDown();
  }
  void exec(const std::string& stmt) { ASSERT_TRUE(conn_->Exec(ctx_, stmt).ok()) << stmt; }
  // A fulfillment of "-" is stored as NULL, while "" is stored as empty text, so that both ways of
  // having none can be tested.
  void resource(const std::string& key, const std::string& ext, const std::string& source,
                const std::string& fulfillment) {
    exec(Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, label, unit, scope, "
                "enforcement_default, status, created, updated, fulfillment) VALUES "
                "(%s,%s,%s,%s,'L','count','subscription','hard','active',1,1,%s)",
                Lit("sku_" + key), Lit(key), Lit(ext), Lit(source), fulfillment == "-" ? "NULL" : Lit(fulfillment)));
  }
  void extension(const std::string& id, const std::string& name, const std::string& manifest) {
    exec(Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params, installed_at, "
                "updated_at) VALUES (%s,%s,'1',%s,'installed','{}',1,1)",
                Lit(id), Lit(name), Lit(manifest)));
  }

  std::unique_ptr<FleetReads> fleet_view_;
  std::unique_ptr<ResourcesAPI> api_;
};

TEST_F(ResourcesAPITest, ListsEachKindToViewers) {
  // An empty registry still answers with both lists, as empty arrays.
  Reply empty = call("GET", "/api/resources", viewer_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, nlohmann::json::parse(R"({"resources":[],"features":[]})"));

  // The manifests set the extensions apart: ext_pool implements nothing, ext_cloud is a compute
  // provider, and ext_prov provisions app.site, a resource that belongs to ext_pool.
  extension("ext_pool", "Pool", "{}");
  extension("ext_cloud", "Cloud", R"({"implements":"compute-provider@1"})");
  extension("ext_prov", "Installer", R"({"implements":"provisioner@1","provisions":"app.site"})");
  resource("core.nodes", "", "core", "-");
  resource("pool.web", "ext_pool", "extension", "-");
  resource("pool.mail", "ext_pool", "extension", "");
  resource("cloud.vm", "ext_cloud", "extension", "provisioned");
  resource("db.tenant", "ext_pool", "extension", "tenant");
  resource("app.site", "ext_pool", "extension", "licensed");
  // Must be missing from the map below, since keys starting with "test." are not listed.
  resource("test.hidden", "ext_pool", "extension", "-");
  // The space in the stored defaults does not matter, because the reply is compared as parsed
  // JSON.
  exec("INSERT INTO extension_resource_defaults (def_key, ext_id, resource_key, defaults, updated) VALUES "
       "('ext_pool:pool.web','ext_pool','pool.web','{\"cpu\": 2}',1)");
  // test.f is active as well, yet only pool.ssl is expected in the reply.
  exec("INSERT INTO feature_registry (feat_key, ext_id, label, help, status, created, updated) VALUES "
       "('pool.ssl','ext_pool','SSL','','active',1,1), ('test.f','ext_pool','T','','active',1,1)");

  Reply got = call("GET", "/api/resources", viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  std::map<std::string, std::string> kinds;
  // Keyed by resource, because the list comes in no set order.
  for (const nlohmann::json& r : got.body["resources"]) kinds[r["resource_key"]] = r["placement_kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"core.nodes", "none"},
                                                      {"pool.web", "pool"},
                                                      {"pool.mail", "pool"},
                                                      {"cloud.vm", "provider"},
                                                      {"db.tenant", "tenant"},
                                                      {"app.site", "hosted"}}));
  for (const nlohmann::json& r : got.body["resources"]) {
    if (r["resource_key"] == "pool.web") {
      EXPECT_EQ(r["defaults"], nlohmann::json::parse(R"({"cpu":2})"));
    } else {
      // Without a defaults row the member is absent, not null or empty.
      EXPECT_FALSE(r.contains("defaults")) << r;
    }
    // A missing fulfilment and an empty one read the same.
    if (r["resource_key"] == "pool.web" || r["resource_key"] == "pool.mail") {
      EXPECT_EQ(r["fulfillment"], "provisioned") << r;
    }
  }
  EXPECT_EQ(got.body["features"],
            nlohmann::json::parse(R"([{"feat_key":"pool.ssl","ext_id":"ext_pool","ext_name":"Pool","label":"SSL",)"
                                  R"("help":"","status":"active"}])"));
  // The same request made without viewer_ must get 401, not the list.
  EXPECT_EQ(call("GET", "/api/resources", "").status, 401);
}

}  // namespace
}  // namespace quarnel::placement
