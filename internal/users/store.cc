/*
 * Reads and writes the users table, and puts the event for each change into the same atomic batch
 * as the change. Statements are built as text, with text values quoted by Lit, and handed to
 * Conn::Atomic. UpdateUser and DeleteUser decide from a row they have just read, so they name its
 * x_rev in the write and run inside retryRaces, where a lost race starts over from a fresh read.
 * Each write holds a CountedWrite, which moves usersGeneration on for the session cache.
 * upsertUser works on a bare connection instead of a Store, because installation runs before one
 * exists.
 */
#include "users/store.h"

#include <algorithm>
#include <variant>

#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/followed.h"
#include "store/store.h"

namespace quarnel::users {

namespace {

using dovrindb::Lit;

// userFromRow reads the first five cells by position, so both lists must begin with these columns
// in this order; x_rev follows as the sixth.
constexpr std::string_view kSelectUser = "SELECT xid, username, email, name, role FROM users";
constexpr std::string_view kSelectUserRev = "SELECT xid, username, email, name, role, x_rev FROM users";

// Declared first in every write, so the count moves once the write is over.
struct CountedWrite : store::Generation::Write {
  CountedWrite() : Write(usersGeneration()) {}
};

// Indexes five cells without checking; callers test the row's size first.
User userFromRow(const dovrindb::Row& r) {
  return User{store::cellText(r[0]), store::cellText(r[1]), store::cellText(r[2]), store::cellText(r[3]),
              store::cellText(r[4])};
}

// An empty result and a row too short to read both come back as ErrNoSuchUser.
Result<User> firstUser(const Context& ctx, dovrindb::Conn& c, const std::string& stmt) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 5) return ErrNoSuchUser;
  return userFromRow(rs->Rows[0]);
}

// A user as read for a guarded write, with the revision the write names.
struct UserAt {
  User user;
  int64_t rev = 0;
};

// The condition is pasted in as it stands, so callers quote its values with Lit. Rows that are too
// short are skipped, and no match gives an empty vector, not an error.
Result<std::vector<UserAt>> usersAt(const Context& ctx, dovrindb::Conn& c, const std::string& where) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, Format("%s WHERE %s", kSelectUserRev, where));
  if (!rs.ok()) return rs.error();
  std::vector<UserAt> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() < 6) continue;
    out.push_back({userFromRow(r), dovrindb::AsInt64(r[5])});
  }
  return out;
}

// Trims the id as UserByID does, so both find the same row, and turns an empty result into
// ErrNoSuchUser.
Result<UserAt> userAt(const Context& ctx, dovrindb::Conn& c, std::string_view id) {
  Result<std::vector<UserAt>> rows = usersAt(ctx, c, "xid = " + Lit(TrimSpace(id)));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return ErrNoSuchUser;
  return rows->front();
}

// When target is an administrator about to lose the role: a statement that
// holds only while another administrator is unchanged, so two concurrent
// demotions cannot both pass; ErrLastAdmin when there is no other.
Result<std::string> keepAnotherAdmin(const Context& ctx, dovrindb::Conn& c, const User& target) {
  Result<std::vector<UserAt>> admins = usersAt(ctx, c, "role = 'admin'");
  if (!admins.ok()) return admins.error();
  for (const UserAt& a : *admins) {
    if (a.user.ID == target.ID) continue;
    // Sets the role to the value it already has; what matters is the x_rev condition. Say A and B
    // are the only administrators and both are demoted at once: A's batch names B's revision and
    // B's names A's. Once one commits, the other's condition no longer matches, and its next
    // attempt finds no other administrator and ends in ErrLastAdmin.
    return Format("UPDATE users SET role = 'admin' WHERE xid = %s AND x_rev = %d", Lit(a.user.ID), a.rev);
  }
  return ErrLastAdmin;
}

// Events are keyed by user name, not xid. Callers fill in Data themselves, and upsertUser adds a
// dedupe key.
store::EventSpec userEvent(std::string type, std::string username, std::string_view actor) {
  store::EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "user";
  e.AggregateID = std::move(username);
  e.Actor = std::string(actor);
  return e;
}

// Must run before checkRole, which refuses an empty role.
std::string roleOrAdmin(std::string_view role) { return role.empty() ? "admin" : std::string(role); }

constexpr std::string_view kCustomer = "customer";

