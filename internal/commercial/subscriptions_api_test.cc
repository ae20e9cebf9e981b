// The operator's subscription routes over a real database, behind the real
// console frame and signed in as staff.
#include "commercial/subscriptions_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/password.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "panel/reply.h"
#include "panel/route_table.h"
#include "portal/testing_portal.h"
#include "store/errors.h"
#include "testing/engine_db.h"
#include "users/store.h"

namespace quarnel::commercial {
namespace {

using dovrindb::Lit;
using invoicing::testing::kApril;
using invoicing::testing::kDay;
using invoicing::testing::kTenDaysLeft;
using nlohmann::json;

// Each test starts with two paid plans, plan_a at 1000 and plan_b at 2000, and plan_free, and
// calls the routes through the console that Serve puts in front of api_.
class SubscriptionsAPITest : public portal::testing::PortalConsoleTest {
 protected:
  void SetUp() override {
    PortalConsoleTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // lines below would run on a fixture that is only half built.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO plan_groups (group_id, name, sort, created, updated) VALUES ('pg_1','Web',7,1,2)");
    Plan("plan_a", invoicing::testing::PaidSpec(1000));
    Plan("plan_b", invoicing::testing::PaidSpec(2000));
    Plan("plan_free", invoicing::testing::FreeSpec());
    // The struct holds references into changes_, so api_ must not outlive what the base fixture
    // owns.
    api_ = std::make_unique<SubscriptionsAPI>(SubscriptionServices{.views = changes_->invoicing.subs.views,
                                                                   .lifecycle = changes_->invoicing.subs.lifecycle,
                                                                   .cycle = changes_->invoicing.cycle,
                                                                   .plan_changes = changes_->ops,
                                                                   .cancellations = changes_->invoicing.cancellations,
                                                                   .signup = changes_->signup.signup});
    Serve(*api_);
  }
  void TearDown() override {
    // The console serves the routes of api_, so it goes first; api_ goes next, before the base
    // tears down the services it borrows.
    console_.reset();
    api_.reset();
    PortalConsoleTest::TearDown();
  }

  // Signs in as operator1. Cases that depend on the role or on who acts use Call with another user
  // instead.
  panel::testing::Reply Op(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call("operator1", method, path, body);
  }
  // Counts credit notes as well, since they are rows of invoices with a negative total.
  int64_t Invoices(const std::string& sub) { return Count("SELECT count(*) FROM invoices WHERE sub_id=" + Lit(sub)); }
  int64_t Subscriptions() { return Count("SELECT count(*) FROM subscriptions"); }

