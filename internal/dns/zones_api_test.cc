// The DNS zone routes behind the real console frame over a real, migrated
// database, signed in as an operator and a viewer, with a DNS provider kept
// in memory.
#include "dns/zones_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"
#include "testing/fake_providers.h"
#include "users/store.h"

namespace quarnel::dns {
namespace {

using dovrindb::Lit;
using panel::testing::Reply;
using quarnel::testing::FakeProviders;
using Fault = FakeProviders::Fault;

// The provider the routes reach: the current fake, replaced per case.
class CurrentProvider : public exthost::Invoker {
 public:
  // Both calls go to whichever fake is set at that moment.
  Result<std::string> Rate(const Context& ctx, const std::string& ext, const std::string& req) override {
    return fake->Rate(ctx, ext, req);
  }
  Result<std::string> Invoke(const Context& ctx, const exthost::ExtensionCall& call) override {
    return fake->Invoke(ctx, call);
  }
  // The API keeps a pointer to the outer object for the whole test, so replacing the fake inside
  // gives a case an empty provider without rebuilding the console.
  std::unique_ptr<FakeProviders> fake = std::make_unique<FakeProviders>();
};

// Signs in one operator and one viewer and sends requests through the console, while direct SQL
// and store calls prepare and check the rows behind them.
class ZonesAPITest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // lines below would go on with a store that may not exist.
    if (HasFatalFailure()) return;
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    api_ = std::make_unique<ZonesAPI>(*st_, &provider_);
    console_ = std::make_unique<panel::testing::GroupConsole>(*sessions_, *st_, *api_);
    // The role doubles as user name and as cookie key, so as("viewer", ...) is the viewer's
    // request and the operator's events carry the actor "operator".
    for (const char* role : {"operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
      cookies_[role] = console_->client().Login(role, "password-1");
    }
  }
  void TearDown() override {
    // The console is built on the sessions, the store and the routes, so it goes before the base
    // class takes the database down.
    console_.reset();
    StoreDbTest::TearDown();
  }

