// Ownership of OpenSSL objects and their errors as values. Header-only
// deleters so any package can hold OpenSSL handles in unique_ptrs.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::ossl {

struct Free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }  // also ASN1_INTEGER, ASN1_TIME
  void operator()(BIGNUM* p) const;
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// The queued OpenSSL error texts after `what`, and the queue cleared:
// "what: error:...:reason".
Error LastError(std::string_view what);

// One PEM block: its type ("CERTIFICATE") and its decoded bytes.
struct PemBlock {
  std::string type;
  std::string der;
};
// The first PEM block of text; false when there is none.
bool FirstPemBlock(std::string_view text, PemBlock& out);
std::string PemEncode(std::string_view type, std::string_view der);

// SHA-256 of bytes: raw (32 bytes), and lower-case hex (64 characters).
std::string Sha256(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);
// Lower-case hex SHA-256 of a file's whole content, read in pieces.
Result<std::string> Sha256FileHex(const std::string& path);
// SHA-256 over bytes given piece by piece. One user at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  void Update(std::string_view bytes);
  // Lower-case hex of everything given so far; the stream then starts over.
  std::string HexDigest();

 private:
  Ptr<EVP_MD_CTX> md_;
};
// HMAC-SHA256 of data under key, raw (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace quarnel::ossl