// A membership row naming a user, as the organisations' store writes it.
struct MembershipAt {
  std::string xid;
  std::string org_id;
};

// Compares the name as given, so it must be canonical already; both callers pass the name stored
// in the user's row.
Result<std::vector<MembershipAt>> membershipsOf(const Context& ctx, dovrindb::Conn& c, std::string_view username) {
  Result<dovrindb::ResultSet> rs =
      c.Query(ctx, "SELECT xid, org_id FROM org_membership WHERE username = " + Lit(username));
  if (!rs.ok()) return rs.error();
  std::vector<MembershipAt> out;
  for (const dovrindb::Row& r : rs->Rows) {
    if (r.size() >= 2) out.push_back({store::cellText(r[0]), store::cellText(r[1])});
  }
  return out;
}

// The event the organisations' store writes when it removes a login.
store::EventSpec loginRemovedEvent(const MembershipAt& m, std::string_view username, std::string_view actor,
                                   int64_t now) {
  store::EventSpec e;
  e.Type = "org.login_removed";
  e.Aggregate = "organization";
  e.AggregateID = m.org_id;
  e.Actor = std::string(actor);
  // For organisation o1 at 1765000000000 the key is "org:o1:login_removed:1765000000000". The
  // organisation keeps the keys apart when one delete covers several organisations, since they all
  // share the same time.
  e.DedupeKey = Format("org:%s:login_removed:%d", m.org_id, now);
  e.Data = {{"username", std::string(username)}};
  return e;
}

}  // namespace

// A name of nothing but white space becomes empty, which checkUsername then reports as missing.
std::string canonUser(std::string_view name) { return utf8::Fold(TrimSpace(name)); }

Error checkUsername(std::string_view canonical) {
  if (canonical.empty()) return ErrUsernameRequired;
  // Walks the whole view, so a NUL inside the name is found as well. The unsigned type keeps the
  // UTF-8 bytes of letters such as "ö" from turning negative.
  for (unsigned char ch : canonical) {
    if (ch == '|' || IsControlChar(ch)) return ErrInvalidUsername;
  }
  return Error();
}

// The match is exact: "Admin" and "admin " are refused, and so is an empty role. Callers therefore
// replace an empty role first or skip the check.
Error checkRole(std::string_view role) {
  bool known = std::find(kUserRoles.begin(), kUserRoles.end(), role) != kUserRoles.end();
  return known ? Error() : ErrInvalidRole;
}

Result<User> UserStore::UserByUsername(const Context& ctx, std::string_view username) const {
  std::string stmt = Format("%s WHERE username = %s", kSelectUser, Lit(canonUser(username)));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return firstUser(ctx, c, stmt); });
}

Result<User> UserStore::UserByID(const Context& ctx, std::string_view id) const {
  std::string stmt = Format("%s WHERE xid = %s", kSelectUser, Lit(TrimSpace(id)));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return firstUser(ctx, c, stmt); });
}

Result<SessionRecord> UserStore::SessionUser(const Context& ctx, std::string_view username) const {
  // The first five columns match kSelectUser so that userFromRow fits; the hash is the sixth cell.
  std::string stmt = Format("SELECT xid, username, email, name, role, password_hash FROM users WHERE username = %s",
                            Lit(canonUser(username)));
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<SessionRecord> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].size() < 6) return ErrNoSuchUser;
    return SessionRecord{userFromRow(rs->Rows[0]), store::cellText(rs->Rows[0][5])};
  });
}

Result<int64_t> UserStore::CountUsers(const Context& ctx) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<int64_t> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT count(*) FROM users");
    if (!rs.ok()) return rs.error();
    if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
    return dovrindb::AsInt64(rs->Rows[0][0]);
  });
}

// Asks for no particular order, so the rows come as the engine returns them.
Result<std::vector<User>> UserStore::ListUsers(const Context& ctx) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<User>> {
    Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectUser));
    if (!rs.ok()) return rs.error();
    std::vector<User> users;
    for (const dovrindb::Row& r : rs->Rows) {
      if (r.size() < 5) continue;
      users.push_back(userFromRow(r));
    }
    return users;
  });
}

store::Generation& usersGeneration() {
  // A local static is built once, on first use, even when threads race to it, and the one counter
  // then serves every Store in the process.
  static store::Generation generation;
  return generation;
}

