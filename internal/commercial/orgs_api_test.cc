/*
 * Drives the organisation and retention routes end to end: a request goes through a console with
 * sessions and role checks into OrganizationsAPI, then into stores over a test database. SetUp
 * signs in one staff user for each of three roles, and As sends a request with that role's cookie
 * after moving the clock on. The tests are largely tables of cases run top to bottom against one
 * database, so a case often depends on what the ones before it left behind. Outcomes are checked
 * in the reply, through the detail route or by counting rows.
 */
#include "commercial/orgs_api.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/payments_store.h"
#include "orgs/testing_objects.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"
#include "users/store.h"

namespace quarnel::commercial {
namespace {

using dovrindb::Lit;
using panel::testing::Reply;

class OrganizationsAPITest : public quarnel::testing::StoreDbTest {
 protected:
  // Built in order of dependence: the payment store needs the objects' credit and lifecycle, the
  // api needs the objects and the payment store, and the console needs the sessions and the api.
  // The users are made and signed in last, once there is a console to log in through.
  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    objects_ = std::make_unique<orgs::testing::OrgObjects>(*st_);
    payments_ = std::make_unique<invoicing::PaymentStore>(*st_, objects_->subs.credit, objects_->subs.lifecycle);
    api_ = std::make_unique<OrganizationsAPI>(OrganizationsDeps{.store = *st_,
                                                                .organizations = objects_->accounts,
                                                                .logins = objects_->logins,
                                                                .views = objects_->views,
                                                                .closure = objects_->closure,
                                                                .credit = objects_->subs.credit,
                                                                .payments = *payments_});
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    console_ = std::make_unique<panel::testing::GroupConsole>(*sessions_, *st_, *api_);
    for (const char* role : {"admin", "operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, std::string("staff-") + role, "", "", role, *hash, "test").ok());
      cookies_[role] = console_->client().Login(std::string("staff-") + role, "password-1");
    }
  }
  // The console is dropped while the database it works on still stands.
  void TearDown() override {
    console_.reset();
    StoreDbTest::TearDown();
  }

  Reply As(const std::string& role, const std::string& method, const std::string& path, const std::string& body = "") {
    // Each write its own millisecond: events keyed by time stay apart.
    clock_.Advance(std::chrono::milliseconds(1));
    // A role that SetUp did not sign in has no cookie in the map, and [] would add an empty one,
    // so the request would go out without a session.
    return console_->client().Call(method, path, cookies_[role], body);
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return As("admin", method, path, body);
  }
  // Uses EXPECT because ASSERT needs a function that returns nothing. A failed creation is
  // therefore reported, but the test goes on with an empty id.
  std::string Create(const nlohmann::json& body) {
    Reply r = Call("POST", "/api/organizations", body.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("org_id", "");
  }
  nlohmann::json Detail(const std::string& id) {
    Reply r = Call("GET", "/api/organizations/" + id);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  int64_t Rows(const std::string& stmt) { return Count(stmt); }
  // Counts over all organisations, so a test that wants one organisation's events has to rely on
  // being the only one to cause them.
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + Lit(type));
  }
  // Goes to the store directly, as this route group changes and removes logins but has no route to
  // add one. A failed ASSERT leaves only this helper, not the test that called it.
  void AddLogin(const std::string& org, const std::string& email, const std::string& role) {
    Result<std::string> hash = auth::HashPassword("login-password");
    ASSERT_TRUE(hash.ok());
    clock_.Advance(std::chrono::milliseconds(1));  // the event is keyed by the millisecond
    Error err = objects_->logins.AddOrgLogin(ctx_, org, email, "Olive", role, *hash, "test");
    ASSERT_FALSE(err) << err.message();
  }

  // Members are destroyed from the last to the first, so the order here keeps each object alive as
  // long as those built over it.
  std::unique_ptr<orgs::testing::OrgObjects> objects_;
  std::unique_ptr<invoicing::PaymentStore> payments_;
  std::unique_ptr<OrganizationsAPI> api_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<panel::testing::GroupConsole> console_;
  std::map<std::string, std::string> cookies_;
};

TEST_F(OrganizationsAPITest, CreateListAndDetail) {
  Reply list = Call("GET", "/api/organizations");
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.body["organizations"].is_array()) << list.text;
  // The list is compared by its growth, so organisations that are already in the database do not
  // matter.
  const size_t before = list.body["organizations"].size();