  std::unique_ptr<SubscriptionsAPI> api_;
};

// Thirty subscriptions created a minute apart from kApril on, sub_00 the
// oldest; and one whose id is "summary".
TEST_F(SubscriptionsAPITest, ListQueriesAndTheLiteralSummary) {
  // The padding makes text order equal creation order, sub_09 before sub_10, so sorting by id and
  // by date can both be checked against known ends of the list.
  for (int i = 0; i < 30; ++i) Sub((i < 10 ? "sub_0" : "sub_") + std::to_string(i), {.created = kApril + i * 60'000});
  // Created a day before kApril, it comes first by date; by id it comes last, since "su" is
  // followed by "m" here and by "b" in the others.
  Sub("summary", {.created = kApril - kDay});
  const int64_t all = 31;
  auto ids = [](const json& page) {
    std::vector<std::string> out;
    for (const json& s : page["subscriptions"]) out.push_back(s["sub_id"].get<std::string>());
    return out;
  };
  struct Case {
    std::string query;
    // Length of the returned page; the total is checked apart from it.
    size_t rows;
    std::string first;  // empty: not checked
  };
  // A page holds 25 rows by default, and a negative or non-numeric limit falls back to that, while
  // 0 and 500 both return all 31. An empty from sets no bound. The upper bound is exclusive:
  // sub_01 was created exactly at kApril + 60'000 and is left out, so the range holds sub_00
  // alone.
  const Case cases[] = {
      {"", 25, "sub_29"},
      {"?limit=0", 31, ""},
      {"?limit=500", 31, ""},
      {"?limit=-3", 25, ""},
      {"?limit=abc", 25, ""},
      {"?limit=1", 1, "sub_29"},
      {"?offset=100", 0, ""},
      {"?sort=period&limit=1", 1, "sub_29"},         // not a key of this list: newest first
      {"?sort=sub&dir=DESC&limit=1", 1, "sub_00"},   // upper case is no direction: ascending
      {"?sort=sub&dir=desc&limit=1", 1, "summary"},
      {"?sort=created&dir=asc&limit=1", 1, "summary"},
      {"?from=", 25, ""},
      {Format("?from=%d&to=%d", kApril, kApril + 60'000), 1, "sub_00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = Op("GET", "/api/subscriptions" + c.query);
    ASSERT_EQ(got.status, 200) << got.text;
    ASSERT_EQ(got.body["subscriptions"].size(), c.rows);
    // A from that starts with the digit 1 marks the range query, whose total is not held to 31.
    // The page beyond the end is not exempt: it has no rows but must still report all 31.
    if (c.query.find("from=1") == std::string::npos) {
      EXPECT_EQ(got.body["total"], all);
    }
    // Also keeps the index below off an empty vector: the offset=100 case expects no rows and
    // names no first id.
    if (!c.first.empty()) {
      EXPECT_EQ(ids(got.body)[0], c.first);
    }
  }
  // The size check in the loop cannot tell null from an empty array, as both have size 0, so the
  // array itself is compared here.
  EXPECT_EQ(Op("GET", "/api/subscriptions?offset=100").body["subscriptions"], json::array());

  // A negative bound is refused, unlike the empty one above, which is ignored.
  auto bad = Op("GET", "/api/subscriptions?from=-1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "from/to must be epoch milliseconds");

  auto summary = Op("GET", "/api/subscriptions/summary");
  ASSERT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body["total"], all);
  EXPECT_EQ(summary.body["active"], all);
  // A subscription with the id "summary" exists, so the detail route would answer 200 here too;
  // only the missing "subscription" key shows which handler replied.
  EXPECT_FALSE(summary.body.contains("subscription")) << "the literal path beats {id}";
  EXPECT_EQ(Op("GET", "/api/subscriptions/summary?to=x").status, 400);

  auto detail = Op("GET", "/api/subscriptions/sub_03");
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["subscription"]["sub_id"], "sub_03");
  auto unknown = Op("GET", "/api/subscriptions/sub_nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "no such subscription");
}

// Posts one body per row and checks that a refused one adds no subscription, then repeats a single
// sale with the same and with changed content.
TEST_F(SubscriptionsAPITest, CreateBodiesAndRequestIDs) {
  const std::string required = "owner_org and plan_id are required";
  const std::string no_request = "a request_id of 1 to 128 letters, digits, underscores or hyphens is required";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;  // or, on 200, the billed flag stored
  };
  // Each row that sells has its own request id, because a repeated one would return the earlier
  // sale instead of testing the body. A body that is not JSON gets the same answer as one without
  // owner and plan; so does the 17 KiB one, although it names both. For plan_free the stored flag
  // is 0 even though the request asks for billing.
  const Case cases[] = {
      {"billed absent", R"({"owner_org":"org_1","plan_id":"plan_a","request_id":"s-1"})", 200, "1"},
      {"billed null", R"({"owner_org":"org_1","plan_id":"plan_a","billed":null,"request_id":"s-2"})", 200, "1"},
      {"billed false", R"({"owner_org":"org_1","plan_id":"plan_a","billed":false,"request_id":"s-3"})", 200, "0"},
      {"a plan without billing", R"({"owner_org":"org_1","plan_id":"plan_free","billed":true,"request_id":"s-4"})",
       200, "0"},
      {"payer empty", R"({"owner_org":"org_1","payer_org":"","plan_id":"plan_a","request_id":"s-5"})", 200, "1"},
      {"owner empty", R"({"owner_org":"","plan_id":"plan_a","request_id":"s-6"})", 400, required},
      {"no plan", R"({"owner_org":"org_1","request_id":"s-7"})", 400, required},
      {"not JSON", "{owner", 400, required},
      {"a 17 KiB body", R"({"owner_org":"org_1","plan_id":"plan_a","request_id":"s-8","pad":")" +
                            std::string(17 * 1024, 'x') + R"("})",
       400, required},
      {"no request id", R"({"owner_org":"org_1","plan_id":"plan_a"})", 400, no_request},
      {"a request id with a dot", R"({"owner_org":"org_1","plan_id":"plan_a","request_id":"s.9"})", 400, no_request},
      {"an unknown plan", R"({"owner_org":"org_1","plan_id":"plan_x","request_id":"s-10"})", 404,
       "store: no such plan: no such plan"},
      {"an unknown owner", R"({"owner_org":"org_x","plan_id":"plan_a","request_id":"s-11"})", 404,
       "store: no such organization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = Subscriptions();
    auto got = Op("POST", "/api/subscriptions", c.body);
    ASSERT_EQ(got.status, c.status) << got.text;
    if (c.status != 200) {
      EXPECT_EQ(got.body["error"], c.error);
      // Compared with the count taken just before the call, because earlier rows of the table have
      // already added subscriptions.
      EXPECT_EQ(Subscriptions(), before);
      continue;
    }
    const std::string sub = got.body["sub_id"];
    // On success the error column holds the expected flag as text, so "1" is compared as the
    // number 1.
    EXPECT_EQ(SubNumber(sub, "billed"), std::stoll(c.error));
    EXPECT_EQ(SubText(sub, "owner_org"), "org_1");
  }
  // operator1 has already used this request id, and another actor reusing one gets 409, as shown
  // below. The 403 therefore shows that the role is checked before the request id.
  EXPECT_EQ(Call("viewer1", "POST", "/api/subscriptions", cases[0].body).status, 403);

  // One request id sells once; another sale under it is refused.
  const std::string sale = R"({"owner_org":"org_1","plan_id":"plan_a","request_id":"sale-1"})";
  auto first = Op("POST", "/api/subscriptions", sale);
  ASSERT_EQ(first.status, 200) << first.text;
  // Taken after the first sale, so the replay and both refusals below must leave exactly this
  // count.
  const int64_t sold = Subscriptions();
  auto again = Op("POST", "/api/subscriptions", sale);
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["sub_id"], first.body["sub_id"]);
  EXPECT_EQ(Subscriptions(), sold);
  // Same actor and request id but plan_b instead of plan_a: the id is bound to the content of the
  // sale, so this is a conflict and not a replay.
  auto other = Op("POST", "/api/subscriptions", R"({"owner_org":"org_1","plan_id":"plan_b","request_id":"sale-1"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], store::ErrRequestIDReused.message());
  auto other_actor = Call("admin1", "POST", "/api/subscriptions", sale);
  EXPECT_EQ(other_actor.status, 409) << "another actor is another sale";
  EXPECT_EQ(Subscriptions(), sold);
}

// Takes one subscription from active to suspended, back to active and on to terminated; the steps
// build on each other and cannot be reordered.
TEST_F(SubscriptionsAPITest, LifecycleActions) {
  Sub("sub_1");
  auto suspend = Op("POST", "/api/subscriptions/sub_1/suspend");
  ASSERT_EQ(suspend.status, 200) << suspend.text;
  EXPECT_EQ(suspend.body, (json{{"ok", true}}));
  EXPECT_EQ(SubText("sub_1", "status"), "suspended");
  // The suspend call had no body, so the hold is stored with an empty reason rather than refused.
  EXPECT_EQ(Count("SELECT count(*) FROM subscription_holds WHERE sub_id='sub_1' AND reason=''"), 1);
  // The second resume finds the subscription active already and still answers 200, so a client may
  // repeat the call; terminate below behaves the same way.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Op("POST", "/api/subscriptions/sub_1/resume").status, 200) << i;
  EXPECT_EQ(SubText("sub_1", "status"), "active");
  EXPECT_EQ(Op("POST", "/api/subscriptions/sub_1/terminate").status, 403) << "terminate is an admin's";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Call("admin1", "POST", "/api/subscriptions/sub_1/terminate").status, 200) << i;
  EXPECT_EQ(SubText("sub_1", "status"), "terminated");
  // Suspending worked without a reason above, so the 409 comes from the terminated status and not
  // from the body.
  auto terminated = Op("POST", "/api/subscriptions/sub_1/suspend", R"({"reason":"late"})");
  EXPECT_EQ(terminated.status, 409);
  EXPECT_EQ(terminated.body["error"], "store: subscription is terminated");
  EXPECT_EQ(Op("POST", "/api/subscriptions/sub_nope/activate").status, 404);
}

// Billing by hand twice within one period must return the same invoice and charge once.
TEST_F(SubscriptionsAPITest, BillNowBooksOncePerPeriod) {
  Sub("sub_b", {.plan = "plan_a"});
  // The clock stays here for both calls, so they fall into the same period.
  clock_.Set(kApril + kDay);
  auto first = Op("POST", "/api/subscriptions/sub_b/invoice");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["total_minor"], 1000);
  auto again = Op("POST", "/api/subscriptions/sub_b/invoice");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["invoice_id"], first.body["invoice_id"]);
  EXPECT_EQ(Invoices("sub_b"), 1);
  // The ledger is checked besides the invoice count, because a second charge booked on the same
  // invoice would leave that count at 1.
  EXPECT_EQ(LedgerOf(first.body["invoice_id"].get<std::string>()), (std::vector<std::string>{"charge 1000"}));
}

