// What the manager keeps about one host name of one owner: the record of
// its state file, the file's name and its text form, and the host-name
// rules. For the manager and its tests; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "certificates/issuer.h"
#include "certificates/material.h"

namespace quarnel::certificates {

inline const Error ErrNotConcreteHost = Error::New("TLS requires one concrete hostname", ErrorKind::kInvalid);

// An issuance in progress.
struct Pending {
  std::string KeyPEM;                          // PKCS#8
  std::string CSR;                             // DER; standard base64 in the file
  std::optional<certificates::Order> Order{};  // once Begin succeeded
  friend bool operator==(const Pending&, const Pending&) = default;
};

struct State {
  std::string Host;  // normalised
  std::string Scope;
  bool Retired = false;  // once set, this owner never issues for Host again
  std::optional<Material> Current{};
  std::optional<certificates::Pending> Pending{};
  int64_t RetryAt = 0;  // Unix milliseconds before which no order starts
  friend bool operator==(const State&, const State&) = default;
};

// Compact JSON with the file's keys, empty members left out.
std::string EncodeState(const State& state);
// Fills state from text, keeping what the text does not name; unknown keys
// are ignored. The error is the JSON layer's, or a request that is not
// base64.
Error DecodeState(std::string_view text, State& state);

// One trailing dot dropped, then lower-cased.
std::string NormalizeHost(std::string_view host);
// A normalised name that names one host: a dot, no wildcard, no separator
// of paths, words or lines.
bool ConcreteHost(std::string_view normalized);

// Hex SHA-256 of scope, a zero byte and the normalised host, then ".json".
std::string StateFileName(std::string_view scope, std::string_view normalized_host);

}  // namespace quarnel::certificates
