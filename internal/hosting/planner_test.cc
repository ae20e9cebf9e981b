// The provisioner exchange and the re-plans on a real, migrated database
// with the fake clock and a scripted provisioner.
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/store.h"
#include "dovrin-db-clients/errors.h"
#include "hosting/saga.h"
#include "hosting/testing_hosted.h"
#include "store/errors.h"
#include "tenants/store.h"
#include "testing/fake_providers.h"

namespace quarnel::hosting {
namespace {

using dovrindb::Lit;
using nlohmann::json;

constexpr const char* kKeyPEM = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleQ==\n-----END PRIVATE KEY-----\n";
constexpr const char* kCertPEM = "-----BEGIN CERTIFICATE-----\nY2VydA==\n-----END CERTIFICATE-----\n";
constexpr const char* kStoredKey = "c3RvcmVkLWtleS1zdG9yZWQta2V5LXN0b3JlZC1rZXktMTI=";

// Hands out one certificate, or fails; records the instances asked for.
class FixedTLS : public certificates::CloudTLS {
 public:
  Result<certificates::Material> Certificate(const Context&, std::string_view sub_id, std::string_view zone_id,
                                             std::string_view hostname) override {
    asked.push_back(Format("%s %s %s", sub_id, zone_id, hostname));
    if (!fail.empty()) return Error::New(fail);
    return certificates::Material{"test", "ref", kCertPEM, kKeyPEM};
  }
  std::vector<std::string> asked;
  std::string fail;
};

json dirRes(const std::string& rkey, const std::string& path) {
  return {{"rtype", "directory"}, {"rkey", rkey}, {"spec", {{"v", 1}, {"path", path}, {"mode", "0755"}}}};
}
json slotRes(const std::string& rkey, const std::string& path) {
  return {
      {"rtype", "file"},
      {"rkey", rkey},
      {"spec", {{"v", 1}, {"path", path}, {"mode", "0600"}, {"slot", "tls_bundle"}, {"content_b64", "cGxhbm5lcg=="}}}};
}

class PlannerTest : public testing::HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    if (HasFatalFailure()) return;
    ls_ = logicalServer("web");
    node_ = member(ls_, "web-1");
    health(node_, {"release@1", "gateway@1"});
    provisioner(kProvisioner, kSiteKey);
    licensedResource(kSiteKey, "ext_app");
    hostedPlan("plan_shared", sharedSpec(ls_));
    subscription("sub_1", "active", "plan_shared");
    instance("inst_1", "sub_1", std::string(kInstRunning), node_, "zone_1", "app.example.test");
    exec(R"(UPDATE cloud_instances SET ip='10.0.0.5', ports='{"http":16001,"pg":16000}', )"
         R"(limits='{"disk_gb":10}' WHERE inst_id='inst_1')");
    tenants_ = std::make_unique<tenants::TenantStore>(*st_, *fleet_, &providers_, nullptr);
    plan(json::array({dirRes("app", "/srv/app")}));
  }
  void TearDown() override {
    tenants_.reset();
    HostedFixture::TearDown();
  }
  Saga saga(certificates::CloudTLS* tls = nullptr, store::Store* st = nullptr) {
    return Saga(st ? *st : *st_, &providers_, *tenants_, SagaSteps{}, tls);
  }
  void plan(const json& resources, const json& endpoints = json::array(), bool tls_required = false,
            const json& setup = nullptr) {
    json reply{{"tls_required", tls_required}, {"resources", resources}, {"endpoints", endpoints}, {"setup", setup}};
    providers_.Script(kProvisioner, "plan", reply.dump());
  }
  CloudInstance inst() {
    Result<std::optional<CloudInstance>> i = HostingStore(*st_).CloudInstanceBySub(ctx_, "sub_1");
    EXPECT_TRUE(i.ok() && *i);
    return i.ok() && *i ? **i : CloudInstance{};
  }
  json lastInput() {
    std::vector<std::string> reqs = providers_.Requests(kProvisioner, "plan");
    return reqs.empty() ? json() : json::parse(reqs.back());
  }
  void admin() {
    exec(Format(
        "INSERT INTO cloud_admins (sub_id, admin_user, scram, updated, delivered) VALUES ('sub_1','root',%s,1,0)",
        Lit(json{{"salt", "c2FsdA=="}, {"iterations", 4096}, {"stored_key", kStoredKey}, {"server_key", "c2VydmVy"}}
                .dump())));
  }
  void claim(const std::string& status, int64_t expires) {
    exec(
        Format("INSERT INTO cloud_setup_claims (sub_id, inst_id, token_hash, sent_to, issued, expires, status, "
               "claimed, delivered, updated) VALUES ('sub_1','inst_1',%s,'',1,%d,%s,0,0,1)",
               Lit(std::string(64, 'a')), expires, Lit(status)));
  }
  std::string allEvents() { return Join(Column("SELECT data FROM events"), "\n"); }

