/*
 * Signs console users in and out and guards the other handlers by session and role. login checks
 * the password and has setSession write a signed cookie; on later requests requireRole has
 * sessionUser verify that cookie, reads the user's current role from the store and renews the
 * cookie before the handler runs. No session is kept on the server: validity rests on Secret, the
 * clock and the stored password hash, so changing Secret or a user's password ends the sessions
 * signed under the old one. Store must be set before the first request.
 */
#include "panel/server.h"

#include <charconv>

#include "base/encoding.h"
#include "base/log.h"
#include "base/openssl.h"
#include "base/utf8.h"
#include "http/cookie.h"
#include "http/cross_origin.h"
#include "panel/password.h"
#include "panel/records.h"
#include "panel/reply.h"
#include "store/users.h"

namespace quarnel::panel {

int roleRank(std::string_view role) {
  if (role == "admin") return 3;
  if (role == "operator") return 2;
  if (role == "customer") return 0;
  // Unknown text, the empty role included, ranks above "customer": it passes a minimum of 1 but
  // not of 2.
  return 1;
}

// A sliding window per key. Ten calls at second 100 fill it; one at 159 is refused, and at 160 the
// ten have lapsed and a call passes. A refused call is not recorded, so it does not prolong the
// wait.
bool loginLimiter::allow(const std::string& key, int64_t now) {
  std::lock_guard lock(mu);
  // Keeps the map from growing without end. The size is tested before the insert, so it peaks at
  // 4097 keys; clearing also resets the counts of hosts still inside their window.
  if (hits.size() > 4096) hits.clear();  // forget everything at once
  std::vector<int64_t>& times = hits[key];
  std::erase_if(times, [&](int64_t t) { return now - t >= 60; });
  if (times.size() >= 10) return false;
  times.push_back(now);
  return true;
}

http::Handler protectBrowserMutation(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // A true result is the error, meaning the request was refused; next is then never called.
    if (http::CheckCrossOrigin(r)) {
      writeErr(w, 403, "cross-origin request blocked");
      return;
    }
    next(w, r);
  };
}

http::Handler Server::requireRole(int min_rank, http::Handler next) {
  return [this, min_rank, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string> name = sessionUser(r);
    if (!name) {
      writeErr(w, 401, "not signed in");
      return;
    }
    // The role comes from the store and not from the cookie, so a changed role counts from the
    // next request.
    Result<store::User> user = store::userByUsername(r.Ctx(), Store->conn(), *name);
    if (!user.ok()) {
      writeErr(w, 401, "session no longer valid");
      return;
    }
    // With min_rank 2, operator (2) and admin (3) pass while customer (0) gets 403.
    if (roleRank(user->Role) < min_rank) {
      writeErr(w, 403, "insufficient role");
      return;
    }
    // Each admitted request moves the expiry to 12 hours from now. This must precede next, because
    // headers cannot be added once the handler has sent its reply.
    setSession(w, r, *name);
    next(w, r);
  };
}

http::Handler Server::publicJSON(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    // The CORS headers are already set here, so a preflight receives them with its 204. An empty
    // next is answered the same way and never called.
    if (r.Method() == "OPTIONS" || !next) {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

// ---------------------------------------------------------------------------
// Session cookie: base64url(user|expiry|tag) "." base64url(HMAC-SHA256).

std::string Server::sign(std::string_view text) const { return ossl::HmacSha256(Secret, text); }

void Server::setSession(http::ResponseWriter& w, http::Request& r, const std::string& username) {
  std::optional<std::string> hash = store::passwordHash(r.Ctx(), Store->conn(), username);
  int64_t expiry = clock->NowMillis() / 1000 + kSessionSeconds;
  // At clock second 1700000000 the payload for "ada" is "ada|1700043200|" plus the tag. A missing
  // hash yields the tag of an empty text, which sessionUser refuses because it demands a non-empty
  // hash.
  std::string payload = username + "|" + std::to_string(expiry) + "|" + pwTag(hash.value_or(""));
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = Base64URLEncode(payload) + "." + Base64URLEncode(sign(payload));
  c.path = "/";
  // The browser drops the cookie by this value; the server goes by the signed copy in the payload.
  c.expires = expiry;
  c.http_only = true;
  c.secure = !InsecureCookies;
  c.same_site = http::Cookie::SameSite::kLax;
  http::SetCookie(w, c);
}

std::optional<std::string> Server::sessionUser(http::Request& r) {
  std::optional<std::string> value = http::RequestCookie(r, kSessionCookie);
  if (!value) return std::nullopt;
  // The base64url alphabet has no dot, so the first one is the separator.
  size_t dot = value->find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::optional<std::string> payload = Base64URLDecode(std::string_view(*value).substr(0, dot));
  std::optional<std::string> mac = Base64URLDecode(std::string_view(*value).substr(dot + 1));
  // The signature is checked before the payload is parsed, so nothing below reads fields this
  // server did not sign.
  if (!payload || !mac || !ConstantTimeEqual(sign(*payload), *mac)) return std::nullopt;
  size_t bar1 = payload->find('|');
  if (bar1 == std::string::npos) return std::nullopt;
  size_t bar2 = payload->find('|', bar1 + 1);
  if (bar2 == std::string::npos) return std::nullopt;
  std::string name = payload->substr(0, bar1);
  std::string_view exp_text = std::string_view(*payload).substr(bar1 + 1, bar2 - bar1 - 1);
  std::string_view tag = std::string_view(*payload).substr(bar2 + 1);
  int64_t expiry = 0;
  auto [ptr, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), expiry);
  // The number must fill the whole field: "12x" stops early at the x, and an overflowing value
  // sets ec. Both count as no session.
  if (ec != std::errc() || ptr != exp_text.data() + exp_text.size() || exp_text.empty()) return std::nullopt;
  // A cookie whose expiry equals the current second is still accepted.
  if (expiry < clock->NowMillis() / 1000) return std::nullopt;
  // Reading the hash again is what ends sessions early: a deleted user has none, and a new
  // password gives another tag.
  std::optional<std::string> hash = store::passwordHash(r.Ctx(), Store->conn(), name);
  if (!hash || hash->empty()) return std::nullopt;
  if (!ConstantTimeEqual(pwTag(*hash), tag)) return std::nullopt;
  return name;
}

// A failed append is logged and not returned, so the caller's request goes on without its event.
void Server::audit(http::Request& r, const store::EventSpec& spec) {
  Error err = Store->conn().Exec(r.Ctx(), store::evInsert(spec, *clock));
  if (err) log::Warn("audit event append failed", {{"type", spec.Type}, {"err", err}});
}

// ---------------------------------------------------------------------------
// Sign-in.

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
  store::User user;
  std::string org_id;
  std::string version;
};
template <class F>
void JsonFields(F& f, MeReply& r) {
  f("user", r.user);
  f("org_id", r.org_id);
  f("version", r.version);
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // For blank text b is npos, and substr would throw without this return.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  // e is the index of the last kept character, hence the + 1: " ada " has b 1 and e 3, giving
  // length 3.
  return std::string(s.substr(b, e - b + 1));
}

