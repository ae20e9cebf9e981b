// How a password becomes the SCRAM-SHA-256 verifier a login is stored as
// (RFC 5802, RFC 7677): shared by the catalogue, which keeps verifiers, and
// the wire side, which checks proofs against them. Pure functions.
#pragma once

#include <string_view>

#include "dovrin-db-server/engine.h"

namespace quarnel::dovrindb_server {

// The verifier of a password with the given salt and iteration count. The
// password is used as given (no SASLprep), which matches clients for every
// password that SASLprep leaves unchanged, among them all printable ASCII.
ScramVerifier MakeVerifier(std::string_view password, std::string_view salt, int iterations = 4096);
// The same with 16 fresh random bytes of salt.
ScramVerifier NewVerifier(std::string_view password, int iterations = 4096);

}  // namespace quarnel::dovrindb_server
