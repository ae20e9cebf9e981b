// TLS material for the HTTP server and client: a certificate chain with its
// private key, a pool of trusted certificates, and what a verified peer
// presented. Values are immutable after loading and share their OpenSSL
// objects, so copies are cheap and safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;

namespace quarnel::http {

// A leaf certificate, the intermediates that follow it and its private key.
class Certificate {
 public:
  Certificate() = default;
  bool empty() const { return rep_ == nullptr; }
  // The PEM text of the leaf and its chain, in order.
  const std::string& ChainPEM() const;
  // The leaf's DER bytes.
  const std::string& LeafDER() const;

 private:
  friend Result<Certificate> LoadCertificate(std::string_view, std::string_view);
  friend Error UseCertificate(ssl_ctx_st*, const Certificate&);
  friend Error UseCertificate(ssl_st*, const Certificate&);
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Parses every certificate of chain_pem (leaf first) and the private key in
// key_pem (SEC 1, PKCS #8 or PKCS #1 PEM) and checks that they belong
// together.
Result<Certificate> LoadCertificate(std::string_view chain_pem, std::string_view key_pem);
Result<Certificate> LoadCertificateFiles(const std::string& chain_path, const std::string& key_path);

// Trusted certificates (roots, or the issuing authority of client
// certificates).
class CertPool {
 public:
  CertPool() = default;
  // Every certificate of the PEM text; fails when there is none or one does
  // not parse.
  static Result<CertPool> FromPEM(std::string_view pem);
  // Adds the certificates of pem; an error leaves the pool unchanged.
  Error AppendPEM(std::string_view pem);
  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }

 private:
  friend Error TrustPool(ssl_ctx_st*, const CertPool&, bool);
  std::vector<std::shared_ptr<x509_st>> certs_;
};

// What the server asks of clients.
enum class ClientAuth {
  kNone,              // no certificate requested
  kRequireAndVerify,  // a certificate chaining to client_cas is required
};

struct ServerTLS {
  Certificate certificate;
  ClientAuth client_auth = ClientAuth::kNone;
  CertPool client_cas;
};

// The verified leaf certificate a peer presented.
struct PeerCertificate {
  std::string der;
  std::string pem;
  std::string subject_cn;
  std::string serial_hex;  // lower-case, no leading zeros
  int64_t not_before = 0;  // Unix seconds
  int64_t not_after = 0;
};

// Client-side TLS settings.
struct ClientTLS {
  // Trusted roots; empty means the system's roots.
  CertPool roots;
  // With roots given, trust the system's roots as well.
  bool also_system_roots = false;
  // Overrides the URL's host for SNI and for verifying the server's name.
  std::string server_name;
  // The client certificate, asked for at every new connection so that a
  // renewed certificate is used without rebuilding the client. An error
  // fails that connection.
  std::function<Result<Certificate>()> client_certificate;
};

// Installs cert as the certificate of a context or of one connection.
Error UseCertificate(ssl_ctx_st* ctx, const Certificate& cert);
Error UseCertificate(ssl_st* ssl, const Certificate& cert);
// Adds every certificate of pool to the context's trust store; advertise
// also names them to clients as the accepted issuers of client certificates.
Error TrustPool(ssl_ctx_st* ctx, const CertPool& pool, bool advertise = false);

// Sets up a client context as every client here uses it: TLS 1.2 at least,
// the server's chain verified against tls.roots (or the system's roots, see
// ClientTLS), and the modes TlsSocket needs.
Error ConfigureClientContext(ssl_ctx_st* ctx, const ClientTLS& tls);
// Asks one client connection to send `name` for SNI and to accept only a
// certificate for it: a DNS name, or with is_ip an address literal matched
// against the certificate's IP entries.
Error ExpectServerName(ssl_st* ssl, const std::string& name, bool is_ip);

// The leaf of a peer's verified chain, or nullptr when none was presented.
std::shared_ptr<const PeerCertificate> PeerOf(ssl_st* ssl);

}  // namespace quarnel::http