  Reply as(const std::string& role, const std::string& method, const std::string& path,
           const std::string& body = "") {
    // The dedupe keys of later zone events end in the time in milliseconds. Storing a reference
    // directly and then verifying by route would give both events the same key if the clock stood
    // still.
    clock_.Advance(std::chrono::milliseconds(1));
    // For a role without a login, such as "nobody", the map yields an empty cookie, which the
    // console answers as not signed in.
    return console_->client().Call(method, path, cookies_[role], body);
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return as("operator", method, path, body);
  }
  // Registers through the route, as the operator, and returns the new id; a refusal fails the test
  // but does not stop it.
  std::string zone(const std::string& name, const std::string& account = "") {
    Reply r = call("POST", "/api/dns/zones",
                   nlohmann::json{{"zone", name}, {"provider_ext", "ext.dns"}, {"provider_account", account}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("zone_id", "");
  }
  // Empty both for a missing zone and for a failed read; the latter also fails the test.
  std::optional<DNSZone> stored(const std::string& id) {
    auto z = DNSStore(*st_, nullptr).ZoneByID(ctx_, id);
    EXPECT_TRUE(z.ok());
    return z.ok() ? *z : std::nullopt;
  }
  int64_t events(const std::string& prefix) {
    // A range in place of a pattern: "~" sorts after letters, dots and underscores in ASCII, so
    // "dns.zone" up to "dns.zone~" takes in dns.zone_added and dns.zone_updated but not
    // dns.record_removed.
    return Count("SELECT count(*) FROM events WHERE event_type >= " + Lit(prefix) + " AND event_type < " +
                 Lit(prefix + "~"));
  }
  // Exec returns an error that tests true, hence ASSERT_FALSE for success.
  void exec(const std::string& stmt) { ASSERT_FALSE(conn().Exec(ctx_, stmt)) << stmt; }

  // Declared before api_, which borrows it, so it is destroyed after it.
  CurrentProvider provider_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<ZonesAPI> api_;
  std::unique_ptr<panel::testing::GroupConsole> console_;
  std::map<std::string, std::string> cookies_;
};

// Walks one zone through listing, records, references, a row of refusals, a change and a deletion.
// The parts build on each other: the record added near the start is also what blocks the delete
// later.
TEST_F(ZonesAPITest, TheRoutesAnswerAsTheConsoleExpects) {
  // A fixed start makes the creation time exact: the call below advances the clock by 1 ms, so the
  // zone is created at 1,700,000,000,001.
  clock_.Set(1'700'000'000'000);
  Reply created = call("POST", "/api/dns/zones",
                       R"({"zone":" Example.COM. ","provider_ext":"ext.dns","provider_account":"acct-1",)"
                       R"("product":"shops","offer_subdomains":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body.value("zone_id", "");
  ASSERT_EQ(created.body, nlohmann::json({{"zone_id", id}}));
  // Must be read before the next request, which moves the clock again.
  const int64_t when = clock_.NowMillis();
  ASSERT_TRUE(DNSStore(*st_, nullptr).AddDNSRecord(ctx_, {id, "shop", "CNAME", "", 300, "", ""}, "t").ok());

  // The name comes back normalised, and the reply has no provider_zone_ref key while the zone is
  // unverified.
  EXPECT_EQ(as("viewer", "GET", "/api/dns/zones").body,
            nlohmann::json::parse(Format(R"({"zones":[{"zone_id":"%s","zone":"example.com","provider_ext":"ext.dns",)"
                                         R"("provider_account":"acct-1","status":"active","offer_subdomains":true,)"
                                         R"("product":"shops","created":%d,"records":1}]})",
                                         id, when)));
  Reply records = as("viewer", "GET", "/api/dns/zones/" + id + "/records");
  ASSERT_EQ(records.status, 200);
  EXPECT_EQ(records.body["records"][0]["name"], "shop");
  // An empty provider reference is likewise left out of the record.
  EXPECT_FALSE(records.body["records"][0].contains("provider_ref"));
  // An unknown zone has an empty ledger; this route does not answer 404.
  EXPECT_EQ(as("viewer", "GET", "/api/dns/zones/zone_missing/records").body, nlohmann::json::parse(R"({"records":[]})"));
  EXPECT_EQ(as("viewer", "GET", "/api/dns/zones/" + id + "/references").body,
            nlohmann::json::parse(R"({"plans":[],"instances":[],"records":1})"));

  // Taken after the registration, so any further zone event in the loop below shows up as a
  // difference.
  const int64_t zone_events = events("dns.zone");
  struct Case {
    std::string label, role, method, path, body;
    int status;
    std::string error;
  };
  // The name alone is 17 * 1024 = 17,408 bytes, above the limit of 16,384, in otherwise valid
  // JSON. The refusal is thus due to the size.
  const std::string big = R"({"zone":")" + std::string(17 * 1024, 'a') + R"(.com"})";
  // The viewer's cases use a valid body or none, so that the role is what refuses them. "verifying
  // no zone" lacks the "store: " prefix because the handler writes that message itself, whereas
  // the other 404s pass on the store's error.
  const Case cases[] = {
      {"again", "operator", "POST", "/api/dns/zones", R"({"zone":"example.com"})", 409,
       "store: that zone is already registered"},
      {"a single label", "operator", "POST", "/api/dns/zones", R"({"zone":"localhost"})", 400,
       "store: invalid plan spec: a zone is a fqdn like hosting.example.com"},
      {"no JSON", "operator", "POST", "/api/dns/zones", "{", 400, "bad request"},
      {"a body over 16 KiB", "operator", "POST", "/api/dns/zones", big, 400, "bad request"},
      {"a flag of the wrong type", "operator", "POST", "/api/dns/zones",
       R"({"zone":"b.example.com","offer_subdomains":"yes"})", 400, "bad request"},
      {"a viewer registers", "viewer", "POST", "/api/dns/zones", R"({"zone":"c.example.com"})", 403,
       "insufficient role"},
      {"a viewer changes", "viewer", "PATCH", "/api/dns/zones/" + id, "{}", 403, "insufficient role"},
      {"a viewer verifies", "viewer", "POST", "/api/dns/zones/" + id + "/verify", "", 403, "insufficient role"},
      {"a viewer deletes", "viewer", "DELETE", "/api/dns/zones/" + id, "", 403, "insufficient role"},
      {"not signed in", "nobody", "GET", "/api/dns/zones", "", 401, "not signed in"},
      {"a retired status", "operator", "PATCH", "/api/dns/zones/" + id, R"({"status":"retired"})", 400,
       "store: invalid plan spec: status is active or paused"},
      {"a change of no zone", "operator", "PATCH", "/api/dns/zones/zone_missing", "{}", 404, "store: no such zone"},
      {"a change that is no JSON", "operator", "PATCH", "/api/dns/zones/" + id, "[", 400, "bad request"},
      {"a zone with a ledger row", "operator", "DELETE", "/api/dns/zones/" + id, "", 409,
       "store: DNS zone is still referenced by 1 DNS record(s) \u2014 rebind the plans and let the ledger empty "
       "first"},
      {"deleting no zone", "operator", "DELETE", "/api/dns/zones/zone_missing", "", 404, "store: no such zone"},
      {"verifying no zone", "operator", "POST", "/api/dns/zones/zone_missing/verify", "", 404, "no such zone"},
  };
  for (const Case& c : cases) {
    Reply r = as(c.role, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.label;
  }
  EXPECT_EQ(events("dns.zone"), zone_events) << "refusals write nothing";
  // Neither b.example.com nor c.example.com was registered.
  EXPECT_EQ(Count("SELECT count(*) FROM dns_zones"), 1);

  // A change without a status makes the zone active, and the body replaces
  // the rest: left-out keys become empty.
  ASSERT_FALSE(DNSStore(*st_, nullptr).UpdateDNSZone(ctx_, id, {"ext.dns", "acct-1", "shops", true, "paused"}, "t"));
  // The zone was paused just above with account, product and subdomains set, so each value checked
  // below must change for the test to pass.
  EXPECT_EQ(call("PATCH", "/api/dns/zones/" + id, R"({"provider_ext":"ext.dns"})").body,
            nlohmann::json({{"ok", true}}));
  std::optional<DNSZone> z = stored(id);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Status, "active");
  EXPECT_EQ(z->ProviderAccount, "");
  EXPECT_EQ(z->Product, "");
  EXPECT_FALSE(z->OfferSubdomains);
  // The direct change above was written as "t"; the route's must name the signed-in user.
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'dns.zone_updated'").back(), "operator");

  // A zone without plans or ledger rows can be deleted, unlike the one above.
  const std::string unused = zone("unused.example.com");
  EXPECT_EQ(call("DELETE", "/api/dns/zones/" + unused).body, nlohmann::json({{"ok", true}}));
  EXPECT_FALSE(stored(unused));
}

TEST_F(ZonesAPITest, DeletingAZoneAPlanUsesNamesThePlan) {
  const std::string id = zone("apps.example.com");
  // The head is revision 2, but the one revision stored is number 1. The zone is thus named by a
  // revision that is not the head, and that must still block the delete.
  exec("INSERT INTO plans (plan_id, name, status, head_revision, created, updated) VALUES "
       "('p1','Basic','active',2,1,1)");
  // The inner Format builds the JSON spec; Lit then quotes it as one SQL value.
  exec(Format("INSERT INTO plan_revisions (rev_key, plan_id, revision, spec, created) VALUES ('p1:1','p1',1,%s,1)",
              Lit(Format(R"({"settings":{"dns_zone_id":"%s"}})", id))));
  Reply refused = call("DELETE", "/api/dns/zones/" + id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.header.Get("Content-Type"), "application/json");
  // The reply has the store's message and the list of users side by side, with the revision that
  // names the zone and the plan's head.
  EXPECT_EQ(refused.body,
            nlohmann::json::parse(R"({"error":"store: DNS zone is still referenced by 1 plan(s) (Basic) \u2014 )"
                                  R"(rebind the plans and let the ledger empty first","references":)"
                                  R"({"plans":[{"plan_id":"p1","name":"Basic","revisions":[1],"head_revision":2}],)"
                                  R"("instances":[],"records":0}})"));
  // The refusal left the zone in place.
  EXPECT_TRUE(stored(id));
}

// Verification over the provider's accounts and zones: who is asked, what
// matches, and what the operator is told; only a single match writes.
TEST_F(ZonesAPITest, VerificationFindsTheOneAccountThatManagesTheZone) {
  // One provider setup, the request it gets and the outcome.
  struct Case {
    std::string label;
    std::string zone, account;                   // the managed zone and its set account
    std::function<void(FakeProviders&)> script;  // the provider's accounts, zones and faults
    int status;
    nlohmann::json reply;                // the whole reply, or only its "error" for a refusal
    std::vector<std::string> asked;      // the verbs and requests sent, in order
  };
  auto accounts = [](FakeProviders& p) {
    p.AddDNSAccount("ext.dns", "a1", "First");
    p.AddDNSAccount("ext.dns", "a2", "Second");
  };
  // The exact text of a request for one account: the verb, a space and the JSON body, as joined
  // from the recorded calls below.
  const std::string a1 = R"(zones {"account":"a1"})", a2 = R"(zones {"account":"a2"})";
  const Case cases[] = {
      {"a set account is asked alone", "one.example.com", "a2",
       [&](FakeProviders& p) {
         // a1 lists the zone too, so asking it as well would make the match ambiguous.
         // project_zones is 2 because a2 lists two zones, though one matches.
         accounts(p);
         p.AddDNSZone("ext.dns", "a1", "pz-1", "one.example.com");
         p.AddDNSZone("ext.dns", "a2", "pz-other", "elsewhere.net");
         p.AddDNSZone("ext.dns", "a2", "pz-2", "one.example.com");
       },
       200,
       {{"ok", true}, {"provider_zone_ref", "pz-2"}, {"account", "a2"}, {"project_zones", 2}},
       {a2}},
      {"a provider whose accounts fail is asked for its default", "two.example.com", "",
       [](FakeProviders& p) {
         // The failed accounts call does not reach the operator; the zones call with an empty
         // account follows and succeeds.
         p.Script("ext.dns", "accounts", Fault::kCallFails, "no accounts here");
         p.AddDNSZone("ext.dns", "", "pz-d", "two.example.com");
       },
       200,
       {{"ok", true}, {"provider_zone_ref", "pz-d"}, {"account", ""}, {"project_zones", 1}},
       {"accounts {}", R"(zones {"account":""})"}},
      {"a provider that lists no account is asked for its default", "three.example.com", "",
       [](FakeProviders& p) { p.Script("ext.dns", "zones", Fault::kReplyError, "no default account"); }, 502,
       {{"error", "provider: no default account"}}, {"accounts {}", R"(zones {"account":""})"}},
      {"the same name in other letter case, with dots", "four.example.com", "",
       [&](FakeProviders& p) {
         // The outer dots are stripped and the rest is compared without regard to letter case.
         accounts(p);
         p.AddDNSZone("ext.dns", "a2", "pz-4", ".Four.EXAMPLE.com.");
       },
       200,
       {{"ok", true}, {"provider_zone_ref", "pz-4"}, {"account", "a2"}, {"project_zones", 1}},
       {"accounts {}", a1, a2}},
      {"a parent domain spelt as the zone spells it", "shop.five.example.com", "",
       [&](FakeProviders& p) {
         // Five.Example.com would be a closer parent, but parents are compared exactly, so a1 does
         // not match. From a2, "example.com" is the tail of the zone after a dot.
         accounts(p);
         p.AddDNSZone("ext.dns", "a1", "pz-up", "Five.Example.com");
         p.AddDNSZone("ext.dns", "a2", "pz-5", "example.com.");
       },
       200,
       {{"ok", true}, {"provider_zone_ref", "pz-5"}, {"account", "a2"}, {"project_zones", 1}},
       {"accounts {}", a1, a2}},
      {"a parent in other letter case and a tail without its dot", "six.example.com", "",
       [&](FakeProviders& p) {
         // Three near misses: Example.com differs in letter case, ample.com is preceded by an "x"
         // and not by a dot, and x.six.example.com lies below the zone, not above it.
         accounts(p);
         p.AddDNSZone("ext.dns", "a1", "pz-x", "Example.com");
         p.AddDNSZone("ext.dns", "a2", "pz-y", "ample.com");
         p.AddDNSZone("ext.dns", "a2", "pz-z", "x.six.example.com");
       },
       409, {{"error", "no configured account manages this zone"}}, {"accounts {}", a1, a2}},
      {"two accounts list the zone", "seven.example.com", "",
       [&](FakeProviders& p) {
         // a3 has no name, so the message shows its id next to "First". It matches through the
         // parent domain, which counts as much as the exact name. a2 is asked although a1 already
         // matched.
         accounts(p);
         p.AddDNSAccount("ext.dns", "a3");
         p.AddDNSZone("ext.dns", "a1", "pz-7a", "seven.example.com");
         p.AddDNSZone("ext.dns", "a3", "pz-7c", "example.com");
       },
       409,
       {{"error", "the zone matches in more than one account (First, a3) \u2014 bind it to one explicitly"}},
       {"accounts {}", a1, a2, R"(zones {"account":"a3"})"}},
      {"one account failing and another listing the zone", "eight.example.com", "",
       [&](FakeProviders& p) {
         // The failure of a1 is dropped once a2 matches.
         accounts(p);
         p.Script("ext.dns", "zones", Fault::kCallFails, "a1 is locked", "a1");
         p.AddDNSZone("ext.dns", "a2", "pz-8", "eight.example.com");
       },
       200,
       {{"ok", true}, {"provider_zone_ref", "pz-8"}, {"account", "a2"}, {"project_zones", 1}},
       {"accounts {}", a1, a2}},
      {"every account without the zone, one refusing", "nine.example.com", "",
       [&](FakeProviders& p) {
         // a2 answers properly but lists another zone. With no match, the refusal of a1 decides
         // the reply: 502 in place of the 409 for a zone that no account manages.
         accounts(p);
         p.Script("ext.dns", "zones", Fault::kReplyError, "quota exceeded", "a1");
         p.AddDNSZone("ext.dns", "a2", "pz-9", "elsewhere.net");
       },
       502, {{"error", "provider: quota exceeded"}}, {"accounts {}", a1, a2}},
      {"an unreadable answer, then a failed call", "ten.example.com", "",
       [&](FakeProviders& p) {
         // Both accounts fail, and the later failure is the one reported.
         accounts(p);
         p.Script("ext.dns", "zones", Fault::kUnreadable, "", "a1");
         p.Script("ext.dns", "zones", Fault::kCallFails, "extension trapped", "a2");
       },
       502, {{"error", "provider: extension trapped"}}, {"accounts {}", a1, a2}},
      {"an unreadable answer alone", "eleven.example.com", "a1",
       [](FakeProviders& p) { p.Script("ext.dns", "zones", Fault::kUnreadable); }, 502,
       {{"error", "provider: invalid response"}}, {a1}},
  };
  for (const Case& c : cases) {
    // A new fake per case starts with no accounts, faults or recorded calls. It is set before the
    // zone is registered, so a provider call made by the registration would show up in the list of
    // calls.
    provider_.fake = std::make_unique<FakeProviders>();
    c.script(*provider_.fake);
    const std::string id = zone(c.zone, c.account);
    // A reference from an earlier verification, which only a success replaces.
    ASSERT_FALSE(DNSStore(*st_, nullptr).SetZoneProviderRef(ctx_, id, "pz-old", c.account, "t"));

    // Advances the clock by 1 ms, so this verification's event key differs from that of the
    // "pz-old" reference stored just before.
    Reply r = call("POST", "/api/dns/zones/" + id + "/verify");
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.reply) << c.label;
    } else {
      // For a refusal the message alone is compared.
      EXPECT_EQ(r.body.value("error", ""), c.reply.value("error", "")) << c.label;
    }
    std::vector<std::string> asked;
    for (const exthost::ExtensionCall& call : provider_.fake->Calls()) {
      EXPECT_EQ(call.ExtID, "ext.dns") << c.label;
      asked.push_back(call.Verb + " " + call.Request);
    }
    // Compares the whole list, so an extra, missing or reordered call fails the case.
    EXPECT_EQ(asked, c.asked) << c.label;

