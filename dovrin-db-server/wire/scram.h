// SCRAM-SHA-256 (RFC 5802, RFC 7677) for the server side of authentication,
// without channel binding. The server keeps verifiers only (see
// verifier.h). An exchange object serves one connection and
// is not shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dovrin-db-server/engine.h"
#include "dovrin-db-server/verifier.h"

namespace quarnel::dovrindb_server::wire {

inline constexpr std::string_view kScramMechanism = "SCRAM-SHA-256";

// The exchange ended because the proof did not match (or the login is
// unknown, which looks the same to the client).
inline const Error ErrScramAuthFailed = Error::New("scram: authentication failed");
// The client broke the message syntax or asked for something not offered.
inline const Error ErrScramProtocol = Error::New("scram: malformed message");

class ScramExchange {
 public:
  // `verifier` is the login's, or nullopt for an unknown login: then the
  // exchange runs on a stand-in derived from `login` and `secret` (so the
  // same login always gets the same salt) and always fails at the end.
  // `server_nonce` replaces the random one (known-answer tests only).
  ScramExchange(std::optional<ScramVerifier> verifier, std::string_view login, std::string_view secret,
                std::string server_nonce = {});

  // client-first-message in, server-first-message out.
  Result<std::string> ClientFirst(std::string_view message);
  // client-final-message in, server-final-message out when the proof holds.
  Result<std::string> ClientFinal(std::string_view message);

 private:
  ScramVerifier verifier_;
  bool known_ = false;
  std::string gs2_header_;  // "n,," or "y,," as the client sent it
  std::string client_first_bare_;
  std::string server_first_;
  std::string server_nonce_;
  std::string nonce_;  // client nonce + server nonce
};

}  // namespace quarnel::dovrindb_server::wire