  struct Case {
    std::string name;
    std::string body;
    int status;
    // The kind expected in the detail for a 200, the error text otherwise.
    std::string kind_or_error;
  };
  const std::vector<Case> cases = {
      {"a name alone makes a customer", R"({"name":"Acme"})", 200, "customer"},
      {"a reseller", R"({"name":"Resell","kind":"reseller"})", 200, "reseller"},
      {"the name is not checked", R"({"name":""})", 200, "customer"},
      {"the platform's kind could never change again", R"({"name":"P","kind":"platform"})", 400,
       "store: invalid plan spec: kind must be customer or reseller"},
      {"any other kind", R"({"name":"P","kind":"Customer"})", 400,
       "store: invalid plan spec: kind must be customer or reseller"},
      {"not JSON", "{", 400, "bad request"},
  };
  // Three of the six cases succeed, so the list has to be three longer at the end; a refused case
  // that still wrote a row would show up there.
  size_t made = 0;
  for (const Case& c : cases) {
    Reply r = Call("POST", "/api/organizations", c.body);
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (c.status != 200) {
      EXPECT_EQ(r.body.value("error", ""), c.kind_or_error) << c.name;
      continue;
    }
    ++made;
    nlohmann::json d = Detail(r.body.value("org_id", ""));
    EXPECT_EQ(d["organization"]["kind"], c.kind_or_error) << c.name;
    EXPECT_EQ(d["organization"]["credit_mode"], "prepaid") << c.name;
  }
  EXPECT_EQ(Call("GET", "/api/organizations").body["organizations"].size(), before + made);
  EXPECT_EQ(As("viewer", "POST", "/api/organizations", R"({"name":"V"})").status, 403);
  // The viewer gets a 404, not a 403: reading is open to this role, and only the organisation is
  // missing.
  Reply unknown = As("viewer", "GET", "/api/organizations/org_none");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.value("error", ""), "no such organization");
}

TEST_F(OrganizationsAPITest, NameKindAndStatus) {
  const std::string acme = Create({{"name", "Acme"}});
  const std::string res = Create({{"name", "Resell"}, {"kind", "reseller"}});
  // Neither an empty object nor a name of blanks is a rename, which the event count of 0 confirms.
  EXPECT_EQ(Call("PATCH", "/api/organizations/" + acme, "{}").status, 200);
  EXPECT_EQ(Call("PATCH", "/api/organizations/" + acme, R"({"name":"   "})").status, 200);
  EXPECT_EQ(Detail(acme)["organization"]["name"], "Acme");
  EXPECT_EQ(Events("org.renamed"), 0);
  EXPECT_EQ(Call("PATCH", "/api/organizations/" + acme, R"({"name":" Acme Ltd "})").status, 200);
  EXPECT_EQ(Detail(acme)["organization"]["name"], "Acme Ltd");

  // A reseller with a customer cannot become a customer; the kind refused
  // stops the rename.
  const std::string cust = Create({{"name", "Cust"}});
  Reply attached = Call("POST", "/api/organizations/" + res + "/customers", nlohmann::json{{"customer_org", cust}}.dump());
  ASSERT_EQ(attached.status, 200) << attached.text;
  Reply refused = Call("PATCH", "/api/organizations/" + res, R"({"kind":"customer","name":"Renamed"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.value("error", ""),
            "store: invalid plan spec: this reseller still has customers attached \u2014 detach them first");
  EXPECT_EQ(Detail(res)["organization"]["name"], "Resell");
  // Two writes: an accepted kind change stays when the rename after it is
  // refused (here: a rename in the same millisecond took its event's key).
  const std::string other = Create({{"name", "Other"}});
  ASSERT_FALSE(objects_->accounts.UpdateOrgName(ctx_, other, "First", "test"));
  // Sent through the client and not through As, which would move the clock by a millisecond and so
  // remove the clash.
  Reply half = console_->client().Call("PATCH", "/api/organizations/" + other, cookies_["admin"],
                                       R"({"kind":"reseller","name":"Second"})");
  EXPECT_EQ(half.status, 409) << half.text;
  nlohmann::json kept = Detail(other)["organization"];
  EXPECT_EQ(kept["kind"], "reseller");
  EXPECT_EQ(kept["name"], "First");

  EXPECT_EQ(Call("POST", "/api/organizations/" + acme + "/suspend").status, 200);
  EXPECT_EQ(Detail(acme)["organization"]["status"], "suspended");
  EXPECT_EQ(Call("POST", "/api/organizations/" + acme + "/resume").status, 200);
  EXPECT_EQ(Detail(acme)["organization"]["status"], "active");
  EXPECT_EQ(Call("POST", "/api/organizations/org_none/suspend").status, 404);
}

