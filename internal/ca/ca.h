// The control plane's certificate authority: one self-signed root signs the
// agents' client certificates and the control listener's server certificate.
// Pure functions over PEM texts and the time given; no state; safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::ca {

inline const Error ErrBadRootCert = Error::New("ca: bad root certificate PEM");
inline const Error ErrBadRootKey = Error::New("ca: bad root key PEM");
inline const Error ErrBadCSR = Error::New("ca: bad CSR PEM");
inline const Error ErrCSRSignature = Error::New("ca: CSR signature");
inline const Error ErrCommonNameRequired = Error::New("ca: common name is required");
inline const Error ErrMissingCSR = Error::New("missing CSR");

struct Root {
  std::string CertPEM;
  std::string KeyPEM;  // "EC PRIVATE KEY" (SEC 1)
};

struct SignedCert {
  std::string CertPEM;
  std::string Fingerprint;  // SHA-256 of the DER, lower-case hex
  int64_t NotAfter = 0;     // Unix seconds
};

struct ServerPair {
  std::string CertPEM;
  std::string KeyPEM;
};

// `now` is Unix seconds: every certificate is valid from five minutes before
// it (clock skew) to its validity after it.

// Valid for ten calendar years.
Result<Root> GenerateRoot(int64_t now);

// The agent's client certificate: only the request's public key is used;
// validity <= 0 means 90 days.
Result<SignedCert> SignCSR(std::string_view root_cert_pem, std::string_view root_key_pem, std::string_view csr_pem,
                           std::string_view common_name, std::chrono::seconds validity, int64_t now);

// The control listener's certificate with a new key; names that parse as IP
// addresses become IP SANs, others DNS SANs, empty ones are skipped;
// validity <= 0 means 3650 days.
Result<ServerPair> ServerCert(std::string_view root_cert_pem, std::string_view root_key_pem,
                              const std::vector<std::string>& names, std::chrono::seconds validity, int64_t now);

// Transitional forms on the system's wall clock, for callers not yet given a
// time source; they go once those pass `now`.
Result<Root> GenerateRoot();
Result<SignedCert> SignCSR(std::string_view root_cert_pem, std::string_view root_key_pem, std::string_view csr_pem,
                           std::string_view common_name, std::chrono::seconds validity);
Result<ServerPair> ServerCert(std::string_view root_cert_pem, std::string_view root_key_pem,
                              const std::vector<std::string>& names, std::chrono::seconds validity);

// SHA-256 over the request's SubjectPublicKeyInfo DER, after its signature
// verified; the first PEM block's type is not checked ("missing CSR" when
// there is no block). Lets enrolment and renewal recognise a retry.
Result<std::string> CSRPublicKeyHash(std::string_view csr_pem);

// SHA-256 over a certificate's DER (the first PEM block of cert_pem).
Result<std::string> Fingerprint(std::string_view cert_pem);

}  // namespace quarnel::ca
