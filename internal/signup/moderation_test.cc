/*
 * Runs the decline and the pending list against a test database and checks the report, the stored
 * rows and the events they leave behind. Most tests create a waiting signup through the real
 * self-signup path, change its state, decline it and then read the tables directly. The race tests
 * use a second store with a hook on its statements, so that a competing call through the ordinary
 * store lands in the middle of a decline. Last come the order of the pending list and its
 * behaviour when name lookups fail.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/store.h"
#include "invoicing/payments_store.h"
#include "orgs/close.h"
#include "signup/store.h"
#include "signup/testing_signup.h"
#include "store/cells.h"
#include "subscriptions/store.h"
#include "users/store.h"

namespace quarnel::signup {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// Base time in milliseconds. Tests set the clock to offsets from it, so that creation times and
// the dedupe key can be predicted.
constexpr int64_t kT0 = 1700000000000;

// Adds two zones, two moderated plans and small readers of the tables to the signup fixture.
// plan_gone exists so that one test can delete it without touching plan_mod.
class ModerationTest : public testing::SignupDbTest {
 protected:
  void SetUp() override {
    SignupDbTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    RegisterCoreDisk();
    Zone("zone_a", "a.example.com");
    Zone("zone_b", "b.example.com");
    Plan("plan_mod", ModeratedSpec(), "active", 1, "Moderated");
    Plan("plan_gone", ModeratedSpec(), "active", 1, "Gone");
  }

  // A moderated FreeSpec on both zones, so that a subdomain is reserved in
  // each.
  static plans::PlanSpec ModeratedSpec() {
    // Moderation is what makes a self-signup stop in the pending state instead of going active.
    plans::PlanSpec spec = FreeSpec({"zone_a", "zone_b"});
    spec.Settings.SignupModeration = true;
    return spec;
  }

  // A moderated self-signup left waiting.
  SignupResult Waiting(const std::string& email, const std::string& subdomain = "",
                       const std::string& plan = "plan_mod") {
    SignupRequest req;
    req.PasswordHash = "$2b$10$hash";
    req.Subdomain = subdomain;
    req.Actor = "signup:test";
    auto r = signup().SelfSignup(ctx_, plan, "Org of " + email, email, req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // EXPECT_TRUE records a failure but goes on, and a failed result holds no value to
    // dereference. The caller then gets an empty SignupResult.
    if (!r.ok()) return {};
    EXPECT_EQ(r->Status, kSignupPending);
    return *r;
  }
  // An organisation made by staff instead of by a signup, and so one without a login.
  std::string Org(const std::string& name) {
    auto id = accounts::OrgStore(*st_).CreateOrganization(ctx_, name, accounts::kOrgCustomer, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  const subscriptions::LifecycleStore& lifecycle() { return objects().orgs.subs.lifecycle; }

  std::string SubStatus(const std::string& sub) {
    auto col = Column("SELECT status FROM subscriptions WHERE sub_id=" + Lit(sub));
    return col.empty() ? "<none>" : col[0];
  }
  // The column name goes into the SQL as it is, since an identifier cannot be a quoted literal;
  // only the id passes through Lit. Callers pass fixed column names.
  std::string OrgColumn(const std::string& org, const std::string& column) {
    auto col = Column(Format("SELECT %s FROM organizations WHERE org_id=%s", column, Lit(org)));
    return col.empty() ? "<none>" : col[0];
  }
  int64_t Records(const std::string& sub) { return Count("SELECT count(*) FROM dns_records WHERE sub_id=" + Lit(sub)); }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
};

TEST_F(ModerationTest, DeclineEdgeCases) {
  // One decline: arrange prepares the data, the loop at the end makes the call and compares the
  // message, and check looks at what is left.
  struct Case {
    const char* name;
    // Fills the SignupResult for check and returns the id separately, so that a case can name a
    // subscription that was never created.
    std::function<std::string(SignupResult&)> arrange;  // the subscription to decline
    std::string reason;
    std::string error;  // the whole message; empty: success
    // May be null when the error message is all there is to test.
    std::function<void(const SignupDecline&, const SignupResult&)> check;
  };
  // Shared by the two lambdas of the first case: arrange stores the count after the signup has
  // written its own events, and check compares against it.
  int64_t events_before = 0;
  const Case cases[] = {
      {"a reason of blanks only",
       [&](SignupResult& s) {
         s = Waiting("blank@example.com");
         events_before = Count("SELECT count(*) FROM events");
         return s.SubID;
       },
       " \t ",
       "store: invalid plan spec: a reason is required",
       [&](const SignupDecline& d, const SignupResult& s) {
         // The blank reason is refused before the subscription is read, so the report still holds
         // its reset values.
         EXPECT_EQ(d.SubID, "") << "nothing read";
         EXPECT_EQ(SubStatus(s.SubID), "signup");
         EXPECT_EQ(Count("SELECT count(*) FROM events"), events_before) << "nothing written";
       }},
      {"no such subscription", [](SignupResult&) { return std::string("sub_missing"); }, "spam",
       "store: no such subscription", nullptr},
      {"an active subscription",
       [&](SignupResult& s) {
         s = Waiting("active@example.com");
         // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
         // call succeeded.
         EXPECT_FALSE(lifecycle().Activate(ctx_, s.SubID, "staff"));
         return s.SubID;
       },
       "spam",
       "store: illegal lifecycle transition: only a signup awaiting approval can be declined (it is active)",
       [&](const SignupDecline&, const SignupResult& s) { EXPECT_EQ(SubStatus(s.SubID), "active"); }},
      {"declined twice",
       [&](SignupResult& s) {
         s = Waiting("twice@example.com");
         SignupDecline first;
         // The first decline also closes the organisation, yet the subscription row remains. The
         // second is therefore refused for its status and not as an unknown subscription.
         EXPECT_FALSE(signup().DeclineSignup(ctx_, s.SubID, "spam", "staff", first));
         return s.SubID;
       },
       "spam",
       "store: illegal lifecycle transition: only a signup awaiting approval can be declined (it is terminated)",
       nullptr},
      {"a self-signup with nothing else",
       [&](SignupResult& s) {
         s = Waiting("alone@example.com");
         return s.SubID;
       },
       "  spam  ",
       "",
       [&](const SignupDecline& d, const SignupResult& s) {
         EXPECT_EQ(d.SubID, s.SubID);
         EXPECT_EQ(d.OrgID, s.OrgID);
         EXPECT_TRUE(d.OrgClosed);
         // The signup created exactly one login, and the purge took it away; the user lookup below
         // confirms that it is gone.
         EXPECT_EQ(d.LoginsRemoved, 1);
         EXPECT_TRUE(d.Kept.empty());
         EXPECT_EQ(SubStatus(s.SubID), "terminated");
         EXPECT_EQ(OrgColumn(s.OrgID, "status"), "closed");
         // The reason was given as "  spam  "; the stored text shows the trimming and the prefix
         // added on closing.
         EXPECT_EQ(OrgColumn(s.OrgID, "close_reason"), "signup declined: spam");
         // The purge replaces the name the customer gave, and purged_ms above 0 shows that it ran
         // as well as the close.
         EXPECT_TRUE(OrgColumn(s.OrgID, "name").starts_with("Closed organization ")) << OrgColumn(s.OrgID, "name");
         EXPECT_GT(Count("SELECT purged_ms FROM organizations WHERE org_id=" + Lit(s.OrgID)), 0);
         auto user = users::UserStore(*st_).UserByUsername(ctx_, "alone@example.com");
         EXPECT_TRUE(Is(user.error(), users::ErrNoSuchUser)) << user.error().message();
         EXPECT_EQ(Events("org.credit_forfeited"), 0);
       }},
      {"an older terminated subscription of the organisation",
       [&](SignupResult& s) {
         s = Waiting("older@example.com");
         // Inserted directly, since no call is needed to bring it to the terminated state. It
         // proves that a finished subscription blocks the closing just as a live one would.
         Exec(
             Format("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id, plan_revision, currency, "
                    "status, billed, trial_ends_at, period_start, period_end, created, updated) "
                    "VALUES ('sub_older',%s,'','plan_mod',1,'USD','terminated',1,0,0,0,1,1)",
                    Lit(s.OrgID)));
         return s.SubID;
       },
       "spam",
       "",
       [&](const SignupDecline& d, const SignupResult& s) {
         EXPECT_FALSE(d.OrgClosed);
         EXPECT_EQ(d.LoginsRemoved, 0);
         EXPECT_EQ(d.Kept, std::vector<std::string>{"the organization has other subscriptions"});
         // The decline itself went through; only the organisation was kept.
         EXPECT_EQ(SubStatus(s.SubID), "terminated");
         EXPECT_EQ(OrgColumn(s.OrgID, "status"), "active");
       }},
      {"unspent credit",
       [&](SignupResult& s) {
         s = Waiting("credit@example.com");
         // 1234 minor units of USD, which the report below shows as 12.34.
         auto credit = invoicing::PaymentStore(*st_, objects().orgs.subs.credit, objects().orgs.subs.lifecycle)
                           .ApplyCredit(ctx_, s.OrgID, 1234, "goodwill", "staff", "req-1");
         EXPECT_TRUE(credit.ok()) << credit.error().message();
         return s.SubID;
       },
       "spam",
       "",
       [&](const SignupDecline& d, const SignupResult& s) {
         EXPECT_FALSE(d.OrgClosed);
         EXPECT_EQ(d.Kept, std::vector<std::string>{"unspent credit of 12.34 \u2014 forfeit it or refund it first"});
         EXPECT_EQ(SubStatus(s.SubID), "terminated");
         EXPECT_EQ(OrgColumn(s.OrgID, "status"), "active");
         // No credit may be forfeited by a decline, and the count covers the earlier cases too, as
         // they share one database.
         EXPECT_EQ(Events("org.credit_forfeited"), 0);
       }},
      {"a subdomain reserved in two zones and a name placed at a provider",
       [&](SignupResult& s) {
         s = Waiting("zones@example.com", "shop");
         // The signup reserved "shop" in zone_a and zone_b. This third row has a provider_ref, so
         // it counts as placed and must not be among the released names.
         Exec(
             Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, "
                    "sub_id, created) VALUES ('rec_placed','zone_a','www.shop','CNAME','x',300,'prov-1',%s,1)",
                    Lit(s.SubID)));
         return s.SubID;
       },
       "spam",
       "",
       [&](const SignupDecline& d, const SignupResult& s) {
         // Three rows before the decline, two of them unplaced: two are released and rec_placed
         // stays with the terminated subscription.
         EXPECT_EQ(d.NamesReleased, 2);
         EXPECT_EQ(Column("SELECT record_id FROM dns_records WHERE sub_id=" + Lit(s.SubID)),
                   std::vector<std::string>{"rec_placed"});
       }},
  };
  // The cases run one after another on the same database, so each signup uses an email of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignupResult s;
    const std::string sub = c.arrange(s);
    SignupDecline d;
    Error err = signup().DeclineSignup(ctx_, sub, c.reason, "staff", d);
    // A successful Error has an empty message, so one comparison covers both success and refusal.
    EXPECT_EQ(err.message(), c.error);
    if (c.check) c.check(d, s);
  }
}

// Callers tell refusals apart by the wrapped sentinel, so the kind of error is tested here apart
// from its wording.
TEST_F(ModerationTest, RefusalsWrapTheirSentinels) {
  SignupResult s = Waiting("sentinel@example.com");
  ASSERT_FALSE(lifecycle().Activate(ctx_, s.SubID, "staff"));
  SignupDecline d;
  // The subscription is already active, yet the missing reason wins because it is checked first.
  EXPECT_TRUE(Is(signup().DeclineSignup(ctx_, s.SubID, "", "staff", d), store::ErrInvalidPlanSpec));
  Error err = signup().DeclineSignup(ctx_, s.SubID, "spam", "staff", d);
  EXPECT_TRUE(Is(err, store::ErrIllegalTransition)) << err.message();
  EXPECT_EQ(d.OrgID, s.OrgID) << "the report names what was read";
  EXPECT_TRUE(Is(signup().DeclineSignup(ctx_, "sub_missing", "spam", "staff", d), store::ErrNoSuchSubscription));
}

TEST_F(ModerationTest, EventsOfAFullDecline) {
  SignupResult s = Waiting("full@example.com", "full");
  // Number of events the signup itself left; that many are cut from the front of the later list,
  // leaving those of the decline.
  const size_t mark = Column("SELECT event_type FROM events").size();
  // The dedupe key contains the current time, so the clock is fixed before the call to make the
  // key exact.
  clock_.Set(kT0 + 5000);
  SignupDecline d;
  ASSERT_FALSE(signup().DeclineSignup(ctx_, s.SubID, " not a real business ", "staff", d));

  std::vector<std::string> types = Column("SELECT event_type FROM events");
  types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(mark));
  std::vector<std::string> named;
  for (const std::string& t : types) {
    // Other event types are ignored, so only the relative order of these five is tested.
    if (t == "subscription.terminated" || t == "dns.record_removed" || t == "signup.declined" || t == "org.closed" ||
        t == "org.purged") {
      named.push_back(t);
    }
  }
  // Two removals because the subdomain was reserved in two zones. The decline is recorded after
  // the names are gone and before the organisation is closed.
  EXPECT_EQ(named, (std::vector<std::string>{"subscription.terminated", "dns.record_removed", "dns.record_removed",
                                              "signup.declined", "org.closed", "org.purged"}));

  auto rows = conn().Query(
      ctx_, "SELECT data, dedupe_key, org_id, aggregate, aggregate_id, actor FROM events WHERE event_type='signup.declined'");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->Rows.size(), 1u);
  const dovrindb::Row& r = rows->Rows[0];
  // Parsed before comparing, so that key order and spacing in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(store::cellText(r[0])),
            (nlohmann::json{{"reason", "not a real business"}, {"names_released", 2}}));
  EXPECT_EQ(store::cellText(r[1]), Format("sub:%s:declined:%d", s.SubID, kT0 + 5000));
  EXPECT_EQ(store::cellText(r[2]), s.OrgID);
  EXPECT_EQ(store::cellText(r[3]), "subscription");
  EXPECT_EQ(store::cellText(r[4]), s.SubID);
  EXPECT_EQ(store::cellText(r[5]), "staff");

  // Compared as text, which fixes the key order and shows that an empty kept list is left out.
  EXPECT_EQ(json::Encode(d), Format(R"({"sub_id":"%s","org_id":"%s","names_released":2,"org_closed":true,)"
                                    R"("logins_removed":1})",
                                    s.SubID, s.OrgID));
}

TEST_F(ModerationTest, ABlockerKeepsTheOrganisation) {
  SignupResult s = Waiting("reseller@example.com");
  accounts::OrgStore org_store(*st_);
  // A reseller with a customer attached is an organisation that the preflight refuses to close.
  ASSERT_FALSE(org_store.SetOrgKind(ctx_, s.OrgID, accounts::kOrgReseller, "staff"));
  auto link = org_store.AttachCustomer(ctx_, s.OrgID, Org("Customer"), "staff");
  ASSERT_TRUE(link.ok()) << link.error().message();

  SignupDecline d;
  ASSERT_FALSE(signup().DeclineSignup(ctx_, s.SubID, "spam", "staff", d));
  // Asked again after the decline, so the expected reasons come from the preflight itself instead
  // of being copied here.
  auto verdict = objects().orgs.closure.OrgClosePreflight(ctx_, s.OrgID);
  ASSERT_TRUE(verdict.ok()) << verdict.error().message();
  // Without this, two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(verdict->Blockers().empty());
  EXPECT_EQ(d.Kept, verdict->Blockers());
  EXPECT_FALSE(d.OrgClosed);
  EXPECT_EQ(SubStatus(s.SubID), "terminated");
  EXPECT_EQ(OrgColumn(s.OrgID, "status"), "active");

  // The report keeps its keys in order, kept last.
  nlohmann::json encoded = nlohmann::json::parse(json::Encode(d));
  EXPECT_EQ(encoded["kept"], nlohmann::json(verdict->Blockers()));
}

TEST_F(ModerationTest, ApprovedBetweenStatusReadAndTermination) {
  SignupResult s = Waiting("race@example.com", "race");
  std::function<void(std::string_view)> hook;
  // The store gets the address of hook, so the function can be assigned after the store is built.
  // The hook has to outlive the store, hence the order of the declarations.
  std::unique_ptr<store::Store> second = HookedStore(&hook);
  // The approval goes through the ordinary store, so its own statements do not reach the hook.
  hook = AtFirstBatch([&] { ASSERT_FALSE(lifecycle().Activate(ctx_, s.SubID, "staff")); });

  SignupDecline d;
  Error err =
      signup::testing::SignupObjects(*second, hosted_.get()).signup.DeclineSignup(ctx_, s.SubID, "spam", "staff", d);
  EXPECT_TRUE(Is(err, store::ErrIllegalTransition)) << err.message();
  EXPECT_NE(err.message().find("active"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("signup"), std::string::npos) << err.message();
  // The two reserved names had been counted by then, but the count enters the report only after a
  // successful termination.
  EXPECT_EQ(d.NamesReleased, 0);
  EXPECT_EQ(SubStatus(s.SubID), "active");
  EXPECT_EQ(Records(s.SubID), 2) << "no name released";
  // The refusal returns before the event is built, so nothing records a decline that did not
  // happen.
  EXPECT_EQ(Events("signup.declined"), 0);
  EXPECT_EQ(OrgColumn(s.OrgID, "status"), "active");
}

TEST_F(ModerationTest, DeclinedByAnotherBetweenStatusReadAndTermination) {
  SignupResult s = Waiting("both@example.com", "both");
  std::function<void(std::string_view)> hook;
  std::unique_ptr<store::Store> second = HookedStore(&hook);
  SignupDecline first;
  // The whole competing decline, including the closing of the organisation, finishes inside the
  // hook before the outer one goes on.
  hook = AtFirstBatch([&] { ASSERT_FALSE(signup().DeclineSignup(ctx_, s.SubID, "spam", "staff", first)); });

  SignupDecline d;
  Error err =
      signup::testing::SignupObjects(*second, hosted_.get()).signup.DeclineSignup(ctx_, s.SubID, "spam", "other", d);
  // The wording is the one DeclineSignup builds from a status other than signup, so losing the
  // race reads the same as declining twice in a row.
  EXPECT_EQ(err.message(),
            "store: illegal lifecycle transition: only a signup awaiting approval can be declined (it is terminated)");
  EXPECT_TRUE(first.OrgClosed) << "the first decline did the whole work";
  EXPECT_FALSE(d.OrgClosed);
  // The loser must not append a second event or report names that the winner released.
  EXPECT_EQ(Events("signup.declined"), 1);
  EXPECT_EQ(SubStatus(s.SubID), "terminated");
}

// Activate and a decline of one waiting signup, the other run before the
// n-th statement the first sends, for n from 1 to past its last: one of
// them wins, and a terminated subscription keeps no active entitlement
// and no terms.
TEST_F(ModerationTest, ActivateAgainstADeclineInEitherOrder) {
  std::function<void(std::string_view)> hook;
  std::unique_ptr<store::Store> second = HookedStore(&hook);
  ASSERT_NE(second, nullptr);
  // Built once for all rounds, since the hook is looked up through its pointer and can change in
  // between.
  signup::testing::SignupObjects on_second(*second, hosted_.get());
  for (const bool activate_first : {true, false}) {
    // Round 0 puts the other call before the first statement, round 1 before the second, and so
    // on. Fifty is meant to exceed the number of statements either call sends.
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(
          Format("%s first, the other before statement %d", activate_first ? "activate" : "decline", round + 1));
      const SignupResult s = Waiting(Format("%s%d@example.com", activate_first ? "a" : "d", round));
      // Stops at the first failure, since up to a hundred rounds would otherwise repeat it.
      if (HasFailure()) return;
      Error activated, declined;
      SignupDecline report;
      // Both lambdas take the set of objects to work on, so either call can be the interrupted one
      // on the hooked store or the intruder on the ordinary one.
      auto activate = [&](signup::testing::SignupObjects& on) {
        activated = on.orgs.subs.lifecycle.Activate(ctx_, s.SubID, "staff");
      };
      auto decline = [&](signup::testing::SignupObjects& on) {
        declined = on.signup.DeclineSignup(ctx_, s.SubID, "spam", "staff", report);
      };
      bool ran = false;
      int sent = 0;
      hook = [&](std::string_view) {
        // Lets each statement pass except the one chosen for this round, so the other call runs at
        // most once.
        if (++sent != round + 1) return;
        ran = true;
        activate_first ? decline(objects()) : activate(objects());
      };
      activate_first ? activate(on_second) : decline(on_second);
      // The lambda refers to variables of this round, so it must not stay installed after they are
      // gone.
      hook = nullptr;
      // When the first call sent fewer statements than round + 1, the hook never fired. The other
      // call then runs afterwards, which covers the plain sequential order.
      if (!ran) activate_first ? decline(objects()) : activate(objects());

      // Exactly one of the two may succeed; both succeeding or both failing is an error.
      EXPECT_NE(activated.ok(), declined.ok()) << activated.message() << " / " << declined.message();
      const std::string status = SubStatus(s.SubID);
      EXPECT_EQ(status, activated.ok() ? "active" : "terminated");
      // An active subscription rightly has entitlements, so the checks below apply only when the
      // decline won.
      if (status != "terminated") continue;
      EXPECT_EQ(Count(Format("SELECT count(*) FROM entitlements WHERE subject_type='subscription' AND subject_id=%s "
                             "AND status='active'",
                             Lit(s.SubID))),
                0);
      EXPECT_EQ(Count("SELECT count(*) FROM entitlement_terms WHERE sub_id=" + Lit(s.SubID)), 0);
    }
  }
}

TEST_F(ModerationTest, PendingList) {
  auto empty = signup().PendingSignups(ctx_);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  // An empty list has to be encoded as an array and not as null.
  EXPECT_EQ(json::Encode(*empty), "[]");

  // Made out of time order, so that the database's order is not the answer.
  clock_.Set(kT0 + 3000);
  const SignupResult late = Waiting("late@example.com");
  clock_.Set(kT0 + 1000);
  const SignupResult early = Waiting("early@example.com");
  clock_.Set(kT0 + 2000);
  const SignupResult middle = Waiting("middle@example.com");
  clock_.Set(kT0 + 500);
  const std::string operator_org = Org("Operator Org");
  // Created by staff, but on a moderated plan, so it waits like a self-signup and belongs in the
  // list.
  auto by_operator = lifecycle().CreateSubscription(ctx_, operator_org, "", "plan_mod", 0, "USD", true, "staff");
  ASSERT_TRUE(by_operator.ok()) << by_operator.error().message();
  clock_.Set(kT0 + 4000);
  const SignupResult orphan = Waiting("orphan@example.com", "", "plan_gone");
  // Deleted after the signup, so the subscription points to a plan that can no longer be resolved.
  Exec("DELETE FROM plans WHERE plan_id='plan_gone'");
  clock_.Set(kT0 + 100);
  const SignupResult approved = Waiting("approved@example.com");
  // Has the earliest creation time of all and would come first if the list let approved signups
  // in.
  ASSERT_FALSE(lifecycle().Activate(ctx_, approved.SubID, "staff"));

  auto list = signup().PendingSignups(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> order;
  for (const PendingSignup& p : *list) order.push_back(p.SubID);
  // Sorted by offset: 500 by the operator, 1000 early, 2000 middle, 3000 late, 4000 orphan. The
  // approved one at 100 is absent.
  EXPECT_EQ(order, (std::vector<std::string>{*by_operator, early.SubID, middle.SubID, late.SubID, orphan.SubID}));
  ASSERT_EQ(list->size(), 5u);

  const PendingSignup& op = (*list)[0];
  EXPECT_EQ(op.OrgID, operator_org);
  EXPECT_EQ(op.OrgName, "Operator Org");
  EXPECT_EQ(op.PlanID, "plan_mod");
  EXPECT_EQ(op.PlanName, "Moderated");
  // The empty email must not drop the row from the list.
  EXPECT_EQ(op.Email, "") << "an organisation without logins";
  EXPECT_EQ(op.Created, kT0 + 500);
  EXPECT_EQ(json::Encode(op), Format(R"({"sub_id":"%s","org_id":"%s","org_name":"Operator Org",)"
                                     R"("plan_id":"plan_mod","plan_name":"Moderated","email":"","created":%d})",
                                     *by_operator, operator_org, kT0 + 500));
  EXPECT_EQ((*list)[1].OrgName, "Org of early@example.com");
  EXPECT_EQ((*list)[1].Email, "early@example.com");
  EXPECT_EQ((*list)[4].PlanID, "plan_gone");
  // A name that cannot be resolved is left empty, while the plan id and the email are still
  // reported.
  EXPECT_EQ((*list)[4].PlanName, "") << "a deleted plan";
  EXPECT_EQ((*list)[4].Email, "orphan@example.com");
}

TEST_F(ModerationTest, PendingListReadsOnlyWaitingRowsAndSurvivesFailedLookups) {
  const SignupResult s = Waiting("lookup@example.com");
  struct Case {
    // Part of the SQL text of the lookup that is made to fail; the empty string is the case in
    // which all lookups work.
    const char* refuse;
    std::string org_name, plan_name, email;
  };
  const Case cases[] = {
      {"", "Org of lookup@example.com", "Moderated", "lookup@example.com"},
      {"FROM organizations", "", "Moderated", "lookup@example.com"},
      {"FROM plans", "Org of lookup@example.com", "", "lookup@example.com"},
      {"FROM org_membership", "Org of lookup@example.com", "Moderated", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    std::vector<std::string> sent;
    std::unique_ptr<store::Store> recording = RecordingStore(&sent, c.refuse);
    auto list = signup::testing::SignupObjects(*recording, nullptr).signup.PendingSignups(ctx_);
    // Names are an addition to the list: a failed lookup blanks its own field, and the call as a
    // whole still succeeds.
    ASSERT_TRUE(list.ok()) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].SubID, s.SubID);
    EXPECT_EQ((*list)[0].OrgName, c.org_name);
    EXPECT_EQ((*list)[0].PlanName, c.plan_name);
    EXPECT_EQ((*list)[0].Email, c.email);
    ASSERT_FALSE(sent.empty());
    // The first statement selects by status in the database, so other subscriptions are never
    // fetched just to be thrown away.
    EXPECT_EQ(sent[0], "SELECT sub_id, owner_org, plan_id, created FROM subscriptions WHERE status='signup'");
  }
}

}  // namespace
}  // namespace quarnel::signup