store::Generation& membershipsGeneration() {
  static store::Generation generation;
  return generation;
}

// The checks run before a connection is used, so a refused name or role writes nothing. A taken
// name is not looked up: the table's unique index fails the insert, and the event goes down with
// it because both are in one batch.
Error UserStore::CreateUser(const Context& ctx, std::string_view username, std::string_view email,
                            std::string_view name, std::string_view role, std::string_view password_hash,
                            std::string_view actor) const {
  const CountedWrite counted;
  std::string user = canonUser(username);
  if (Error err = checkUsername(user)) return err;
  std::string stored_role = roleOrAdmin(role);
  if (Error err = checkRole(stored_role)) return err;
  store::EventSpec ev = userEvent("user.created", user, actor);
  ev.Data = {{"username", user}, {"role", stored_role}};
  std::vector<std::string> batch{
      Format("INSERT INTO users (username, email, name, role, password_hash) VALUES (%s,%s,%s,%s,%s)", Lit(user),
             Lit(TrimSpace(email)), Lit(TrimSpace(name)), Lit(stored_role), Lit(password_hash)),
      store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

Error UserStore::SetPassword(const Context& ctx, std::string_view username, std::string_view password_hash,
                             std::string_view actor) const {
  const CountedWrite counted;
  std::string user = canonUser(username);
  store::EventSpec ev = userEvent("user.password_changed", user, actor);
  ev.Data = {{"username", user}};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // Looked up first so that an unknown name returns ErrNoSuchUser before any event is written.
    Result<User> current = firstUser(ctx, c, Format("%s WHERE username = %s", kSelectUser, Lit(user)));
    if (!current.ok()) return current.error();
    return c.Atomic(ctx,
                    {Format("UPDATE users SET password_hash = %s WHERE username = %s", Lit(password_hash), Lit(user)),
                     store::evInsert(ev, st_.Time())});
  });
}

// Each attempt reads the row again and merges the update into it, so values the caller left out
// come from the latest row and not from an earlier attempt.
Error UserStore::UpdateUser(const Context& ctx, std::string_view id, const UserUpdate& update,
                            std::string_view actor) const {
  const CountedWrite counted;
  // An empty role means "keep" and would fail checkRole, so it is let through here and replaced by
  // the stored role below.
  if (update.Role && !update.Role->empty()) {
    if (Error err = checkRole(*update.Role)) return err;
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Error {
      Result<UserAt> current = userAt(ctx, c, id);
      if (!current.ok()) return current.error();
      const User& u = current->user;
      // Unlike the role, an empty e-mail or name is a real value and clears the column; only an
      // absent one keeps what is stored.
      std::string email = update.Email ? std::string(TrimSpace(*update.Email)) : u.Email;
      std::string name = update.Name ? std::string(TrimSpace(*update.Name)) : u.Name;
      std::string role = update.Role && !update.Role->empty() ? *update.Role : u.Role;
      // Only a move away from customer needs the membership lookup; a customer who stays one can
      // have the e-mail or name changed freely.
      if (u.Role == kCustomer && role != kCustomer) {
        Result<std::vector<MembershipAt>> held = membershipsOf(ctx, c, u.Username);
        if (!held.ok()) return held.error();
        if (!held->empty()) return ErrUserIsOrgLogin;
      }
      // Writes all three columns, kept values included. The x_rev condition stops those kept
      // values from overwriting a change made since the read.
      std::vector<std::string> batch{Format("UPDATE users SET email=%s, name=%s, role=%s WHERE xid=%s AND x_rev=%d",
                                            Lit(email), Lit(name), Lit(role), Lit(u.ID), current->rev)};
      // The guard is needed only when the role admin is really lost. Viewer to operator, or an
      // administrator who stays one, adds no statement.
      if (u.Role == "admin" && role != "admin") {
        Result<std::string> guard = keepAnotherAdmin(ctx, c, u);
        if (!guard.ok()) return guard.error();
        batch.push_back(*guard);
      }
      store::EventSpec ev = userEvent("user.updated", u.Username, actor);
      ev.Data = {{"username", u.Username}, {"role", role}, {"old_role", u.Role}, {"email", email}, {"name", name}};
      batch.push_back(store::evInsert(ev, st_.Time()));
      return c.Atomic(ctx, batch);
    });
  });
}

