/*
 * Runs the user operations against a test database and checks both the rows they leave and the
 * events they record. The fixture's helpers read the events table directly, so a test can tell
 * that a write and its event came together, or that a refused write left neither. Make creates a
 * login and reads it back, which gives the later calls the row's ID and current values. The test
 * of canonUser alone needs no database.
 */
#include "store/users.h"

#include "dovrin-db-clients/errors.h"
#include "store/core_test_db.h"

namespace quarnel::store {
namespace {

class UsersTest : public CoreDbTest {
 protected:
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + dovrindb::Lit(type));
  }
  // Takes the last row returned, or "" when no event of the type exists. The query asks for no
  // order, so with several events of one type the answer depends on the order in which the
  // database returns them.
  std::string LastData(const std::string& type) {
    auto data = Column("SELECT data FROM events WHERE event_type = " + dovrindb::Lit(type));
    return data.empty() ? "" : data.back();
  }
  // createUser reports just an Error, so the row is read back by name to learn its ID. A failed
  // step marks the test as failed and yields an empty User instead of stopping the test, because
  // ASSERT macros need a void function.
  User Make(const std::string& username, const std::string& role) {
    Error e = createUser(ctx_, conn(), username, username + "@example.com", "Name of " + username, role, "$2b$10$hash",
                         "root");
    EXPECT_TRUE(e.ok()) << e.message();
    auto u = userByUsername(ctx_, conn(), username);
    EXPECT_TRUE(u.ok()) << u.error().message();
    return u.ok() ? *u : User{};
  }
};

TEST(CanonUserTest, TrimsAndLowerCases) {
  // "ÄNNE" shows that folding reaches past ASCII, and " \n " shows that a name of nothing but
  // white space becomes empty, the form the writers refuse.
  struct Case {
    std::string in, want;
  } cases[] = {{"  Alice\t", "alice"}, {"BOB", "bob"}, {"ÄNNE", "änne"}, {" \n ", ""}, {"o'Hara", "o'hara"}};
  for (const Case& c : cases) EXPECT_EQ(canonUser(c.in), c.want) << c.in;
}

TEST_F(UsersTest, NamesAreCanonicalAndUniqueInAnyCase) {
  // The e-mail and the display name are trimmed but keep their case; the empty role turns into
  // "admin".
  ASSERT_TRUE(createUser(ctx_, conn(), "  MixedCase ", " m@example.com ", " Mixed ", "", "h1", "root").ok());
  auto u = userByUsername(ctx_, conn(), "mixedcase");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->Username, "mixedcase");
  EXPECT_EQ(u->Email, "m@example.com");
  EXPECT_EQ(u->Name, "Mixed");
  EXPECT_EQ(u->Role, "admin");
  // Compared as text, so the order of the keys in the stored JSON matters too.
  EXPECT_EQ(LastData("user.created"), R"({"role":"admin","username":"mixedcase"})");

  // Both spellings canonicalise to "mixedcase", one by case alone and one by case and a leading
  // space, so each must hit the existing row.
  for (const char* again : {"MIXEDCASE", " mixedCase"}) {
    Error dup = createUser(ctx_, conn(), again, "", "", "viewer", "h2", "root");
    EXPECT_TRUE(Is(dup, dovrindb::ErrUniqueViolation)) << again << ": " << dup.message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  // The refused inserts share a batch with their events, so the count stays at one.
  EXPECT_EQ(Events("user.created"), 1);

  // Beyond ASCII too, as the table's unique index folds.
  ASSERT_TRUE(createUser(ctx_, conn(), "Ölaf", "", "", "viewer", "h", "root").ok());
  EXPECT_TRUE(Is(createUser(ctx_, conn(), "ÖLAF", "", "", "viewer", "h", "root"), dovrindb::ErrUniqueViolation));
  EXPECT_TRUE(userByUsername(ctx_, conn(), "ölaF").ok());
}

TEST_F(UsersTest, EmptyNameIsRefusedAndWritesNothing) {
  // Three spaces trim to nothing, so the check has to follow the canonicalising.
  EXPECT_EQ(createUser(ctx_, conn(), "   ", "", "", "", "h", "root"), ErrUsernameRequired);
  EXPECT_EQ(upsertUser(ctx_, conn(), "", "", "", "", "h"), ErrUsernameRequired);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
}

TEST_F(UsersTest, ReadsByNameAndId) {
  User u = Make("carol", "operator");
  // The id is padded on purpose: userByID must trim it before comparing.
  auto by_id = userByID(ctx_, conn(), "  " + u.ID + "\n");
  ASSERT_TRUE(by_id.ok()) << by_id.error().message();
  EXPECT_EQ(by_id->Username, "carol");
  EXPECT_EQ(userByID(ctx_, conn(), "no-such-id").error(), ErrNoSuchUser);
  EXPECT_EQ(userByUsername(ctx_, conn(), "dave").error(), ErrNoSuchUser);

  EXPECT_EQ(passwordHash(ctx_, conn(), " CAROL "), std::optional<std::string>("$2b$10$hash"));
  EXPECT_EQ(passwordHash(ctx_, conn(), "dave"), std::nullopt);
  // Inserted directly, without a hash, to get a login that exists but has no password; the reader
  // treats it like an unknown user.
  ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO users (username, role) VALUES ('nohash', 'viewer')").ok());
  EXPECT_EQ(passwordHash(ctx_, conn(), "nohash"), std::nullopt);
}

