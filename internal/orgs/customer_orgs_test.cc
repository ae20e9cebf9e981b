// GET /api/me with organisations: on the connection's I/O thread while the
// session cache holds the user and the login organisation cache holds the
// login's organisation, on a worker (reading both) whenever either does
// not; and after every write that can change the organisation it names,
// never the old one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "auth/password.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "http/mux.h"
#include "orgs/close.h"
#include "orgs/customer_orgs.h"
#include "orgs/testing_objects.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "panel/testing_console.h"
#include "store/store.h"
#include "store/testing_follower.h"
#include "testing/engine_db.h"
#include "users/session_cache.h"

namespace quarnel::orgs {
namespace {

using dovrindb::Lit;
using namespace std::chrono_literals;

constexpr const char* kPassword = "login-password-1";

// Runs the sign-in API behind a real server and client, with both caches in place, so that tests
// see what a browser would get and where the handler ran.
class MeWithOrgsTest : public quarnel::testing::StoreDbTest {
 protected:
  // Built on first use, because st_ is ready only once the base SetUp has run.
  orgs::testing::OrgObjects& objects() {
    if (!objects_) objects_ = std::make_unique<orgs::testing::OrgObjects>(*st_);
    return *objects_;
  }
  // Declared ahead of orgs_, which borrows its login and organisation stores, so it is destroyed
  // after it.
  std::unique_ptr<orgs::testing::OrgObjects> objects_;

  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    // Starts at the real time and from then on moves only when a test advances it.
    clock_.Set(NowMillis());
    Result<std::string> hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash.ok());
    // Hashed once and shared by all the logins made here.
    hash_ = *hash;
    org_a_ = Org("A");
    org_b_ = Org("B");
    ASSERT_FALSE(logins().AddOrgLogin(ctx_, org_a_, "ann@example.com", "Ann", "owner", hash_, "staff"));
    ASSERT_FALSE(logins().AddOrgLogin(ctx_, org_b_, "cat@example.com", "Cat", "owner", hash_, "staff"));
    // A staff login with a membership: removing it or purging its
    // organisation keeps the account, so its session outlives the change.
    ASSERT_FALSE(users::UserStore(*st_).CreateUser(ctx_, "bob", "bob@example.com", "Bob", "admin", hash_, "test"));
    // Writes the membership alone; the account made above stays as it is.
    ASSERT_FALSE(logins().linkOrgLogin(ctx_, org_a_, "bob", "member"));

