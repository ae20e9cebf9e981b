/*
 * Runs canonUser, UserStore and upsertUser against a database and checks both halves of a write:
 * the row, read back through the store, and the event, read with plain SQL. Refused calls are
 * checked for leaving no event or row behind. The last test races two connections to show that the
 * administrator guard holds under concurrent demotions.
 */
#include "users/store.h"

#include <thread>

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::users {
namespace {

class UsersTest : public quarnel::testing::StoreDbTest {
 protected:
  // Stateless: one over the fixture's store for each use.
  UserStore st() { return UserStore(*st_); }
  // The stored hash, nullopt for an unknown user or an empty hash.
  std::optional<std::string> Hash(const std::string& username) {
    Result<SessionRecord> r = st().SessionUser(ctx_, username);
    if (!r.ok() || r->PasswordHash.empty()) return std::nullopt;
    return r->PasswordHash;
  }
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + dovrindb::Lit(type));
  }
  // Empty when there is no such event, so a missing event fails the caller's comparison.
  std::string LastData(const std::string& type) {
    auto data = Column("SELECT data FROM events WHERE event_type = " + dovrindb::Lit(type));
    return data.empty() ? "" : data.back();
  }
  // Reads the user back because CreateUser returns only an Error and the tests need the xid. A
  // failure is recorded and gives an empty User.
  User Make(const std::string& username, const std::string& role) {
    Error e =
        st().CreateUser(ctx_, username, username + "@example.com", "Name of " + username, role, "$2b$10$hash", "root");
    EXPECT_TRUE(e.ok()) << e.message();
    auto u = st().UserByUsername(ctx_, username);
    EXPECT_TRUE(u.ok()) << u.error().message();
    return u.ok() ? *u : User{};
  }
};

TEST(CanonUserTest, TrimsAndLowerCases) {
  struct Case {
    // "ÄNNE" shows that folding goes beyond ASCII, and white space alone becomes empty. The
    // apostrophe stays, since quoting is left to Lit when the statement is built.
    std::string in, want;
  } cases[] = {{"  Alice\t", "alice"}, {"BOB", "bob"}, {"ÄNNE", "änne"}, {" \n ", ""}, {"o'Hara", "o'hara"}};
  for (const Case& c : cases) EXPECT_EQ(canonUser(c.in), c.want) << c.in;
}

TEST_F(UsersTest, NamesAreCanonicalAndUniqueInAnyCase) {
  // The e-mail and name are trimmed but keep their letter case; the empty role is stored as
  // "admin".
  ASSERT_TRUE(st().CreateUser(ctx_, "  MixedCase ", " m@example.com ", " Mixed ", "", "h1", "root").ok());
  auto u = st().UserByUsername(ctx_, "mixedcase");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->Username, "mixedcase");
  EXPECT_EQ(u->Email, "m@example.com");
  EXPECT_EQ(u->Name, "Mixed");
  EXPECT_EQ(u->Role, "admin");
  // The event holds the canonical name and the stored role, not the arguments as passed. The keys
  // read back in alphabetical order, although CreateUser lists the name first.
  EXPECT_EQ(LastData("user.created"), R"({"role":"admin","username":"mixedcase"})");

  for (const char* again : {"MIXEDCASE", " mixedCase"}) {
    Error dup = st().CreateUser(ctx_, again, "", "", "viewer", "h2", "root");
    EXPECT_TRUE(Is(dup, dovrindb::ErrUniqueViolation)) << again << ": " << dup.message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  // The two refused inserts left no event, because each event shares its insert's batch.
  EXPECT_EQ(Events("user.created"), 1);

  // Beyond ASCII too, as the table's unique index folds.
  ASSERT_TRUE(st().CreateUser(ctx_, "Ölaf", "", "", "viewer", "h", "root").ok());
  EXPECT_TRUE(Is(st().CreateUser(ctx_, "ÖLAF", "", "", "viewer", "h", "root"), dovrindb::ErrUniqueViolation));
  EXPECT_TRUE(st().UserByUsername(ctx_, "ölaF").ok());
}

TEST_F(UsersTest, EmptyNameIsRefusedAndWritesNothing) {
  EXPECT_EQ(st().CreateUser(ctx_, "   ", "", "", "", "h", "root"), ErrUsernameRequired);
  EXPECT_EQ(upsertUser(ctx_, conn(), "", "", "", "", "h", SystemTime()), ErrUsernameRequired);
  EXPECT_EQ(Count("SELECT count(*) FROM events"), 0);
}

TEST_F(UsersTest, ReadsByNameAndId) {
  User u = Make("carol", "operator");
  auto by_id = st().UserByID(ctx_, "  " + u.ID + "\n");
  ASSERT_TRUE(by_id.ok()) << by_id.error().message();
  EXPECT_EQ(by_id->Username, "carol");
  EXPECT_EQ(st().UserByID(ctx_, "no-such-id").error(), ErrNoSuchUser);
  EXPECT_EQ(st().UserByUsername(ctx_, "dave").error(), ErrNoSuchUser);

  EXPECT_EQ(Hash(" CAROL "), std::optional<std::string>("$2b$10$hash"));
  EXPECT_EQ(Hash("dave"), std::nullopt);
  // Plain SQL leaves password_hash out, which UserStore's own insert never does. The user then
  // exists, but the helper reports no hash.
  ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO users (username, role) VALUES ('nohash', 'viewer')").ok());
  EXPECT_EQ(Hash("nohash"), std::nullopt);
}

