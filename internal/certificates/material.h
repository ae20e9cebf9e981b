// An issued certificate with its key, as the manager stores and hands it out,
// and its validation for one host name at one instant. Plain values; safe to
// share between threads once built.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/openssl.h"

namespace quarnel::certificates {

inline const Error ErrInvalidKeyPair = Error::New("invalid certificate/key pair", ErrorKind::kInvalid);
inline const Error ErrEmptyChain = Error::New("empty certificate chain", ErrorKind::kInvalid);
inline const Error ErrNotCurrentlyValid = Error::New("certificate is not currently valid", ErrorKind::kInvalid);

// The leaf of a chain that passed validation, with its validity period.
struct LeafCert {
  ossl::Ptr<X509> cert;
  int64_t NotBefore = 0;  // Unix milliseconds
  int64_t NotAfter = 0;
};

struct Material {
  std::string Issuer;     // who issued it; empty when unknown
  std::string Reference;  // the issuer's reference of its order
  std::string CertPEM;    // the chain, leaf first
  std::string KeyPEM;

  // The parsed leaf when the chain and key belong together, the leaf holds
  // host and now_millis lies in [NotBefore, NotAfter).
  Result<LeafCert> Leaf(std::string_view host, int64_t now_millis) const;
  // What a node serves: the chain, a line feed, the key.
  std::string Bundle() const { return CertPEM + "\n" + KeyPEM; }

  friend bool operator==(const Material&, const Material&) = default;
};

template <class F>
void JsonFields(F& f, Material& m) {
  f("issuer", m.Issuer, json::kOmitEmpty);
  f("reference", m.Reference, json::kOmitEmpty);
  f("cert_pem", m.CertPEM);
  f("key_pem", m.KeyPEM);
}

}  // namespace quarnel::certificates