// Moves a billed subscription from plan_a to the dearer plan_b, then sends the same request again
// as the same and as another actor.
TEST_F(SubscriptionsAPITest, ChangePlanAndItsReplay) {
  BilledSub("sub_c", {.plan = "plan_a"});
  // The change happens with part of the paid period left, and the checks below rely on it
  // producing an invoice.
  clock_.Set(kTenDaysLeft);
  auto options = Op("GET", "/api/subscriptions/sub_c/plan-options");
  ASSERT_EQ(options.status, 200) << options.text;
  ASSERT_EQ(options.body["options"].size(), 2u);  // plan_b and plan_free
  EXPECT_EQ(options.body["group"]["group_id"], "pg_1");

  // The request id is missing, has a dot or has a space. All three get the store's plan spec
  // error, not the message that the create route uses for a bad request id.
  for (const char* body : {R"({"plan_id":"plan_b"})", R"({"plan_id":"plan_b","request_id":"a.b"})",
                           R"({"plan_id":"plan_b","request_id":"a b"})"}) {
    auto got = Op("POST", "/api/subscriptions/sub_c/change-plan", body);
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(got.body["error"], "store: invalid plan spec") << body;
  }
  const std::string change = R"({"plan_id":"plan_b","request_id":"chg-1"})";
  auto first = Op("POST", "/api/subscriptions/sub_c/change-plan", change);
  ASSERT_EQ(first.status, 200) << first.text;
  // Two empty ids would compare equal, so without this check the replay comparison below could
  // pass with no invoice at all.
  ASSERT_NE(first.body["invoice_id"], "");
  const int64_t invoices = Invoices("sub_c");
  auto again = Op("POST", "/api/subscriptions/sub_c/change-plan", change);
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["invoice_id"], first.body["invoice_id"]);
  EXPECT_EQ(Invoices("sub_c"), invoices) << "a replay charges nothing more";
  // Same id and same body, but sent by admin1: the actor is part of what a request id stands for,
  // as with a sale.
  auto other = Call("admin1", "POST", "/api/subscriptions/sub_c/change-plan", change);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"], store::ErrRequestIDReused.message());
}

