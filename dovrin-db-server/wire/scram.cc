/*
 * Runs the server's half of a SCRAM login as two steps on one object. ClientFirst stores the
 * client's header, its bare message, the joined nonce and the reply; ClientFinal needs them all to
 * rebuild the text that both sides sign, so it must come second. The constructor picks the real
 * verifier or made-up keys, and both take the same path until the final verdict.
 */
#include "dovrin-db-server/wire/scram.h"

#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/openssl.h"
#include "base/random.h"

namespace quarnel::dovrindb_server::wire {

namespace {

// The bytes are raw, so the nonce is Base64-encoded before use: 18 bytes become 24 characters
// without padding or commas.
std::string RandomString(size_t n) {
  std::string s(n, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

// Splits "a=..,b=.." into attributes; values may hold '=' but not ','.
std::vector<std::string_view> SplitComma(std::string_view s) {
  // There is at least one part, since empty input gives one empty part. The views point into s,
  // which must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

bool Attr(std::string_view part, char name, std::string_view& value) {
  // "n=" matches with an empty value, so a caller that needs content must check for it.
  if (part.size() < 2 || part[0] != name || part[1] != '=') return false;
  value = part.substr(2);
  return true;
}

// RFC 5802 nonce: printable ASCII except ','.
bool ValidNonce(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    // Bytes above 0x7f fail either way: as negative numbers where char is signed, as too large
    // where it is not.
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

}  // namespace

ScramExchange::ScramExchange(std::optional<ScramVerifier> verifier, std::string_view login, std::string_view secret,
                             std::string server_nonce)
    : server_nonce_(server_nonce.empty() ? Base64Encode(RandomString(18)) : std::move(server_nonce)) {
  if (verifier) {
    verifier_ = std::move(*verifier);
    known_ = true;
    return;
  }
  verifier_.salt = ossl::HmacSha256(secret, std::string("salt:") + std::string(login)).substr(0, 16);
  verifier_.iterations = 4096;
  // 32 bytes is the size of a SHA-256 result, so the size check and the XOR in ClientFinal work as
  // for a real verifier.
  verifier_.stored_key = RandomString(32);
  verifier_.server_key = RandomString(32);
}

Result<std::string> ScramExchange::ClientFirst(std::string_view message) {
  // gs2-header: cbind flag, optional authzid, then the bare message.
  size_t c1 = message.find(',');
  if (c1 == std::string_view::npos) return ErrScramProtocol;
  size_t c2 = message.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return ErrScramProtocol;
  std::string_view flag = message.substr(0, c1);
  std::string_view authzid = message.substr(c1 + 1, c2 - c1 - 1);
  // "y" means the client could bind but saw no -PLUS offer, which is true here.
  if (flag != "n" && flag != "y") return ErrScramProtocol;
  if (!authzid.empty() && authzid.substr(0, 2) != "a=") return ErrScramProtocol;
  // Both commas are kept, as the client must repeat this header exactly: "n,,n=user,r=abc" splits
  // into "n,," and "n=user,r=abc".
  gs2_header_ = std::string(message.substr(0, c2 + 1));
  client_first_bare_ = std::string(message.substr(c2 + 1));

  auto parts = SplitComma(client_first_bare_);
  std::string_view user, nonce;
  // The login comes from the startup packet; the SCRAM user name is ignored.
  if (parts.size() < 2 || !Attr(parts[0], 'n', user) || !Attr(parts[1], 'r', nonce) || !ValidNonce(nonce)) {
    return ErrScramProtocol;
  }
  nonce_ = std::string(nonce) + server_nonce_;
  // Kept word for word because it is part of the signed text; being non-empty also shows
  // ClientFinal that the first step succeeded.
  server_first_ = "r=" + nonce_ + ",s=" + Base64Encode(verifier_.salt) + ",i=" + std::to_string(verifier_.iterations);
  return server_first_;
}

Result<std::string> ScramExchange::ClientFinal(std::string_view message) {
  if (server_first_.empty()) return ErrScramProtocol;
  size_t p = message.rfind(",p=");
  if (p == std::string_view::npos) return ErrScramProtocol;
  std::string_view without_proof = message.substr(0, p);
  auto proof = Base64Decode(message.substr(p + 3));
  auto parts = SplitComma(without_proof);
  std::string_view binding, nonce;
  if (!proof || parts.size() < 2 || !Attr(parts[0], 'c', binding) || !Attr(parts[1], 'r', nonce)) {
    return ErrScramProtocol;
  }
  auto header = Base64Decode(binding);
  if (!header || *header != gs2_header_ || nonce != nonce_) return ErrScramProtocol;
  // Must come before the XOR below, which indexes the signature by the proof's length.
  if (proof->size() != verifier_.stored_key.size()) return ErrScramAuthFailed;

  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  std::string signature = ossl::HmacSha256(verifier_.stored_key, auth_message);
  std::string client_key(proof->size(), '\0');
  // The proof is the client key XOR the signature, so a second XOR gives the key back. Its hash
  // must equal stored_key, which lets the server check the key without storing it.
  for (size_t i = 0; i < client_key.size(); i++) client_key[i] = char((*proof)[i] ^ signature[i]);
  std::string computed = ossl::Sha256(client_key);
  bool match = ConstantTimeEqual(computed, verifier_.stored_key);
  // known_ is looked at only after all the hashing, so an unknown login goes through the same
  // steps as a wrong password.
  if (!match || !known_) return ErrScramAuthFailed;
  return "v=" + Base64Encode(ossl::HmacSha256(verifier_.server_key, auth_message));
}

}  // namespace quarnel::dovrindb_server::wire