    // Built from the bottom up: each object below keeps a reference or pointer to ones made before
    // it.
    session_cache_ = std::make_unique<users::SessionCache>(*st_, clock_);
    org_cache_ = std::make_unique<LoginOrgCache>(*st_, clock_);
    orgs_ = std::make_unique<CustomerOrgs>(objects().logins, objects().accounts, org_cache_.get());
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, clock_, session_cache_.get());
    frame_ = std::make_unique<panel::Frame>(*sessions_, nullptr);
    signin_ = std::make_unique<panel::SignInAPI>(*st_, *sessions_, clock_, panel::SignInConfig{"1", orgs_.get(), {}});
    ASSERT_FALSE(frame_->Install(*signin_));
    ASSERT_FALSE(frame_->Register(mux_));
    server_ = std::make_unique<panel::testing::RunNotingServer>(mux_);
    client_ = std::make_unique<panel::testing::ConsoleClient>(server_->url());
    // Only the session cache is followed from the start. The organisation cache waits for a test
    // to follow it, so its unfollowed behaviour can be seen first.
    session_follower_.emplace(*session_cache_);
    ASSERT_TRUE(session_follower_->following());
  }
  void TearDown() override {
    // The server goes first, since its handlers use the caches; the followers then stop before the
    // base class takes the database down.
    server_.reset();
    org_follower_.reset();
    session_follower_.reset();
    StoreDbTest::TearDown();
  }

  LoginStore logins() { return objects().logins; }
  accounts::OrgStore accounts() { return accounts::OrgStore(*st_); }
  ClosureStore closure() { return objects().closure; }
  std::string Org(const std::string& name) {
    auto id = accounts().CreateOrganization(ctx_, name, "customer", "staff");
    // A non-fatal check, because ASSERT needs a function returning void; after a failure the
    // caller gets an empty id.
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
  // A failed ASSERT leaves only this helper, so loops that call it check HasFatalFailure()
  // afterwards.
  void Ok(const Error& err) { ASSERT_FALSE(err) << err.message(); }
  // A write as another engine makes it: not through this process's stores.
  void WriteElsewhere(const std::string& stmt) {
    // Raw SQL on a connection bypasses the stores that move the membership count, which leaves the
    // change feed as the only way for the cache to hear of it.
    Ok(st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, {stmt}); }));
  }

  // GET /api/me: its status, the organisation it names and where its
  // handler ran.
  struct Me {
    // runs reads "io " when the request was answered on the I/O thread, and "io worker " when it
    // was passed on to a worker.
    int status;
    std::string org_id;
    std::string runs;
  };
  Me GetMe(const std::string& cookie) {
    // Drops the runs noted for earlier requests, such as logins, so that runs describes this one
    // alone.
    server_->TakeRuns();
    panel::testing::Reply r = client_->Call("GET", "/api/me", cookie);
    Me me{r.status, "", ""};
    if (r.status == 200) me.org_id = r.body["org_id"].get<std::string>();
    me.runs = server_->TakeRuns();
    return me;
  }

  std::string hash_, org_a_, org_b_;
  std::unique_ptr<users::SessionCache> session_cache_;
  std::unique_ptr<LoginOrgCache> org_cache_;
  std::unique_ptr<CustomerOrgs> orgs_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<panel::Frame> frame_;
  std::unique_ptr<panel::SignInAPI> signin_;
  http::Mux mux_;
  std::unique_ptr<panel::testing::RunNotingServer> server_;
  std::unique_ptr<panel::testing::ConsoleClient> client_;
  std::optional<store::testing::Follower> session_follower_, org_follower_;
};

