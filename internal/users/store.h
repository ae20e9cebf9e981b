// Console logins, operators and customers alike: the table `users` and
// UserStore, the operations on it. Every operation canonicalises the user
// name (trimmed, letters folded to lower case); every write records its
// event in the same atomic batch. Stateless; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"
#include "store/install.h"

namespace quarnel::store {
class Generation;
class Store;
}

namespace quarnel::users {

// A console login as the console shows it; the password hash is never part
// of it.
struct User {
  std::string ID;  // the row's xid
  std::string Username;
  std::string Email;
  std::string Name;
  std::string Role;
};

template <class F>
void JsonFields(F& f, User& u) {
  f("id", u.ID);
  f("username", u.Username);
  f("email", u.Email);
  f("name", u.Name);
  f("role", u.Role);
}

// A login with the hash its session cookies are tied to: what one request's
// session check needs, in one read.
struct SessionRecord {
  User user;
  std::string PasswordHash;  // empty when the login has none
};

// The members an update changes; an absent one, and an empty role, keep the
// user's current value.
struct UserUpdate {
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<std::string> Role;
};

// The role texts a login may hold; an empty role given at creation means
// "admin".
inline constexpr std::array<std::string_view, 4> kUserRoles = {"admin", "operator", "viewer", "customer"};

inline const Error ErrNoSuchUser = Error::New("store: no such user", ErrorKind::kNotFound);
inline const Error ErrUsernameRequired = Error::New("store: username is required", ErrorKind::kInvalid);
// The session cookie separates its parts with "|"; control characters do
// not belong in a name that people type and logs print.
inline const Error ErrInvalidUsername =
    Error::New("username must not contain \"|\" or control characters", ErrorKind::kInvalid);
inline const Error ErrInvalidRole =
    Error::New("role must be one of admin, operator, viewer, customer", ErrorKind::kInvalid);
// A change that would leave no login with the role "admin".
inline const Error ErrLastAdmin = Error::New("store: at least one administrator must remain", ErrorKind::kConflict);
// A customer login's user keeps its role while an organisation names it: a
// membership of a staff account would hand that account to the customer.
inline const Error ErrUserIsOrgLogin =
    Error::New("this user is an organisation login; remove it from its organisation first", ErrorKind::kConflict);

// Surrounding white space removed, letters lower-cased as the table's
// case-insensitive unique index folds them.
std::string canonUser(std::string_view name);

// ErrUsernameRequired, ErrInvalidUsername or none, for a canonical name.
Error checkUsername(std::string_view canonical);
// ErrInvalidRole unless role is one of kUserRoles exactly.
Error checkRole(std::string_view role);

// The users table's: every writer of the table in this process declares a
// store::Generation::Write on it, and the session cache's feed moves it on
// for anyone else's writes.
store::Generation& usersGeneration();

// The org_membership table's. DeleteUser removes a user's memberships with
// it, so the count lives here, below the organisations' own store.
store::Generation& membershipsGeneration();

// The first installation's administrator, on the wizard's own connection
// (no Store exists yet): creates the login or replaces an existing one's
// members, with a "user.created" event by "install".
Error upsertUser(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view email,
                 std::string_view name, std::string_view role, std::string_view password_hash, const TimeSource& clock);

// The administrator store::Install writes: upsertUser of `username` with
// role "admin" and `password_hash`.
store::AdminWriter installAdmin(std::string username, std::string password_hash, const TimeSource& clock);

// The users table over the store's connections. Names are canonicalised;
// creation refuses a name holding "|" or control characters and a role
// outside kUserRoles.
class UserStore {
 public:
  explicit UserStore(store::Store& st) : st_(st) {}

  Result<User> UserByUsername(const Context& ctx, std::string_view username) const;
  Result<User> UserByID(const Context& ctx, std::string_view id) const;
  // The user and their password hash in one read; ErrNoSuchUser when absent.
  Result<SessionRecord> SessionUser(const Context& ctx, std::string_view username) const;
  Result<int64_t> CountUsers(const Context& ctx) const;
  Result<std::vector<User>> ListUsers(const Context& ctx) const;
  // An empty role becomes "admin"; a taken name, in any letter case, fails
  // with ErrUniqueViolation.
  Error CreateUser(const Context& ctx, std::string_view username, std::string_view email, std::string_view name,
                   std::string_view role, std::string_view password_hash, std::string_view actor) const;
  Error SetPassword(const Context& ctx, std::string_view username, std::string_view password_hash,
                    std::string_view actor) const;
  // Update and delete are guarded writes: removing the last "admin" fails
  // with ErrLastAdmin even when two such changes race. A customer that an
  // organisation names keeps its role (ErrUserIsOrgLogin); a deleted user's
  // memberships go in the same batch, each with "org.login_removed".
  Error UpdateUser(const Context& ctx, std::string_view id, const UserUpdate& update, std::string_view actor) const;
  Error SetPasswordByID(const Context& ctx, std::string_view password_hash, std::string_view actor,
                        const User& current) const;
  Error DeleteUser(const Context& ctx, std::string_view actor, std::string_view id) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::users
