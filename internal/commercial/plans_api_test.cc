/*
 * Tests the plan and plan-group endpoints end to end: requests go over HTTP to a console serving
 * PlansAPI, and the answers are checked against what a real store kept and what a test extension
 * was asked. The extension is steered through its own stored data, where a "reply:" entry scripts
 * its answer to a verb and a "seen:" entry holds the last request it got. Publishing is the main
 * path: a price is filled into a grant's config, the owning extension checks that config, and the
 * store then takes or refuses the revision. One test stands apart and calls mergePriceIntoConfig
 * directly.
 */
#include "commercial/plans_api.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/broker.h"
#include "exthost/host.h"
#include "exthost/host_invoker.h"
#include "exthost/installed_grants.h"
#include "marketplace/store.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "placement/fleet_reads.h"
#include "placement/store.h"
#include "plans/store.h"
#include "smtpclient/client.h"
#include "testing/bundles.h"
#include "testing/engine_db.h"
#include "users/store.h"

namespace quarnel::commercial {
namespace {

using dovrindb::Lit;
using panel::testing::Reply;

constexpr const char* kCompute = "test.compute";  // owns test.vps_count and prices it
constexpr const char* kOther = "test.other";      // owns nothing that test.compute sells
constexpr const char* kGhost = "test.ghost";      // registered as an owner, never installed

// Compares text, not parsed JSON, because the exact output matters: keys sorted, no blanks between
// tokens, numbers spelled as they came in. Input that is not an object, such as null or [1,2],
// counts as an empty one, so the result then holds just the two price keys.
TEST(MergePriceIntoConfig, KeepsEveryValueAsWritten) {
  struct Case {
    std::string name;
    std::string config;
    int64_t price;
    std::string period;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, and 1E400
  // overflows a double altogether, so the row holding them fails if numbers pass through a double.
  // A price already in the config, here the string "x", gives way to the new one.
  const std::vector<Case> cases = {
      {"the part's example", R"({"cpu": 2})", 1234, "hour", R"({"cpu":2,"price_period":"hour","price_usd_minor":1234})"},
      {"any other period is a month", R"({"cpu":2})", 7, "day", R"({"cpu":2,"price_period":"month","price_usd_minor":7})"},
      {"absent", "", 5, "hour", R"({"price_period":"hour","price_usd_minor":5})"},
      {"null", "null", 5, "hour", R"({"price_period":"hour","price_usd_minor":5})"},
      {"not an object", "[1,2]", 5, "hour", R"({"price_period":"hour","price_usd_minor":5})"},
      {"numbers beyond a double", R"({"big":9007199254740993,"rate":0.10,"exp":1E400})", 1, "hour",
       R"({"big":9007199254740993,"exp":1E400,"price_period":"hour","price_usd_minor":1,"rate":0.10})"},
      {"old price replaced, nested compacted", R"({"price_usd_minor":"x", "z":{"b": [1, 2.50]}, "a":true})", 9, "hour",
       R"({"a":true,"price_period":"hour","price_usd_minor":9,"z":{"b":[1,2.50]}})"},
      {"a repeated key keeps its last value", R"({"k":1,"k":2})", 3, "month",
       R"({"k":2,"price_period":"month","price_usd_minor":3})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergePriceIntoConfig(json::Raw{c.config}, c.price, c.period).text, c.want) << c.name;
  }
}

// Builds the real stores, extension host and console on a test database. Two extensions run the
// same compiled module under different ids, so what sets them apart is the data stored under each
// id.
class PlansAPITest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the setup would go on without a usable store.
    if (HasFatalFailure()) return;
    module_ = quarnel::testing::TestExtModule();
    // Skipping returns from SetUp with the members below still null. TearDown runs all the same,
    // which is why it checks host_.
    if (module_.empty()) GTEST_SKIP() << "no test extension module in this build";
    // The order from here on matters: each object is built by dereferencing ones made before it,
    // as plans_ is from placement_ and extensions_.
    extensions_ = std::make_unique<marketplace::ExtensionStore>(*st_);
    fleet_ = std::make_unique<placement::FleetReads>(*st_);
    groups_ = std::make_unique<plans::PlanGroupStore>(*st_);
    catalogue_ = std::make_unique<plans::PlanCatalogue>(*st_, *groups_);
    placement_ = std::make_unique<placement::PlacementStore>(*st_, *fleet_);
    plans_ = std::make_unique<plans::PlanStore>(*st_, *placement_, *extensions_);
    Result<std::unique_ptr<exthost::Host>> host = exthost::Host::New(ctx_);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    grants_ = std::make_unique<exthost::StoreGrants>(*st_);
    broker_ = std::make_unique<exthost::Broker>(*extensions_, *grants_, smtp_);
    invoker_ = std::make_unique<exthost::HostInvoker>(host_.get(), *broker_);
    // test.ghost is left out on purpose. It owns a registry row below but has no installed
    // extension, which gives the tests a provider whose calls fail.
    for (const char* id : {kCompute, kOther}) {
      // Calls that return an Error are wrapped in ASSERT_FALSE because a set Error tests as true.
      ASSERT_FALSE(extensions_->InstallExtension(
          ctx_, id, id, "1.0.0",
          quarnel::testing::TestManifest(id, "1.0.0", "compute-provider@1", R"("capabilities":["data@1"])"), "{}",
          "test"));
      ASSERT_FALSE(host_->Compile(id, module_));
      // Approves every config by default, so a test scripts validate_grant again only where it
      // wants another answer.
      Answer(id, "validate_grant", R"({"ok":true})");
    }
    // Licensed resources ask nothing of the placement rules, so every
    // revision below is the store's to accept as the handler hands it on.
    for (auto [key, owner, source] : std::vector<std::array<std::string, 3>>{
             {"test.vps_count", kCompute, "extension"},
             {"test.vps_countx", kCompute, "extension"},
             {"vps_count", kCompute, "extension"},
             {"other.vps_count", kOther, "extension"},
             {"ghost.vps_count", kGhost, "extension"},
             {"core.disk", "", "core"}}) {
      // vps_count and test.vps_countx belong to test.compute just as test.vps_count does, so when
      // those two stay unpriced the reason is the shape of the key and not its owner.
      exec(Format("INSERT INTO resource_registry (sku_id, resource_key, ext_id, source, label, unit, scope, "
                  "enforcement_default, status, created, updated, fulfillment) VALUES "
                  "(%s,%s,%s,%s,%s,'count','subscription','hard','active',1,1,'licensed')",
                  Lit("sku_" + key), Lit(key), Lit(owner), Lit(source), Lit(key)));
    }
    api_ = std::make_unique<PlansAPI>(*plans_, *groups_, *catalogue_, *extensions_, invoker_.get());
    // Shares every store with api_ and differs only in the null invoker, so a different answer
    // from it comes down to the absent host.
    bare_ = std::make_unique<PlansAPI>(*plans_, *groups_, *catalogue_, *extensions_, nullptr);
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    console_ = std::make_unique<panel::testing::GroupConsole>(*sessions_, *st_, *api_);
    // The role doubles as the user name, so "operator" logs in with the operator role and "viewer"
    // with the viewer role.
    for (const char* role : {"operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
    }
    // Logging in has to wait until the users exist. The returned values go with later calls to say
    // who is calling.
    operator_ = console_->client().Login("operator", "password-1");
    viewer_ = console_->client().Login("viewer", "password-1");
  }
  // The consoles go first because their handlers reach the host and the stores; the host closes
  // next, and the base class takes down the database last. bare_console_ is null unless a test
  // made it, and resetting a null pointer does nothing.
  void TearDown() override {
    console_.reset();
    bare_console_.reset();
    if (host_) host_->Close();
    StoreDbTest::TearDown();
  }

  // A failed ASSERT in a helper like this one returns from the helper only. The failure is
  // recorded, but the calling test carries on.
  void exec(const std::string& stmt) { ASSERT_FALSE(conn().Exec(ctx_, stmt)) << stmt; }
  // Scripts what the extension replies to a verb. The entry stays until it is overwritten or
  // dropped with Forget, so it also carries over from one table row to the next.
  void Answer(const std::string& id, const std::string& verb, const std::string& reply) {
    ASSERT_FALSE(extensions_->ExtDataPut(ctx_, id, "reply:" + verb, reply));
  }
  // What the extension last received for verb; "" when it never did.
  std::string Seen(const std::string& id, const std::string& verb) {
    // A failed read also yields "", but the EXPECT has then already marked the test as failed, so
    // it cannot pass for "never asked".
    Result<std::optional<std::string>> seen = extensions_->ExtDataGet(ctx_, id, "seen:" + verb);
    EXPECT_TRUE(seen.ok());
    return seen.ok() && seen->has_value() ? **seen : "";
  }
  // Takes the whole key with its prefix, unlike Answer and Seen, so it can drop a scripted reply
  // as well as a recorded request. The tests also use it on keys that may not exist, and rely on
  // that being no error.
  void Forget(const std::string& id, const std::string& key) {
    ASSERT_FALSE(extensions_->ExtDataDelete(ctx_, id, key));
  }

  // Sends the request as the operator. Tests that need the viewer go to console_->client()
  // themselves.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return console_->client().Call(method, path, operator_, body);
  }
  // On failure this records the error and returns "", so a later request with an empty group id is
  // a follow-up failure and not the cause.
  std::string Group(const std::string& name = "Web") {
    Reply r = Call("POST", "/api/plan-groups", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("group_id", "");
  }
  std::string Plan(const std::string& group, const std::string& name = "Basic") {
    Reply r = Call("POST", "/api/plans", nlohmann::json{{"name", name}, {"group_id", group}}.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("plan_id", "");
  }
  // A grant every check passes, with its key and, when not empty, the
  // members in `more`.
  static nlohmann::json Grant(const std::string& key, const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json g = {{"resource_key", key},  {"max_qty", 1},        {"enforcement", "hard"},
                        {"cost_owner", "platform"}, {"invoice_party", "platform"}, {"billing_model", "included"}};
    // A member of more replaces the default of the same name. An explicit null is kept as null and
    // not dropped, which is how a test sends "config":null.
    for (auto& [k, v] : more.items()) g[k] = v;
    return g;
  }
  // The head revision's grants as the plan detail shows them.
  nlohmann::json HeadGrants(const std::string& plan) {
    Reply r = Call("GET", "/api/plans/" + plan);
    EXPECT_EQ(r.status, 200) << r.text;
    const nlohmann::json& revisions = r.body["revisions"];
    // Revisions are listed oldest first, so the last one is the head. A plan with nothing
    // published gives a null value, which differs from a revision with an empty grant list.
    return revisions.empty() ? nlohmann::json() : revisions.back()["resources"];
  }
  // Counting events shows whether a request changed something, even where the answer is 200 either
  // way.
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }

  // The members are declared in the order SetUp fills them. Destruction runs in reverse, so an
  // object goes before the ones it was built from; keep to this order when adding one.
  std::string module_;
  smtpclient::Client smtp_;
  std::unique_ptr<marketplace::ExtensionStore> extensions_;
  std::unique_ptr<placement::FleetReads> fleet_;
  std::unique_ptr<plans::PlanGroupStore> groups_;
  std::unique_ptr<plans::PlanCatalogue> catalogue_;
  std::unique_ptr<placement::PlacementStore> placement_;
  std::unique_ptr<plans::PlanStore> plans_;
  std::unique_ptr<exthost::Host> host_;
  std::unique_ptr<exthost::StoreGrants> grants_;
  std::unique_ptr<exthost::Broker> broker_;
  std::unique_ptr<exthost::HostInvoker> invoker_;
  std::unique_ptr<PlansAPI> api_;
  std::unique_ptr<PlansAPI> bare_;  // a console without an extension host
  // Both consoles are built on this one object, so it has to outlive them.
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<panel::testing::GroupConsole> console_;
  // Made by the first table row that needs it and reused by later ones.
  std::unique_ptr<panel::testing::GroupConsole> bare_console_;
  std::string operator_, viewer_;
};

// Each row publishes one revision of a fresh plan and reads back what the
// offer fill and the extension's check made of its one grant.
TEST_F(PlansAPITest, PublishPricesAndChecksGrantsBeforeTheStore) {
  const std::string group = Group();
  // Most rows script this reply even where no price is expected, so a grant that stays unpriced
  // there does so because of a rule and not for want of an offer.
  const std::string hourly = R"({"offers":[{"key":"small","label":"S","price_usd_minor":1234,"price_period":"hour"}]})";
  struct Case {
    std::string name;
    nlohmann::json grant;                                 // the grant as sent
    nlohmann::json settings = nlohmann::json::object();   // the revision's settings
    std::string compute_offers = "";                      // test.compute's "offers" reply ("" for none)
    std::string validate = R"({"ok":true})";              // test.compute's "validate_grant" reply
    // Sends the request through bare_, the API without an extension host.
    bool no_host = false;
    int status = 200;
    // Left empty, the message is not compared and the row checks the status alone.
    std::string error = "";
    // The stored grant's config ("" for none), or, for a refused
    // revision, the config test.compute was asked to validate.
    std::string config = "";
    std::string raw_body = "";  // the request as written, instead of one made of grant and settings
  };
  // Names test.compute as provider. Paired with a resource that test.other owns, it makes the row
  // where provider and owner differ.
  const nlohmann::json placed = {{"provider_ext", kCompute}, {"offer", "small"}};
  const nlohmann::json cpu2 = nlohmann::json::parse(R"({"cpu":2})");
  // Filling a price is best effort, while checking a config is not. A grant placed with
  // test.ghost, or on a console without a host, is still published, merely without a price; a
  // config that nobody can check is refused with 400. In the first row the offer "small" turns
  // {"cpu":2} into {"cpu":2,"price_period":"hour","price_usd_minor":1234}, and since the check
  // replies with no config of its own, that text is stored. An offer priced 0 adds neither price
  // key.
  const std::vector<Case> cases = {
      {.name = "priced per hour",
       .grant = Grant("test.vps_count", {{"placement", placed}, {"config", cpu2}}),
       .compute_offers = hourly,
       .config = R"({"cpu":2,"price_period":"hour","price_usd_minor":1234})"},
      {.name = "priced per day reads as a month",
       .grant = Grant("test.vps_count", {{"placement", placed}, {"config", cpu2}}),
       .compute_offers = R"({"offers":[{"key":"small","price_usd_minor":1234,"price_period":"day"}]})",
       .config = R"({"cpu":2,"price_period":"month","price_usd_minor":1234})"},
      {.name = "an offer priced 0",
       .grant = Grant("test.vps_count", {{"placement", placed}, {"config", cpu2}}),
       .compute_offers = R"({"offers":[{"key":"small","price_usd_minor":0,"price_period":"hour"}]})",
       .config = R"({"cpu":2})"},
      {.name = "the offer missing from the reply",
       .grant = Grant("test.vps_count", {{"placement", placed}, {"config", cpu2}}),
       .compute_offers = R"({"offers":[{"key":"large","price_usd_minor":99,"price_period":"hour"}]})",
       .config = R"({"cpu":2})"},
      {.name = "a provider that does not own the resource",
       .grant = Grant("other.vps_count", {{"placement", placed}}),
       .compute_offers = hourly},
      {.name = "a failed offers call",
       .grant = Grant("ghost.vps_count", {{"placement", {{"provider_ext", kGhost}, {"offer", "small"}}}})},
      {.name = "a console without an extension host",
       .grant = Grant("test.vps_count", {{"placement", placed}}),
       .compute_offers = hourly,
       .no_host = true},
      {.name = "a 9-byte key is never priced",
       .grant = Grant("vps_count", {{"placement", placed}}),
       .compute_offers = hourly},
      {.name = "letters after the suffix are never priced",
       .grant = Grant("test.vps_countx", {{"placement", placed}}),
       .compute_offers = hourly},
      // The store then refuses a plan-level offer that no grant binds; the
      // price was filled before it saw the revision.
      {.name = "a placement without an offer takes the settings' provider and offer",
       .grant = Grant("test.vps_count", {{"placement", {{"provider_ext", kOther}}}, {"config", cpu2}}),
       .settings = {{"placement_provider_ext", kCompute}, {"placement_offer", "small"}},
       .compute_offers = hourly,
       .status = 400,
       .config = R"({"cpu":2,"price_period":"hour","price_usd_minor":1234})"},
      {.name = "numbers keep their text",
       .grant = nullptr,
       .settings = nlohmann::json::object(),
       .compute_offers = hourly,
       .config = R"({"big":9007199254740993,"price_period":"hour","price_usd_minor":1234,"rate":0.10})",
       .raw_body = R"({"resources":[{"resource_key":"test.vps_count","max_qty":1,"enforcement":"hard",)"
                   R"("cost_owner":"platform","invoice_party":"platform","billing_model":"included",)"
                   R"("placement":{"provider_ext":"test.compute","offer":"small"},)"
                   R"("config":{"rate":0.10, "big":9007199254740993}}]})"},
      {.name = "the extension's normalised config is stored",
       .grant = Grant("test.vps_count", {{"config", cpu2}}),
       .validate = R"({"ok":true,"config":{"cpu":4,"disk":"10G"}})",
       .config = R"({"cpu":4,"disk":"10G"})"},
      {.name = "a config of null is never checked",
       .grant = Grant("test.vps_count", {{"config", nullptr}}),
       .validate = R"({"ok":false,"error":"must not be asked"})"},
      {.name = "a refusal without words",
       .grant = Grant("test.vps_count", {{"config", cpu2}}),
       .validate = R"({"ok":false})",
       .status = 400,
       .error = "test.vps_count: config rejected by the extension",
       .config = R"({"cpu":2})"},
      {.name = "a refusal in the extension's words",
       .grant = Grant("test.vps_count", {{"config", cpu2}}),
       .validate = R"({"ok":false,"error":"cpu must be even"})",
       .status = 400,
       .error = "test.vps_count: cpu must be even",
       .config = R"({"cpu":2})"},
      {.name = "a reply that is no JSON",
       .grant = Grant("test.vps_count", {{"config", cpu2}}),
       .validate = "not json",
       .status = 400,
       .error = "test.vps_count: validate_grant returned an invalid response",
       .config = R"({"cpu":2})"},
      {.name = "a config on a core resource",
       .grant = Grant("core.disk", {{"config", cpu2}}),
       .status = 400,
       .error = "core.disk is not an extension resource"},
      {.name = "a config no host can check",
       .grant = Grant("test.vps_count", {{"config", cpu2}}),
       .no_host = true,
       .status = 400,
       .error = "extension host unavailable"},
      {.name = "a config of an extension never installed",
       .grant = Grant("ghost.vps_count", {{"config", cpu2}}),
       .status = 400,
       .error = "ghost.vps_count: its extension is not installed/enabled \u2014 config cannot be validated"},
      {.name = "a negative fee",
       .grant = Grant("test.vps_count", {{"pricing", {{"flat_minor", -1}}}}),
       .status = 400,
       .error = "store: invalid plan spec: resource test.vps_count has a negative price"},
      {.name = "a negative setup fee",
       .grant = Grant("test.vps_count"),
       .settings = {{"setup_fee_minor", -1}},
       .status = 400,
       .error = "store: invalid plan spec: setup_fee_minor is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plan for each row keeps the rows apart and makes 1 the revision number to expect. The
    // plan carries the row's name.
    const std::string plan = Plan(group, c.name);
    // Extension data outlives a row, so a row without offers has to drop the reply that an earlier
    // one left behind.
    if (c.compute_offers.empty()) {
      Forget(kCompute, "reply:offers");
    } else {
      Answer(kCompute, "offers", c.compute_offers);
    }
    // The owner of other.vps_count quotes the offer too. The grant still stays unpriced, because
    // its placement names test.compute.
    Answer(kOther, "offers", hourly);
    Answer(kCompute, "validate_grant", c.validate);
    // Clears the recorded request, so that what is read back after a refusal was asked by this row
    // and not by an earlier one.
    Forget(kCompute, "seen:validate_grant");
    // The raw form exists for number spelling: building the body with nlohmann::json would turn
    // 0.10 into 0.1 before it was even sent.
    const std::string body =
        !c.raw_body.empty()
            ? c.raw_body
            : nlohmann::json{{"settings", c.settings}, {"resources", nlohmann::json::array({c.grant})}}.dump();
    Reply r;
    if (c.no_host) {
      if (!bare_console_) bare_console_ = std::make_unique<panel::testing::GroupConsole>(*sessions_, *st_, *bare_);
      // This console gets a client and a login of its own; operator_ came from the other console.
      panel::testing::ConsoleClient client(bare_console_->url());
      r = client.Call("POST", "/api/plans/" + plan + "/revisions", client.Login("operator", "password-1"), body);
    } else {
      r = Call("POST", "/api/plans/" + plan + "/revisions", body);
    }
    // Stops the whole table on a mismatch, since the checks below make sense only for the expected
    // status.
    ASSERT_EQ(r.status, c.status) << r.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.value("error", ""), c.error);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body.value("revision", 0), 1);
      nlohmann::json grants = HeadGrants(plan);
      ASSERT_EQ(grants.size(), 1u);
      // A grant without a config has no "config" member at all. This includes the row that sent
      // null: it is neither checked nor stored.
      EXPECT_EQ(grants[0].contains("config"), !c.config.empty());
      // The stored text itself, as the detail carries it.
      if (!c.config.empty()) {
        // Searches the raw answer because the parsed body would have lost the spelling of 0.10.
        // The wanted text runs to the closing brace, so an extra key in the config makes the
        // search fail.
        EXPECT_NE(Call("GET", "/api/plans/" + plan).text.find("\"config\":" + c.config), std::string::npos);
      }
    } else {
      // Nothing is stored when a check refuses.
      EXPECT_EQ(HeadGrants(plan), nlohmann::json());
      // An empty string means the extension was not asked. Rows such as the config on a core
      // resource leave config empty and so prove that the refusal came first. Where it was asked,
      // the config it saw must match: the refused plan-level offer shows the price already merged
      // in.
      std::string seen = Seen(kCompute, "validate_grant");
      EXPECT_EQ(seen.empty() ? "" : nlohmann::json::parse(seen)["config"].dump(), c.config);
    }
  }
}

// What the extension is asked, and that every grant goes: two grants make
// two checks, the first refusal stops the rest.
TEST_F(PlansAPITest, EachConfiguredGrantIsCheckedInOrder) {
  const std::string plan = Plan(Group());
  // The middle one of the three grants is refused. test.compute still approves, so the first
  // passes and the third would pass too if it were reached.
  Answer(kOther, "validate_grant", R"({"ok":false,"error":"no"})");
  const nlohmann::json cfg = nlohmann::json::parse(R"({"cpu":2})");
  Reply r = Call("POST", "/api/plans/" + plan + "/revisions",
                 nlohmann::json{{"resources",
                                 {Grant("test.vps_count", {{"config", cfg}}), Grant("other.vps_count", {{"config", cfg}}),
                                  Grant("test.vps_countx", {{"config", cfg}})}}}
                     .dump());
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(r.body.value("error", ""), "other.vps_count: no");
  // Had the third grant been checked, its request would have replaced this one and the key would
  // read test.vps_countx. Comparing the whole object also shows that the config and the key are
  // all that is sent.
  EXPECT_EQ(nlohmann::json::parse(Seen(kCompute, "validate_grant")),
            nlohmann::json::parse(R"({"config":{"cpu":2},"resource_key":"test.vps_count"})"));
  // The first grant passed its check, yet no revision came of it: a refusal on any grant stops the
  // publish as a whole.
  EXPECT_EQ(Events("plan.revision.published"), 0);

  // A disabled owner cannot vouch for a config.
  ASSERT_FALSE(extensions_->SetExtensionStatus(ctx_, kOther, marketplace::kStatusDisabled, "test"));
  r = Call("POST", "/api/plans/" + plan + "/revisions",
           nlohmann::json{{"resources", {Grant("other.vps_count", {{"config", cfg}})}}}.dump());
  EXPECT_EQ(r.status, 400);
  // Being disabled gives the same message as never having been installed.
  EXPECT_EQ(r.body.value("error", ""),
            "other.vps_count: its extension is not installed/enabled \u2014 config cannot be validated");
}

// One long walk through the life of a group and its plans. The steps build on each other, so the
// counts and names expected later depend on what was created and deleted before.
TEST_F(PlansAPITest, PlansAndGroups) {
  // An empty catalogue lists empty lists, never null.
  Reply empty = console_->client().Call("GET", "/api/plans", viewer_);
  ASSERT_EQ(empty.status, 200);
  // The text is compared whole, including the newline that ends the answer.
  EXPECT_EQ(empty.text, "{\"plans\":[]}\n");
  empty = console_->client().Call("GET", "/api/plan-groups", viewer_);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.text, "{\"groups\":[]}\n");