TEST_F(MeWithOrgsTest, EveryChangeOfTheLoginsOrganisationIsServedAtOnce) {
  const std::string bob = client_->Login("bob", kPassword);
  ASSERT_FALSE(bob.empty());
  const std::string& a = org_a_;
  const std::string& b = org_b_;
  std::string dave;
  auto nothing = [] {};

  // The steps form one sequence: each starts from the membership, cache and clock that the ones
  // before it left.
  struct Step {
    const char* event;
    std::function<void()> act;
    // A pointer, because dave's cookie is still empty when the table is built and is filled in by
    // a later step.
    const std::string* cookie;
    int status;
    const std::string* org;  // null for none
    std::string runs;        // "" when either is right
  };
  // Expects a 200 that names no organisation, unlike a null org, which skips the comparison.
  const std::string none;
  // Another writer's changes first, one row each, each waited for: the
  // feed's count is then exact.
  const std::vector<Step> steps = {
      {"feed not followed: the organisation is read on a worker", nothing, &bob, 200, &a, "io worker "},
      {"still not followed", nothing, &bob, 200, &a, "io worker "},
      {"followed: the first request fills the cache",
       [&] {
         // Entries are held only while the table is followed, so this request still goes to a
         // worker and the next is the first served from memory.
         org_follower_.emplace(*org_cache_);
         ASSERT_TRUE(org_follower_->following());
       },
       &bob, 200, &a, "io worker "},
      {"held", nothing, &bob, 200, &a, "io "},
      {"another writer moves the login to B",
       [&] {
         WriteElsewhere(Format("UPDATE org_membership SET org_id=%s WHERE username='bob'", Lit(b)));
         // Without the wait the request could overtake the feed and still be given A. The number
         // is a running total, hence 1, 2 and 3 over the three outside writes.
         ASSERT_TRUE(org_cache_->WaitFeedChanges(1, 30s));
       },
       &bob, 200, &b, "io worker "},
      {"held in B", nothing, &bob, 200, &b, "io "},
      {"another writer removes the membership",
       [&] {
         WriteElsewhere("DELETE FROM org_membership WHERE username='bob'");
         ASSERT_TRUE(org_cache_->WaitFeedChanges(2, 30s));
       },
       &bob, 200, &none, "io worker "},
      {"no organisation is held too", nothing, &bob, 200, &none, "io "},
      {"another writer adds a membership",
       [&] {
         WriteElsewhere(Format(
             "INSERT INTO org_membership (org_id, username, role, created) VALUES (%s,'bob','member',1)", Lit(a)));
         ASSERT_TRUE(org_cache_->WaitFeedChanges(3, 30s));
       },
       &bob, 200, &a, "io worker "},
      {"the entry's life ends", [&] { clock_.Advance(LoginOrgCache::kDefaultTTL); }, &bob, 200, &a, "io worker "},
      // This process's writes: their feed echoes come at any time, so a
      // request after an organisation's own change may run either way.
      // Of another login of the organisation: a membership naming a staff
      // account (bob's) never updates that account.
      {"org.login_updated",
       [&] { Ok(logins().UpdateOrgLogin(ctx_, a, "ann@example.com", "Ann", "owner", "", "staff")); }, &bob, 200, &a,
       "io worker "},
      {"org.renamed", [&] { Ok(accounts().UpdateOrgName(ctx_, a, "A renamed", "staff")); }, &bob, 200, &a, ""},
      {"org.status.suspended", [&] { Ok(accounts().SetOrgStatus(ctx_, a, "suspended", "staff")); }, &bob, 200, &a, ""},
      {"org.status.active", [&] { Ok(accounts().SetOrgStatus(ctx_, a, "active", "staff")); }, &bob, 200, &a, ""},
      {"org.login_removed", [&] { Ok(logins().RemoveOrgLogin(ctx_, a, "bob", "staff")); }, &bob, 200, &none,
       "io worker "},
      {"signup's link moves the login to B", [&] { Ok(logins().linkOrgLogin(ctx_, b, "bob", "member")); }, &bob, 200,
       &b, "io worker "},
      {"org.closed", [&] { Ok(closure().CloseOrganization(ctx_, b, "gone", false, "staff")); }, &bob, 200, &b, ""},
      {"org.reopened", [&] { Ok(closure().ReopenOrganization(ctx_, b, "staff")); }, &bob, 200, &b, ""},
      {"org.purged (closed again first)",
       [&] {
         // The step before reopened B, and only a closed organisation can be purged. Bob's staff
         // account survives, so his session still answers 200, now with no organisation.
         Ok(closure().CloseOrganization(ctx_, b, "gone", false, "staff"));
         clock_.Advance(1ms);
         Ok(closure().PurgeOrganization(ctx_, b, "staff"));
       },
       &bob, 200, &none, "io worker "},
      {"org.login_added after its name was looked up: the new login's organisation",
       [&] {
         // Fills the cache with "no organisation" for a name that has no login yet.
         Result<std::string> before = orgs_->OrgForLogin(ctx_, "dave@example.com");
         ASSERT_TRUE(before.ok());
         ASSERT_EQ(*before, "");
         ASSERT_EQ(orgs_->HeldOrgForLogin("dave@example.com"), std::optional<std::string>(""));
         Ok(logins().AddOrgLogin(ctx_, a, "dave@example.com", "Dave", "member", hash_, "staff"));
         // The write must drop that empty entry before it returns; otherwise the new login would
         // be told it has no organisation until the feed caught up or the entry expired.
         EXPECT_EQ(orgs_->HeldOrgForLogin("dave@example.com"), std::nullopt);
         dave = client_->Login("dave@example.com", kPassword);
       },
       &dave, 200, &a, ""},
      {"held for the new login", nothing, &dave, 200, &a, ""},
      {"org.login_updated with a new password: the old session ends at once",
       [&] {
         // The cookie dates from the old password, so the request must get 401, which carries no
         // organisation to compare.
         Result<std::string> changed = auth::HashPassword("login-password-2");
         ASSERT_TRUE(changed.ok());
         Ok(logins().UpdateOrgLogin(ctx_, a, "dave@example.com", "Dave", "member", *changed, "staff"));
       },
       &dave, 401, nullptr, "io worker "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.event);
    // Each event at its own millisecond, as people's changes are.
    clock_.Advance(1ms);
    s.act();
    // A failed step would make the ones after it fail for misleading reasons.
    if (HasFatalFailure()) return;
    Me me = GetMe(*s.cookie);
    EXPECT_EQ(me.status, s.status);
    if (s.org != nullptr) {
      EXPECT_EQ(me.org_id, *s.org);
    }
    // An empty runs accepts either thread, for steps where a late feed echo may or may not have
    // emptied the cache.
    if (!s.runs.empty()) {
      EXPECT_EQ(me.runs, s.runs);
    }
  }
}