  std::string ls_, node_;
  quarnel::testing::FakeProviders providers_;
  std::unique_ptr<tenants::TenantStore> tenants_;
};

TEST_F(PlannerTest, InputDocuments) {
  const json base{{"sub_id", "sub_1"},
                  {"instance_id", "inst_1"},
                  {"node_id", node_},
                  {"shared_ip", "10.0.0.5"},
                  {"dedicated_ip", ""},
                  {"limits", {{"disk_gb", 10}}},
                  {"hostname", "app.example.test"},
                  {"ports", {{"http", 16001}, {"pg", 16000}}},
                  {"gateway", {{"available", true}}}};
  EXPECT_EQ(json::parse(saga().planInput(ctx_, inst())), base) << "plain";

  admin();
  json with_admin = base;
  with_admin["initial_admin"] = {
      {"user", "root"},
      {"scram", {{"salt", "c2FsdA=="}, {"iterations", 4096}, {"stored_key", kStoredKey}, {"server_key", "c2VydmVy"}}}};
  EXPECT_EQ(json::parse(saga().planInput(ctx_, inst())), with_admin) << "administrator";

  // A claim instance never gets the administrator, even with one stored;
  // an expired pending claim is still sent until the sweep marks it.
  ASSERT_FALSE(
      HostingStore(*st_).putInstanceSetup(ctx_, "inst_1", SetupDecl{"claim", "https://app.example.test/setup"}));
  claim("pending", clock_.NowMillis() - 1);
  json with_claim = base;
  with_claim["setup_claim"] = {{"token_hash", std::string(64, 'a')}, {"expires_at", clock_.NowMillis() - 1}};
  EXPECT_EQ(json::parse(saga().planInput(ctx_, inst())), with_claim) << "pending claim";
  exec("UPDATE cloud_setup_claims SET status='claimed'");
  EXPECT_EQ(json::parse(saga().planInput(ctx_, inst())), base) << "claimed: neither";

  // No "gateway@1", no limits, no ports, a dedicated address.
  health(node_, {"release@1"});
  exec(R"(UPDATE cloud_instances SET ip_mode='dedicated', ports='{}', limits='{}' WHERE inst_id='inst_1')");
  json bare = base;
  bare["gateway"] = {{"available", false}};
  bare["shared_ip"] = "";
  bare["dedicated_ip"] = "10.0.0.5";
  bare["limits"] = nullptr;
  bare["ports"] = nullptr;
  EXPECT_EQ(json::parse(saga().planInput(ctx_, inst())), bare) << "no gateway";

  FixedTLS tls;
  EXPECT_FALSE(saga(&tls).invokeCloudPlan(ctx_, kProvisioner, inst()).ok());
  json with_tls = bare;
  with_tls["tls"] = {{"required", true}};
  EXPECT_EQ(lastInput(), with_tls) << "TLS";
  EXPECT_EQ(tls.asked, std::vector<std::string>{"sub_1 zone_1 app.example.test"});
}

