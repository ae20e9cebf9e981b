/*
 * Lists, creates, changes and deletes console logins by turning JSON requests into calls on the
 * users store. Each handler checks what it can before it writes, and returns as soon as an answer
 * has been given, so a request is answered once. Errors from the writes to a user go first to
 * WriteRefusal, which words the expected ones, and otherwise to writeStoreErr. Create and Update
 * read the user back at the end, so the reply shows what was stored.
 */
#include "panel/users_api.h"

#include "auth/password.h"
#include "dovrin-db-clients/errors.h"
#include "panel/reply.h"

namespace quarnel::panel {

namespace {

// The member names are the JSON keys, capitals included.
struct CreateRequest {
  std::string Username, Email, Name, Role, Password;
};
template <class F>
void JsonFields(F& f, CreateRequest& r) {
  f("Username", r.Username);
  f("Email", r.Email);
  f("Name", r.Name);
  f("Role", r.Role);
  f("Password", r.Password);
}

// Absent members stay absent, so the user keeps their current values.
struct UpdateRequest {
  std::optional<std::string> Email, Name, Role;
  // Not optional: an empty password means the same as an absent one, and the old password stays.
  std::string Password;
};
template <class F>
void JsonFields(F& f, UpdateRequest& r) {
  f("Email", r.Email);
  f("Name", r.Name);
  f("Role", r.Role);
  f("Password", r.Password);
}

struct UsersReply {
  std::vector<store::User> users;
};
template <class F>
void JsonFields(F& f, UsersReply& r) {
  f("users", r.users);
}

// The refusal messages in Create and Update spell out the 8 themselves and must change with it.
constexpr size_t kMinPassword = 8;

// The refusals of the users store that the console words by hand.
bool WriteRefusal(http::ResponseWriter& w, const Error& err) {
  // False means that nothing was written and the caller still has to answer. The order of the
  // tests matters only for an error that matches more than one of them.
  if (Is(err, store::ErrLastAdmin)) {
    writeErr(w, 400, "at least one administrator must remain");
  } else if (Is(err, store::ErrNoSuchUser)) {
    writeErr(w, 404, "no such user");
  } else if (Is(err, store::ErrUsernameRequired)) {
    writeErr(w, 400, "username is required");
  } else if (Is(err, store::ErrInvalidUsername) || Is(err, store::ErrInvalidRole)) {
    writeErr(w, 400, err.message());
  } else if (Is(err, dovrindb::ErrUniqueViolation)) {
    // Create does not look the name up first; the store's unique violation is what reveals a taken
    // name.
    writeErr(w, 409, "a user with that username already exists");
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<Route> UsersAPI::Routes() {
  return {
      {"GET /api/users", [this](auto& w, auto& r, const Caller&) { List(w, r); }},
      {"POST /api/users", [this](auto& w, auto& r, const Caller& c) { Create(w, r, c); }},
      {"PATCH /api/users/{id}", [this](auto& w, auto& r, const Caller& c) { Update(w, r, c); }},
      {"DELETE /api/users/{id}", [this](auto& w, auto& r, const Caller& c) { Delete(w, r, c); }},
  };
}

void UsersAPI::List(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::User>> users = store_.ListUsers(r.Ctx());
  if (!users.ok()) return writeStoreErr(w, r, users.error());
  writeJSON(w, UsersReply{*users});
}

void UsersAPI::Create(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  CreateRequest req;
  // A true result means the error has already been answered.
  if (readJSON(w, r, req)) return;
  // The canonical form is used for the check, the insert and the read-back alike, so all of them
  // mean the same user.
  std::string name = store::canonUser(req.Username);
  if (name.empty()) return writeErr(w, 400, "username is required");
  if (Error err = store::checkUsername(name)) return writeErr(w, 400, err.message());
  // An empty role skips the check and is passed on to the store as it is.
  if (!req.Role.empty()) {
    if (Error err = store::checkRole(req.Role)) return writeErr(w, 400, err.message());
  }
  if (req.Password.size() < kMinPassword) return writeErr(w, 400, "password must be at least 8 characters");
  // Comes after the input checks, so a request refused by them costs no hashing.
  Result<std::string> hash = auth::HashPassword(req.Password);
  if (!hash.ok()) return writeErr(w, 500, "could not hash password");
  Error err = store_.CreateUser(r.Ctx(), name, req.Email, req.Name, req.Role, *hash, caller.user.Username);
  if (err) {
    if (!WriteRefusal(w, err)) writeStoreErr(w, r, err);
    return;
  }
  Result<store::User> user = store_.UserByUsername(r.Ctx(), name);
  if (!user.ok()) return writeStoreErr(w, r, user.error());
  writeJSON(w, UserReply{*user});
}

void UsersAPI::Update(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<store::User> current = store_.UserByID(r.Ctx(), r.PathValue("id"));
  if (!current.ok()) return writeErr(w, 404, "no such user");
  UpdateRequest req;
  if (readJSON(w, r, req)) return;
  // Checked before UpdateUser, so that a password that is too short leaves the other fields
  // unchanged as well.
  if (!req.Password.empty() && req.Password.size() < kMinPassword) {
    return writeErr(w, 400, "password must be at least 8 characters");
  }
  const std::string& actor = caller.user.Username;
  store::UserUpdate update{req.Email, req.Name, req.Role};
  if (Error err = store_.UpdateUser(r.Ctx(), current->ID, update, actor)) {
    if (!WriteRefusal(w, err)) writeStoreErr(w, r, err);
    return;
  }
  if (!req.Password.empty()) {
    Result<std::string> hash = auth::HashPassword(req.Password);
    if (!hash.ok()) return writeErr(w, 500, "could not hash password");
    // Read again because UpdateUser may have changed the row since current was loaded.
    Result<store::User> fresh = store_.UserByID(r.Ctx(), current->ID);
    Error err = fresh.ok() ? store_.SetPasswordByID(r.Ctx(), *hash, actor, *fresh) : fresh.error();
    if (err) return writeStoreErr(w, r, err);
  }
  Result<store::User> user = store_.UserByID(r.Ctx(), current->ID);
  if (!user.ok()) return writeStoreErr(w, r, user.error());
  writeJSON(w, UserReply{*user});
}

void UsersAPI::Delete(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<store::User> target = store_.UserByID(r.Ctx(), r.PathValue("id"));
  if (!target.ok()) return writeErr(w, 404, "no such user");
  // Compares stored IDs, not the text of the path. Removing the last administrator is refused
  // separately, through ErrLastAdmin in WriteRefusal.
  if (caller.user.ID == target->ID) return writeErr(w, 400, "you cannot delete your own account");
  if (Error err = store_.DeleteUser(r.Ctx(), caller.user.Username, target->ID)) {
    if (!WriteRefusal(w, err)) writeStoreErr(w, r, err);
    return;
  }
  writeJSON(w, OkReply{});
}

}  // namespace quarnel::panel