// Checks the reason on both routes first, then cancels for real, so the refusals run against a
// subscription that is still active.
TEST_F(SubscriptionsAPITest, CancelNowAndDeclineNeedAReason) {
  BilledSub("sub_x", {.plan = "plan_a"});
  clock_.Set(kTenDaysLeft);
  // sub_x is an active subscription, yet decline also answers with the missing reason, so that
  // check comes before any on the signup itself.
  for (const char* path : {"/api/subscriptions/sub_x/cancel-now", "/api/signups/sub_x/decline"}) {
    for (const char* body : {R"({"reason":"   "})", "{}"}) {
      auto got = Op("POST", path, body);
      EXPECT_EQ(got.status, 400) << path << body;
      EXPECT_EQ(got.body["error"], "a reason is required \u2014 it goes on the books");
    }
  }
  // None of the four refused calls, two routes with two bodies each, has touched the subscription.
  EXPECT_EQ(SubText("sub_x", "status"), "active");
  auto cancel = Op("POST", "/api/subscriptions/sub_x/cancel-now", R"({"reason":" moving "})");
  ASSERT_EQ(cancel.status, 200) << cancel.text;
  EXPECT_EQ(SubText("sub_x", "status"), "terminated");
  // Counted after the cancellation, so it includes the credit note, which is the one invoice with
  // a negative total.
  const int64_t invoices = Invoices("sub_x");
  EXPECT_EQ(Count("SELECT count(*) FROM invoices WHERE sub_id='sub_x' AND total_minor < 0"), 1);
  auto again = Op("POST", "/api/subscriptions/sub_x/cancel-now", R"({"reason":"moving"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Invoices("sub_x"), invoices) << "one credit note";
  // The event key ends in the time of the cancellation, so the clock must not move between the
  // call and this lookup.
  const std::string booked = EventData(Format("sub:sub_x:cancelled_now:%d", kTenDaysLeft));
  // The search text includes the quotes and both spaces, so a trimmed "moving" would not match.
  // Only the check for a blank reason ignores spaces.
  EXPECT_NE(booked.find(R"(" moving ")"), std::string::npos) << "the reason goes on untrimmed: " << booked;

  auto pending = Op("GET", "/api/signups/pending");
  ASSERT_EQ(pending.status, 200);
  // With nothing pending the reply carries an empty array, not null or a missing key.
  EXPECT_EQ(pending.body, (json{{"pending", json::array()}}));
}

// A route that answers with the error its id names, as a change of plan
// would meet it.
class PlanChangeErrors : public panel::RouteGroup {
 public:
  // Takes the feature name of SubscriptionsAPI, so the route rows selected below are those of the
  // real subscription routes.
  std::string_view Name() const override { return "subscriptions.operator"; }
  std::vector<panel::Route> Routes() override {
    auto answer = [](http::ResponseWriter& w, http::Request& r, const panel::Caller&) {
      const std::string_view id = r.PathValue("id");
      // The default matches none of the known errors, and its text names an internal host so that
      // the test can see that it does not reach the reply.
      Error err = Error::New("connection reset by db.internal");
      if (id == "delivering") err = Errorf("%w", store::ErrDeliveryInProgress);
      if (id == "completing") err = Errorf("%w: issue failed", store::ErrPlanChangePending);
      if (id == "retired") err = store::ErrPlanRetired;
      writePlanChangeError(w, r, err);
    };
    // The frame serves a feature only whole: every row answers alike.
    std::vector<panel::Route> routes;
    // Patterns are taken from the route tables rather than written out, so a route added to the
    // feature there is covered without a change here.
    for (const auto* table : {&panel::CoreRoutes(), &panel::CommercialRoutes()}) {
      for (const panel::RouteSpec& row : *table) {
        if (row.feature == Name()) routes.push_back({std::string(row.pattern), answer});
      }
    }
    return routes;
  }
};

// Needs only a store for the user and the session: the stub picks its error from the path, so no
// plans or subscriptions are set up.
class PlanChangeErrorTest : public quarnel::testing::StoreDbTest {};

TEST_F(PlanChangeErrorTest, DeliveryInProgressAloneCarriesACode) {
  // CreateUser returns an Error, which is false on success. The operator role is enough to reach
  // change-plan.
  ASSERT_FALSE(users::UserStore(*st_).CreateUser(ctx_, "op", "", "", "operator", *auth::HashPassword("pw-1"), "t"));
  panel::Sessions sessions(*st_, "test session key", true, SystemTime());
  // Declared before the console that serves it, so it is destroyed after it.
  PlanChangeErrors group;
  panel::testing::GroupConsole console(sessions, *st_, group);
  const std::string cookie = console.client().Login("op", "pw-1");
  struct Case {
    std::string id;
    int status;
    json body;
  };
  // The whole body is compared, so an extra key fails a row. "delivering" and "completing" are
  // both 503 but only the first has a code; "unclassified" must show the general text and nothing
  // of the original message.
  const Case cases[] = {
      {"delivering", 503, {{"code", "plan_change_pending"}, {"error", store::ErrDeliveryInProgress.message()}}},
      {"completing", 503, {{"error", store::ErrPlanChangePending.message() + ": issue failed"}}},
      {"retired", 409, {{"error", store::ErrPlanRetired.message()}}},
      {"unclassified", 502, {{"error", "internal error"}}},
  };
  for (const Case& c : cases) {
    auto got = console.client().Call("POST", "/api/subscriptions/" + c.id + "/change-plan", cookie, "{}");
    EXPECT_EQ(got.status, c.status) << c.id;
    EXPECT_EQ(got.body, c.body) << c.id;
    EXPECT_TRUE(got.text.ends_with("\n")) << c.id;
  }
}

}  // namespace
}  // namespace quarnel::commercial
