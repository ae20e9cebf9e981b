/*
 * Drives whole signups against a test database and checks the rows, events and errors they leave.
 * Three entry points are covered: SelfSignup, which creates an organisation and its login,
 * PortalSubscribe for an existing organisation, and ResellerSubscribeCustomer for a reseller's
 * customer. The flows write in several steps without undoing earlier ones, so many checks look at
 * what remains after a refusal. Races are staged either with a hook that runs a rival at the first
 * batch of a second store, or with two real threads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/store.h"
#include "dns/store.h"
#include "dovrin-db-clients/errors.h"
#include "orgs/store.h"
#include "panel/reply.h"
#include "plans/store.h"
#include "signup/store.h"
#include "signup/testing_signup.h"
#include "users/store.h"

namespace quarnel::signup {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// Distinctive enough that finding it in event data can only mean the password leaked there.
constexpr const char* kPassword = "correct horse battery";

// Stores the zones and plans that the tests share. zone_off offers no subdomains, and zone_b
// already holds a TXT record "taken", so a plan using both zone_a and zone_b meets a conflict in
// its second zone.
class FlowsTest : public testing::SignupDbTest {
 protected:
  void SetUp() override {
    SignupDbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this test the
    // setup would go on with a database that isn't ready.
    if (HasFatalFailure()) return;
    RegisterCoreDisk();
    Zone("zone_off", "off.example.com", 0);
    Zone("zone_a", "a.example.com");
    Zone("zone_b", "b.example.com");
    Record("zone_b", "taken", "TXT");

    Plan("plan_two", FreeSpec({"zone_a", "zone_b"}));
    Plan("plan_later", FreeSpec({"zone_off", "zone_b"}));
    plans::PlanSpec moderated = FreeSpec({"zone_a"});
    moderated.Settings.SignupModeration = true;
    Plan("plan_moderated", moderated);
    Plan("plan_plain", FreeSpec({"zone_a"}));
    plans::PlanSpec paid = FreeSpec({});
    // An organisation with no credit can't pay this fee, which is how the tests reach the
    // refused-credit path.
    paid.Settings.RecurrentFeeMinor = 1000;
    Plan("plan_paid", paid);
    plans::PlanSpec capped = FreeSpec({});
    capped.Settings.TrialCostCapMinor = 100;
    Plan("plan_capped", capped);
    plans::PlanSpec closed = FreeSpec({});
    closed.Settings.SelfSignup = false;
    Plan("plan_closed", closed);
    Plan("plan_retired", FreeSpec({}), "retired");
    // plan_plain is absent from this list, so an admin password for it is refused and its signups
    // report no provisioning.
    for (const char* p : {"plan_two", "plan_later", "plan_moderated", "plan_paid"}) hosted_->hosted.insert(p);
  }

  static SignupRequest Req(const std::string& subdomain = "", const std::string& admin = "") {
    SignupRequest r;
    r.PasswordHash = "$2b$10$hash";
    r.Subdomain = subdomain;
    r.AdminPassword = admin;
    r.Actor = "signup:test";
    return r;
  }
  std::string SubStatus(const std::string& sub_id) {
    auto col = Column("SELECT status FROM subscriptions WHERE sub_id = " + Lit(sub_id));
    // A missing row gives a readable text in the failure message and avoids indexing an empty
    // vector.
    return col.empty() ? "<none>" : col[0];
  }
  std::vector<std::string> Reserved(const std::string& sub_id) {
    return Column("SELECT zone_id FROM dns_records WHERE sub_id = " + Lit(sub_id));
  }
  // Events stand in for writes: a flow that changed rows without recording an event would not show
  // up here.
  int64_t Writes() { return Count("SELECT count(*) FROM events"); }
  std::string Org(const std::string& name, std::string_view kind = accounts::kOrgCustomer) {
    auto id = accounts::OrgStore(*st_).CreateOrganization(ctx_, name, kind, "staff");
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // and an empty id returned.
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
};

// The cases share one database and run in order. "The same e-mail again" relies on the account
// made by the paid case just before it, so cases can't be reordered or run alone freely.
TEST_F(FlowsTest, SelfSignupEdgeCases) {
  struct Case {
    const char* name;
    std::string plan, org, email;
    SignupRequest req;
    Error want;          // none: success
    std::string status;  // of the result
    std::string hostname;
    std::vector<std::string> zones;  // reserved, in order
    std::function<void(const SignupResult&)> check;
  };
  SignupRequest blank_name = Req();
  // A display name of blanks counts as none, so the user is named after the trimmed organisation,
  // "Acme".
  blank_name.DisplayName = "   ";
  const Case cases[] = {
      {"mixed-case e-mail, blank display name",
       "plan_plain",
       "  Acme  ",
       "  Ann@Example.COM ",
       blank_name,
       Error(),
       "active",
       "",
       {},
       [&](const SignupResult& r) {
         // The e-mail is trimmed and lower-cased once and then used as user name, address and
         // membership key, so the three must agree.
         auto user = users::UserStore(*st_).UserByUsername(ctx_, "ann@example.com");
         ASSERT_TRUE(user.ok()) << user.error().message();
         EXPECT_EQ(user->Username, "ann@example.com");
         EXPECT_EQ(user->Email, "ann@example.com");
         EXPECT_EQ(user->Name, "Acme");
         EXPECT_EQ(user->Role, "customer");
         EXPECT_EQ(Column("SELECT username FROM org_membership WHERE org_id = " + Lit(r.OrgID)),
                   std::vector<std::string>{"ann@example.com"});
         EXPECT_EQ(Column("SELECT role FROM org_membership WHERE org_id = " + Lit(r.OrgID)),
                   std::vector<std::string>{"owner"});
         EXPECT_EQ(Column("SELECT name FROM organizations WHERE org_id = " + Lit(r.OrgID)),
                   std::vector<std::string>{"Acme"});
         EXPECT_EQ(SubStatus(r.SubID), "active");
         EXPECT_FALSE(r.Provisioning);
       }},
      {"moderated: pending, reserved, admin stored, not activated",
       "plan_moderated",
       "Mod",
       "mod@example.com",
       Req("Shop", kPassword),
       Error(),
       "pending",
       "shop.a.example.com",
       {"zone_a"},
       [&](const SignupResult& r) {
         // The caller is told "pending", while the stored subscription keeps the status "signup"
         // until it is activated.
         EXPECT_EQ(SubStatus(r.SubID), "signup");
         // This must be fatal, as back() on an empty vector is undefined.
         ASSERT_FALSE(hosted_->admins.empty());
         EXPECT_EQ(hosted_->admins.back().sub_id, r.SubID);
         EXPECT_EQ(hosted_->admins.back().user, "");
         EXPECT_FALSE(r.Provisioning);
         EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'subscription.activated' AND aggregate_id = " +
                         Lit(r.SubID)),
                   0);
       }},
      {"two offering zones: both reserved, host from the first",
       "plan_two",
       "Two",
       "two@example.com",
       Req("second"),
       Error(),
       "active",
       "second.a.example.com",
       {"zone_a", "zone_b"},
       [&](const SignupResult& r) { EXPECT_TRUE(r.Provisioning); }},
      {"first zone not offering: reserved in the later one",
       "plan_later",
       "Later",
       "later@example.com",
       Req("later"),
       Error(),
       "active",
       "later.b.example.com",
       {"zone_b"},
       nullptr},
      {"credit refused: payment required",
       "plan_paid",
       "Paid",
       "paid@example.com",
       Req(),
       Error(),
       "payment_required",
       "",
       {},
       [&](const SignupResult& r) {
         // Credit is refused after the organisation and its login were written, so both remain and
         // the missing subscription is reported as a status, not as an error.
         EXPECT_FALSE(r.OrgID.empty());
         EXPECT_EQ(r.SubID, "");
         EXPECT_EQ(Count("SELECT count(*) FROM subscriptions WHERE owner_org = " + Lit(r.OrgID)), 0);
         EXPECT_EQ(Count("SELECT count(*) FROM org_membership WHERE org_id = " + Lit(r.OrgID)), 1);
         // An empty sub_id stays in the JSON, whereas the hostname and provisioning fields drop
         // out.
         EXPECT_EQ(json::Encode(r), Format(R"({"org_id":"%s","sub_id":"","status":"payment_required"})", r.OrgID));
       }},
      {"the same e-mail again",
       "plan_paid",
       "Paid",
       "PAID@example.com",
       Req(),
       store::ErrEmailHasAccount,
       "",
       "",
       {},
       nullptr},
      {"7-byte admin password",
       "plan_two",
       "X",
       "x1@example.com",
       Req("", "1234567"),
       ErrAdminPasswordShort,
       "",
       "",
       {},
       nullptr},
      {"admin password without hosted shape",
       "plan_plain",
       "X",
       "x2@example.com",
       Req("", kPassword),
       store::ErrAdminNotHosted,
       "",
       "",
       {},
       nullptr},
      {"reserved subdomain", "plan_two", "X", "x3@example.com", Req("WWW"), dns::ErrNameReserved, "", "", {}, nullptr},
      {"malformed subdomain",
       "plan_two",
       "X",
       "x4@example.com",
       Req("ab"),
       dns::ErrSubdomainFormat,
       "",
       "",
       {},
       nullptr},
      {"name in use under another type",
       "plan_two",
       "X",
       "x5@example.com",
       Req("Taken"),
       dns::ErrNameInUse,
       "",
       "",
       {},
       nullptr},
      {"trial cost cap",
       "plan_capped",
       "X",
       "x6@example.com",
       Req(),
       plans::ErrTrialCapUnsupported,
       "",
       "",
       {},
       nullptr},
      {"no e-mail", "plan_plain", "X", "  ", Req(), ErrSignupNeedsEmail, "", "", {}, nullptr},
      {"no organisation name", "plan_plain", " ", "x7@example.com", Req(), ErrSignupNeedsEmail, "", "", {}, nullptr},
      {"unknown plan", "plan_missing", "X", "x8@example.com", Req(), ErrSignupNoPlan, "", "", {}, nullptr},
      {"plan not open to self-signup",
       "plan_closed",
       "X",
       "x9@example.com",
       Req(),
       ErrNotSelfSignup,
       "",
       "",
       {},
       nullptr},
      {"retired plan", "plan_retired", "X", "x10@example.com", Req(), store::ErrPlanRetired, "", "", {}, nullptr},
      {"an e-mail beyond ASCII, folded as its user name",
       "plan_plain",
       "Sved",
       "  ÅSA@Example.COM ",
       Req(),
       Error(),
       "active",
       "",
       {},
       [&](const SignupResult& r) {
         // Folding ASCII letters alone would leave the Å as it is, and the lookup by the
         // lower-case name would miss the user.
         auto user = users::UserStore(*st_).UserByUsername(ctx_, "åsa@example.com");
         ASSERT_TRUE(user.ok()) << user.error().message();
         EXPECT_EQ(user->Username, "åsa@example.com");
         EXPECT_EQ(user->Email, user->Username);
         EXPECT_EQ(Column("SELECT username FROM org_membership WHERE org_id = " + Lit(r.OrgID)),
                   std::vector<std::string>{user->Username});
       }},
      {"a name that a membership of another organisation holds",
       "plan_plain",
       "Held",
       "Held@Example.com",
       Req(),
       store::ErrEmailHasAccount,
       "",
       "",
       {},
       nullptr},
  };
  // A membership without its user, as a deleted login's could be left.
  Exec(
      "INSERT INTO org_membership (org_id, username, role, created) VALUES ('org_elsewhere','held@example.com',"
      "'owner',1)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case, since earlier successful cases have already added events.
    const int64_t before = Writes();
    auto r = signup().SelfSignup(ctx_, c.plan, c.org, c.email, c.req);
    if (c.want) {
      EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
      // Equal text shows that the error reaches the caller without added context.
      EXPECT_EQ(r.error().message(), c.want.message());
      EXPECT_EQ(Writes(), before) << "a refusal before the first write writes nothing";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Hostname, c.hostname);
    // The payment_required result has no subscription, so there is nothing to look up reservations
    // by.
    if (!r->SubID.empty()) {
      EXPECT_EQ(Reserved(r->SubID), c.zones);
    }
    if (c.check) c.check(*r);
  }
}

TEST_F(FlowsTest, EventsOfAnUnmoderatedSignup) {
  // Sets the test clock to a fixed time before the flow starts.
  clock_.Set(1700000000000);
  auto r = signup().SelfSignup(ctx_, "plan_two", "Shop Co", "owner@example.com", Req("shop", kPassword));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::Encode(*r), Format(R"({"org_id":"%s","sub_id":"%s","status":"active",)"
                                     R"("hostname":"shop.a.example.com","provisioning":true})",
                                     r->OrgID, r->SubID));
  std::vector<std::string> flow;
  for (const std::string& t : EventTypes()) {
    // rfind with position 0 tests for a prefix. The entitlement events are left out so that the
    // expected list holds just the steps of the flow; the entitlements are counted separately
    // below.
    if (t.rfind("entitlement.", 0) != 0) flow.push_back(t);
  }
  // The order matters: the name is reserved in both zones of plan_two, hence two dns.record_added,
  // and the admin is set before activation, the last step.
  EXPECT_EQ(flow, (std::vector<std::string>{"org.created", "user.created", "subscription.created", "dns.record_added",
                                            "dns.record_added", "instance.admin_set", "subscription.activated"}));
  // Activation materialised the sale: the grants are entitlements now.
  EXPECT_EQ(Count("SELECT count(*) FROM entitlements WHERE subject_id = " + Lit(r->SubID)), 1);
  // The admin password reached only the hosted-instances interface.
  ASSERT_EQ(hosted_->admins.size(), 1u);
  // The hosted-instances object records the length of the password, so the test compares 21 bytes
  // with 21 bytes.
  EXPECT_EQ(hosted_->admins[0].password_bytes, std::string(kPassword).size());
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE data = " + Lit(kPassword)), 0);
  // The count above matches data that equals the password as a whole; this loop also finds it
  // inside a longer payload.
  for (const std::string& data : Column("SELECT data FROM events")) {
    EXPECT_EQ(data.find(kPassword), std::string::npos) << data;
  }
}

// The organisation exists beforehand, so this flow needs no e-mail or password hash. Refused
// credit comes back as ErrInsufficientCredit, where SelfSignup reports the status
// payment_required.
TEST_F(FlowsTest, PortalSubscribe) {
  const std::string org = Org("Portal Co");
  PortalSubscribeRequest req{"portal-shop", "", "portal:" + org, {}};
  auto r = signup().PortalSubscribe(ctx_, org, "plan_two", req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->OrgID, org);
  EXPECT_EQ(r->Status, "active");
  EXPECT_EQ(r->Hostname, "portal-shop.a.example.com");

  auto refused = signup().PortalSubscribe(ctx_, org, "plan_paid", {"", "", "portal:" + org, {}});
  EXPECT_TRUE(Is(refused.error(), store::ErrInsufficientCredit)) << refused.error().message();
  auto closed = signup().PortalSubscribe(ctx_, org, "plan_closed", {"", "", "portal:" + org, {}});
  EXPECT_TRUE(Is(closed.error(), ErrNotSelfSignup)) << closed.error().message();
  // The requested interval is checked as well: a year on plan_plain is refused as an invalid plan
  // spec.
  auto interval = signup().PortalSubscribe(ctx_, org, "plan_plain", {"", "", "portal:" + org, {{"year", 1, 0, 0}}});
  EXPECT_TRUE(Is(interval.error(), store::ErrInvalidPlanSpec)) << interval.error().message();
}

TEST_F(FlowsTest, ResellerSubscribesItsCustomer) {
  const std::string reseller = Org("Reseller", accounts::kOrgReseller);
  const std::string customer = Org("Customer");
  const std::string stranger = Org("Stranger");
  // Attaching is what makes the customer the reseller's own. The stranger is an organisation of
  // the same kind but is left unattached, so the link alone decides the first refusal.
  ASSERT_TRUE(accounts::OrgStore(*st_).AttachCustomer(ctx_, reseller, customer, "staff").ok());
  const std::string actor = "portal:" + reseller;

  auto not_ours = signup().ResellerSubscribeCustomer(ctx_, reseller, stranger, "plan_plain", actor);
  EXPECT_TRUE(Is(not_ours.error(), ErrNotYourCustomer)) << not_ours.error().message();
  EXPECT_EQ(not_ours.error().message(), "store: actor authority is below the hold's precedence: not your customer");
  // The error must map to 403, which is what a panel caller gets for someone else's customer.
  EXPECT_EQ(panel::commercialStatus(not_ours.error()), 403);

  // The reseller's prepaid credit refuses a paid plan; the error is returned.
  auto refused = signup().ResellerSubscribeCustomer(ctx_, reseller, customer, "plan_paid", actor);
  EXPECT_TRUE(Is(refused.error(), store::ErrInsufficientCredit)) << refused.error().message();

  struct Case {
    std::string plan;
    Error want;
  };
  // plan_closed gives ErrPlanRetired here, while the self-service flows answer ErrNotSelfSignup
  // for the same plan.
  const Case refusals[] = {
      {"plan_closed", store::ErrPlanRetired},
      {"plan_retired", store::ErrPlanRetired},
      {"plan_missing", store::ErrNoSuchPlan},
  };
  for (const Case& c : refusals) {
    auto r = signup().ResellerSubscribeCustomer(ctx_, reseller, customer, c.plan, actor);
    EXPECT_TRUE(Is(r.error(), c.want)) << c.plan << ": " << r.error().message();
  }

  auto r = signup().ResellerSubscribeCustomer(ctx_, reseller, customer, "plan_moderated", actor);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, "active") << "a reseller's order is never moderated";
  EXPECT_EQ(r->OrgID, customer);
  // The customer owns the subscription and the reseller pays for it, so swapping the two
  // organisations would fail one of these checks.
  EXPECT_EQ(Column("SELECT owner_org FROM subscriptions WHERE sub_id = " + Lit(r->SubID)),
            std::vector<std::string>{customer});
  EXPECT_EQ(Column("SELECT payer_org FROM subscriptions WHERE sub_id = " + Lit(r->SubID)),
            std::vector<std::string>{reseller});
  EXPECT_EQ(SubStatus(r->SubID), "active");
  // This flow takes no subdomain, so nothing is reserved although plan_moderated has the offering
  // zone_a.
  EXPECT_TRUE(Reserved(r->SubID).empty());
}

TEST_F(FlowsTest, TwoSignupsRaceForOneEmail) {
  // The second store keeps a pointer to this hook, so the hook is declared first and therefore
  // destroyed last. Its body can be assigned after the store is opened.
  std::function<void(std::string_view)> hook;
  std::unique_ptr<store::Store> second = HookedStore(&hook);
  // Stays empty if the hook never runs, and the check below then fails instead of passing a test
  // in which no race took place.
  std::optional<Result<SignupResult>> first;
  // The rival signup runs from start to end inside the late one's first batch, after the late one
  // has checked that the e-mail is free.
  hook = AtFirstBatch([&] { first = signup().SelfSignup(ctx_, "plan_plain", "First", "race@example.com", Req()); });
  auto late = signup::testing::SignupObjects(*second, hosted_.get())
                  .signup.SelfSignup(ctx_, "plan_plain", "Second", "race@example.com", Req());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->ok()) << first->error().message();
  // The check came too early to see the rival, so it is the unique key of the database that
  // refuses the second login.
  EXPECT_TRUE(Is(late.error(), dovrindb::ErrUniqueViolation)) << late.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'race@example.com'"), 1);
  // The loser's organisation stays, without a login: the flow never undoes.
  EXPECT_EQ(Count("SELECT count(*) FROM organizations WHERE name = 'Second'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM org_membership WHERE username = 'race@example.com'"), 1);
}

// A deleted login's name that signs up again belongs to the new
// organisation alone.
TEST_F(FlowsTest, ADeletedLoginsNameSignsUpAfresh) {
  auto old_org = signup().SelfSignup(ctx_, "plan_plain", "Old", "again@example.com", Req());
  ASSERT_TRUE(old_org.ok()) << old_org.error().message();
  const users::UserStore users(*st_);
  auto user = users.UserByUsername(ctx_, "again@example.com");
  ASSERT_TRUE(user.ok()) << user.error().message();
  // DeleteUser returns an error that tests true on failure, so false means the user is gone.
  ASSERT_FALSE(users.DeleteUser(ctx_, "staff", user->ID));

  auto fresh = signup().SelfSignup(ctx_, "plan_plain", "New", "again@example.com", Req());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  // A single row is expected: a membership left over from the old organisation would show up here
  // as a second one.
  EXPECT_EQ(Column("SELECT org_id FROM org_membership WHERE username = 'again@example.com'"),
            std::vector<std::string>{fresh->OrgID});
  // The login must also resolve to the new organisation, which is what a leftover membership would
  // put in doubt.
  auto org = objects().orgs.logins.OrgForLogin(ctx_, "again@example.com");
  ASSERT_TRUE(org.ok()) << org.error().message();
  EXPECT_EQ(org->Text, fresh->OrgID);
}

// Two signups for one e-mail at the same moment, on two stores: one wins,
// and the name has one membership, in the winner's organisation.
TEST_F(FlowsTest, TwoSignupsAtOnceForOneEmail) {
  std::unique_ptr<store::Store> other = OpenStore();
  ASSERT_NE(other, nullptr);
  // A second set of signup objects on its own store keeps the two flows from sharing store state;
  // the hosted-instances object is common to both.
  signup::testing::SignupObjects other_objects(*other, hosted_.get());
  // How the threads interleave varies from run to run, so the race is repeated, with a fresh
  // e-mail per round to keep the rounds independent.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string email = Format("both%d@example.com", round);
    // Each thread writes its own slot and the slots are read after both joins, so no lock is
    // needed.
    std::optional<Result<SignupResult>> results[2];
    std::latch start(2);
    auto run = [&](int i, const SignupStore& on) {
      // Neither thread goes on until both have arrived, which makes their signups overlap as
      // closely as possible.
      start.arrive_and_wait();
      results[i] = on.SelfSignup(ctx_, "plan_plain", Format("Org %d", i), email, Req());
    };
    // std::thread copies its arguments, so the store is wrapped in a reference. The lambda also
    // refers to locals of this round, which is why both joins come before an assertion can return.
    std::thread a(run, 0, std::cref(objects().signup));
    std::thread b(run, 1, std::cref(other_objects.signup));
    a.join();
    b.join();
    // If the first thread lost, the second must have won, and the next line verifies that; two
    // failures would stop the test there.
    const int winner = results[0]->ok() ? 0 : 1;
    ASSERT_TRUE(results[winner]->ok()) << results[winner]->error().message();
    const Error& lost = results[1 - winner]->error();
    // Which error the loser gets depends on timing: ErrEmailHasAccount if its check already saw
    // the winner's account, a unique violation if both checks passed and the write collided.
    EXPECT_TRUE(Is(lost, store::ErrEmailHasAccount) || Is(lost, dovrindb::ErrUniqueViolation)) << lost.message();
    EXPECT_EQ(Column("SELECT org_id FROM org_membership WHERE username = " + Lit(email)),
              std::vector<std::string>{(*results[winner])->OrgID});
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = " + Lit(email)), 1);
  }
}

TEST_F(FlowsTest, NameTakenBetweenCheckAndReservation) {
  std::function<void(std::string_view)> hook;
  std::unique_ptr<store::Store> second = HookedStore(&hook);
  // The rival takes "shop" in zone_b at the first batch, after the signup has found the name free
  // in both zones. It uses a CNAME for another subscription, so the clash is over the name itself.
  hook = AtFirstBatch([&] {
    auto rec = dns::DNSStore(*st_, nullptr)
                   .AddDNSRecord(ctx_, {"zone_b", "shop", "CNAME", "", 300, "", "sub_other"}, "signup:other");
    ASSERT_TRUE(rec.ok()) << rec.error().message();
  });
  auto r = signup::testing::SignupObjects(*second, hosted_.get())
               .signup.SelfSignup(ctx_, "plan_two", "Late", "late@example.com", Req("shop"));
  // The reservation in zone_b fails with the same error that the early check gives, so callers
  // need to handle one error for a name in use.
  EXPECT_TRUE(Is(r.error(), dns::ErrNameInUse)) << r.error().message();
  EXPECT_EQ(r.error().message(), "store: that name is already in use in this zone");
  auto subs = Column("SELECT sub_id FROM subscriptions");
  ASSERT_EQ(subs.size(), 1u);
  // Reservation comes before activation, so the subscription is left in the status "signup" and
  // was never activated.
  EXPECT_EQ(SubStatus(subs[0]), "signup");
  EXPECT_EQ(Reserved(subs[0]), std::vector<std::string>{"zone_a"}) << "the earlier reservation stays";
}

}  // namespace
}  // namespace quarnel::signup
