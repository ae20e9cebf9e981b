// Console password hashing (bcrypt, cost 10) and the tag that ties a session
// cookie to the password current when it was issued. At most
// kConcurrentHashes bcrypt computations run at once, process-wide, so a burst
// of sign-ins cannot take every core; the rest wait their turn. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::auth {

inline const Error ErrEmptyPassword = Error::New("password must not be empty", ErrorKind::kInvalid);
inline const Error ErrPasswordTooLong = Error::New("bcrypt: password length exceeds 72 bytes", ErrorKind::kInvalid);
inline const Error ErrPasswordNUL = Error::New("password must not contain a NUL character", ErrorKind::kInvalid);

// How many bcrypt computations may run at the same time.
inline constexpr int kConcurrentHashes = 4;

// The bcrypt hash text. bcrypt reads at most 72 bytes and stops at a NUL, so
// longer passwords and passwords holding NUL are refused rather than cut.
Result<std::string> HashPassword(std::string_view password);

// Whether password matches the bcrypt hash; false for a malformed hash.
bool CheckPassword(std::string_view hash, std::string_view password);

// Spends one bcrypt comparison against a fixed hash, so an unknown user name
// costs as much time as a wrong password. Always false.
bool CheckAgainstTimingEqualiser(std::string_view password);

// First 6 bytes of SHA-256 over the hash text, as 12 lower-case hex characters.
std::string pwTag(std::string_view password_hash);

// The most bcrypt computations seen running at once since the process
// started; for tests of the bound.
int PeakConcurrentHashes();

}  // namespace quarnel::auth
