/*
 * Builds X.509 certificates in memory with OpenSSL and returns them as PEM text. Generate makes a
 * self-signed authority and keeps its certificate and key in a Rep, and leaves are then signed
 * with that key. Issue makes a fresh key while SignRequest takes the one in a request, and both
 * end in Leaf. NewCert returns a certificate without issuer or signature, so its callers must set
 * the issuer, add the extensions and sign last.
 */
#include "http/testing_tls.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/openssl.h"

namespace quarnel::http::testing {

using ossl::Ptr;

// Copies of a TestCA share one Rep, so they all sign with the same key.
struct TestCA::Rep {
  Ptr<X509> cert;
  Ptr<EVP_PKEY> key;
};

namespace {

Result<Ptr<EVP_PKEY>> NewKey() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return ossl::LastError("testing: key");
  return key;
}

std::string KeyPEM(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // The traditional (SEC 1) form, as the certificate authority writes keys.
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // BIO_get_mem_data lends a pointer into the BIO's own memory, so the text is copied into a
  // string before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string CertPEM(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context names both certificates because some values are computed from them: "hash"
// from the public key of cert, "keyid" from the key identifier of issuer. The key must therefore
// be set before this is called.
Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext appends a copy (-1 means at the end), so ext is still freed here.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return ossl::LastError("testing: extension");
  return Error();
}

// not_before in Unix seconds.
Result<Ptr<X509>> NewCert(std::string_view cn, EVP_PKEY* key, int64_t not_before, int64_t valid_for) {
  Ptr<X509> cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return ossl::LastError("testing: certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return ossl::LastError("testing: serial");
  // A DER integer whose top bit is set needs an extra zero byte to stay positive. Clearing the
  // bit, as from 0xff to 0x7f, keeps the serial within 16 bytes.
  serial[0] &= 0x7f;
  Ptr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return ossl::LastError("testing: serial");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_before + valid_for))) {
    return ossl::LastError("testing: validity");
  }
  std::string name(cn);
  if (!name.empty() && X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                                  reinterpret_cast<const unsigned char*>(name.data()),
                                                  static_cast<int>(name.size()), -1, 0) != 1) {
    return ossl::LastError("testing: subject");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return ossl::LastError("testing: public key");
  return cert;
}

}  // namespace

Result<TestCA> TestCA::Generate(std::string_view common_name) {
  auto key = NewKey();
  if (!key.ok()) return key.error();
  // The start lies 300 seconds back, so a slightly slow clock still accepts the authority; it
  // expires 86400 - 300 = 86100 seconds from now.
  auto cert = NewCert(common_name, key->get(), std::time(nullptr) - 300, 86400);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return ossl::LastError("testing: issuer");
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
        std::pair{NID_subject_key_identifier, "hash"}}) {
    // The authority is its own issuer, so c is passed twice. Leaf later copies the subject key
    // identifier added here.
    if (Error err = AddExt(c, c, nid, value)) return err;
  }
  // The signature covers names, key and extensions, so a change after this line would invalidate
  // it. X509_sign returns the signature's length, hence the test against zero.
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return ossl::LastError("testing: sign");
  auto rep = std::make_shared<Rep>();
  rep->cert = std::move(*cert);
  rep->key = std::move(*key);
  TestCA ca;
  ca.cert_pem_ = CertPEM(rep->cert.get());
  ca.rep_ = std::move(rep);
  return ca;
}

Result<std::string> TestCA::Leaf(EVP_PKEY* key, const LeafOptions& o) const {
  // With the default options a leaf starts 300 seconds ago and lasts 3600, so it expires 3300
  // seconds from now. A nonzero not_before replaces both the clock and the offset.
  const int64_t start = o.not_before != 0 ? o.not_before : std::time(nullptr) + o.not_before_offset;
  auto cert = NewCert(o.common_name, key, start, o.valid_for);
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(rep_->cert.get())) != 1) return ossl::LastError("testing: issuer");
  std::string usage;
  if (o.server_auth) usage += "serverAuth";
  if (o.client_auth) usage += usage.empty() ? "clientAuth" : ",clientAuth";
  std::string san;
  for (const auto& d : o.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (Error err = AddExt(c, rep_->cert.get(), NID_basic_constraints, "critical,CA:FALSE")) return err;
  if (Error err = AddExt(c, rep_->cert.get(), NID_key_usage, "critical,digitalSignature")) return err;
  if (!usage.empty()) {
    if (Error err = AddExt(c, rep_->cert.get(), NID_ext_key_usage, usage)) return err;
  }
  if (!san.empty()) {
    if (Error err = AddExt(c, rep_->cert.get(), NID_subject_alt_name, san)) return err;
  }
  if (Error err = AddExt(c, rep_->cert.get(), NID_authority_key_identifier, "keyid:always")) return err;
  if (X509_sign(c, rep_->key.get(), EVP_sha256()) <= 0) return ossl::LastError("testing: sign");
  return CertPEM(c);
}

Result<KeyPair> TestCA::Issue(const LeafOptions& o) const {
  auto key = NewKey();
  if (!key.ok()) return key.error();
  auto cert = Leaf(key->get(), o);
  if (!cert.ok()) return cert.error();
  return KeyPair{std::move(*cert), KeyPEM(key->get())};
}

Result<std::string> TestCA::SignRequest(std::string_view csr_der, const LeafOptions& o) const {
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  Ptr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())));
  if (!req) return ossl::LastError("testing: request");
  // The key is borrowed from req, which must stay alive until Leaf returns. Verifying with it
  // shows that the requester holds the private half.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (key == nullptr || X509_REQ_verify(req.get(), key) != 1) return ossl::LastError("testing: request signature");
  return Leaf(key, o);
}

Result<KeyPair> TestCA::LocalServer() const {
  LeafOptions o;
  o.common_name = "localhost";
  o.dns_names = {"localhost"};
  o.ip_addresses = {"127.0.0.1"};
  return Issue(o);
}

Result<KeyPair> TestCA::Client(std::string_view cn) const {
  LeafOptions o;
  o.common_name = std::string(cn);
  // LeafOptions defaults to a server leaf, so that usage has to be switched off here.
  o.server_auth = false;
  o.client_auth = true;
  return Issue(o);
}

}  // namespace quarnel::http::testing
