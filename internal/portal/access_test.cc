// The portal's guards behind the real console frame: who reaches a portal
// handler, in which order the checks run, and the texts of each refusal.
#include "portal/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/reply.h"
#include "panel/route_table.h"
#include "portal/testing_portal.h"

namespace quarnel::portal {
namespace {

using panel::Caller;

// What the guards yielded, as the handlers answer it. Empty fields are left out of the JSON, so
// {"sub":"sub_own"} is the whole answer of a subscription route.
struct Yielded {
  std::string org{};
  std::string user{};
  std::string sub{};
};
template <class F>
void JsonFields(F& f, Yielded& y) {
  f("org", y.org, json::kOmitEmpty);
  f("user", y.user, json::kOmitEmpty);
  f("sub", y.sub, json::kOmitEmpty);
}

// The request body of the managed writes. No check looks at reason; it gives readJSON something to
// decode into, so that a bad body can fail.
struct Body {
  std::string reason;
};
template <class F>
void JsonFields(F& f, Body& b) {
  f("reason", b.reason);
}

// Portal routes whose handlers do nothing but their guards, in the order
// the portal's handlers call them, and answer what the guards yielded.
class GuardedRoutes : public panel::RouteGroup {
 public:
  explicit GuardedRoutes(const Guards& g) : g_(g) {}
  // Also the feature name by which Routes() picks its rows from the route tables.
  std::string_view Name() const override { return "portal"; }
  std::vector<panel::Route> Routes() override {
    // Shared by the three writes that a paying reseller locks. The order is under test: ownership,
    // then the body, then who pays. A foreign caller with a broken body must get 403 and not 400,
    // and a broken body on one's own subscription is refused before the payer is read.
    auto managedWrite = [this](http::ResponseWriter& w, http::Request& r, const Caller& c) {
      std::optional<std::string> sub = g_.ownedSub(w, r, c);
      if (!sub) return;
      Body body;
      // readJSON is true on failure, after answering 400: the opposite sense to the guard below,
      // which is true when the handler may go on.
      if (panel::readJSON(w, r, body)) return;
      if (!g_.refuseProviderManaged(w, r, *sub)) return;
      panel::writeJSON(w, Yielded{.sub = *sub});
    };
    std::vector<panel::Route> routes = {
        {"GET /api/portal/overview",
         [this](auto& w, auto& r, const Caller& c) {
           if (auto org = g_.customerOrg(w, r, c)) panel::writeJSON(w, Yielded{.org = *org});
         }},
        {"GET /api/portal/subscriptions/{id}/instance",
         [this](auto& w, auto& r, const Caller& c) {
           // No payer check, so this reading route stays open when a reseller pays.
           if (auto sub = g_.ownedSub(w, r, c)) panel::writeJSON(w, Yielded{.sub = *sub});
         }},
        {"POST /api/portal/subscriptions/{id}/cancel", managedWrite},
        {"POST /api/portal/subscriptions/{id}/change-plan", managedWrite},
        {"POST /api/portal/subscriptions/{id}/cancel-now", managedWrite},
        {"POST /api/portal/team",
         [this](auto& w, auto& r, const Caller& c) {
           if (auto in = g_.portalOwnerOrg(w, r, c)) panel::writeJSON(w, Yielded{.org = in->org_id, .user = in->username});
         }},
        {"GET /api/portal/customers",
         [this](auto& w, auto& r, const Caller& c) {
           if (auto org = g_.portalResellerOrg(w, r, c)) panel::writeJSON(w, Yielded{.org = *org});
         }},
        {"PUT /api/portal/billing-identity",
         [this](auto& w, auto& r, const Caller& c) {
           if (auto in = g_.portalManagerOrg(w, r, c)) {
             panel::writeJSON(w, Yielded{.org = in->org_id, .user = in->username});
           }
         }},
    };
    // The frame serves a feature only whole; the portal routes not under
    // test are never called.
    for (const auto* table : {&panel::CoreRoutes(), &panel::CommercialRoutes()}) {
      for (const panel::RouteSpec& row : *table) {
        if (row.feature != Name()) continue;
        // Patterns are compared as whole text, so one spelled otherwise in the list above would
        // get a 501 handler beside it. Rows added by this loop count too, which keeps a pattern
        // found twice from being added twice.
        if (std::none_of(routes.begin(), routes.end(), [&](const panel::Route& r) { return r.pattern == row.pattern; })) {
          // No case expects 501, so a request that lands on one of these fails its test.
          routes.push_back({std::string(row.pattern), [](auto& w, auto&, const Caller&) { panel::writeErr(w, 501, "untested"); }});
        }
      }
    }
    return routes;
  }

