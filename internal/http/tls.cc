/*
 * Turns PEM text into OpenSSL objects, installs them on contexts or single connections, and copies
 * a peer's certificate into plain fields. LoadCertificate fills a Rep once, and copies of the
 * Certificate then share it; both UseCertificate overloads read from it. For a client,
 * ConfigureClientContext comes first on the context, then ExpectServerName on each connection
 * before its handshake, and PeerOf has an answer once the handshake has delivered a certificate.
 */
#include "http/tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "base/openssl.h"

namespace quarnel::http {

// LoadCertificate is what fills this: chain then holds at least the leaf, key matches chain[0],
// and the two strings are encoded from chain in advance, so the accessors can return references.
struct Certificate::Rep {
  std::vector<ossl::Ptr<X509>> chain;  // leaf first
  ossl::Ptr<EVP_PKEY> key;
  std::string chain_pem;
  std::string leaf_der;
};

namespace {

std::string DER(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is freed below. A
  // failed encoding gives an empty string.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Every certificate block of pem, in order. Blocks of other types are skipped.
Result<std::vector<ossl::Ptr<X509>>> ParseCertificates(std::string_view pem, const char* what) {
  // The BIO reads the caller's text in place, so pem must outlive it.
  ossl::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return ossl::LastError(what);
  std::vector<ossl::Ptr<X509>> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool is_cert = std::string_view(name) == "CERTIFICATE";
    // d2i_X509 advances the pointer it is given; a separate cursor keeps data intact for
    // OPENSSL_free.
    const unsigned char* p = data;
    ossl::Ptr<X509> cert(is_cert ? d2i_X509(nullptr, &p, len) : nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // A skipped block also leaves cert null, so the type has to be tested before a null counts as
    // a parse failure. This lets a private key sit in the same text as the certificates.
    if (!is_cert) continue;
    if (!cert) return ossl::LastError(what);
    out.push_back(std::move(cert));
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (out.empty()) return Errorf("%s: no certificate in PEM text", what);
  return out;
}

// An empty file is not an error here: it gives an empty string, which the PEM parsing then
// rejects.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("tls: read %s: cannot open", path);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Errorf("tls: read %s: read failed", path);
  return s.str();
}

int64_t UnixSeconds(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm takes a null time to mean the current time, so null is caught first. In the
  // result 0 stands for missing or unreadable.
  if (t == nullptr) return 0;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // Certificate times are UTC; timegm reads them so, where mktime would apply the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 finds the first common name; later ones are ignored.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // The name may be stored in one of several ASN.1 string types, so it is converted to UTF-8 in a
  // newly allocated buffer.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// BN_bn2hex writes upper-case digits in whole bytes, so serial 2587 comes out as "0A1B" and is
// returned as "a1b". A serial of zero has no nonzero digit and gives "0".
std::string SerialHex(X509* cert) {
  ossl::Ptr<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return {};
  std::string out(hex);
  OPENSSL_free(hex);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t nz = out.find_first_not_of('0');
  return nz == std::string::npos ? "0" : out.substr(nz);
}

}  // namespace

const std::string& Certificate::ChainPEM() const {
  // The accessor returns a reference, so an empty Certificate needs a string that outlives the
  // call.
  static const std::string empty;
  return rep_ ? rep_->chain_pem : empty;
}

const std::string& Certificate::LeafDER() const {
  static const std::string empty;
  return rep_ ? rep_->leaf_der : empty;
}

Result<Certificate> LoadCertificate(std::string_view chain_pem, std::string_view key_pem) {
  auto chain = ParseCertificates(chain_pem, "tls: certificate");
  if (!chain.ok()) return chain.error();
  ossl::Ptr<BIO> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  ossl::Ptr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return ossl::LastError("tls: private key");
  // front() exists because ParseCertificates fails rather than return an empty list. Only this
  // first certificate is compared with the key, so the leaf must lead the text.
  if (X509_check_private_key(chain->front().get(), key.get()) != 1) {
    return ossl::LastError("tls: private key does not match the certificate");
  }
  auto rep = std::make_shared<Certificate::Rep>();
  // The text is encoded anew from the parsed certificates, which drops comments and other blocks
  // of the input. This and the leaf's DER must be done before the chain is moved away.
  for (auto& c : *chain) rep->chain_pem += ossl::PemEncode("CERTIFICATE", DER(c.get()));
  rep->leaf_der = DER(chain->front().get());
  rep->chain = std::move(*chain);
  rep->key = std::move(key);
  Certificate cert;
  cert.rep_ = std::move(rep);
  return cert;
}

Result<Certificate> LoadCertificateFiles(const std::string& chain_path, const std::string& key_path) {
  auto chain = ReadFile(chain_path);
  if (!chain.ok()) return chain.error();
  auto key = ReadFile(key_path);
  if (!key.ok()) return key.error();
  return LoadCertificate(*chain, *key);
}

Result<CertPool> CertPool::FromPEM(std::string_view pem) {
  CertPool pool;
  if (Error err = pool.AppendPEM(pem)) return err;
  return pool;
}

Error CertPool::AppendPEM(std::string_view pem) {
  auto certs = ParseCertificates(pem, "tls: certificate pool");
  if (!certs.ok()) return certs.error();
  // Ownership passes to a shared_ptr that frees with X509_free, so copies of the pool share
  // certificates. Duplicates are kept and count in size().
  for (auto& c : *certs) certs_.emplace_back(c.release(), X509_free);
  return Error();
}

Error UseCertificate(ssl_ctx_st* ctx, const Certificate& cert) {
  if (cert.empty()) return Error::New("tls: no certificate");
  const auto& rep = *cert.rep_;
  // The certificate goes in before the key: chain certificates attach to the one just set, and
  // OpenSSL checks the key against it.
  if (SSL_CTX_use_certificate(ctx, rep.chain[0].get()) != 1) return ossl::LastError("tls: use certificate");
  // Without clearing, a second installation would add its intermediates to those of the first.
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < rep.chain.size(); ++i) {
    // The add1 call takes its own reference, so the Rep keeps its own and can be installed many
    // times.
    if (SSL_CTX_add1_chain_cert(ctx, rep.chain[i].get()) != 1) return ossl::LastError("tls: chain certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx, rep.key.get()) != 1) return ossl::LastError("tls: use private key");
  return Error();
}

// Changes this connection alone; the context and its other connections keep their certificate.
Error UseCertificate(ssl_st* ssl, const Certificate& cert) {
  if (cert.empty()) return Error::New("tls: no certificate");
  const auto& rep = *cert.rep_;
  if (SSL_use_certificate(ssl, rep.chain[0].get()) != 1) return ossl::LastError("tls: use certificate");
  // A connection starts with the chain of its context, which must not be sent along with the new
  // leaf.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < rep.chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, rep.chain[i].get()) != 1) return ossl::LastError("tls: chain certificate");
  }
  if (SSL_use_PrivateKey(ssl, rep.key.get()) != 1) return ossl::LastError("tls: use private key");
  return Error();
}

Error TrustPool(ssl_ctx_st* ctx, const CertPool& pool, bool advertise) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : pool.certs_) {
    if (advertise && SSL_CTX_add_client_CA(ctx, c.get()) != 1) return ossl::LastError("tls: client CA list");
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      // The same certificate twice is harmless.
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return ossl::LastError("tls: trust store");
    }
  }
  return Error();
}