TEST_F(PlannerTest, EndpointRules) {
  auto ep = [](const std::string& label, const std::string& url, const std::string& command = "") {
    return Endpoint{label, url, command};
  };
  const std::string https = "https://";
  struct Case {
    std::string name;
    std::vector<Endpoint> endpoints;
    std::string want;
  };
  std::vector<Case> cases = {
      {"eight", std::vector<Endpoint>(8, ep("Site", "https://a.test")), ""},
      {"nine", std::vector<Endpoint>(9, ep("Site", "https://a.test")), "planner emitted too many endpoints"},
      {"a 60-byte label", {ep(std::string(60, 'l'), "https://a.test")}, ""},
      {"a 61-byte label",
       {ep(std::string(61, 'l'), "https://a.test")},
       "planner emitted an endpoint without a usable label"},
      {"a blank label", {ep("   ", "https://a.test")}, "planner emitted an endpoint without a usable label"},
      {"a 300-byte url", {ep("Site", https + std::string(292, 'u'))}, ""},
      {"a 301-byte url", {ep("Site", https + std::string(293, 'u'))}, "planner endpoint \"Site\" has an invalid url"},
      {"an upper-case scheme", {ep("Site", "HTTPS://a.test")}, "planner endpoint \"Site\" has an invalid url"},
      {"plain http", {ep("Site", "http://a.test")}, ""},
      {"both", {ep("Site", "https://a.test", "psql")}, "planner endpoint \"Site\" needs exactly one of url or command"},
      {"neither", {ep("Si\"te", "")}, "planner endpoint \"Si\\\"te\" needs exactly one of url or command"},
      {"a command", {ep("Shell", "", "psql -h x")}, ""},
      {"a line feed in a command", {ep("Shell", "", "psql\nrm")}, "planner endpoint \"Shell\" has an invalid command"},
      {"a 301-byte command",
       {ep("Shell", "", std::string(301, 'c'))},
       "planner endpoint \"Shell\" has an invalid command"},
  };
  for (const Case& c : cases) EXPECT_EQ(validateEndpoints(c.endpoints).message(), c.want) << c.name;
}

TEST_F(PlannerTest, SetupDeclarationRules) {
  struct Case {
    std::string name;
    std::optional<SetupDecl> decl;
    std::string want;
    std::string url = "";  // the normalised url on success
  };
  const std::string bad_url = "planner setup url must be a http(s) URL of at most 300 characters";
  const Case cases[] = {
      {"none", std::nullopt, "", ""},
      {"an empty mode", SetupDecl{"", "ignored"}, "", "ignored"},
      {"a trimmed url without its slash", SetupDecl{"claim", "  https://app.test/setup/ "}, "",
       "https://app.test/setup"},
      {"three slashes", SetupDecl{"claim", "https://app.test///"}, "", "https://app.test"},
      {"mode Claim", SetupDecl{"Claim", "https://app.test"},
       "planner setup mode \"Claim\" is unknown (want \"claim\")"},
      {"a space inside", SetupDecl{"claim", "https://app.test/a b"}, bad_url},
      {"empty", SetupDecl{"claim", "  "}, bad_url},
      {"301 bytes", SetupDecl{"claim", "https://" + std::string(293, 'a')}, bad_url},
      {"another scheme", SetupDecl{"claim", "ftp://app.test"}, "planner setup url must be a http(s) URL"},
      {"no host", SetupDecl{"claim", "https:///path"}, "planner setup url must be a http(s) URL"},
      {"not a url", SetupDecl{"claim", "app.test"}, "planner setup url must be a http(s) URL"},
  };
  for (const Case& c : cases) {
    std::optional<SetupDecl> decl = c.decl;
    EXPECT_EQ(validateSetupDecl(decl).message(), c.want) << c.name;
    if (c.want.empty() && decl) {
      EXPECT_EQ(decl->URL, c.url) << c.name;
    }
  }
}

