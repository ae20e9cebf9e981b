/*
 * Reads and writes the users table on a connection the caller supplies; the Store methods at the
 * end forward to these functions with the store's own. Each write puts its row change and an event
 * into one Atomic batch, so the table and the event log change together or not at all. Usernames
 * pass through canonUser before they are stored or searched for. The functions that take a User
 * trust the caller to have read it beforehand: they find the row by its ID and fill the event from
 * it.
 */
#include "store/users.h"

#include <variant>

#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/events.h"
#include "store/store.h"

namespace quarnel::store {

namespace {

using dovrindb::Lit;

// userFromRow reads these columns by position, so their order and the checks for five cells have
// to change together with this list.
constexpr std::string_view kSelectUser = "SELECT xid, username, email, name, role FROM users";

// Does no bounds check of its own: callers make sure that the row has at least five cells.
User userFromRow(const dovrindb::Row& r) {
  return User{cellText(r[0]), cellText(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4])};
}

Result<User> firstUser(const Context& ctx, dovrindb::Conn& c, const std::string& stmt) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
  if (!rs.ok()) return rs.error();
  // A row that is too short counts as no user, just like an empty result; a failed query keeps its
  // own error.
  if (rs->Rows.empty() || rs->Rows[0].size() < 5) return ErrNoSuchUser;
  return userFromRow(rs->Rows[0]);
}

// The aggregate id is the username and not the row's xid, so the events of a user are found by
// name, even after the row is deleted. DedupeKey is left unset here, and upsertUser fills it in.
EventSpec userEvent(std::string type, std::string username, std::string_view actor) {
  EventSpec e;
  e.Type = std::move(type);
  e.Aggregate = "user";
  e.AggregateID = std::move(username);
  e.Actor = std::string(actor);
  return e;
}

// Applies when a user is created or upserted. updateUser does not use it: there an empty role
// keeps the current one.
std::string roleOrAdmin(std::string_view role) { return role.empty() ? "admin" : std::string(role); }

}  // namespace

// Inserts and lookups by username share this one form, so " anna " finds the row stored for
// "anna". A lookup that skipped it could miss an existing user.
std::string canonUser(std::string_view name) { return utf8::Fold(TrimSpace(name)); }

Result<User> userByUsername(const Context& ctx, dovrindb::Conn& c, std::string_view username) {
  return firstUser(ctx, c, Format("%s WHERE username = %s", kSelectUser, Lit(canonUser(username))));
}

Result<User> userByID(const Context& ctx, dovrindb::Conn& c, std::string_view id) {
  // The id is trimmed but not folded, since it is compared exactly as the database issued it.
  return firstUser(ctx, c, Format("%s WHERE xid = %s", kSelectUser, Lit(TrimSpace(id))));
}

std::optional<std::string> passwordHash(const Context& ctx, dovrindb::Conn& c, std::string_view username) {
  Result<dovrindb::ResultSet> rs =
      c.Query(ctx, "SELECT password_hash FROM users WHERE username = " + Lit(canonUser(username)));
  // A failed query looks the same as an unknown user here: callers get no hash and no reason.
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return std::nullopt;
  std::string hash = cellText(rs->Rows[0][0]);
  // An empty stored hash counts as no password, so callers never receive an empty string to
  // compare against.
  if (hash.empty()) return std::nullopt;
  return hash;
}

Result<int64_t> countUsers(const Context& ctx, dovrindb::Conn& c) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT count(*) FROM users");
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
  return dovrindb::AsInt64(rs->Rows[0][0]);
}

Result<std::vector<User>> listUsers(const Context& ctx, dovrindb::Conn& c) {
  // The statement has no ORDER BY, so callers cannot rely on the order of the list.
  Result<dovrindb::ResultSet> rs = c.Query(ctx, std::string(kSelectUser));
  if (!rs.ok()) return rs.error();
  std::vector<User> users;
  for (const dovrindb::Row& r : rs->Rows) {
    // A short row is left out rather than failing the whole list.
    if (r.size() < 5) continue;
    users.push_back(userFromRow(r));
  }
  return users;
}

Error createUser(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view email,
                 std::string_view name, std::string_view role, std::string_view password_hash, std::string_view actor) {
  std::string user = canonUser(username);
  // A name of spaces alone is empty once trimmed, so it is refused here before anything is sent.
  if (user.empty()) return ErrUsernameRequired;
  // Settled once, so that the row and the event carry the same role even when the caller gave
  // none.
  std::string stored_role = roleOrAdmin(role);
  EventSpec ev = userEvent("user.created", user, actor);
  ev.Data = {{"username", user}, {"role", stored_role}};
  // There is no ON CONFLICT clause, unlike in upsertUser, so an existing user is not overwritten.
  return c.Atomic(
      ctx, {Format("INSERT INTO users (username, email, name, role, password_hash) VALUES (%s,%s,%s,%s,%s)", Lit(user),
                   Lit(TrimSpace(email)), Lit(TrimSpace(name)), Lit(stored_role), Lit(password_hash)),
            evInsert(ev)});
}

Error setPassword(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view password_hash,
                  std::string_view actor) {
  std::string user = canonUser(username);
  // Looked up only so that an unknown name returns ErrNoSuchUser before a batch is built; the
  // row's values are not used.
  Result<User> current = userByUsername(ctx, c, user);
  if (!current.ok()) return current.error();
  EventSpec ev = userEvent("user.password_changed", user, actor);
  ev.Data = {{"username", user}};
  return c.Atomic(
      ctx,
      {Format("UPDATE users SET password_hash = %s WHERE username = %s", Lit(password_hash), Lit(user)), evInsert(ev)});
}

