/*
 * Builds a throwaway certificate authority and uses it to sign a server certificate for local
 * addresses and client certificates for nodes. A fleet starts from a generated or a given root,
 * and both ways end in FromRoot, which fills the root, server certificate and pool. Issue signs a
 * fresh key's request with that root, Enroll ties such a certificate to a node row in a store, and
 * ClientFor turns the pool and a certificate into client TLS settings.
 */
#include "control/testing_fleet.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/openssl.h"
#include "base/time_source.h"
#include "enroll/store.h"
#include "fleet/nodes_store.h"
#include "store/store.h"

namespace quarnel::control::testing {

namespace {

using ossl::Ptr;

struct KeyAndCSR {
  std::string key_pem;
  std::string csr_pem;
};

Result<KeyAndCSR> newKeyAndCSR() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return ossl::LastError("test key");
  Ptr<X509_REQ> req(X509_REQ_new());
  // X509_REQ_sign returns the signature's length on success, not 1, so it is tested against zero
  // while X509_REQ_set_pubkey is compared with 1.
  if (!req || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return ossl::LastError("test CSR");
  }
  // Starting from null makes i2d_X509_REQ allocate the buffer, which is copied into csr and then
  // released here.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return ossl::LastError("test CSR");
  std::string csr(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);

  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written as unencrypted PEM.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ossl::LastError("test key PEM");
  }
  // data points into memory the BIO owns, so the string must copy it before bio is destroyed on
  // return.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return KeyAndCSR{std::string(data, static_cast<size_t>(len)), ossl::PemEncode("CERTIFICATE REQUEST", csr)};
}

}  // namespace

Result<TestFleet> TestFleet::Generate() {
  Result<ca::Root> root = ca::GenerateRoot(SystemTime().NowMillis() / 1000);
  if (!root.ok()) return root.error();
  return FromRoot(*root);
}

Result<TestFleet> TestFleet::FromRoot(const ca::Root& r) {
  // NowMillis counts milliseconds; the certificate calls here are given whole seconds.
  const int64_t now = SystemTime().NowMillis() / 1000;
  TestFleet f;
  f.root_ = r;
  const ca::Root* root = &f.root_;
  Result<ca::ServerPair> pair =
      ca::ServerCert(root->CertPEM, root->KeyPEM, {"127.0.0.1", "localhost"}, std::chrono::seconds(0), now);
  if (!pair.ok()) return pair.error();
  Result<http::Certificate> cert = http::LoadCertificate(pair->CertPEM, pair->KeyPEM);
  if (!cert.ok()) return cert.error();
  f.server_cert_ = *cert;
  Result<http::CertPool> pool = http::CertPool::FromPEM(root->CertPEM);
  if (!pool.ok()) return pool.error();
  f.pool_ = *pool;
  return f;
}

Result<NodeCert> TestFleet::Issue(std::string_view common_name) const {
  Result<KeyAndCSR> kc = newKeyAndCSR();
  if (!kc.ok()) return kc.error();
  Result<ca::SignedCert> signed_cert = ca::SignCSR(root_.CertPEM, root_.KeyPEM, kc->csr_pem, common_name,
                                                   std::chrono::seconds(0), SystemTime().NowMillis() / 1000);
  if (!signed_cert.ok()) return signed_cert.error();
  return NodeCert{signed_cert->CertPEM, kc->key_pem, signed_cert->Fingerprint, signed_cert->NotAfter};
}

Result<fleet::Node> TestFleet::Enroll(const Context& ctx, store::Store& st, std::string_view name,
                                      NodeCert& cert) const {
  Result<fleet::Node> node =
      fleet::NodeStore(st, {}).CreateNode(ctx, name, "", 0, st.NowMillis() / 1000, "", "", "test");
  if (!node.ok()) return node.error();
  // The node must exist first, because its ID becomes the certificate's common name.
  Result<NodeCert> issued = Issue(node->ID);
  if (!issued.ok()) return issued.error();
  // Set before the enrolment is recorded, so the caller's cert is already overwritten if
  // markEnrolled fails.
  cert = *issued;
  if (Error err = enroll::EnrollmentStore(st).markEnrolled(ctx, cert.fingerprint, cert.not_after, "device-" + node->ID,
                                                           *node, {}))
    return err;
  // Read again because node was loaded before markEnrolled.
  return fleet::NodeStore(st, {}).NodeByID(ctx, node->ID);
}

Result<http::ClientTLS> ClientFor(const http::CertPool& pool, const NodeCert& cert) {
  Result<http::Certificate> c = http::LoadCertificate(cert.cert_pem, cert.key_pem);
  if (!c.ok()) return c.error();
  http::ClientTLS tls;
  tls.roots = pool;
  // The callback holds its own copy of the certificate, so it stays valid after c goes out of
  // scope.
  tls.client_certificate = [c = *c] { return Result<http::Certificate>(c); };
  return tls;
}

}  // namespace quarnel::control::testing