TEST_F(OrganizationsAPITest, LinksAndMembersOnlyUnderTheirOrganization) {
  const std::string res = Create({{"name", "Resell"}, {"kind", "reseller"}});
  const std::string other = Create({{"name", "Other"}, {"kind", "reseller"}});
  const std::string cust = Create({{"name", "Cust"}});
  Reply rel = Call("POST", "/api/organizations/" + res + "/customers", nlohmann::json{{"customer_org", cust}}.dump());
  ASSERT_EQ(rel.status, 200) << rel.text;
  const std::string rel_id = rel.body.value("rel_id", "");
  // cust is attached to res already, so a second reseller is a conflict. With the two roles
  // swapped, as in the next call, it is a bad request instead.
  EXPECT_EQ(Call("POST", "/api/organizations/" + other + "/customers", nlohmann::json{{"customer_org", cust}}.dump())
                .status,
            409);
  EXPECT_EQ(Call("POST", "/api/organizations/" + cust + "/customers", nlohmann::json{{"customer_org", res}}.dump())
                .status,
            400);

  Reply member = Call("POST", "/api/organizations/" + cust + "/members", R"({"email":"ann@cust.test","name":"Ann"})");
  ASSERT_EQ(member.status, 200) << member.text;
  const std::string member_id = member.body.value("member_id", "");
  EXPECT_EQ(Detail(cust)["members"][0]["member_role"], "member");
  EXPECT_EQ(Call("POST", "/api/organizations/" + cust + "/members", R"({"email":"ann@cust.test"})").status, 409);
  EXPECT_EQ(Call("POST", "/api/organizations/" + cust + "/members", R"({"email":"","role":"owner"})").status, 400);

  // Under another organisation's path nothing is removed.
  struct Case {
    std::string name;
    std::string path;
    int status;
  };
  // The order counts: the wrong paths run while the link and the member still exist, so their 404
  // comes from the path and not from a missing row. The link can be removed from its customer's
  // end as well; once gone, it is a 404 under its reseller too.
  const std::vector<Case> cases = {
      {"a link under another reseller", "/api/organizations/" + other + "/customers/" + rel_id, 404},
      {"a member under another organisation", "/api/organizations/" + res + "/members/" + member_id, 404},
      {"an unknown link", "/api/organizations/" + res + "/customers/rel_none", 404},
      {"a link under its customer", "/api/organizations/" + cust + "/customers/" + rel_id, 200},
      {"the link again", "/api/organizations/" + res + "/customers/" + rel_id, 404},
      {"a member under its organisation", "/api/organizations/" + cust + "/members/" + member_id, 200},
  };
  // Links count only while active, members while their row exists. The sum may therefore fall by
  // one on a 200 and must not move on a 404.
  auto kept = [&] {
    return Rows("SELECT count(*) FROM org_relationship WHERE status = 'active'") +
           Rows("SELECT count(*) FROM org_members");
  };
  for (const Case& c : cases) {
    const int64_t before = kept();
    Reply r = Call("DELETE", c.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(kept(), c.status == 404 ? before : before - 1) << c.name;
  }
  EXPECT_EQ(Detail(cust)["providers"], nlohmann::json::array());
  EXPECT_EQ(Detail(cust)["members"], nlohmann::json::array());
}

TEST_F(OrganizationsAPITest, Logins) {
  const std::string acme = Create({{"name", "Acme"}});
  // One owner and one member, so that demoting or removing the owner meets the rule about the last
  // one.
  AddLogin(acme, "owner@acme.test", "owner");
  AddLogin(acme, "m@acme.test", "member");
  const std::string path = "/api/organizations/" + acme + "/logins/";
  struct Case {
    std::string name;
    std::string login;
    std::string body;
    int status;
    std::string error;
  };
  // 7 bytes is one below the minimum and 8 just enough; 73 passes the handler's check but not the
  // hashing. The oversized body comes after the name Max was set, so finding Max later shows that
  // it wrote nothing.
  const std::vector<Case> cases = {
      {"a 7-byte password", "m@acme.test", R"({"role":"member","password":"1234567"})", 400,
       "password must be at least 8 characters"},
      {"a 73-byte password", "m@acme.test", R"({"role":"member","password":")" + std::string(73, 'p') + "\"}", 400,
       "password rejected"},
      {"no role", "m@acme.test", R"({"name":"M"})", 400,
       "store: member requires an email and a role of owner|admin|member: role must be owner|admin|member"},
      {"another organisation's login", "nobody@acme.test", R"({"role":"member"})", 400,
       "store: invalid plan spec: no such login on this organization"},
      {"the only owner demoted", "owner@acme.test", R"({"role":"member"})", 409,
       "store: the organization must keep at least one owner login"},
      {"a new password of 8 bytes", "m@acme.test", R"({"role":"admin","name":"Max","password":"12345678"})", 200, ""},
      {"the name left out clears it", "owner@acme.test", R"({"role":"owner"})", 200, ""},
      {"a body beyond 4,096 bytes", "m@acme.test", R"({"role":"admin","name":")" + std::string(4096, 'n') + "\"}",
       400, "bad request"},
  };
  for (const Case& c : cases) {
    Reply r = As("operator", "PATCH", path + c.login, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    // A successful reply has no error key, so value() gives the empty string the table holds for
    // it.
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
  nlohmann::json users = Detail(acme)["users"];
  ASSERT_EQ(users.size(), 2u);
  for (const nlohmann::json& u : users) {
    if (u["username"] == "owner@acme.test") {
      // A cleared name is left out of the JSON altogether instead of being sent empty.
      EXPECT_FALSE(u.contains("name")) << u;
    }
    if (u["username"] == "m@acme.test") {
      EXPECT_EQ(u["role"], "admin");
      EXPECT_EQ(u["name"], "Max");
    }
  }
  // The member goes first, which makes the owner the last login, and that one cannot be removed.
  EXPECT_EQ(As("operator", "DELETE", path + "m@acme.test").status, 200);
  Reply last = As("operator", "DELETE", path + "owner@acme.test");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body.value("error", ""), orgs::ErrOrgKeepLogin.message());
}