Error updateUser(const Context& ctx, dovrindb::Conn& c, const UserUpdate& update, const User& current,
                 std::string_view actor) {
  // Email and name are kept when unset but cleared when set to an empty text. A role cannot be
  // cleared: with "admin" stored, both an unset role and "" leave "admin".
  std::string email = update.Email ? std::string(TrimSpace(*update.Email)) : current.Email;
  std::string name = update.Name ? std::string(TrimSpace(*update.Name)) : current.Name;
  std::string role = update.Role && !update.Role->empty() ? *update.Role : current.Role;
  EventSpec ev = userEvent("user.updated", current.Username, actor);
  // Both roles are recorded even when they are equal, so a reader of the event can see whether the
  // role changed without looking at earlier ones.
  ev.Data = {
      {"username", current.Username}, {"role", role}, {"old_role", current.Role}, {"email", email}, {"name", name}};
  // All three columns are written each time, and those the update leaves unset come from current.
  // It should therefore be freshly read, or older values are written back.
  return c.Atomic(ctx, {Format("UPDATE users SET email=%s, name=%s, role=%s WHERE xid=%s", Lit(email), Lit(name),
                               Lit(role), Lit(current.ID)),
                        evInsert(ev)});
}

Error setPasswordByID(const Context& ctx, dovrindb::Conn& c, std::string_view password_hash, std::string_view actor,
                      const User& current) {
  EventSpec ev = userEvent("user.password_changed", current.Username, actor);
  ev.Data = {{"username", current.Username}};
  // Unlike setPassword, this does no lookup first: the ID and the username for the event both come
  // from current.
  return c.Atomic(ctx, {Format("UPDATE users SET password_hash=%s WHERE xid=%s", Lit(password_hash), Lit(current.ID)),
                        evInsert(ev)});
}

Error deleteUser(const Context& ctx, dovrindb::Conn& c, std::string_view actor, const User& current) {
  EventSpec ev = userEvent("user.deleted", current.Username, actor);
  // The role is copied into the event because the row that held it is gone once the batch is
  // applied.
  ev.Data = {{"username", current.Username}, {"role", current.Role}};
  return c.Atomic(ctx, {"DELETE FROM users WHERE xid = " + Lit(current.ID), evInsert(ev)});
}

Error upsertUser(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view email,
                 std::string_view name, std::string_view role, std::string_view password_hash, const Clock& clock) {
  std::string user = canonUser(username);
  if (user.empty()) return ErrUsernameRequired;
  std::string stored_role = roleOrAdmin(role);
  // The event type is the same whether the statement below inserts a new row or updates an
  // existing one.
  EventSpec ev = userEvent("user.created", user, "install");
  // The time makes the key differ between runs: "anna" at 5000 ms gives "user:anna:install:5000",
  // and a run at another millisecond gets an event of its own.
  ev.DedupeKey = Format("user:%s:install:%d", user, clock.NowMillis());
  ev.Data = {{"role", stored_role}};
  // Nine values for nine places: five for the insert, then the last four again for the update. The
  // username is left out of the update because it is what the conflict was found on. Email and
  // name go in as given, without the trimming createUser does.
  return c.Atomic(ctx, {Format("INSERT INTO users (username, email, name, role, password_hash) VALUES (%s,%s,%s,%s,%s) "
                               "ON CONFLICT (username) DO UPDATE SET email=%s, name=%s, role=%s, password_hash=%s",
                               Lit(user), Lit(email), Lit(name), Lit(stored_role), Lit(password_hash), Lit(email),
                               Lit(name), Lit(stored_role), Lit(password_hash)),
                        evInsert(ev, clock)});
}

Result<User> Store::UserByUsername(const Context& ctx, std::string_view username) {
  return userByUsername(ctx, conn(), username);
}

Result<User> Store::UserByID(const Context& ctx, std::string_view id) { return userByID(ctx, conn(), id); }

std::optional<std::string> Store::PasswordHash(const Context& ctx, std::string_view username) {
  return passwordHash(ctx, conn(), username);
}

Result<int64_t> Store::CountUsers(const Context& ctx) { return countUsers(ctx, conn()); }

Result<std::vector<User>> Store::ListUsers(const Context& ctx) { return listUsers(ctx, conn()); }

Error Store::CreateUser(const Context& ctx, std::string_view username, std::string_view email, std::string_view name,
                        std::string_view role, std::string_view password_hash, std::string_view actor) {
  return createUser(ctx, conn(), username, email, name, role, password_hash, actor);
}

Error Store::SetPassword(const Context& ctx, std::string_view username, std::string_view password_hash,
                         std::string_view actor) {
  return setPassword(ctx, conn(), username, password_hash, actor);
}

Error Store::UpdateUser(const Context& ctx, const UserUpdate& update, const User& current, std::string_view actor) {
  return updateUser(ctx, conn(), update, current, actor);
}

// The hash and the actor are both string views and come first here, while SetPassword starts with
// the username; arguments in the wrong order would still compile.
Error Store::SetPasswordByID(const Context& ctx, std::string_view password_hash, std::string_view actor,
                             const User& current) {
  return setPasswordByID(ctx, conn(), password_hash, actor, current);
}

Error Store::DeleteUser(const Context& ctx, std::string_view actor, const User& current) {
  return deleteUser(ctx, conn(), actor, current);
}

}  // namespace quarnel::store
