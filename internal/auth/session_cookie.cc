/*
 * Turns a session claim into a signed cookie value and back. Encode signs the joined payload, and
 * Decode recomputes that signature before it reads any field, so only payloads signed with the
 * same key are parsed.
 */
#include "auth/session_cookie.h"

#include <charconv>

#include "base/encoding.h"
#include "base/openssl.h"

namespace quarnel::auth {

std::string SessionSigner::Sign(std::string_view text) const { return ossl::HmacSha256(secret_, text); }

std::string SessionSigner::Encode(const SessionClaim& claim) const {
  std::string payload = claim.username + "|" + std::to_string(claim.expiry_unix) + "|" + claim.tag;
  return Base64URLEncode(payload) + "." + Base64URLEncode(Sign(payload));
}

std::optional<SessionClaim> SessionSigner::Decode(std::string_view value, int64_t now_unix) const {
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<std::string> payload = Base64URLDecode(value.substr(0, dot));
  std::optional<std::string> mac = Base64URLDecode(value.substr(dot + 1));
  if (!payload || !mac || !ConstantTimeEqual(Sign(*payload), *mac)) return std::nullopt;
  size_t bar1 = payload->find('|');
  if (bar1 == std::string::npos) return std::nullopt;
  size_t bar2 = payload->find('|', bar1 + 1);
  if (bar2 == std::string::npos) return std::nullopt;
  std::string_view exp_text = std::string_view(*payload).substr(bar1 + 1, bar2 - bar1 - 1);
  int64_t expiry = 0;
  // The number must use up the whole text: "10x" stops at the x and is refused.
  auto [ptr, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), expiry);
  if (exp_text.empty() || ec != std::errc() || ptr != exp_text.data() + exp_text.size()) return std::nullopt;
  if (expiry < now_unix) return std::nullopt;
  // The tag is everything after the second bar, so it may hold bars itself; a username may not.
  return SessionClaim{payload->substr(0, bar1), expiry, payload->substr(bar2 + 1)};
}

}  // namespace quarnel::auth