TEST_F(OrganizationsAPITest, CreditAndCreditPolicy) {
  const std::string acme = Create({{"name", "Acme"}});
  const std::string credit = "/api/organizations/" + acme + "/credit";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // The first four are stopped by the handler, all with its one message. The last two have a valid
  // amount and get as far as the service, which wants a well-formed request id.
  const std::vector<Case> refused = {
      {"no amount", R"({"reason":"x","request_id":"r1"})", 400, "a positive amount is required"},
      {"zero", R"({"amount_minor":0,"request_id":"r1"})", 400, "a positive amount is required"},
      {"negative", R"({"amount_minor":-5,"request_id":"r1"})", 400, "a positive amount is required"},
      {"not JSON", "amount", 400, "a positive amount is required"},
      {"no request id", R"({"amount_minor":150})", 400, "store: invalid plan spec"},
      {"a malformed request id", R"({"amount_minor":150,"request_id":"a b"})", 400, "store: invalid plan spec"},
  };
  for (const Case& c : refused) {
    Reply r = As("operator", "POST", credit, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM credits"), 0);

  // A retried grant books once.
  Reply first = As("operator", "POST", credit, R"({"amount_minor":150,"reason":"  goodwill ","request_id":"grant-1"})");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["ok"], true);
  Reply again = As("operator", "POST", credit, R"({"amount_minor":150,"reason":"  goodwill ","request_id":"grant-1"})");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["credit_id"], first.body["credit_id"]);
  EXPECT_EQ(Rows("SELECT count(*) FROM credits"), 1);
  EXPECT_EQ(Rows("SELECT count(*) FROM financial_ledger WHERE org_id = " + Lit(acme)), 1);
  EXPECT_EQ(Rows("SELECT count(*) FROM credits WHERE reason = 'goodwill'"), 1);
  // Credit counts against what is owed, so a grant of 150 to an organisation with no charges shows
  // as -150. It would be -300 if the retry had booked again.
  EXPECT_EQ(Detail(acme)["organization"]["balance_minor"], -150);
  EXPECT_EQ(As("viewer", "POST", credit, R"({"amount_minor":1,"request_id":"v"})").status, 403);

  const std::string limit = "/api/organizations/" + acme + "/credit-limit";
  struct PolicyCase {
    std::string name;
    std::string body;
    int status;
    std::string mode;  // the mode afterwards, or the error
  };
  // Run in order, each accepted case looking at the mode it leaves. 5000 without a mode turns into
  // limited and 0 into prepaid, while prepaid with 5000 contradicts itself and is refused. The
  // last body names a valid mode and fails by its size: the 1024 letters in pad exceed the limit
  // together with the rest.
  const std::vector<PolicyCase> policies = {
      {"a limit without a mode", R"({"credit_limit_minor":5000})", 200, "limited"},
      {"no limit without a mode", R"({"credit_limit_minor":0})", 200, "prepaid"},
      {"a limit with prepaid", R"({"credit_limit_minor":5000,"credit_mode":"prepaid"})", 400,
       "store: invalid plan spec"},
      {"unlimited", R"({"credit_mode":"unlimited"})", 200, "unlimited"},
      {"a body beyond 1,024 bytes", R"({"credit_mode":"prepaid","pad":")" + std::string(1024, 'x') + "\"}", 400,
       "bad request"},
  };
  for (const PolicyCase& c : policies) {
    Reply r = Call("POST", limit, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (c.status == 200) {
      EXPECT_EQ(Detail(acme)["organization"]["credit_mode"], c.mode) << c.name;
    } else {
      // Only the start is compared, so a store error may carry more detail after the text in the
      // table.
      EXPECT_EQ(r.body.value("error", "").substr(0, c.mode.size()), c.mode) << c.name;
    }
  }
  // The operator, who may grant credit, may not set the credit policy.
  EXPECT_EQ(As("operator", "POST", limit, R"({"credit_limit_minor":0})").status, 403);
}