TEST_F(PlannerTest, PlainPlanStoresEndpointsAndSetupAndLeavesASlotAlone) {
  plan(json::array({dirRes("app", "/srv/app"), slotRes("tls", "/srv/app/tls.pem")}),
       json::array({{{"label", "Site"}, {"url", "https://app.example.test"}}}), false,
       {{"mode", "claim"}, {"url", "https://app.example.test/setup/"}});
  Result<std::vector<control::planResource>> res = saga().invokeCloudPlan(ctx_, kProvisioner, inst());
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ((*res)[1].Spec.at("content_b64"), "cGxhbm5lcg==") << "without hosted TLS nothing is filled";
  EXPECT_EQ(HostingStore(*st_).instanceEndpoints(ctx_, "inst_1"),
            (std::vector<Endpoint>{{"Site", "https://app.example.test", ""}}));
  EXPECT_EQ(HostingStore(*st_).instanceSetup(ctx_, "inst_1"), (SetupDecl{"claim", "https://app.example.test/setup"}));

  plan(json::array({dirRes("app", "/srv/app")}));
  ASSERT_TRUE(saga().invokeCloudPlan(ctx_, kProvisioner, inst()).ok());
  EXPECT_EQ(HostingStore(*st_).instanceSetup(ctx_, "inst_1"), (SetupDecl{"verifier", ""}));
}

TEST_F(PlannerTest, PlanFailures) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;
  };
  const Case cases[] = {
      {"the call fails", [&] { providers_.Script(kProvisioner, "plan", Error::New("extension crashed")); },
       "planner: extension crashed"},
      {"unreadable", [&] { providers_.PlanNotJSON(kProvisioner); }, "planner returned unreadable output"},
      {"refused", [&] { providers_.RefusePlan(kProvisioner, "no capacity"); }, "planner refused: no capacity"},
      {"a bad endpoint",
       [&] {
         plan(json::array(), json::array({{{"label", ""}, {"url", "https://x"}}}));
       },
       "planner emitted an endpoint without a usable label"},
      {"a bad setup",
       [&] {
         plan(json::array(), json::array(), false, {{"mode", "magic"}});
       },
       "planner setup mode \"magic\" is unknown (want \"claim\")"},
      {"the lint", [&] { providers_.PlanDuplicates(kProvisioner); },
       "file/app-config: parent /srv/app of /srv/app/config is not declared before it (declare a directory or the "
       "volume first)"},
  };
  for (const Case& c : cases) {
    c.script();
    Result<std::vector<control::planResource>> res = saga().invokeCloudPlan(ctx_, kProvisioner, inst());
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
  }
  // A node that does not take releases.
  health(node_, {"gateway@1"});
  plan(json::array({dirRes("app", "/srv/app")}));
  Result<std::vector<control::planResource>> res = saga().invokeCloudPlan(ctx_, kProvisioner, inst());
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), fleet::ErrAgentTooOld)) << res.error().message();
}

TEST_F(PlannerTest, HostedTLSFillsExactlyOneSlot) {
  FixedTLS tls;
  const json endpoints = json::array({{{"label", "Site"}, {"url", "https://app.example.test"}}});
  plan(json::array({dirRes("app", "/srv/app"), slotRes("tls", "/srv/app/tls.pem")}), endpoints, false);
  Result<std::vector<control::planResource>> res = saga(&tls).invokeCloudPlan(ctx_, kProvisioner, inst());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "provisioner does not enforce required TLS; upgrade the provisioner");

  for (int slots : {0, 2}) {
    exec("DELETE FROM cloud_instance_endpoints");
    json resources = json::array({dirRes("app", "/srv/app")});
    for (int i = 0; i < slots; ++i) resources.push_back(slotRes(Format("tls%d", i), Format("/srv/app/tls%d.pem", i)));
    plan(resources, endpoints, true);
    res = saga(&tls).invokeCloudPlan(ctx_, kProvisioner, inst());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(),
              Format("provisioner must place exactly one certificate slot (a file step with slot \"tls_bundle\"); it "
                     "placed %d \u2014 upgrade the provisioner",
                     slots));
    EXPECT_EQ(HostingStore(*st_).instanceEndpoints(ctx_, "inst_1").size(), 1u) << "stored before the slot check";
  }

  plan(json::array({dirRes("app", "/srv/app"), slotRes("tls", "/srv/app/tls.pem")}), endpoints, true);
  res = saga(&tls).invokeCloudPlan(ctx_, kProvisioner, inst());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ((*res)[1].Spec.at("content_b64"), Base64Encode(std::string(kCertPEM) + "\n" + kKeyPEM));

  tls.fail = "hosted TLS DNS zone is not ready";
  const size_t asked = providers_.Requests(kProvisioner, "plan").size();
  res = saga(&tls).invokeCloudPlan(ctx_, kProvisioner, inst());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "hosted TLS DNS zone is not ready");
  EXPECT_EQ(providers_.Requests(kProvisioner, "plan").size(), asked)
      << "the planner is not asked without a certificate";
}

