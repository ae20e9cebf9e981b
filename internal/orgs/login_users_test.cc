// A customer login's user and its membership through the console's users
// routes and the organisations' store: the two move together, and a
// membership never reaches a staff account.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "auth/password.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "orgs/store.h"
#include "orgs/testing_objects.h"
#include "panel/sessions.h"
#include "panel/testing_console.h"
#include "store/cells.h"
#include "store/store.h"
#include "testing/engine_db.h"
#include "users/console_api.h"
#include "users/store.h"

namespace quarnel::orgs {
namespace {

using dovrindb::Lit;

// The plain text of hash_, which SetUp stores for three accounts; it signs root in and is posted
// again for a new user in the fourth step.
constexpr const char* kPassword = "login-password-1";

// The three accounts give the routes the cases they must tell apart: ann is a customer with a
// membership in A, loose a customer without one, and root the admin whose session makes the calls.
// Requests go through the console, while the checks read the same store directly.
class LoginUsersTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to stop
    // by itself before it uses st_.
    if (HasFatalFailure()) return;
    Result<std::string> hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash.ok());
    hash_ = *hash;
    auto a = accounts::OrgStore(*st_).CreateOrganization(ctx_, "A", "customer", "staff");
    auto b = accounts::OrgStore(*st_).CreateOrganization(ctx_, "B", "customer", "staff");
    ASSERT_TRUE(a.ok() && b.ok());
    org_a_ = *a;
    org_b_ = *b;
    // An Error counts as true when it holds a failure, so ASSERT_FALSE asks for success.
    // AddOrgLogin writes a user and its membership; the two CreateUser calls below write a user
    // only.
    ASSERT_FALSE(logins().AddOrgLogin(ctx_, org_a_, "ann@example.com", "Ann", "owner", hash_, "staff"));
    ASSERT_FALSE(users().CreateUser(ctx_, "root", "", "Root", "admin", hash_, "test"));
    ASSERT_FALSE(users().CreateUser(ctx_, "loose@example.com", "", "Loose", "customer", hash_, "test"));

    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    api_ = std::make_unique<users::UsersAPI>(*st_);
    console_ = std::make_unique<panel::testing::GroupConsole>(*sessions_, *st_, *api_);
    cookie_ = console_->client().Login("root", kPassword);
    ASSERT_FALSE(cookie_.empty());
  }
  void TearDown() override {
    // The console was built on the fixture's store, so it is released before the base class tears
    // down.
    console_.reset();
    StoreDbTest::TearDown();
  }

  orgs::testing::OrgObjects& objects() {
    if (!objects_) objects_ = std::make_unique<orgs::testing::OrgObjects>(*st_);
    return *objects_;
  }
  std::unique_ptr<orgs::testing::OrgObjects> objects_;

  LoginStore& logins() { return objects().logins; }
  users::UserStore users() { return users::UserStore(*st_); }
  panel::testing::Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return console_->client().Call(method, path, cookie_, body);
  }
  std::string UserID(const std::string& name) {
    auto u = users().UserByUsername(ctx_, name);
    return u.ok() ? u->ID : "";
  }
  // The organisation the name signs in for, "" for none.
  std::string OrgOf(const std::string& name) {
    auto org = logins().OrgForLogin(ctx_, name);
    EXPECT_TRUE(org.ok()) << org.error().message();
    return org.ok() ? org->Text : "<error>";
  }
  // The user's row as a text, password hash included, "<none>" without one.
  std::string UserRow(const std::string& name) {
    auto rs =
        conn().Query(ctx_, "SELECT username, email, name, role, password_hash FROM users WHERE username=" + Lit(name));
    if (!rs.ok() || rs->Rows.empty()) return "<none>";
    std::string out;
    for (const auto& cell : rs->Rows[0]) out += store::cellText(cell) + "|";
    return out;
  }
  int64_t Events(const std::string& type) { return Count("SELECT count(*) FROM events WHERE event_type=" + Lit(type)); }

  std::string hash_, org_a_, org_b_, cookie_;
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<users::UsersAPI> api_;
  std::unique_ptr<panel::testing::GroupConsole> console_;
};