TEST_F(UsersTest, CountAndListIncludeCustomers) {
  Make("admin", "admin");
  Make("cust1", "customer");
  Make("cust2", "customer");
  auto n = st().CountUsers(ctx_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  auto all = st().ListUsers(ctx_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Username, "admin");
  EXPECT_EQ((*all)[2].Role, "customer");
}

TEST_F(UsersTest, UpdateKeepsWhatTheCallerDidNotGive) {
  User u = Make("erin", "viewer");
  // The cases run in order on the same user, so each builds on the one before: the role stays
  // "operator" from the third on, and the new e-mail from the fourth is still there in the fifth.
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
    auto current = st().UserByID(ctx_, u.ID);
    ASSERT_TRUE(current.ok());
    Error e = st().UpdateUser(ctx_, u.ID, c.update, "root");
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.message();
    auto after = st().UserByID(ctx_, u.ID);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Email, c.want.Email) << c.name;
    EXPECT_EQ(after->Name, c.want.Name) << c.name;
    EXPECT_EQ(after->Role, c.want.Role) << c.name;
  }
  // One event for each case, including the first two, which changed no value.
  EXPECT_EQ(Events("user.updated"), 5);
  // The last case cleared only the name; old_role is already "operator" because the third case had
  // changed it.
  EXPECT_EQ(LastData("user.updated"),
            R"({"email":"e@x.org","name":"","old_role":"operator","role":"operator","username":"erin"})");
}

TEST_F(UsersTest, PasswordChanges) {
  User u = Make("frank", "operator");
  ASSERT_TRUE(st().SetPassword(ctx_, " FRANK", "h-new", "frank").ok());
  EXPECT_EQ(Hash("frank"), std::optional<std::string>("h-new"));
  // u was read before the first password change. That does no harm, as only its ID and Username
  // are used.
  ASSERT_TRUE(st().SetPasswordByID(ctx_, "h-newer", "root", u).ok());
  EXPECT_EQ(Hash("frank"), std::optional<std::string>("h-newer"));
  EXPECT_EQ(Events("user.password_changed"), 2);
  EXPECT_EQ(LastData("user.password_changed"), R"({"username":"frank"})");

  EXPECT_EQ(st().SetPassword(ctx_, "ghost", "h", "root"), ErrNoSuchUser);
  // Still 2: the lookup of "ghost" failed before the batch was built.
  EXPECT_EQ(Events("user.password_changed"), 2);
}

TEST_F(UsersTest, DeleteRecordsWhoWasRemoved) {
  User u = Make("gina", "viewer");
  // The actor comes before the id and both are string views, so swapped arguments would still
  // compile; "root" taken as an id would find no user.
  ASSERT_TRUE(st().DeleteUser(ctx_, "root", u.ID).ok());
  EXPECT_EQ(st().UserByID(ctx_, u.ID).error(), ErrNoSuchUser);
  // The name and role have to be in the event, since the row can no longer supply them.
  EXPECT_EQ(LastData("user.deleted"), R"({"role":"viewer","username":"gina"})");
  EXPECT_EQ(Column("SELECT actor FROM events WHERE event_type = 'user.deleted'"), std::vector<std::string>{"root"});
}

TEST_F(UsersTest, UpsertReplacesTheInstallAdministrator) {
  // A fixed starting time makes the dedupe keys below exact.
  FakeTimeSource clock(1765000000000);
  ASSERT_TRUE(upsertUser(ctx_, conn(), " Admin ", "a@x", "First", "", "h1", clock).ok());
  // One millisecond is enough to give the second call its own dedupe key.
  clock.Advance(std::chrono::milliseconds(1));
  // " Admin " and "admin" are the same canonical name, so this call takes the conflict branch and
  // replaces the e-mail, name, role and hash in the one row.
  ASSERT_TRUE(upsertUser(ctx_, conn(), "admin", "b@x", "Second", "operator", "h2", clock).ok());

  auto all = st().ListUsers(ctx_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Email, "b@x");
  EXPECT_EQ((*all)[0].Name, "Second");
  EXPECT_EQ((*all)[0].Role, "operator");
  EXPECT_EQ(Hash("admin"), std::optional<std::string>("h2"));
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type = 'user.created'"),
            (std::vector<std::string>{"user:admin:install:1765000000000", "user:admin:install:1765000000001"}));
  EXPECT_EQ(Column("SELECT actor FROM events"), (std::vector<std::string>{"install", "install"}));
}

