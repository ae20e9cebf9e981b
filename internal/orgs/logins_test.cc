/*
 * Runs the login operations against a test database and reads the tables back with plain SQL, so a
 * call is judged by the rows and events it leaves as well as by its result. A table of cases
 * covers single calls, each with its own organisation; further tests cover the readers, staff
 * memberships and resellers. Races come in two forms: a hook that commits a rival change before a
 * batch, and two threads with a store each. The fake clock is moved on between writes because
 * event keys hold the millisecond.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/format.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/store.h"
#include "orgs/testing_objects.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::orgs {
namespace {

using dovrindb::Lit;
using quarnel::testing::AtFirstBatch;

// Helpers here write through the stores but read through SQL, so a fault in a reader can't hide
// one in a writer.
class LoginsTest : public quarnel::testing::StoreDbTest {
 protected:
  orgs::testing::OrgObjects& objects() {
    if (!objects_) objects_ = std::make_unique<orgs::testing::OrgObjects>(*st_);
    return *objects_;
  }
  std::unique_ptr<orgs::testing::OrgObjects> objects_;

  // Handed out by value, which lets the two-thread test pass a store on to a function.
  LoginStore logins() { return objects().logins; }
  accounts::OrgStore accounts() { return accounts::OrgStore(*st_); }
  users::UserStore users() { return users::UserStore(*st_); }

  std::string Org(const std::string& kind = "customer") {
    auto id = accounts().CreateOrganization(ctx_, "Org", kind, "staff");
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  // Each write at its own millisecond, as a person's changes are.
  void Add(const std::string& org, const std::string& user, const std::string& role) {
    // The cases lean on these fixed values: one that keeps the password expects "hash-1" to be
    // there still.
    Error err = logins().AddOrgLogin(ctx_, org, user, "Ann", role, "hash-1", "staff");
    EXPECT_TRUE(err.ok()) << err.message();
    // The key of the added event is "org:<id>:login_added:<ms>" and names no user, so two logins
    // added to one organisation within a millisecond would share it.
    clock_.Advance(std::chrono::milliseconds(1));
  }
  std::string Cell(const std::string& stmt) {
    auto col = Column(stmt);
    return col.empty() ? "<none>" : col.front();
  }
  std::string Role(const std::string& org, const std::string& user) {
    return Cell(Format("SELECT role FROM org_membership WHERE org_id=%s AND username=%s", Lit(org), Lit(user)));
  }
  std::string UserColumn(const std::string& column, const std::string& user) {
    return Cell(Format("SELECT %s FROM users WHERE username=%s", column, Lit(user)));
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }
  nlohmann::json LastData(const std::string& type) {
    // The query sets no order, so back() is certain only while there is one event of the type, as
    // in the cases that use it.
    auto col = Column("SELECT data FROM events WHERE event_type=" + Lit(type));
    return col.empty() ? nlohmann::json() : nlohmann::json::parse(col.back());
  }
  // Everything a login operation may write, as one text.
  std::string Written() {
    // Rows are represented by their revision and events by their key: an added or deleted row
    // changes the length of a list, and a rewritten one is to show in its x_rev. The bars keep the
    // four tables apart.
    std::string out;
    for (const char* stmt : {"SELECT x_rev FROM org_membership", "SELECT x_rev FROM users",
                             "SELECT x_rev FROM organizations", "SELECT dedupe_key FROM events"}) {
      for (const std::string& v : Column(stmt)) out += v + ",";
      out += "|";
    }
    return out;
  }
};

// Each case sets up a team, runs one act on its organisation and compares the error with want;
// check then looks at what was stored.
TEST_F(LoginsTest, EdgeCases) {
  struct Case {
    std::string name;
    // The organisation's logins before the act, "user:role".
    std::vector<std::pair<std::string, std::string>> team;
    std::function<Error(const std::string& org)> act;
    // An empty Error is false in a condition, which is how the loop below tells a case that should
    // succeed from one that should be refused.
    Error want;  // none: success
    std::function<void(const std::string& org)> check;
    bool writes_nothing = false;  // on a refusal, checked by Written()
  };
  const std::vector<Case> cases = {
      {"a name in mixed case with blanks is stored lower-cased, the e-mail the same text",
       {},
       [&](const std::string& org) {
         // This calls the store itself rather than Add, since it needs its own blanks and capitals
         // in the name and display name, and the clock must not move on afterwards.
         return logins().AddOrgLogin(ctx_, org, "  Ann@Example.COM ", "  Ann A. ", "owner", "h", "staff");
       },
       Error(),
       [&](const std::string& org) {
         EXPECT_EQ(Role(org, "ann@example.com"), "owner");
         EXPECT_EQ(UserColumn("email", "ann@example.com"), "ann@example.com");
         EXPECT_EQ(UserColumn("name", "ann@example.com"), "Ann A.");
         EXPECT_EQ(UserColumn("role", "ann@example.com"), "customer");
         auto listed = logins().orgLogins(ctx_, org);
         ASSERT_TRUE(listed.ok());
         ASSERT_EQ(listed->size(), 1u);
         EXPECT_EQ((*listed)[0].Username, "ann@example.com");
         EXPECT_EQ((*listed)[0].Name, "Ann A.");
         EXPECT_EQ(LastData("org.login_added"), nlohmann::json({{"username", "ann@example.com"}, {"role", "owner"}}));
         // The clock still shows the millisecond of the write, because the loop advances it only
         // after check, so the full key can be worked out here.
         EXPECT_EQ(Cell("SELECT dedupe_key FROM events WHERE event_type='org.login_added'"),
                   Format("org:%s:login_added:%d", org, clock_.NowMillis()));
       }},
      {"an update finds the login in another case",
       {{"a@x.org", "owner"}, {"b@x.org", "admin"}},
       [&](const std::string& org) { return logins().UpdateOrgLogin(ctx_, org, " B@X.ORG ", "B", "member", "", "s"); },
       Error(),
       [&](const std::string& org) { EXPECT_EQ(Role(org, "b@x.org"), "member"); }},
      {"a removal finds the login in another case",
       {{"a@x.org", "owner"}, {"b@x.org", "admin"}},
       [&](const std::string& org) { return logins().RemoveOrgLogin(ctx_, org, " B@x.Org", "s"); },
       Error(),
       [&](const std::string& org) {
         EXPECT_EQ(Role(org, "b@x.org"), "<none>");
         // The login was a customer's, so its user goes as well and user.deleted is written beside
         // org.login_removed.
         EXPECT_EQ(UserColumn("username", "b@x.org"), "<none>");
         EXPECT_EQ(LastData("org.login_removed"), nlohmann::json({{"username", "b@x.org"}}));
         EXPECT_EQ(Events("user.deleted"), 1);
       }},
      {"demoting the only owner is refused",
       {{"a@x.org", "owner"}, {"b@x.org", "admin"}},
       [&](const std::string& org) { return logins().UpdateOrgLogin(ctx_, org, "a@x.org", "A", "admin", "", "s"); },
       orgs::ErrOrgKeepOwner,
       nullptr,
       true},
      {"demoting one of two owners is accepted",
       {{"a@x.org", "owner"}, {"b@x.org", "owner"}},
       [&](const std::string& org) { return logins().UpdateOrgLogin(ctx_, org, "a@x.org", "A", "admin", "", "s"); },
       Error(),
       [&](const std::string& org) {
         EXPECT_EQ(Role(org, "a@x.org"), "admin");
         EXPECT_EQ(Role(org, "b@x.org"), "owner");
       }},
      {"the only owner set owner again leaves the membership and writes name, hash and event",
       {{"a@x.org", "owner"}},
       [&](const std::string& org) {
         // The revision is compared inside act, as check receives nothing but the organisation.
         // The team has one login, so the unfiltered query reads its row.
         const std::string before = Cell("SELECT x_rev FROM org_membership");
         Error err = logins().UpdateOrgLogin(ctx_, org, "a@x.org", "  New Name ", "owner", "hash-2", "s");
         EXPECT_EQ(Cell("SELECT x_rev FROM org_membership"), before);
         return err;
       },
       Error(),
       [&](const std::string&) {
         EXPECT_EQ(UserColumn("name", "a@x.org"), "New Name");
         EXPECT_EQ(UserColumn("password_hash", "a@x.org"), "hash-2");
         EXPECT_EQ(LastData("org.login_updated"),
                   nlohmann::json({{"username", "a@x.org"}, {"role", "owner"}, {"password_reset", true}}));
       }},
      {"an update without a hash keeps the password; an empty display name blanks the name",
       {{"a@x.org", "owner"}},
       [&](const std::string& org) { return logins().UpdateOrgLogin(ctx_, org, "a@x.org", "  ", "owner", "", "s"); },
       Error(),
       [&](const std::string&) {
         // The hash given to Add is still in place although the same update blanked the name.
         EXPECT_EQ(UserColumn("password_hash", "a@x.org"), "hash-1");
         EXPECT_EQ(UserColumn("name", "a@x.org"), "");
         EXPECT_EQ(LastData("org.login_updated")["password_reset"], false);
       }},
      {"removing the only login is refused even for a member",
       {{"m@x.org", "member"}},
       [&](const std::string& org) { return logins().RemoveOrgLogin(ctx_, org, "m@x.org", "s"); },
       orgs::ErrOrgKeepLogin,
       nullptr,
       true},
      {"removing the only owner of two logins is refused",
       {{"a@x.org", "owner"}, {"b@x.org", "member"}},
       [&](const std::string& org) { return logins().RemoveOrgLogin(ctx_, org, "a@x.org", "s"); },
       orgs::ErrOrgKeepOwner,
       nullptr,
       true},
      {"adding a taken name writes no membership or event",
       {{"a@x.org", "owner"}},
       [&](const std::string& org) {
         const std::string other = Org();
         return logins().AddOrgLogin(ctx_, other, "A@X.org", "A", "owner", "h", "s");
       },
       dovrindb::ErrUniqueViolation,
       [&](const std::string&) {
         // The one membership and the one event are those of the team's own login; the second
         // organisation got neither.
         EXPECT_EQ(Count("SELECT count(*) FROM org_membership"), 1);
         EXPECT_EQ(Events("org.login_added"), 1);
       }},
      {"a bad role on add",
       {},
       [&](const std::string& org) { return logins().AddOrgLogin(ctx_, org, "a@x.org", "A", "Owner", "h", "s"); },
       ErrLoginRole,
       nullptr,
       true},
      {"a bad role on update",
       {{"a@x.org", "owner"}},
       [&](const std::string& org) { return logins().UpdateOrgLogin(ctx_, org, "a@x.org", "A", "", "", "s"); },
       ErrLoginRole,
       nullptr,
       true},
      {"an update of no login",
       {{"a@x.org", "owner"}},
       [&](const std::string& org) { return logins().UpdateOrgLogin(ctx_, org, "z@x.org", "Z", "owner", "", "s"); },
       ErrNoSuchLogin,
       nullptr,
       true},
      {"a removal of no login",
       {{"a@x.org", "owner"}, {"b@x.org", "owner"}},
       [&](const std::string& org) { return logins().RemoveOrgLogin(ctx_, org, "z@x.org", "s"); },
       ErrNoSuchLogin,
       nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn().Exec(ctx_, "DELETE FROM org_membership").ok());
    ASSERT_TRUE(conn().Exec(ctx_, "DELETE FROM users").ok());
    ASSERT_TRUE(conn().Exec(ctx_, "DELETE FROM events").ok());
    const std::string org = Org();
    for (const auto& [user, role] : c.team) Add(org, user, role);
    // Taken after the team is in place, so that only the writes of act can make a difference.
    const std::string before = Written();
    Error err = c.act(org);
    // Is is used rather than equality, so an error that carries more detail around the wanted one
    // still matches.
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    if (c.writes_nothing) {
      EXPECT_EQ(Written(), before);
    }
    if (c.check) c.check(org);
    // Most acts don't move the clock as Add does, so the next case is given a new millisecond
    // here.
    clock_.Advance(std::chrono::milliseconds(1));
  }
}

// Each message is two texts joined by a colon. Comparing the whole string shows a change in either
// half.
TEST_F(LoginsTest, MessagesJoinTheirTwoTexts) {
  EXPECT_EQ(ErrLoginRole.message(),
            "store: member requires an email and a role of owner|admin|member: role must be owner|admin|member");
  EXPECT_EQ(ErrNoSuchLogin.message(), "store: invalid plan spec: no such login on this organization");
  EXPECT_EQ(ErrNotReseller.message(),
            "store: relationship requires a reseller provider and a customer org: only a reseller organization "
            "manages customers");
}

TEST_F(LoginsTest, Readers) {
  const std::string org = Org("reseller");
  Add(org, "a@x.org", "owner");
  // Linking alone makes a membership with no user behind it, which the list, the role lookup and
  // the update below all need.
  ASSERT_TRUE(logins().linkOrgLogin(ctx_, org, " Gone@X.org ", "member").ok());
  EXPECT_EQ(Events("org.login_added"), 1) << "linking writes no event";

  auto found = logins().OrgForLogin(ctx_, "  A@X.ORG ");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->Text, org);
  // An unknown name is no failure: the result is ok and only Found is false.
  auto none = logins().OrgForLogin(ctx_, "z@x.org");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Found);

  auto role = logins().OrgLoginRole(ctx_, org, " GONE@x.org");
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(role->Text, "member");
  // The login exists, but in another organisation. A role is looked up within the organisation
  // asked about, so the new one has none to give.
  EXPECT_FALSE(logins().OrgLoginRole(ctx_, Org(), "a@x.org")->Found);

  // A membership whose user is missing is listed without a name.
  auto listed = logins().orgLogins(ctx_, org);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // The list has no set order, so the entry is picked by its name.
  const OrgLogin& gone = (*listed)[0].Username == "gone@x.org" ? (*listed)[0] : (*listed)[1];
  // The empty name is left out of the JSON altogether, rather than written as "".
  EXPECT_EQ(json::Encode(gone), Format(R"({"username":"gone@x.org","role":"member","created":%d})", gone.Created));
  // An unknown organisation has an empty list of logins, whereas OrgDisplay and OrgKindOf below
  // report it as an error.
  EXPECT_TRUE(logins().orgLogins(ctx_, "org_none")->empty());

  auto display = logins().OrgDisplay(ctx_, org);
  ASSERT_TRUE(display.ok());
  EXPECT_EQ(display->Name, "Org");
  EXPECT_EQ(display->Kind, "reseller");
  EXPECT_EQ(*logins().OrgKindOf(ctx_, org), "reseller");
  EXPECT_EQ(logins().OrgDisplay(ctx_, "org_none").error(), store::ErrNoSuchOrganization);
  EXPECT_EQ(logins().OrgKindOf(ctx_, "org_none").error(), store::ErrNoSuchOrganization);

  // The user behind a login is read for an update: a missing one stops it.
  Error err = logins().UpdateOrgLogin(ctx_, org, "gone@x.org", "G", "admin", "", "s");
  // Going from member to admin demotes no owner, so the update gets past the owner rule and stops
  // at the missing user.
  EXPECT_EQ(err, users::ErrNoSuchUser) << err.message();
}

// A membership that names a staff user (linking checks nothing) goes; the
// staff account stays.
TEST_F(LoginsTest, RemovingAStaffMembershipKeepsTheAccount) {
  ASSERT_TRUE(users().CreateUser(ctx_, "root", "", "Root", "admin", "h", "install").ok());
  ASSERT_TRUE(users().CreateUser(ctx_, "boss", "", "Boss", "admin", "h", "install").ok());
  const std::string org = Org();
  // With this owner in place the team has two rows and boss is not its last owner, so neither rule
  // stands in the way of the removal.
  Add(org, "a@x.org", "owner");
  ASSERT_TRUE(logins().linkOrgLogin(ctx_, org, "boss", "member").ok());
  Error err = logins().RemoveOrgLogin(ctx_, org, "boss", "staff");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Role(org, "boss"), "<none>");
  EXPECT_EQ(UserColumn("role", "boss"), "admin");
  // The batch removed the membership and wrote its event. The account was an admin's and not a
  // customer's, so DeleteUser was not called.
  EXPECT_EQ(Events("user.deleted"), 0);
  EXPECT_EQ(Events("org.login_removed"), 1);
}

TEST_F(LoginsTest, ResellerCreatesCustomers) {
  const std::string plain = Org("customer");
  const std::string reseller = Org("reseller");
  const std::string other = Org("reseller");

  // The three organisations above are already counted, so later figures show only what
  // ResellerCreateCustomer adds.
  const int64_t orgs_before = Count("SELECT count(*) FROM organizations");
  auto refused = logins().ResellerCreateCustomer(ctx_, plain, "C", "c@x.org", "C", "h", "portal:" + plain);
  EXPECT_EQ(refused.error(), ErrNotReseller);
  EXPECT_EQ(logins().ResellerCreateCustomer(ctx_, "org_none", "C", "c@x.org", "C", "h", "s").error(),
            store::ErrNoSuchOrganization);
  // Both refusals come from reading the kind, before the first write: no organisation and no user
  // were made.
  EXPECT_EQ(Count("SELECT count(*) FROM organizations"), orgs_before);
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 0);

  auto made = logins().ResellerCreateCustomer(ctx_, reseller, "Cust", " C@X.org", "Carla", "h", "portal:" + reseller);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(Cell("SELECT kind FROM organizations WHERE org_id=" + Lit(*made)), "customer");
  EXPECT_EQ(Column("SELECT username FROM org_membership WHERE org_id=" + Lit(*made)),
            std::vector<std::string>{"c@x.org"});
  EXPECT_EQ(Role(*made, "c@x.org"), "owner");
  EXPECT_EQ(Cell("SELECT provider_org FROM org_relationship WHERE customer_org=" + Lit(*made)), reseller);
  EXPECT_TRUE(*logins().ResellerOwnsCustomer(ctx_, reseller, *made));
  // Ownership belongs to the pair: another reseller with this customer, and this reseller with
  // another customer, both get false.
  EXPECT_FALSE(*logins().ResellerOwnsCustomer(ctx_, other, *made));
  EXPECT_FALSE(*logins().ResellerOwnsCustomer(ctx_, reseller, plain));

  // The e-mail is a user already: the new organisation stays, without a
  // login and unattached.
  clock_.Advance(std::chrono::milliseconds(1));
  // The reseller passes the kind test and the organisation "Again" is created; the call then stops
  // at creating the user, before AttachCustomer.
  auto taken = logins().ResellerCreateCustomer(ctx_, reseller, "Again", "c@x.org", "C", "h", "s");
  EXPECT_TRUE(Is(taken.error(), dovrindb::ErrUniqueViolation)) << taken.error().message();
  // One organisation is from the call that succeeded and one from this call. The membership and
  // relationship counts stay at 1, as both rows belong to the first customer.
  EXPECT_EQ(Count("SELECT count(*) FROM organizations"), orgs_before + 2);
  EXPECT_EQ(Count("SELECT count(*) FROM org_membership"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM org_relationship"), 1);
}

// Races: the second store's operation reads, then the fixture's store
// commits a change of its own before the second store's batch.
class LoginRacesTest : public LoginsTest {
 protected:
  void SetUp() override {
    LoginsTest::SetUp();
    // As the ASSERT in the base SetUp ends only that function, opening the second store must be
    // held back here.
    if (HasFatalFailure()) return;
    // The store is given the address of hook_, not its value, so a test can fill in the hook after
    // the store is open.
    other_ = HookedStore(&hook_);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    // Objects go in the reverse order of their making: first those built on the second store, then
    // that store, then the fixture's own.
    other_objects_.reset();
    other_.reset();
    LoginsTest::TearDown();
  }
  LoginStore hooked() {
    if (!other_objects_) other_objects_ = std::make_unique<orgs::testing::OrgObjects>(*other_);
    return other_objects_->logins;
  }
  std::unique_ptr<orgs::testing::OrgObjects> other_objects_;
  // The competing change at a later millisecond, so that only the
  // organisation's guard, not the events' keys, can tell the two apart.
  std::function<void(std::string_view)> Meanwhile(std::function<Error()> change) {
    // change is copied into the lambda because the hook runs long after this function has
    // returned. The local organisation id it refers to belongs to the test body, which is still
    // running then.
    return AtFirstBatch([this, change] {
      clock_.Advance(std::chrono::milliseconds(1));
      Error err = change();
      EXPECT_TRUE(err.ok()) << err.message();
    });
  }

  // Declared before other_, which was given its address, so it is destroyed after it.
  std::function<void(std::string_view)> hook_;
  std::unique_ptr<store::Store> other_;
};

TEST_F(LoginRacesTest, TheLosingRemovalReReadsAndKeepsTheLastLogin) {
  const std::string org = Org();
  // Both are plain members, so the owner rule has no part in the result and only the last-login
  // rule can refuse.
  Add(org, "a@x.org", "member");
  Add(org, "b@x.org", "member");
  hook_ = Meanwhile([&] { return logins().RemoveOrgLogin(ctx_, org, "a@x.org", "staff"); });
  // The hooked store reads two rows and would remove b. Before its batch the other store removes
  // a, which touches the organisation, so the batch fails on its guard. The second attempt reads
  // one row, and 1 < 2 gives ErrOrgKeepLogin.
  EXPECT_EQ(hooked().RemoveOrgLogin(ctx_, org, "b@x.org", "staff"), orgs::ErrOrgKeepLogin);
  EXPECT_EQ(Column("SELECT username FROM org_membership"), std::vector<std::string>{"b@x.org"});
  // The user is deleted only after an attempt has succeeded, so the refused removal must leave b's
  // account whole.
  EXPECT_EQ(UserColumn("username", "b@x.org"), "b@x.org");
}

TEST_F(LoginRacesTest, TheLosingDemotionReReadsAndKeepsTheLastOwner) {
  const std::string org = Org();
  Add(org, "a@x.org", "owner");
  Add(org, "b@x.org", "owner");
  hook_ = Meanwhile([&] { return logins().UpdateOrgLogin(ctx_, org, "a@x.org", "A", "admin", "", "staff"); });
  // The first attempt counts two owners. By its batch a is an admin, so the touched organisation
  // row refuses it; the second attempt counts one owner, b itself, and stops. The two calls change
  // different membership rows, which is why their own revisions could not have told.
  EXPECT_EQ(hooked().UpdateOrgLogin(ctx_, org, "b@x.org", "B", "member", "", "staff"), orgs::ErrOrgKeepOwner);
  EXPECT_EQ(Role(org, "a@x.org"), "admin");
  EXPECT_EQ(Role(org, "b@x.org"), "owner");
}

// The same on two threads, each with its own store and clock, many times.
TEST_F(LoginsTest, ConcurrentRemovalsAndDemotionsKeepOne) {
  // The second clock starts 500,000 ms ahead, so the two stores don't write the same event key. A
  // round moves the first clock by 3 ms (two Adds and the end of the round) and this one by 1, so
  // 50 rounds close the gap by just 100 ms.
  FakeTimeSource later(clock_.NowMillis() + 500'000);
  std::unique_ptr<store::Store> second = OpenStore(2, store::Store::Options{later});
  ASSERT_NE(second, nullptr);
  struct Round {
    Error first, second;
  };
  // Runs one call on this thread and the other on a new one, each through its own store, and
  // returns both errors.
  auto together = [&](std::function<Error(LoginStore)> one, std::function<Error(LoginStore)> two) {
    Round r;
    // The temporary objects live until the whole expression ends, so they are still there while
    // two runs.
    std::thread t([&] { r.second = two(orgs::testing::OrgObjects(*second).logins); });
    r.first = one(logins());
    // The thread writes r.second, so it must have ended before r is returned; after it, the clocks
    // can be moved with no call using them.
    t.join();
    clock_.Advance(std::chrono::milliseconds(1));
    later.Advance(std::chrono::milliseconds(1));
    return r;
  };
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(Format("round %d", round));
    const std::string org = Org();
    // The survivor of a round stays in the tables and names are unique across organisations, so
    // each round needs names of its own.
    const std::string a = Format("a%d@x.org", round), b = Format("b%d@x.org", round);
    Add(org, a, "owner");
    Add(org, b, "owner");
    // Even rounds race two removals and odd ones two demotions, 25 of each.
    if (round % 2 == 0) {
      Round r = together([&](LoginStore s) { return s.RemoveOrgLogin(ctx_, org, a, "t1"); },
                         [&](LoginStore s) { return s.RemoveOrgLogin(ctx_, org, b, "t2"); });
      EXPECT_EQ(Count("SELECT count(*) FROM org_membership WHERE org_id=" + Lit(org)), 1);
      // Exactly one call may succeed. Two successes would leave no login, and two failures would
      // mean that the winner's change was lost as well.
      EXPECT_NE(r.first.ok(), r.second.ok()) << r.first.message() << " / " << r.second.message();
    } else {
      Round r = together([&](LoginStore s) { return s.UpdateOrgLogin(ctx_, org, a, "A", "admin", "", "t1"); },
                         [&](LoginStore s) { return s.UpdateOrgLogin(ctx_, org, b, "B", "admin", "", "t2"); });
      // Both logins start as owners. Whichever demotion commits second has to read again, finds
      // its own login to be the one owner left and is refused.
      EXPECT_EQ(Count(Format("SELECT count(*) FROM org_membership WHERE org_id=%s AND role='owner'", Lit(org))), 1);
      EXPECT_NE(r.first.ok(), r.second.ok()) << r.first.message() << " / " << r.second.message();
    }
  }
}

}  // namespace
}  // namespace quarnel::orgs
