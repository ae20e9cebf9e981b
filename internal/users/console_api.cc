/*
 * Serves the console's user administration over HTTP: listing, creating, changing and deleting
 * users. Each handler checks its input, calls the users store and answers with JSON, and the two
 * that write a user read it back first so that the reply shows the stored row. Store errors go
 * through WriteRefusal where the console has its own wording, and otherwise to the panel's general
 * store error reply. A handler must return after it writes an error, so that one request gets one
 * answer.
 */
#include "users/console_api.h"

#include "auth/password.h"
#include "dovrin-db-clients/errors.h"
#include "panel/reply.h"
#include "store/store.h"

namespace quarnel::users {

namespace {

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
  // Not optional like the others: an empty password means the same as an absent one, and the
  // current password stays.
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
  std::vector<User> users;
};
template <class F>
void JsonFields(F& f, UsersReply& r) {
  f("users", r.users);
}

constexpr size_t kMinPassword = 8;

// The refusals of the users store that the console words by hand.
bool WriteRefusal(http::ResponseWriter& w, const Error& err) {
  if (Is(err, ErrLastAdmin)) {
    panel::writeErr(w, 400, "at least one administrator must remain");
  } else if (Is(err, ErrNoSuchUser)) {
    panel::writeErr(w, 404, "no such user");
  } else if (Is(err, ErrUsernameRequired)) {
    panel::writeErr(w, 400, "username is required");
  } else if (Is(err, ErrInvalidUsername) || Is(err, ErrInvalidRole)) {
    panel::writeErr(w, 400, err.message());
  } else if (Is(err, dovrindb::ErrUniqueViolation)) {
    panel::writeErr(w, 409, "a user with that username already exists");
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The handlers capture this, so the UsersAPI must outlive the routes it returns. The changing
// handlers also get the caller, whose name goes to the store as the actor.
std::vector<panel::Route> UsersAPI::Routes() {
  return {
      {"GET /api/users", [this](auto& w, auto& r, const panel::Caller&) { List(w, r); }},
      {"POST /api/users", [this](auto& w, auto& r, const panel::Caller& c) { Create(w, r, c); }},
      {"PATCH /api/users/{id}", [this](auto& w, auto& r, const panel::Caller& c) { Update(w, r, c); }},
      {"DELETE /api/users/{id}", [this](auto& w, auto& r, const panel::Caller& c) { Delete(w, r, c); }},
  };
}

void UsersAPI::List(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<User>> users = users_.ListUsers(r.Ctx());
  if (!users.ok()) return panel::writeStoreErr(w, r, users.error());
  panel::writeJSON(w, UsersReply{*users});
}

void UsersAPI::Create(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  CreateRequest req;
  if (panel::readJSON(w, r, req)) return;
  // The canonical name is used for the checks, the insert and the read back. Looking up the name
  // as typed could miss the row just made.
  std::string name = canonUser(req.Username);
  if (name.empty()) return panel::writeErr(w, 400, "username is required");
  if (Error err = checkUsername(name)) return panel::writeErr(w, 400, err.message());
  // An empty role skips the check and goes to the store as it is.
  if (!req.Role.empty()) {
    if (Error err = checkRole(req.Role)) return panel::writeErr(w, 400, err.message());
  }
  if (req.Password.size() < kMinPassword) return panel::writeErr(w, 400, "password must be at least 8 characters");
  Result<std::string> hash = auth::HashPassword(req.Password);
  if (!hash.ok()) return panel::writeErr(w, 500, "could not hash password");
  // The store gets only the password's hash, never its plain text.
  Error err = users_.CreateUser(r.Ctx(), name, req.Email, req.Name, req.Role, *hash, caller.user.Username);
  if (err) {
    if (!WriteRefusal(w, err)) panel::writeStoreErr(w, r, err);
    return;
  }
  Result<User> user = users_.UserByUsername(r.Ctx(), name);
  if (!user.ok()) return panel::writeStoreErr(w, r, user.error());
  panel::writeJSON(w, panel::UserReply{*user});
}

// Applies the profile fields first and the password second, as two separate store calls. The user
// is looked up before the body is read, so an unknown id answers 404 whatever the body holds.
void UsersAPI::Update(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  Result<User> current = users_.UserByID(r.Ctx(), r.PathValue("id"));
  if (!current.ok()) return panel::writeErr(w, 404, "no such user");
  UpdateRequest req;
  if (panel::readJSON(w, r, req)) return;
  // Tested before UpdateUser runs, so a password that is too short is refused with no field
  // changed.
  if (!req.Password.empty() && req.Password.size() < kMinPassword) {
    return panel::writeErr(w, 400, "password must be at least 8 characters");
  }
  const std::string& actor = caller.user.Username;
  // Members absent from the request are empty optionals here, which leaves those values as they
  // are.
  UserUpdate update{req.Email, req.Name, req.Role};
  if (Error err = users_.UpdateUser(r.Ctx(), current->ID, update, actor)) {
    if (!WriteRefusal(w, err)) panel::writeStoreErr(w, r, err);
    return;
  }
  if (!req.Password.empty()) {
    Result<std::string> hash = auth::HashPassword(req.Password);
    if (!hash.ok()) return panel::writeErr(w, 500, "could not hash password");
    // The user is read again because current dates from before UpdateUser, and SetPasswordByID is
    // handed the whole user and not just an id.
    Result<User> fresh = users_.UserByID(r.Ctx(), current->ID);
    Error err = fresh.ok() ? users_.SetPasswordByID(r.Ctx(), *hash, actor, *fresh) : fresh.error();
    if (err) return panel::writeStoreErr(w, r, err);
  }
  Result<User> user = users_.UserByID(r.Ctx(), current->ID);
  if (!user.ok()) return panel::writeStoreErr(w, r, user.error());
  panel::writeJSON(w, panel::UserReply{*user});
}

void UsersAPI::Delete(http::ResponseWriter& w, http::Request& r, const panel::Caller& caller) {
  Result<User> target = users_.UserByID(r.Ctx(), r.PathValue("id"));
  if (!target.ok()) return panel::writeErr(w, 404, "no such user");
  // Compares ids and not names, and stops before the store is asked to delete anything.
  if (caller.user.ID == target->ID) return panel::writeErr(w, 400, "you cannot delete your own account");
  if (Error err = users_.DeleteUser(r.Ctx(), caller.user.Username, target->ID)) {
    if (!WriteRefusal(w, err)) panel::writeStoreErr(w, r, err);
    return;
  }
  panel::writeJSON(w, panel::OkReply{});
}

}  // namespace quarnel::users