TEST_F(UsersTest, NamesAndRolesOutsideTheSystemsAreRefused) {
  // The explicit length of 5 keeps the NUL and the "x" after it in the string; the literal alone
  // would end at "nul". The role "admin " is refused because, unlike names, roles are not trimmed.
  struct Case {
    std::string username, role;
    Error want;
  } cases[] = {
      {"a|b", "viewer", ErrInvalidUsername},
      {std::string("nul\0x", 5), "viewer", ErrInvalidUsername},
      {"tab\tname", "viewer", ErrInvalidUsername},
      {"bell\x07", "viewer", ErrInvalidUsername},
      {"del\x7f", "viewer", ErrInvalidUsername},
      {"ok1", "superadmin", ErrInvalidRole},
      {"ok2", "Admin", ErrInvalidRole},
      {"ok3", "admin ", ErrInvalidRole},
      {"ok4", "viewer", Error()},
      {"ok5", "customer", Error()},
      {"ok6", "", Error()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(st().CreateUser(ctx_, c.username, "", "", c.role, "h", "root"), c.want) << c.username << "/" << c.role;
  }
  // Only ok4, ok5 and ok6 were created; the refused calls left no rows.
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 3);
  EXPECT_EQ(upsertUser(ctx_, conn(), "x|y", "", "", "", "h", SystemTime()), ErrInvalidUsername);

  User u = Make("role-change", "viewer");
  // The role is checked before the row is read, so the user stays a viewer.
  EXPECT_EQ(st().UpdateUser(ctx_, u.ID, {std::nullopt, std::nullopt, "root"}, "root"), ErrInvalidRole);
  EXPECT_EQ(st().UserByID(ctx_, u.ID)->Role, "viewer");
}

TEST_F(UsersTest, SessionUserReadsTheUserWithTheHash) {
  User u = Make("hana", "operator");
  Result<SessionRecord> r = st().SessionUser(ctx_, " HANA ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->user.ID, u.ID);
  EXPECT_EQ(r->user.Role, "operator");
  EXPECT_EQ(r->PasswordHash, "$2b$10$hash");
  EXPECT_EQ(st().SessionUser(ctx_, "nobody").error(), ErrNoSuchUser);
  EXPECT_EQ(KindOf(ErrNoSuchUser), ErrorKind::kNotFound);
}

TEST_F(UsersTest, TheLastAdministratorStays) {
  User a = Make("a1", "admin");
  User v = Make("v1", "viewer");
  // v1 exists but is a viewer, so keepAnotherAdmin finds nobody besides a1 and refuses.
  EXPECT_EQ(st().UpdateUser(ctx_, a.ID, {std::nullopt, std::nullopt, "operator"}, "root"), ErrLastAdmin);
  EXPECT_EQ(st().DeleteUser(ctx_, "root", a.ID), ErrLastAdmin);
  EXPECT_TRUE(st().DeleteUser(ctx_, "root", v.ID).ok());
  // The row went with the first delete, so the second stops at the lookup.
  EXPECT_EQ(st().DeleteUser(ctx_, "root", v.ID), ErrNoSuchUser);
  // The refused demotion never reached its batch, so it left no event.
  EXPECT_EQ(Events("user.updated"), 0);
  EXPECT_EQ(st().UserByID(ctx_, a.ID)->Role, "admin");
}

// Two administrators demote each other at once: exactly one change lands.
TEST_F(UsersTest, ConcurrentDemotionsOfTheLastTwoAdministrators) {
  for (int round = 0; round < 5; ++round) {
    // The round number keeps the names unique, because users from earlier rounds stay in the table
    // as viewers.
    User a = Make("left" + std::to_string(round), "admin");
    User b = Make("right" + std::to_string(round), "admin");
    // Each writer on its own connection, so the two batches really race.
    auto ca = Dial(kDB), cb = Dial(kDB);
    ASSERT_TRUE(ca.ok() && cb.ok());
    store::Store sa(**ca, {SystemTime()}), sb(**cb, {SystemTime()});
    UserStore ua(sa), ub(sb);
    Error ea, eb;
    // Each thread changes a different row, so the x_rev of its own row would not make them clash.
    // Only the guard statement, which names the other administrator's row, does.
    std::thread ta([&] { ea = ua.UpdateUser(ctx_, a.ID, {std::nullopt, std::nullopt, "viewer"}, "b"); });
    std::thread tb([&] { eb = ub.UpdateUser(ctx_, b.ID, {std::nullopt, std::nullopt, "viewer"}, "a"); });
    ta.join();
    tb.join();
    // Each ok() counts as 0 or 1, so a sum of 1 means exactly one demotion succeeded.
    EXPECT_EQ(ea.ok() + eb.ok(), 1) << ea.message() << " / " << eb.message();
    // The loser must end in ErrLastAdmin and not in a bare conflict: having lost the race, it
    // reads again and finds no other administrator.
    EXPECT_TRUE(Is(ea, ErrLastAdmin) || Is(eb, ErrLastAdmin)) << ea.message() << " / " << eb.message();
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE role = 'admin'"), 1);
    // Back to no administrator for the next round.
    ASSERT_TRUE(conn().Exec(ctx_, "UPDATE users SET role = 'viewer' WHERE role = 'admin'").ok());
    (*ca)->Close();
    (*cb)->Close();
  }
}

}  // namespace
}  // namespace quarnel::users
