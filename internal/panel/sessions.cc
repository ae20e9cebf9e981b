/*
 * Checks, issues and clears the signed session cookie. Verify decodes the claim, fetches the
 * user's record from the cache or the store, and compares the claim's tag with one made from the
 * current password hash; Issue writes the cookie it later reads.
 */
#include "panel/sessions.h"

#include "auth/password.h"
#include "base/encoding.h"
#include "http/cookie.h"

namespace quarnel::panel {

namespace {

// Shared by Issue and Clear so that name and path agree; otherwise clearing would miss the issued
// cookie.
http::Cookie SessionCookie(bool insecure) {
  http::Cookie c;
  c.name = kSessionCookie;
  c.path = std::string_view("/");
  c.http_only = true;
  c.secure = !insecure;
  c.same_site = http::Cookie::SameSite::kLax;
  return c;
}

}  // namespace

Sessions::Check Sessions::Verify(const http::Request& r) const {
  std::optional<std::string> value = http::RequestCookie(r, kSessionCookie);
  if (!value) return {};
  std::optional<auth::SessionClaim> claim = signer_.Decode(*value, clock_.NowMillis() / 1000);
  if (!claim) return {};
  Result<users::SessionRecord> rec = users::SessionRecord{};
  if (r.OnIOThread()) {
    // Having no cache counts as a miss here, so the caller must ask again on a worker.
    std::optional<users::SessionRecord> held = cache_ != nullptr ? cache_->Held(claim->username) : std::nullopt;
    if (!held) return {State::kNotInMemory, {}, Error()};
    rec = std::move(*held);
  } else {
    rec = cache_ != nullptr ? cache_->SessionUser(r.Ctx(), claim->username)
                            : users_.SessionUser(r.Ctx(), claim->username);
  }
  if (!rec.ok()) {
    // A deleted user is signed out, but any other read error must not look like that.
    if (Is(rec.error(), users::ErrNoSuchUser)) return {};
    return {State::kUnavailable, {}, rec.error()};
  }
  // A new password changes the tag and so ends older sessions; an account with an empty hash never
  // passes.
  if (rec->PasswordHash.empty() || !ConstantTimeEqual(auth::pwTag(rec->PasswordHash), claim->tag)) {
    return {};
  }
  return {State::kSignedIn, std::move(*rec), Error()};
}

void Sessions::Issue(http::ResponseWriter& w, const std::string& username, std::string_view password_hash) const {
  int64_t expiry = clock_.NowMillis() / 1000 + kSessionSeconds;
  http::Cookie c = SessionCookie(insecure_);
  c.value = signer_.Encode({username, expiry, auth::pwTag(password_hash)});
  c.expires = expiry;
  http::SetCookie(w, c);
}

void Sessions::Clear(http::ResponseWriter& w) const {
  http::Cookie c = SessionCookie(insecure_);
  c.max_age = 0;
  http::SetCookie(w, c);
}

}  // namespace quarnel::panel