// The host part of "host:port" (or "[v6]:port"); the whole text without a port.
std::string HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // "[::1]:443" has its bracket at 4, so three characters from index 1 give "::1".
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, which has no port to cut.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace

void Server::login(http::ResponseWriter& w, http::Request& r) {
  LoginRequest req;
  if (readJSON(w, r, req)) return;
  std::string name = Trim(req.Username);
  std::optional<std::string> hash = store::passwordHash(r.Ctx(), Store->conn(), name);
  // An unknown name still goes through a password check, so that it does not stand out by a faster
  // reply.
  bool ok = hash ? CheckPassword(*hash, req.Password) : CheckAgainstTimingEqualiser(req.Password);
  if (!ok) {
    // The limiter decides only whether an event is written; the delay and the 401 follow either
    // way.
    if (limiter_.allow(HostOf(r.RemoteAddr()), clock->NowMillis() / 1000)) {
      std::string key = utf8::AsciiLower(name).substr(0, 64);
      audit(r, store::EventSpec{"auth.login_failed", "auth", key, "", "", "", {{"username", key}}});
    }
    (void)clock->Sleep(r.Ctx(), std::chrono::milliseconds(400));
    writeErr(w, 401, "invalid username or password");
    return;
  }
  Result<store::User> user = store::userByUsername(r.Ctx(), Store->conn(), name);
  if (!user.ok()) {
    writeErr(w, 502, user.error().message());
    return;
  }
  if (user->Role == "customer" && OrgForLogin && OrgStatus) {
    Result<std::string> org = OrgForLogin(r.Ctx(), user->Username);
    if (org.ok() && !org->empty()) {
      Result<std::string> status = OrgStatus(r.Ctx(), *org);
      // An empty status passes like "active". Any other is refused here, before the success event
      // and the cookie.
      if (status.ok() && !status->empty() && *status != "active") {
        writeErr(w, 403, "this account is " + *status + " \u2014 contact the vendor");
        return;
      }
    }
  }
  audit(r, store::EventSpec{
               "auth.login_succeeded", "auth", user->Username, user->Username, "", "", {{"username", user->Username}}});
  setSession(w, r, user->Username);
  writeJSON(w, UserReply{*user});
}

void Server::logout(http::ResponseWriter& w, http::Request& r) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  // Name and path must equal those in setSession, or the browser keeps the old cookie.
  c.path = "/";
  c.max_age = 0;
  c.http_only = true;
  c.secure = !InsecureCookies;
  c.same_site = http::Cookie::SameSite::kLax;
  http::SetCookie(w, c);
  writeJSON(w, OkReply{});
}

void Server::me(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> name = sessionUser(r);
  Result<store::User> user =
      name ? store::userByUsername(r.Ctx(), Store->conn(), *name) : Result<store::User>(store::ErrNoSuchUser);
  if (!user.ok()) {
    writeErr(w, 401, "session no longer valid");
    return;
  }
  MeReply reply{*user, "", Version};
  if (OrgForLogin) {
    Result<std::string> org = OrgForLogin(r.Ctx(), user->Username);
    // If the lookup fails, org_id stays empty and the reply is still sent.
    if (org.ok()) reply.org_id = *org;
  }
  writeJSON(w, reply);
}

std::string loopbackWarning(std::string_view public_url) {
  size_t scheme = public_url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = public_url.substr(scheme + 3);
  // Cutting the path first keeps an '@' inside it from being taken for the end of the user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") return "";
  return "The control plane's public URL (" + std::string(public_url) +
         ") is a loopback address \u2014 remote servers cannot reach it. Fix public_url in the engine config to an "
         "address your servers can reach, then reissue the install command.";
}

}  // namespace quarnel::panel