    std::optional<DNSZone> z = stored(id);
    ASSERT_TRUE(z) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(z->ProviderZoneRef, c.reply["provider_zone_ref"]) << c.label;
      // The account that matched is stored even if the zone was registered without one.
      EXPECT_EQ(z->ProviderAccount, c.reply["account"]) << c.label;
    } else {
      // A refusal leaves both the old reference and the account as they were.
      EXPECT_EQ(z->ProviderZoneRef, "pz-old") << c.label;
      EXPECT_EQ(z->ProviderAccount, c.account) << c.label;
    }
  }
  // Each success wrote its verification as the signed-in operator.
  const auto successes = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.status == 200; });
  // Five cases succeed. The references stored directly at the start of each case were written as
  // "t", so they do not count here.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'dns.zone_verified' AND actor = 'operator'"),
            successes);
}

// The zone has to exist, as an unknown one would be answered with 404 before the missing host is
// noticed.
TEST_F(ZonesAPITest, WithoutAnExtensionHostVerificationIsRefused) {
  const std::string id = zone("apps.example.com");
  ZonesAPI hostless(*st_, nullptr);
  // A second console over the same sessions, so the operator's cookie from SetUp is valid here
  // too.
  panel::testing::GroupConsole console(*sessions_, *st_, hostless);
  Reply r = console.client().Call("POST", "/api/dns/zones/" + id + "/verify", cookies_["operator"]);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body.value("error", ""), "no extension host \u2014 install a dns provider extension first");
}

}  // namespace
}  // namespace quarnel::dns