// Reads nothing first: the id selects the row and the name goes into the event, so the caller must
// pass a user it has already loaded.
Error UserStore::SetPasswordByID(const Context& ctx, std::string_view password_hash, std::string_view actor,
                                 const User& current) const {
  const CountedWrite counted;
  store::EventSpec ev = userEvent("user.password_changed", current.Username, actor);
  ev.Data = {{"username", current.Username}};
  std::vector<std::string> batch{
      Format("UPDATE users SET password_hash=%s WHERE xid=%s", Lit(password_hash), Lit(current.ID)),
      store::evInsert(ev, st_.Time())};
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); });
}

Error UserStore::DeleteUser(const Context& ctx, std::string_view actor, std::string_view id) const {
  const CountedWrite counted;
  // Memberships go in the same batch as the user, so their count has to move as well as the users
  // table's.
  const store::Generation::Write counted_memberships(membershipsGeneration());
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    return store::retryRaces([&]() -> Error {
      Result<UserAt> current = userAt(ctx, c, id);
      if (!current.ok()) return current.error();
      const User& u = current->user;
      // A membership left behind would hand its organisation to the next
      // user created under this name.
      Result<std::vector<MembershipAt>> held = membershipsOf(ctx, c, u.Username);
      if (!held.ok()) return held.error();
      const int64_t now = st_.NowMillis();
      std::vector<std::string> batch;
      // Each membership adds two statements. A viewer in two organisations makes a batch of six:
      // two membership deletes, two events, the user's delete and its "user.deleted" event.
      for (const MembershipAt& m : *held) {
        batch.push_back("DELETE FROM org_membership WHERE xid = " + Lit(m.xid));
        batch.push_back(store::evInsert(loginRemovedEvent(m, u.Username, actor, now), st_.Time()));
      }
      // The revision ties the delete to the role just read. If the user became an administrator in
      // the meantime, the decision below to add no guard would be wrong.
      batch.push_back(Format("DELETE FROM users WHERE xid = %s AND x_rev = %d", Lit(u.ID), current->rev));
      if (u.Role == "admin") {
        Result<std::string> guard = keepAnotherAdmin(ctx, c, u);
        if (!guard.ok()) return guard.error();
        batch.push_back(*guard);
      }
      store::EventSpec ev = userEvent("user.deleted", u.Username, actor);
      ev.Data = {{"username", u.Username}, {"role", u.Role}};
      batch.push_back(store::evInsert(ev, st_.Time()));
      return c.Atomic(ctx, batch);
    });
  });
}

Error upsertUser(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view email,
                 std::string_view name, std::string_view role, std::string_view password_hash,
                 const TimeSource& clock) {
  const CountedWrite counted;
  std::string user = canonUser(username);
  if (Error err = checkUsername(user)) return err;
  std::string stored_role = roleOrAdmin(role);
  if (Error err = checkRole(stored_role)) return err;
  store::EventSpec ev = userEvent("user.created", user, "install");
  // The millisecond keeps a repeated installation's event apart from the earlier one: "admin" at
  // 1765000000000 gives "user:admin:install:1765000000000".
  ev.DedupeKey = Format("user:%s:install:%d", user, clock.NowMillis());
  ev.Data = {{"role", stored_role}};
  // Nine placeholders: five for the insert, then e-mail, name, role and hash again for the
  // conflict branch. The order of the arguments must follow both lists.
  return c.Atomic(ctx, {Format("INSERT INTO users (username, email, name, role, password_hash) VALUES (%s,%s,%s,%s,%s) "
                               "ON CONFLICT (username) DO UPDATE SET email=%s, name=%s, role=%s, password_hash=%s",
                               Lit(user), Lit(email), Lit(name), Lit(stored_role), Lit(password_hash), Lit(email),
                               Lit(name), Lit(stored_role), Lit(password_hash)),
                        store::evInsert(ev, clock)});
}

// The name and hash are moved into the returned function, but the clock is held by reference and
// must outlive it.
store::AdminWriter installAdmin(std::string username, std::string password_hash, const TimeSource& clock) {
  return [username = std::move(username), password_hash = std::move(password_hash), &clock](const Context& ctx,
                                                                                            dovrindb::Conn& c) {
    return upsertUser(ctx, c, username, "", "", "admin", password_hash, clock);
  };
}

}  // namespace quarnel::users