// With no feed followed, only this process's writers move the counts: each
// write must move the count of every table it writes, before it returns.
TEST_F(MeWithOrgsTest, EveryWriteMovesTheCountsOfTheTablesItWrites) {
  // The organisation cache is never followed in this test, so after this no feed can move a count
  // and hide a writer that forgot to.
  session_follower_.reset();
  // The two flags say whether the write must move each table's count; false means the count must
  // stay where it was.
  struct Case {
    const char* write;
    std::function<void()> act;
    bool memberships;
    bool users;
  };
  // Order matters here as well: eve is added, updated twice and then removed, and cat's
  // organisation is purged last.
  const std::vector<Case> cases = {
      {"signup's link", [&] { Ok(logins().linkOrgLogin(ctx_, org_b_, "fay@example.com", "member")); }, true, false},
      {"org.login_added",
       [&] { Ok(logins().AddOrgLogin(ctx_, org_a_, "eve@example.com", "Eve", "member", hash_, "staff")); }, true, true},
      {"org.login_updated (role)",
       [&] { Ok(logins().UpdateOrgLogin(ctx_, org_a_, "eve@example.com", "Eve", "admin", "", "staff")); }, true, true},
      {"org.login_updated (password)",
       [&] { Ok(logins().UpdateOrgLogin(ctx_, org_a_, "eve@example.com", "Eve", "admin", "other-hash", "staff")); },
       true, true},
      {"org.login_removed", [&] { Ok(logins().RemoveOrgLogin(ctx_, org_a_, "eve@example.com", "staff")); }, true, true},
      {"org.renamed", [&] { Ok(accounts().UpdateOrgName(ctx_, org_a_, "A renamed", "staff")); }, false, false},
      {"org.purged",
       [&] {
         // Both counts move because the purge deletes cat's membership along with her user.
         Ok(closure().CloseOrganization(ctx_, org_b_, "gone", false, "staff"));
         clock_.Advance(1ms);
         Ok(closure().PurgeOrganization(ctx_, org_b_, "staff"));
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    clock_.Advance(1ms);
    // Both counts are taken just before the write, so the case sees only its own effect.
    const uint64_t memberships = membershipsGeneration().Now();
    const uint64_t users = users::usersGeneration().Now();
    c.act();
    if (HasFatalFailure()) return;
    // Only whether the count moved is compared, not by how much, so a write may raise it more than
    // once.
    EXPECT_EQ(membershipsGeneration().Now() > memberships, c.memberships);
    EXPECT_EQ(users::usersGeneration().Now() > users, c.users);
  }
}

}  // namespace
}  // namespace quarnel::orgs
