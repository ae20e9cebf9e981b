/*
 * Stretches a password with PBKDF2 into a 32-byte salted key and derives from it the two keys a
 * verifier keeps; NewVerifier only draws the salt and leaves the rest to MakeVerifier.
 */
#include "dovrin-db-server/verifier.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/openssl.h"
#include "base/random.h"

namespace quarnel::dovrindb_server {
namespace {}  // namespace

ScramVerifier MakeVerifier(std::string_view password, std::string_view salt, int iterations) {
  std::array<unsigned char, 32> salted{};
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        int(salt.size()), iterations, EVP_sha256(), int(salted.size()), salted.data()) != 1) {
    std::abort();  // fails only when out of memory
  }
  std::string_view key(reinterpret_cast<const char*>(salted.data()), salted.size());
  ScramVerifier v;
  v.salt = std::string(salt);
  v.iterations = iterations;
  // Only the hash of the client key is kept: a login proof yields the client key, which is hashed
  // and compared with this.
  v.stored_key = ossl::Sha256(ossl::HmacSha256(key, "Client Key"));
  v.server_key = ossl::HmacSha256(key, "Server Key");
  return v;
}

ScramVerifier NewVerifier(std::string_view password, int iterations) {
  std::string salt(16, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(salt.data()), salt.size()));
  return MakeVerifier(password, salt, iterations);
}

}  // namespace quarnel::dovrindb_server
