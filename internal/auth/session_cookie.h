// The console's signed session cookie value: base64url(user|expiry|tag) "."
// base64url(HMAC-SHA256 of the payload). The signer holds the key, which is
// never logged or returned. Immutable after construction; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::auth {

struct SessionClaim {
  std::string username;
  int64_t expiry_unix = 0;  // valid through this second
  std::string tag;          // pwTag of the password hash current at issue
};

class SessionSigner {
 public:
  explicit SessionSigner(std::string secret) : secret_(std::move(secret)) {}

  // The 32-byte HMAC-SHA256 of text under the key.
  std::string Sign(std::string_view text) const;
  std::string Encode(const SessionClaim& claim) const;
  // The claim of a value whose signature holds, whose payload has the three
  // parts and whose expiry is not before now_unix; nullopt otherwise. The
  // user name is split at the first "|".
  std::optional<SessionClaim> Decode(std::string_view value, int64_t now_unix) const;

 private:
  std::string secret_;
};

}  // namespace quarnel::auth
