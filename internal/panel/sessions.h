// Console sessions: the signed cookie "quarnel_session" tied to the user's
// password hash, issued, cleared and checked against the store with one read
// per request (or from the session cache). Built once at start-up; immutable
// afterwards, so any request thread may use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/session_cookie.h"
#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"
#include "users/session_cache.h"
#include "users/store.h"

namespace quarnel::panel {

inline constexpr std::string_view kSessionCookie = "quarnel_session";
inline constexpr int64_t kSessionSeconds = 12 * 3600;

class Sessions {
 public:
  // secret is the signing key (never logged or returned); insecure_cookies
  // drops the Secure attribute; clock gives "now" for expiry; cache, when
  // given (borrowed), answers the per-request user reads.
  Sessions(store::Store& st, std::string secret, bool insecure_cookies, const TimeSource& clock,
           users::SessionCache* cache = nullptr)
      : users_(st), signer_(std::move(secret)), insecure_(insecure_cookies), clock_(clock), cache_(cache) {}

  enum class State {
    kSignedIn,
    kSignedOut,    // no cookie, a cookie that does not verify, a deleted user, a changed password
    kUnavailable,  // the store could not be read: nobody can tell
    kNotInMemory,  // on the I/O thread, the user's row is not in the cache: ask again on a worker
  };
  struct Check {
    State state = State::kSignedOut;
    users::SessionRecord record;  // filled for kSignedIn
    Error err;                    // the read's error for kUnavailable
  };
  // On the connection's I/O thread only the session cache is asked, so the
  // check never waits there.
  Check Verify(const http::Request& r) const;

  // A fresh cookie (12 hours from now) for the user, tied to hash.
  void Issue(http::ResponseWriter& w, const std::string& username, std::string_view password_hash) const;
  // A cookie that deletes the session at once.
  void Clear(http::ResponseWriter& w) const;

  std::string sign(std::string_view text) const { return signer_.Sign(text); }

 private:
  users::UserStore users_;
  auth::SessionSigner signer_;
  bool insecure_;
  const TimeSource& clock_;
  users::SessionCache* const cache_;
};

}  // namespace quarnel::panel
