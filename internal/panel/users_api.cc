// The console users API: administrators manage console logins.
#include "dovrin-db-clients/errors.h"
#include "panel/password.h"
#include "panel/records.h"
#include "panel/reply.h"
#include "panel/server.h"
#include "store/users.h"

namespace quarnel::panel {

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

constexpr size_t kMinPassword = 8;

// Administrators other than `except`.
int64_t OtherAdmins(const std::vector<store::User>& users, const std::string& except) {
  int64_t n = 0;
  for (const store::User& u : users) n += (u.Role == "admin" && u.ID != except) ? 1 : 0;
  return n;
}

}  // namespace

void Server::listUsers(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::User>> users = store::listUsers(r.Ctx(), Store->conn());
  if (!users.ok()) {
    writeErr(w, 502, users.error().message());
    return;
  }
  writeJSON(w, UsersReply{*users});
}

void Server::createUser(http::ResponseWriter& w, http::Request& r) {
  CreateRequest req;
  if (readJSON(w, r, req)) return;
  std::string name = store::canonUser(req.Username);
  if (name.empty()) {
    writeErr(w, 400, "username is required");
    return;
  }
  if (req.Password.size() < kMinPassword) {
    writeErr(w, 400, "password must be at least 8 characters");
    return;
  }
  Result<std::string> hash = HashPassword(req.Password);
  if (!hash.ok()) {
    writeErr(w, 500, "could not hash password");
    return;
  }
  std::string actor = sessionUser(r).value_or("");
  Error err = store::createUser(r.Ctx(), Store->conn(), name, req.Email, req.Name, req.Role, *hash, actor);
  if (Is(err, dovrindb::ErrUniqueViolation)) {
    writeErr(w, 409, "a user with that username already exists");
    return;
  }
  if (err) {
    writeErr(w, 502, err.message());
    return;
  }
  Result<store::User> user = store::userByUsername(r.Ctx(), Store->conn(), name);
  if (!user.ok()) {
    writeErr(w, 502, user.error().message());
    return;
  }
  writeJSON(w, UserReply{*user});
}

void Server::updateUser(http::ResponseWriter& w, http::Request& r) {
  Result<store::User> current = store::userByID(r.Ctx(), Store->conn(), r.PathValue("id"));
  if (!current.ok()) {
    writeErr(w, 404, "no such user");
    return;
  }
  UpdateRequest req;
  if (readJSON(w, r, req)) return;
  if (!req.Password.empty() && req.Password.size() < kMinPassword) {
    writeErr(w, 400, "password must be at least 8 characters");
    return;
  }
  // Demoting the last administrator would lock everyone out of this screen.
  if (req.Role && !req.Role->empty() && *req.Role != "admin" && current->Role == "admin") {
    Result<std::vector<store::User>> users = store::listUsers(r.Ctx(), Store->conn());
    if (!users.ok()) {
      writeErr(w, 502, users.error().message());
      return;
    }
    if (OtherAdmins(*users, current->ID) == 0) {
      writeErr(w, 400, "at least one administrator must remain");
      return;
    }
  }
  std::string actor = sessionUser(r).value_or("");
  store::UserUpdate update{req.Email, req.Name, req.Role};
  if (Error err = store::updateUser(r.Ctx(), Store->conn(), update, *current, actor)) {
    writeErr(w, 502, err.message());
    return;
  }
  if (!req.Password.empty()) {
    Result<std::string> hash = HashPassword(req.Password);
    if (!hash.ok()) {
      writeErr(w, 500, "could not hash password");
      return;
    }
    Result<store::User> fresh = store::userByID(r.Ctx(), Store->conn(), current->ID);
    Error err = fresh.ok() ? store::setPasswordByID(r.Ctx(), Store->conn(), *hash, actor, *fresh) : fresh.error();
    if (err) {
      writeErr(w, 502, err.message());
      return;
    }
  }
  Result<store::User> user = store::userByID(r.Ctx(), Store->conn(), current->ID);
  if (!user.ok()) {
    writeErr(w, 502, user.error().message());
    return;
  }
  writeJSON(w, UserReply{*user});
}

void Server::deleteUser(http::ResponseWriter& w, http::Request& r) {
  Result<store::User> target = store::userByID(r.Ctx(), Store->conn(), r.PathValue("id"));
  if (!target.ok()) {
    writeErr(w, 404, "no such user");
    return;
  }
  std::string actor = sessionUser(r).value_or("");
  Result<store::User> self = store::userByUsername(r.Ctx(), Store->conn(), actor);
  if (self.ok() && self->ID == target->ID) {
    writeErr(w, 400, "you cannot delete your own account");
    return;
  }
  // Counts administrators, not all logins: customer logins cannot manage users.
  if (target->Role == "admin") {
    Result<std::vector<store::User>> users = store::listUsers(r.Ctx(), Store->conn());
    if (!users.ok()) {
      writeErr(w, 502, users.error().message());
      return;
    }
    if (OtherAdmins(*users, target->ID) == 0) {
      writeErr(w, 400, "at least one administrator must remain");
      return;
    }
  }
  if (Error err = store::deleteUser(r.Ctx(), Store->conn(), actor, *target)) {
    writeErr(w, 502, err.message());
    return;
  }
  writeJSON(w, OkReply{});
}

}  // namespace quarnel::panel