TEST_F(PlannerTest, ReplanInstance) {
  exec("UPDATE cloud_instances SET status='provisioning' WHERE inst_id='inst_1'");
  EXPECT_TRUE(Is(saga().ReplanInstance(ctx_, "sub_1", "alice"), store::ErrInvoiceStatus));
  EXPECT_TRUE(Is(saga().ReplanInstance(ctx_, "sub_none", "alice"), store::ErrNoSuchSubscription));
  exec("UPDATE cloud_instances SET status='running' WHERE inst_id='inst_1'");

  admin();
  FixedTLS tls;
  plan(json::array({dirRes("app", "/srv/app"), slotRes("tls", "/srv/app/tls.pem")}), json::array(), true);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::shared_ptr<const log::Logger> before = log::Default();
  log::SetDefault(
      std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(log::Level::kDebug, [&](std::string_view line) {
        std::lock_guard<std::mutex> lock(lines_mu);
        lines.emplace_back(line);
      })));
  Error replanned = saga(&tls).ReplanInstance(ctx_, "sub_1", "alice");
  log::SetDefault(before);
  ASSERT_FALSE(replanned) << replanned.message();
  CloudInstance after = inst();
  EXPECT_EQ(after.Status, "provisioning");
  EXPECT_EQ(after.Message, "Re-planned");
  EXPECT_EQ(events("instance.replanned"), 1);
  EXPECT_EQ(events("instance.provisioning"), 1);
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type='instance.replanned'"),
            std::vector<std::string>{"alice"});
  Result<std::optional<control::Release>> release = control::ReleaseStore(*st_).releaseRow(ctx_, node_, "sub_1");
  ASSERT_TRUE(release.ok() && *release);

  // No log line or event holds the key or the verifier the plan carried.
  const std::string events_text = allEvents() + Join(lines, "");
  EXPECT_EQ(events_text.find("c2VjcmV0LWtleQ"), std::string::npos);
  EXPECT_EQ(events_text.find(Base64Encode(std::string(kCertPEM) + "\n" + kKeyPEM)), std::string::npos);
  EXPECT_EQ(events_text.find(kStoredKey), std::string::npos);
}

TEST_F(PlannerTest, IdenticalReplanOnlyTouchesBothRows) {
  CloudInstance first = inst();
  ASSERT_FALSE(saga().replanCloud(ctx_, first, *hosting::cloudShapeOf(ctx_, *st_, "plan_shared", 1)));
  const int64_t releases = events("release.updated") + events("release.declared");
  clock_.Advance(std::chrono::seconds(5));
  CloudInstance second = inst();
  ASSERT_FALSE(saga().replanCloud(ctx_, second, *hosting::cloudShapeOf(ctx_, *st_, "plan_shared", 1)));
  EXPECT_EQ(events("release.updated") + events("release.declared"), releases);
  EXPECT_EQ(inst().Updated, clock_.NowMillis());
  EXPECT_EQ(Count("SELECT count(*) FROM subscriptions WHERE updated = " + std::to_string(clock_.NowMillis())), 1);
}

TEST_F(PlannerTest, ReplanLosesToAWriterInBetween) {
  CloudInstance read = inst();
  std::unique_ptr<store::Store> other = OpenStore();
  ASSERT_FALSE(HostingStore(*other).setCloudInstanceStatus(ctx_, kInstRunning, "touched", read));
  Error err = saga().replanCloud(ctx_, read, *hosting::cloudShapeOf(ctx_, *st_, "plan_shared", 1));
  EXPECT_TRUE(Is(err, dovrindb::ErrCASPrecondition)) << err.message();
  Result<std::optional<control::Release>> release = control::ReleaseStore(*st_).releaseRow(ctx_, node_, "sub_1");
  ASSERT_TRUE(release.ok());
  EXPECT_FALSE(*release) << "the lost plan wrote nothing";
}

}  // namespace
}  // namespace quarnel::hosting
