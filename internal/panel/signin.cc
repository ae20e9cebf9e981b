/*
 * Serves sign-in, sign-out and the signed-in user's own details. Login passes a request through
 * the per-address limit, the user read, the password check and, for customers, the organisation
 * check before it issues a cookie; a wrong password is counted and answered after a delay. Me
 * relies on the caller it is handed and may start on an I/O thread, where it must not wait for the
 * store.
 */
#include "panel/signin.h"

#include <algorithm>

#include "auth/password.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "panel/reply.h"

namespace quarnel::panel {

namespace {

struct LoginRequest {
  std::string Username;
  std::string Password;
};
template <class F>
void JsonFields(F& f, LoginRequest& r) {
  f("Username", r.Username);
  f("Password", r.Password);
}

struct MeReply {
  users::User user;
  std::string org_id;
  std::string version;
};
template <class F>
void JsonFields(F& f, MeReply& r) {
  f("user", r.user);
  f("org_id", r.org_id);
  f("version", r.version);
}

struct ErrorBody {
  std::string error;
};
template <class F>
void JsonFields(F& f, ErrorBody& b) {
  f("error", b.error);
}

// The host part of "host:port" (or "[v6]:port"); the whole text without a port.
std::string HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // "[::1]:443" gives "::1", so a client's changing port does not split its failure count.
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace

// Both limiters read config_, not the moved-from parameter, so the class must declare config_
// ahead of them.
SignInAPI::SignInAPI(store::Store& st, const Sessions& sessions, const TimeSource& clock, SignInConfig config)
    : store_(st),
      users_(st),
      sessions_(sessions),
      clock_(clock),
      config_(std::move(config)),
      by_address_(config_.limits.window, config_.limits.per_address),
      by_name_(config_.limits.window, config_.limits.per_name) {}

std::vector<Route> SignInAPI::Routes() {
  // The handlers capture this, so the object must outlive the routes it returns.
  return {
      {"POST /api/auth/login", [this](auto& w, auto& r, const Caller&) { Login(w, r); }},
      {"POST /api/auth/logout", [this](auto& w, auto& r, const Caller&) { Logout(w, r); }},
      // The reply needs the session and, with organisations, the login's.
      {"GET /api/me", [this](auto& w, auto& r, const Caller& c) { Me(w, r, c); },
       config_.orgs == nullptr || config_.orgs->HoldsInMemory()},
  };
}

// Answers 401 after d without holding a thread for the wait. The callback owns the body and a
// share of the stream, so both outlive this call; the header is set before Suspend hands the reply
// over.
void SignInAPI::FailLater(http::ResponseWriter& w, std::chrono::milliseconds d) {
  std::string body = json::Encode(ErrorBody{"invalid username or password"}) + "\n";
  w.Header().Set("Content-Type", "application/json");
  std::shared_ptr<http::ResponseStream> stream = w.Suspend();
  stream->After(d, [stream, body = std::move(body)] {
    stream->WriteHeader(401);
    (void)stream->Write(body);
    stream->End();
  });
}

void SignInAPI::Login(http::ResponseWriter& w, http::Request& r) {
  LoginRequest req;
  if (readJSON(w, r, req)) return;
  const int64_t now = clock_.NowMillis() / 1000;
  const std::string address = HostOf(r.RemoteAddr());
  // Tested before the user read and the password check, so an address over its limit costs
  // neither. Even a correct password gets 429 until the wait is over.
  if (int64_t wait = by_address_.Over(address, now); wait > 0) {
    w.Header().Set("Retry-After", std::to_string(wait));
    writeErr(w, 429, "too many failed sign-ins; try again later");
    return;
  }
  std::string name(TrimSpace(req.Username));
  Result<users::SessionRecord> found = users_.SessionUser(r.Ctx(), name);
  // An unreadable store says nothing about the password, so it is not counted as a failure.
  if (!found.ok() && !Is(found.error(), users::ErrNoSuchUser)) {
    log::Warn("sign-in: store unavailable", {{"err", found.error()}});
    writeErr(w, 503, "the store is unavailable");
    return;
  }
  // An unknown name or an empty hash still goes through a password check and then fails like a
  // wrong password.
  bool ok = found.ok() && !found->PasswordHash.empty() ? auth::CheckPassword(found->PasswordHash, req.Password)
                                                       : auth::CheckAgainstTimingEqualiser(req.Password);
  if (!ok) {
    std::string key = utf8::AsciiLower(name).substr(0, 64);
    // Asked before Add, so this failure does not count towards its own delay. A name over its
    // limit is slowed but never refused: the right password still signs in.
    bool slowed = by_name_.Over(key, now) > 0;
    by_address_.Add(address, now);
    by_name_.Add(key, now);
    audit(r, store_, store::EventSpec{"auth.login_failed", "auth", key, "", "", "", {{"username", key}}});
    FailLater(w, slowed ? config_.limits.slowed_delay : config_.limits.delay);
    return;
  }
  const users::User& user = found->user;
  // Placed after the password check, so the organisation's status is shown only to someone who
  // knows the password. On false the reply has already been written.
  if (user.Role == "customer" && config_.orgs != nullptr && !CustomerMaySignIn(w, r, user.Username)) return;
  audit(r, store_, store::EventSpec{
               "auth.login_succeeded", "auth", user.Username, user.Username, "", "", {{"username", user.Username}}});
  // Uses the hash the password was checked against, which saves a second read, and sets the cookie
  // before the body goes out.
  sessions_.Issue(w, user.Username, found->PasswordHash);
  writeJSON(w, UserReply{user});
}

bool SignInAPI::CustomerMaySignIn(http::ResponseWriter& w, http::Request& r, const std::string& username) {
  // A status that cannot be read is no licence to sign in: the organisation
  // may be the suspended one.
  auto unavailable = [&](const Error& err) {
    log::Warn("sign-in: organisation unreadable", {{"err", err}});
    writeErr(w, 503, "the store is unavailable");
    return false;
  };
  Result<std::string> org = config_.orgs->OrgForLogin(r.Ctx(), username);
  if (!org.ok()) return unavailable(org.error());
  // A customer without an organisation may sign in.
  if (org->empty()) return true;
  Result<std::string> status = config_.orgs->OrgStatus(r.Ctx(), *org);
  if (!status.ok()) return unavailable(status.error());
  // An empty status passes; "suspended", for example, gives 403 with that word in the message.
  if (!status->empty() && *status != "active") {
    writeErr(w, 403, "this account is " + *status + " \u2014 contact the vendor");
    return false;
  }
  return true;
}

void SignInAPI::Logout(http::ResponseWriter& w, http::Request&) {
  sessions_.Clear(w);
  writeJSON(w, OkReply{});
}

void SignInAPI::Me(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  MeReply reply{caller.user, "", config_.version};
  if (config_.orgs != nullptr && r.OnIOThread()) {
    // An empty optional means the answer is not in memory, which differs from a held empty
    // organisation.
    std::optional<std::string> held = config_.orgs->HeldOrgForLogin(caller.user.Username);
    if (!held) {
      // Nothing has been written yet, so a worker can still produce the whole reply; the 503 is
      // sent only when the move is refused.
      if (!r.MoveToWorker()) writeErr(w, 503, "the store is unavailable");
      return;
    }
    reply.org_id = std::move(*held);
  } else if (config_.orgs != nullptr) {
    Result<std::string> org = config_.orgs->OrgForLogin(r.Ctx(), caller.user.Username);
    // A failed lookup leaves org_id empty and the reply still goes out, unlike at sign-in, where
    // it refuses.
    if (org.ok()) reply.org_id = *org;
  }
  writeJSON(w, reply);
}

}  // namespace quarnel::panel
