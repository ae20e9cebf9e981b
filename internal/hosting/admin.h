// An instance administrator's credential as the engine keeps it: the user
// name rule and the SCRAM-SHA-256 verifier of the password (RFC 5802 with
// SHA-256, RFC 7677), never the password itself. Pure functions; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "hosting/store.h"
#include "store/errors.h"

namespace quarnel::hosting {

inline constexpr size_t kAdminUserMax = 120;
inline constexpr size_t kAdminPasswordMin = 8;
inline constexpr int kScramIterations = 4096;

inline const Error ErrAdminUser =
    Errorf("%w: the admin user may not contain spaces or quotes (120 characters at most)", store::ErrInvalidPlanSpec);
inline const Error ErrAdminPassword =
    Errorf("%w: the instance admin password must be at least 8 characters", store::ErrInvalidPlanSpec);
inline const Error ErrAdminFromSetupLink = Error::New(
    "store: this product's administrator is created from the setup link \u2014 send a new link instead of setting a "
    "password",
    ErrorKind::kConflict);

// Trimmed at both ends; empty becomes "admin"; else ErrAdminUser for more
// than 120 bytes or any blank, quote or backslash inside.
Result<std::string> NormalizeAdminUser(std::string_view user);

// The verifier of the password's bytes as given (no normalisation), over 16
// fresh salt bytes from `random` and 4096 rounds, in padded Base64.
Result<ScramVerifier> scramSHA256Verifier(RandomSource& random, std::string_view password);
// HMAC-SHA-256 of text under key, raw.
std::string scramHMAC(std::string_view key, std::string_view text);

}  // namespace quarnel::hosting
