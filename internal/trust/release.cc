#include "trust/release.h"

namespace quarnel::trust {

// Written by the build (release_key.cmake).
extern const char kReleaseKey[];

std::string_view BuiltInReleaseKey() { return kReleaseKey; }

Result<Verifier> ReleaseVerifier() { return Verifier::FromBase64(BuiltInReleaseKey()); }

}  // namespace quarnel::trust