TEST_F(OrganizationsAPITest, BillingCloseAndRetention) {
  const std::string acme = Create({{"name", "Acme"}});
  const std::string base = "/api/organizations/" + acme;
  struct Case {
    std::string name;
    std::string role;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // checked when not empty
  };
  // Reads as one story, so the cases cannot be freely reordered. The 150 granted is the 1.50 that
  // blocks the first close; forfeiting it lets the close through. After the reopening, a close
  // without forfeit_credit works because no credit is left. The purge follows on a closed
  // organisation, and after it both a reopen and a second purge are conflicts.
  const std::vector<Case> cases = {
      {"a country trimmed and upper-cased", "operator", "PUT", base + "/billing",
       R"({"legal_name":" Acme GmbH ","country":" de "})", 200, ""},
      {"a country of three letters", "operator", "PUT", base + "/billing", R"({"country":"DEU"})", 400,
       "store: invalid plan spec: country must be a two-letter code"},
      {"billing not JSON", "operator", "PUT", base + "/billing", "x", 400, "invalid JSON"},
      {"close with an empty body", "admin", "POST", base + "/close", "", 400, "invalid JSON"},
      {"close without a reason", "admin", "POST", base + "/close", "{}", 400,
       "store: invalid plan spec: a reason is required"},
      {"close refused to an operator", "operator", "POST", base + "/close", R"({"reason":"x"})", 403, ""},
      {"credit to forfeit", "operator", "POST", base + "/credit", R"({"amount_minor":150,"request_id":"c1"})", 200,
       ""},
      {"a preflight names the credit", "operator", "GET", base + "/close-preflight", "", 200, ""},
      {"close keeping the credit", "admin", "POST", base + "/close", R"({"reason":"done"})", 409,
       "store: organization cannot close yet: unspent credit of 1.50 \u2014 forfeit it or refund it first"},
      {"close forfeiting it", "admin", "POST", base + "/close", R"({"reason":"done","forfeit_credit":true})", 200, ""},
      {"suspend a closed organisation", "operator", "POST", base + "/suspend", "", 409,
       "store: organization is closed: reopen it first"},
      {"reopen refused to an operator", "operator", "POST", base + "/reopen", "", 403, ""},
      {"reopen", "admin", "POST", base + "/reopen", "", 200, ""},
      {"close again", "admin", "POST", base + "/close", R"({"reason":"again"})", 200, ""},
      {"purge refused to an operator", "operator", "POST", base + "/purge", "", 403, ""},
      {"purge", "admin", "POST", base + "/purge", "", 200, ""},
      {"reopen what was anonymised", "admin", "POST", base + "/reopen", "", 409, ""},
      {"purge again", "admin", "POST", base + "/purge", "", 409, ""},
      {"retention 3650", "admin", "PUT", "/api/settings/retention", R"({"org_purge_after_days":3650})", 200, ""},
      {"retention 3651", "admin", "PUT", "/api/settings/retention", R"({"org_purge_after_days":3651})", 400,
       "store: invalid plan spec: retention must be 0..3650 days"},
      {"retention -1", "admin", "PUT", "/api/settings/retention", R"({"org_purge_after_days":-1})", 400,
       "store: invalid plan spec: retention must be 0..3650 days"},
      {"retention not a number", "admin", "PUT", "/api/settings/retention", R"({"org_purge_after_days":"30"})", 400,
       "invalid JSON"},
      {"retention refused to an operator", "operator", "GET", "/api/settings/retention", "", 403, ""},
  };
  for (const Case& c : cases) {
    Reply r = As(c.role, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
    }
    // These extra checks hang on the case's name: renaming a case in the table alone would skip
    // them without a failure.
    if (c.name == "a preflight names the credit") {
      EXPECT_EQ(r.body["unspent_credit_minor"], 150) << r.text;
      EXPECT_EQ(r.body["needs_forfeit"], true) << r.text;
    }
    // Looked at right after its own case, before the later ones change the organisation. The keys
    // not sent, such as an address, do not appear.
    if (c.name == "a country trimmed and upper-cased") {
      EXPECT_EQ(Detail(acme)["organization"]["billing"],
                nlohmann::json::parse(R"({"legal_name":"Acme GmbH","country":"DE"})"));
    }
    if (c.name == "retention 3650") {
      EXPECT_EQ(r.body, nlohmann::json::parse(R"({"org_purge_after_days":3650})"));
    }
  }
  // The three refused values came after 3650, so reading it back shows that none of them was
  // stored.
  Reply retention = Call("GET", "/api/settings/retention");
  EXPECT_EQ(retention.body, nlohmann::json::parse(R"({"org_purge_after_days":3650})"));
  // Only the accepted change is audited, once, under the signed-in user and with an empty
  // organisation id because the setting belongs to none.
  EXPECT_EQ(Rows("SELECT count(*) FROM events WHERE event_type = 'settings.retention_updated' AND aggregate = "
                 "'settings' AND aggregate_id = 'retention' AND actor = 'staff-admin' AND org_id = ''"),
            1);
  // Two closes succeeded, but only the first had credit to give up.
  EXPECT_EQ(Events("org.credit_forfeited"), 1);
}

}  // namespace
}  // namespace quarnel::commercial
