// Console logins, operators and customers alike: the table `users` and the
// store's operations on it. Every operation canonicalises the user name
// (trimmed, letters folded to lower case); every write records its event in
// the same atomic batch. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {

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

// The members an update changes; an absent one, and an empty role, keep the
// user's current value.
struct UserUpdate {
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<std::string> Role;
};

inline const Error ErrNoSuchUser = Error::New("store: no such user");
inline const Error ErrUsernameRequired = Error::New("store: username is required");

// Surrounding white space removed, letters lower-cased as the table's
// case-insensitive unique index folds them.
std::string canonUser(std::string_view name);

Result<User> userByUsername(const Context& ctx, dovrindb::Conn& c, std::string_view username);
Result<User> userByID(const Context& ctx, dovrindb::Conn& c, std::string_view id);
// The stored bcrypt hash; nullopt for an unknown user, an empty hash or a
// failed read.
std::optional<std::string> passwordHash(const Context& ctx, dovrindb::Conn& c, std::string_view username);
Result<int64_t> countUsers(const Context& ctx, dovrindb::Conn& c);
Result<std::vector<User>> listUsers(const Context& ctx, dovrindb::Conn& c);

// An empty role becomes "admin"; a taken name, in any letter case, fails
// with ErrUniqueViolation.
Error createUser(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view email,
                 std::string_view name, std::string_view role, std::string_view password_hash, std::string_view actor);
Error setPassword(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view password_hash,
                  std::string_view actor);
Error updateUser(const Context& ctx, dovrindb::Conn& c, const UserUpdate& update, const User& current,
                 std::string_view actor);
Error setPasswordByID(const Context& ctx, dovrindb::Conn& c, std::string_view password_hash, std::string_view actor,
                      const User& current);
Error deleteUser(const Context& ctx, dovrindb::Conn& c, std::string_view actor, const User& current);

// The first installation's administrator: creates the login or replaces an
// existing one's members, with a "user.created" event by "install".
Error upsertUser(const Context& ctx, dovrindb::Conn& c, std::string_view username, std::string_view email,
                 std::string_view name, std::string_view role, std::string_view password_hash,
                 const Clock& clock = SystemClock());

}  // namespace quarnel::store