// The steps share one database and must run in this order: the third deletes ann, which frees the
// name for the staff user of the fourth, and the fifth needs that staff user for its membership in
// B.
TEST_F(LoginUsersTest, AUserAndItsMembershipMoveTogether) {
  const std::string ann_row = UserRow("ann@example.com");
  struct Step {
    const char* what;
    std::function<void()> act;
    std::function<void()> check;
  };
  const Step steps[] = {
      {"re-roling a login's user is refused and changes nothing",
       [&] {
         auto r = Call("PATCH", "/api/users/" + UserID("ann@example.com"), R"({"Role":"admin"})");
         EXPECT_EQ(r.status, 409);
         EXPECT_EQ(r.body["error"], "this user is an organisation login; remove it from its organisation first");
       },
       [&] {
         EXPECT_EQ(UserRow("ann@example.com"), ann_row);
         EXPECT_EQ(OrgOf("ann@example.com"), org_a_);
       }},
      {"a customer that no organisation names changes role",
       [&] {
         // The same request as for ann but for a customer without a membership, which shows that
         // being a customer is not by itself what refuses the change.
         auto r = Call("PATCH", "/api/users/" + UserID("loose@example.com"), R"({"Role":"operator"})");
         EXPECT_EQ(r.status, 200) << r.body;
       },
       [&] {
         auto u = users().UserByUsername(ctx_, "loose@example.com");
         ASSERT_TRUE(u.ok());
         EXPECT_EQ(u->Role, "operator");
       }},
      {"deleting the user deletes its membership, with the login's event",
       [&] {
         auto r = Call("DELETE", "/api/users/" + UserID("ann@example.com"));
         EXPECT_EQ(r.status, 200) << r.body;
       },
       [&] {
         EXPECT_EQ(UserRow("ann@example.com"), "<none>");
         EXPECT_EQ(Count("SELECT count(*) FROM org_membership WHERE username='ann@example.com'"), 0);
         // Deleting through the users route has to leave the same trace as RemoveOrgLogin: one
         // event on organisation A whose data is the username alone.
         EXPECT_EQ(Events("org.login_removed"), 1);
         EXPECT_EQ(Column("SELECT aggregate_id FROM events WHERE event_type='org.login_removed'"),
                   std::vector<std::string>{org_a_});
         EXPECT_EQ(Column("SELECT data FROM events WHERE event_type='org.login_removed'"),
                   std::vector<std::string>{R"({"username":"ann@example.com"})"});
         EXPECT_EQ(Events("user.deleted"), 1);
       }},
      {"a staff user made later under that name has no organisation",
       [&] {
         // Memberships are found by name, not by user id. Had ann's row in org_membership outlived
         // her user, this new operator would sign in for organisation A.
         auto r = Call("POST", "/api/users",
                       Format(R"({"Username":"ann@example.com","Role":"operator","Password":"%s"})", kPassword));
         EXPECT_EQ(r.status, 200) << r.body;
       },
       [&] { EXPECT_EQ(OrgOf("ann@example.com"), ""); }},
      {"a membership naming a staff user cannot change that user",
       [&] {
         // As the users routes could leave one before: a staff account
         // named by a membership.
         ASSERT_FALSE(logins().linkOrgLogin(ctx_, org_b_, "ann@example.com", "owner"));
         const std::string staff = UserRow("ann@example.com");
         // The membership in B is found, but the user behind it is an operator and not a customer,
         // so the call ends before its batch. Neither the name, the hash nor an event may be
         // written.
         EXPECT_EQ(logins().UpdateOrgLogin(ctx_, org_b_, "ann@example.com", "Mallory", "owner", "$2b$10$other",
                                           "portal:" + org_b_),
                   ErrNoSuchLogin);
         EXPECT_EQ(UserRow("ann@example.com"), staff);
       },
       [&] { EXPECT_EQ(Events("org.login_updated"), 0); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    // An ASSERT that fails inside act leaves only that lambda, so the loop looks for it here
    // rather than check a state that was not reached.
    if (HasFatalFailure()) return;
    s.check();
  }
}

}  // namespace
}  // namespace quarnel::orgs