TEST_F(UsersTest, CountAndListIncludeCustomers) {
  Make("admin", "admin");
  Make("cust1", "customer");
  Make("cust2", "customer");
  auto n = countUsers(ctx_, conn());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  auto all = listUsers(ctx_, conn());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // The names were created in alphabetical order, so these positions hold whether the list is
  // sorted by name or by creation.
  EXPECT_EQ((*all)[0].Username, "admin");
  EXPECT_EQ((*all)[2].Role, "customer");
}

TEST_F(UsersTest, UpdateKeepsWhatTheCallerDidNotGive) {
  User u = Make("erin", "viewer");
  struct Case {
    const char* name;
    UserUpdate update;
    User want;  // ID and Username are the user's own
  } cases[] = {
      {"nothing given", {}, {"", "", "erin@example.com", "Name of erin", "viewer"}},
      {"empty role keeps it", {std::nullopt, std::nullopt, ""}, {"", "", "erin@example.com", "Name of erin", "viewer"}},
      {"role only", {std::nullopt, std::nullopt, "operator"}, {"", "", "erin@example.com", "Name of erin", "operator"}},
      {"trimmed e-mail", {" e@x.org ", std::nullopt, std::nullopt}, {"", "", "e@x.org", "Name of erin", "operator"}},
      {"cleared name", {std::nullopt, "", std::nullopt}, {"", "", "e@x.org", "", "operator"}},
  };
  for (const Case& c : cases) {
    // Read afresh for each case, because updateUser fills the members not given from the row
    // passed to it; a stale one would bring back old values.
    auto current = userByID(ctx_, conn(), u.ID);
    ASSERT_TRUE(current.ok());
    Error e = updateUser(ctx_, conn(), c.update, *current, "root");
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.message();
    auto after = userByID(ctx_, conn(), u.ID);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Email, c.want.Email) << c.name;
    EXPECT_EQ(after->Name, c.want.Name) << c.name;
    EXPECT_EQ(after->Role, c.want.Role) << c.name;
  }
  // One event for each of the five cases, including the two that change nothing.
  EXPECT_EQ(Events("user.updated"), 5);
  // The last case changes the name alone, so old_role and role are equal here.
  EXPECT_EQ(LastData("user.updated"),
            R"({"email":"e@x.org","name":"","old_role":"operator","role":"operator","username":"erin"})");
}

TEST_F(UsersTest, PasswordChanges) {
  User u = Make("frank", "operator");
  ASSERT_TRUE(setPassword(ctx_, conn(), " FRANK", "h-new", "frank").ok());
  EXPECT_EQ(passwordHash(ctx_, conn(), "frank"), std::optional<std::string>("h-new"));
  // The user was read before the first password change and still serves, since User carries no
  // revision or hash that could have gone stale.
  ASSERT_TRUE(setPasswordByID(ctx_, conn(), "h-newer", "root", u).ok());
  EXPECT_EQ(passwordHash(ctx_, conn(), "frank"), std::optional<std::string>("h-newer"));
  EXPECT_EQ(Events("user.password_changed"), 2);
  // The event names the user and leaves the hash out.
  EXPECT_EQ(LastData("user.password_changed"), R"({"username":"frank"})");

  EXPECT_EQ(setPassword(ctx_, conn(), "ghost", "h", "root"), ErrNoSuchUser);
  // An unknown user fails without recording an event, so the count is still two.
  EXPECT_EQ(Events("user.password_changed"), 2);
}

TEST_F(UsersTest, DeleteRecordsWhoWasRemoved) {
  User u = Make("gina", "viewer");
  ASSERT_TRUE(deleteUser(ctx_, conn(), "root", u).ok());
  EXPECT_EQ(userByID(ctx_, conn(), u.ID).error(), ErrNoSuchUser);
  // Role and name must be in the event, as the row can no longer be asked for them.
  EXPECT_EQ(LastData("user.deleted"), R"({"role":"viewer","username":"gina"})");
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'user.deleted'"), std::vector<std::string>{"root"});
}

TEST_F(UsersTest, UpsertReplacesTheInstallAdministrator) {
  FakeClock clock(1765000000000);
  ASSERT_TRUE(upsertUser(ctx_, conn(), " Admin ", "a@x", "First", "", "h1", clock).ok());
  // The event's dedupe key ends in the clock's milliseconds, so one step keeps the second key
  // apart from the first: ...000 and then ...001.
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(upsertUser(ctx_, conn(), "admin", "b@x", "Second", "operator", "h2", clock).ok());

  auto all = listUsers(ctx_, conn());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Email, "b@x");
  EXPECT_EQ((*all)[0].Name, "Second");
  EXPECT_EQ((*all)[0].Role, "operator");
  EXPECT_EQ(passwordHash(ctx_, conn(), "admin"), std::optional<std::string>("h2"));
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type = 'user.created'"),
            (std::vector<std::string>{"user:admin:install:1765000000000", "user:admin:install:1765000000001"}));
  // upsertUser takes no actor; both events carry the fixed "install".
  EXPECT_EQ(Column("SELECT actor FROM events"), (std::vector<std::string>{"install", "install"}));
}

}  // namespace
}  // namespace quarnel::store