// Of the settings in tls only the roots are used here; server_name and client_certificate are left
// to the caller.
Error ConfigureClientContext(ssl_ctx_st* ctx, const ClientTLS& tls) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify then reads as an ordinary end of stream, not as a
  // protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // With partial writes SSL_write_ex may return after one record, which TlsSocket's write loop
  // expects. A moving write buffer allows a retry to pass the same bytes at another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // No roots means the system's; roots alone means just those; roots with also_system_roots means
  // both.
  if (tls.roots.empty() || tls.also_system_roots) {
    // A missing system store leaves only the given roots, which is what a
    // node without CA bundles can still use.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  }
  if (!tls.roots.empty()) return TrustPool(ctx, tls.roots);
  return Error();
}

Error ExpectServerName(ssl_st* ssl, const std::string& name, bool is_ip) {
  if (is_ip) {
    // No SNI is sent for an address, since that extension carries DNS names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return ossl::LastError("TLS server address");
    }
    return Error();
  }
  // SNI merely tells the server which certificate to present; SSL_set1_host is what makes
  // verification fail on another name.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  if (SSL_set1_host(ssl, name.c_str()) != 1) return ossl::LastError("TLS server name");
  return Error();
}

// Verification is not repeated here; it rests on the verify mode set before the handshake. The
// fields are copies, so the result can outlive the connection.
std::shared_ptr<const PeerCertificate> PeerOf(ssl_st* ssl) {
  ossl::Ptr<X509> cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return nullptr;
  auto peer = std::make_shared<PeerCertificate>();
  peer->der = DER(cert.get());
  peer->pem = ossl::PemEncode("CERTIFICATE", peer->der);
  peer->subject_cn = CommonName(cert.get());
  peer->serial_hex = SerialHex(cert.get());
  peer->not_before = UnixSeconds(X509_get0_notBefore(cert.get()));
  peer->not_after = UnixSeconds(X509_get0_notAfter(cert.get()));
  return peer;
}

}  // namespace quarnel::http
