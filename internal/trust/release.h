// The release key this build carries: QUARNEL_RELEASE_KEY at configure time,
// or, when that is empty, the public half of the development key pair the
// build made in its own tree. Both programs embed the same text.
#pragma once

#include <string_view>

#include "base/error.h"
#include "trust/trust.h"

namespace quarnel::trust {

// Standard base64 of a 32-byte Ed25519 public key.
std::string_view BuiltInReleaseKey();

// The verifier of the built-in key; ErrBadRootKey when its text is not 32
// bytes, which stops the engine at start-up.
Result<Verifier> ReleaseVerifier();

}  // namespace quarnel::trust