 private:
  const Guards& g_;
};

// Adds to the portal fixture the organisations and subscriptions the guards tell apart, and serves
// the guarded routes on its console.
class PortalGuardsTest : public testing::PortalConsoleTest {
 protected:
  void SetUp() override {
    PortalConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    // Three organisations customerOrg must refuse: one suspended, one closed, and org_g, whose row
    // is deleted below once it has a login.
    Org("org_s", "prepaid", 0, false, "suspended");
    Org("org_c", "prepaid", 0, false, "closed");
    Org("org_g");
    for (const char* org : {"org_s", "org_c", "org_g"}) {
      ASSERT_FALSE(logins().AddOrgLogin(ctx_, org, Login(org, "owner"), "", "owner", hash_, "test"));
    }
    // Its logins outlived it.
    Exec("DELETE FROM organizations WHERE org_id='org_g'");
    Plan("plan_a", invoicing::testing::PaidSpec(1000));
    // org_1 owns these three and the payer alone differs: nobody, the owner itself, or the
    // reseller org_r. Only the last makes refuseProviderManaged answer 409.
    Sub("sub_own", {.payer = ""});
    Sub("sub_self", {.payer = "org_1"});
    Sub("sub_res", {.payer = "org_r"});
    // Called on the base class by name, for the form that takes the owner: org_r owns this one, so
    // org_1 must not reach it.
    billing::testing::LedgerDbTest::Sub("sub_foreign", "org_r");
    routes_ = std::make_unique<GuardedRoutes>(*guards_);
    Serve(*routes_);
    // These logins are the fixture's own, so it signs them in itself, after Serve has been given
    // the routes.
    for (const char* org : {"org_s", "org_c", "org_g"}) SignIn(Login(org, "owner"));
  }
  void TearDown() override {
    // The handlers reach the routes_ object through their captured pointer, so the console that
    // serves them goes first, then routes_, then what the base owns.
    console_.reset();
    routes_.reset();
    PortalConsoleTest::TearDown();
  }
  std::unique_ptr<GuardedRoutes> routes_;
};

TEST_F(PortalGuardsTest, EachGuardYieldsOrRefusesInItsOrder) {
  const std::string owner = Login("org_1", "owner"), admin = Login("org_1", "admin"), member = Login("org_1", "member");
  const std::string reseller_owner = Login("org_r", "owner"), reseller_member = Login("org_r", "member");
  const std::string managed = "this subscription is commercially managed by your provider \u2014 ask them for changes";
  const std::string not_yours = "not your subscription";
  const std::string no_customer = "not a customer account";
  const std::string only_owner = "only an owner can manage the team";
  const std::string only_manager = "only an owner or admin of the organization can do this";
  // The login, the request and the expected answer; status decides how want is read, as JSON for
  // 200 and as plain error text otherwise.
  struct Case {
    const char* what;
    std::string as, method, path, body;
    int status;
    std::string want;  // the error, or what the guard yielded as JSON
  };
  // Paired cases carry the order. On sub_own with "{not json", the reseller's owner gets 403 and
  // org_1's owner 400; on sub_res, org_1's owner gets 409 for cancel, change-plan and cancel-now,
  // yet 200 for reading the instance. The role cases walk owner, admin and member over team and
  // billing-identity, where only the admin's answer changes between the two.
  const std::vector<Case> cases = {
      {"an operator is no customer", "operator1", "GET", "/api/portal/overview", "", 403, no_customer},
      {"nor is an admin", "admin1", "GET", "/api/portal/overview", "", 403, no_customer},
      {"a suspended organisation", Login("org_s", "owner"), "GET", "/api/portal/overview", "", 403,
       "this account is suspended \u2014 contact the vendor"},
      {"a suspended organisation reads nothing either", Login("org_s", "owner"), "GET",
       "/api/portal/subscriptions/sub_own/instance", "", 403, "this account is suspended \u2014 contact the vendor"},
      {"a closed organisation", Login("org_c", "owner"), "GET", "/api/portal/overview", "", 403,
       "this account is closed \u2014 contact the vendor"},
      {"an organisation without a row", Login("org_g", "owner"), "GET", "/api/portal/overview", "", 403, no_customer},
      {"a member acts for its organisation", member, "GET", "/api/portal/overview", "", 200, R"({"org":"org_1"})"},
      {"an unknown subscription", owner, "GET", "/api/portal/subscriptions/sub_nope/instance", "", 403, not_yours},
      {"another organisation's subscription", owner, "GET", "/api/portal/subscriptions/sub_foreign/instance", "", 403,
       not_yours},
      {"a non-owner's bad body is refused for ownership first", reseller_owner, "POST",
       "/api/portal/subscriptions/sub_own/cancel", "{not json", 403, not_yours},
      {"the owner's bad body is read after the check", owner, "POST", "/api/portal/subscriptions/sub_own/cancel",
       "{not json", 400, "bad request"},
      {"no payer is not provider-managed", owner, "POST", "/api/portal/subscriptions/sub_own/cancel", "{}", 200,
       R"({"sub":"sub_own"})"},
      {"the owner paying itself is not either", owner, "POST", "/api/portal/subscriptions/sub_self/change-plan", "{}",
       200, R"({"sub":"sub_self"})"},
      {"a reseller-paid cancel", owner, "POST", "/api/portal/subscriptions/sub_res/cancel", "{}", 409, managed},
      {"a reseller-paid change of plan", owner, "POST", "/api/portal/subscriptions/sub_res/change-plan", "{}", 409,
       managed},
      {"a reseller-paid cancel-now", owner, "POST", "/api/portal/subscriptions/sub_res/cancel-now", "{}", 409, managed},
      {"a reseller-paid instance stays open", owner, "GET", "/api/portal/subscriptions/sub_res/instance", "", 200,
       R"({"sub":"sub_res"})"},
      {"the owner manages the team", owner, "POST", "/api/portal/team", "{}", 200,
       R"({"org":"org_1","user":")" + owner + R"("})"},
      {"an admin does not", admin, "POST", "/api/portal/team", "{}", 403, only_owner},
      {"nor does a member", member, "POST", "/api/portal/team", "{}", 403, only_owner},
      {"a customer has no customers", owner, "GET", "/api/portal/customers", "", 403,
       "customers are a reseller feature"},
      {"any login of a reseller has", reseller_member, "GET", "/api/portal/customers", "", 200, R"({"org":"org_r"})"},
      {"an owner manages money", owner, "PUT", "/api/portal/billing-identity", "{}", 200,
       R"({"org":"org_1","user":")" + owner + R"("})"},
      {"so does an admin", admin, "PUT", "/api/portal/billing-identity", "{}", 200,
       R"({"org":"org_1","user":")" + admin + R"("})"},
      {"a member does not", member, "PUT", "/api/portal/billing-identity", "{}", 403, only_manager},
      {"nor does staff", "operator1", "PUT", "/api/portal/billing-identity", "{}", 403, no_customer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel::testing::Reply got = Call(c.as, c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << got.text;
    if (c.status == 200) {
      // Compared as parsed JSON, so key order does not matter, but an extra or missing key fails.
      EXPECT_EQ(got.body, nlohmann::json::parse(c.want));
    } else {
      EXPECT_EQ(got.body, (nlohmann::json{{"error", c.want}}));
    }
  }
}

}  // namespace
}  // namespace quarnel::portal
