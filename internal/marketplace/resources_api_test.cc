/*
 * Posts to the defaults route with an operator's and a viewer's cookie, then reads the store and
 * the events to see what was kept. The fixture builds the route group over a store of its own and
 * installs it in the console's frame. The cases share one database and run in order, so the checks
 * at the end see the sum of them.
 */
#include "marketplace/resources_api.h"

#include "fleet/testing_console.h"

namespace quarnel::marketplace {
namespace {

class ResourcesAPITest : public fleet::FleetConsoleTest {
 protected:
  void installGroups(panel::Frame& frame) override {
    // On the fixture's fake clock, so each change has a millisecond of its own.
    core_ = OpenStore(4, store::Store::Options{clock_});
    ASSERT_NE(core_, nullptr);
    store_ = std::make_unique<ExtensionStore>(*core_);
    api_ = std::make_unique<ResourcesAPI>(*store_);
    ASSERT_TRUE(frame.Install(*api_).ok());
  }
  // Released in the reverse of the order they were built, since each refers to the one before it.
  void TearDown() override {
    api_.reset();
    store_.reset();
    core_.reset();
    FleetConsoleTest::TearDown();
  }
  std::unique_ptr<store::Store> core_;
  std::unique_ptr<ExtensionStore> store_;
  std::unique_ptr<ResourcesAPI> api_;
};

TEST_F(ResourcesAPITest, DefaultsOnlyForTheExtensionsOwnResource) {
  ASSERT_FALSE(store_->EnsureCoreResources(ctx_));
  // The manifest names the resource "vm"; it is registered under the extension's id, as
  // "ext.a.vm".
  ASSERT_FALSE(store_->InstallExtension(ctx_, "ext.a", "A", "1", R"({"resources":[{"key":"vm"}]})", "{}", "t"));
  ASSERT_FALSE(store_->InstallExtension(ctx_, "ext.b", "B", "1", R"({"resources":[{"key":"ip"}]})", "{}", "t"));
  const std::string path = "/api/marketplace/extension/ext.a/resource-defaults";
  struct Case {
    std::string name, cookie, body;
    int status;
    std::string error;  // empty: {"ok":true}
  };
  // Leaving the defaults out and sending null differ: the first reaches the store as empty text
  // and fails, the second is valid JSON and is stored.
  const std::vector<Case> cases = {
      {"unregistered", operator_, R"({"resource_key":"ext.a.disk","defaults":{}})", 400,
       "resource does not belong to this extension"},
      {"another extension's", operator_, R"({"resource_key":"ext.b.ip","defaults":{}})", 400,
       "resource does not belong to this extension"},
      {"a core resource", operator_, R"({"resource_key":"core.nodes","defaults":{}})", 400,
       "resource does not belong to this extension"},
      {"no defaults", operator_, R"({"resource_key":"ext.a.vm"})", 502, "store: defaults must be valid JSON"},
      {"not JSON", operator_, R"({"resource_key":)", 400, "bad request"},
      {"a viewer", viewer_, R"({"resource_key":"ext.a.vm","defaults":{}})", 403, "insufficient role"},
      {"null", operator_, R"({"resource_key":"ext.a.vm","defaults":null})", 200, ""},
      {"an object", operator_, R"({"resource_key":"ext.a.vm","defaults":{"cpu": 2}})", 200, ""},
  };
  for (const Case& c : cases) {
    clock_.Advance(std::chrono::milliseconds(1));
    fleet::Reply r = call("POST", path, c.cookie, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, nlohmann::json({{"ok", true}})) << c.name;
    } else {
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
    }
  }
  // The last accepted case wins over the null before it. The space after the colon shows that the
  // text is kept as received, not encoded anew.
  EXPECT_EQ(store_->resourceDefaultsMap(ctx_).value_or({})["ext.a.vm"], R"({"cpu": 2})");
  // Two cases are accepted, so there are two events; a refused request leaves none.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'resource.defaults_set'"),
            (std::vector<std::string>{"operator", "operator"}));
}

}  // namespace
}  // namespace quarnel::marketplace