  const std::string group = Group();
  struct Case {
    std::string name;
    nlohmann::json body;
    int status;
    std::string error;
  };
  // The messages show who refused: those starting with "store:" come from the store, the others
  // from checks made before it. With both name and group absent, the name is reported.
  const std::vector<Case> creations = {
      {"no name", {{"group_id", group}}, 400, "plan needs a name"},
      {"no name and no group: the name first", nlohmann::json::object(), 400, "plan needs a name"},
      {"no group", {{"name", "Basic"}}, 400, "plan needs a plan group"},
      {"an unknown group", {{"name", "Basic"}, {"group_id", "pg_none"}}, 400,
       "store: invalid plan spec: no such plan group"},
      {"not JSON", "[", 400, "bad request"},
  };
  for (const Case& c : creations) {
    // The broken body "[" is held as a JSON string and must go out as it stands. Dumping it would
    // add quotes and make it valid JSON.
    Reply r = Call("POST", "/api/plans", c.body.is_string() ? c.body.get<std::string>() : c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
  // A name of one blank is not empty: the store has it.
  const std::string blank = Plan(group, " ");
  EXPECT_EQ(Call("GET", "/api/plans/" + blank).body["plan"]["name"], " ");
  // Removed again so that the plan counts further down take in only the plan and its copy.
  EXPECT_EQ(Call("DELETE", "/api/plans/" + blank).status, 200);
  const std::string plan = Plan(group);
  // No group "y" exists, so a 403 instead of a 400 shows that the role is checked before the
  // body's contents.
  EXPECT_EQ(console_->client().Call("POST", "/api/plans", viewer_, R"({"name":"x","group_id":"y"})").status, 403);

  Reply detail = console_->client().Call("GET", "/api/plans/" + plan, viewer_);
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.body["plan"]["name"], "Basic");
  EXPECT_EQ(detail.body["plan"]["group_name"], "Web");
  EXPECT_EQ(detail.body["revisions"], nlohmann::json::array());
  Reply unknown = Call("GET", "/api/plans/plan_none");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.value("error", ""), "no such plan");

  // A rename trims the blanks around the name, whereas creation above kept a name of one blank.
  EXPECT_EQ(Call("PATCH", "/api/plans/" + plan, R"({"name":" Better "})").status, 200);
  EXPECT_EQ(Call("GET", "/api/plans/" + plan).body["plan"]["name"], "Better");
  EXPECT_EQ(Call("PATCH", "/api/plans/plan_none", R"({"name":"x"})").status, 404);

  // Status: the body read within 1,024 bytes.
  auto status_body = [](const std::string& status, size_t size) {
    std::string body = R"({"status":")" + status + R"(","pad":")";
    // Pads the body to exactly size bytes, the 2 being the closing quote and brace. For "retired"
    // the start is 27 bytes, so 1024 takes 1024 - 27 - 2 = 995 fillers. A size below the start
    // plus 2 would wrap around, as size_t has no negative values.
    body += std::string(size - body.size() - 2, 'x') + "\"}";
    return body;
  };
  // One byte over the limit is refused, and the event count below proves that the plan was left
  // alone. The same body at exactly 1,024 bytes goes through.
  EXPECT_EQ(Call("POST", "/api/plans/" + plan + "/status", status_body("retired", 1025)).body.value("error", ""),
            "bad request");
  EXPECT_EQ(Events("plan.retired"), 0);
  EXPECT_EQ(Call("POST", "/api/plans/" + plan + "/status", status_body("retired", 1024)).status, 200);
  EXPECT_EQ(Events("plan.retired"), 1);
  // Setting the status a plan already has succeeds but adds no second event.
  EXPECT_EQ(Call("POST", "/api/plans/" + plan + "/status", R"({"status":"retired"})").status, 200);
  EXPECT_EQ(Events("plan.retired"), 1);
  Reply draft = Call("POST", "/api/plans/" + plan + "/status", R"({"status":"draft"})");
  EXPECT_EQ(draft.status, 400);
  EXPECT_EQ(draft.body.value("error", ""), "store: invalid plan spec: status must be active or retired");

  // Nothing published to copy; once published the copy is a plan of its own.
  EXPECT_EQ(Call("POST", "/api/plans/" + plan + "/duplicate").status, 400);
  // The plan is still retired from the steps above, and neither publishing nor copying is held up
  // by that. A core resource without a config needs no answer from an extension.
  ASSERT_EQ(Call("POST", "/api/plans/" + plan + "/revisions",
                 nlohmann::json{{"resources", {Grant("core.disk")}}}.dump())
                .status,
            200);
  Reply copy = Call("POST", "/api/plans/" + plan + "/duplicate");
  ASSERT_EQ(copy.status, 200) << copy.text;
  const std::string copy_id = copy.body.value("plan_id", "");
  EXPECT_NE(copy_id, plan);
  EXPECT_EQ(Call("GET", "/api/plans").body["plans"].size(), 2u);

  // Groups: a name taken ignoring case, a rename, and a delete of a group
  // that holds plans is a conflict.
  EXPECT_EQ(Call("POST", "/api/plan-groups", R"({"name":"WEB"})").body.value("error", ""),
            "store: invalid plan spec: a plan group named \"WEB\" already exists");
  EXPECT_EQ(Call("PATCH", "/api/plan-groups/" + group, R"({"name":"Hosting"})").status, 200);
  Reply groups = Call("GET", "/api/plan-groups");
  ASSERT_EQ(groups.body["groups"].size(), 1u);
  EXPECT_EQ(groups.body["groups"][0]["name"], "Hosting");
  // The copy went into the same group as its source, hence two plans.
  EXPECT_EQ(groups.body["groups"][0]["plans"], 2);
  Reply held = Call("DELETE", "/api/plan-groups/" + group);
  EXPECT_EQ(held.status, 409) << held.text;
  EXPECT_EQ(held.body.value("error", ""), plans::ErrPlanGroupNotEmpty.message());

  EXPECT_EQ(Call("DELETE", "/api/plans/" + copy_id).status, 200);
  // The second delete finds nothing and answers 404, so a repeated delete is not a silent success.
  EXPECT_EQ(Call("DELETE", "/api/plans/" + copy_id).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/plans/" + plan).status, 200);
  // The same request that met a conflict above goes through once both plans are gone.
  EXPECT_EQ(Call("DELETE", "/api/plan-groups/" + group).status, 200);
  EXPECT_EQ(Call("GET", "/api/plan-groups").text, "{\"groups\":[]}\n");
}

}  // namespace
}  // namespace quarnel::commercial
