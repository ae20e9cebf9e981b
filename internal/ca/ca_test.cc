/*
 * Tests the certificate functions by parsing their PEM output again with OpenSSL and checking
 * names, validity, extensions and chains. The fixture makes a fresh root for each test at the real
 * time, because OpenSSL verifies chains against the system clock. MakeCSR plays the agent and can
 * produce requests with a wrong label or a foreign signature. The last test uses a fixed future
 * time instead, and therefore compares dates without verifying a chain.
 */
#include "ca/ca.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <gtest/gtest.h>

#include "base/openssl.h"

namespace quarnel::ca {
namespace {

using ossl::Ptr;

Ptr<EVP_PKEY> NewKey() { return Ptr<EVP_PKEY>(EVP_EC_gen("P-256")); }

// A request carrying `pub`'s key, signed by `signer` (the same key for a
// well-formed request), asking for a subject and names the CA must ignore.
std::string MakeCSR(EVP_PKEY* pub, EVP_PKEY* signer, const char* pem_type = "CERTIFICATE REQUEST") {
  Ptr<X509_REQ> req(X509_REQ_new());
  // The request carries one key but may be signed with another; when they differ, the
  // self-signature cannot verify.
  X509_REQ_set_pubkey(req.get(), pub);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The length -1 lets OpenSSL measure the zero-terminated string.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("evil.example"), -1, -1,
                             0);
  X509_REQ_sign(req.get(), signer, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return ossl::PemEncode(pem_type, out);
}

// Gives a null pointer when the text holds no readable certificate.
Ptr<X509> ParseCert(const std::string& pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string CN(X509* cert) {
  // Zeroed first, so a certificate without a common name gives an empty string.
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Verifies leaf against root alone for the given purpose.
bool Chains(X509* root, X509* leaf, int purpose) {
  // The store holds just this root and no intermediates are passed, so the leaf must be signed by
  // the root directly.
  Ptr<X509_STORE> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  // The purpose makes verification check the extended key usage too, which is how client and
  // server certificates are told apart.
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

// The broken-down time is UTC, hence timegm and not mktime.
int64_t UnixOf(const ASN1_TIME* t) {
  struct tm tm;
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}
int64_t NotAfter(X509* cert) { return UnixOf(X509_get0_notAfter(cert)); }
int64_t NotBefore(X509* cert) { return UnixOf(X509_get0_notBefore(cert)); }

class CATest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure in SetUp keeps the test body from running, so tests can rely on root_
    // being filled.
    Result<Root> r = GenerateRoot(now_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    root_ = *r;
  }
  // Chain checks below verify at the real time, so the certificates are
  // made for it.
  const int64_t now_ = time(nullptr);
  Root root_;
};

TEST_F(CATest, RootProfile) {
  EXPECT_NE(root_.KeyPEM.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  Ptr<X509> cert = ParseCert(root_.CertPEM);
  ASSERT_TRUE(cert);
  EXPECT_EQ(CN(cert.get()), "Quarnel control-plane CA");
  char ou[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_organizationalUnitName, ou, sizeof ou);
  // "inst-" has 5 characters and the four random bytes give 8 hex digits, 13 in all.
  EXPECT_EQ(std::string(ou).size(), 13u);
  EXPECT_EQ(std::string(ou).substr(0, 5), "inst-");
  // 1 means a v3 certificate whose basic constraints say CA.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_pathlen(cert.get()), 0);
  // Ten calendar years: the same date and time, not 3650 days.
  time_t now = now_;
  struct tm then;
  gmtime_r(&now, &then);
  then.tm_year += 10;
  // Repeats the calendar arithmetic independently, so leap days between the two dates are counted.
  EXPECT_EQ(NotAfter(cert.get()), timegm(&then));
}

// The request asks for the common name "evil.example"; the certificate must carry "node_abc" and
// the request's key. A validity of 0 selects the default of 90 days.
TEST_F(CATest, AgentCertificateTakesOnlyThePublicKey) {
  Ptr<EVP_PKEY> key = NewKey();
  Result<SignedCert> signed_cert =
      SignCSR(root_.CertPEM, root_.KeyPEM, MakeCSR(key.get(), key.get()), "node_abc", std::chrono::seconds(0), now_);
  ASSERT_TRUE(signed_cert.ok()) << signed_cert.error().message();
  Ptr<X509> cert = ParseCert(signed_cert->CertPEM);
  Ptr<X509> root = ParseCert(root_.CertPEM);
  EXPECT_EQ(CN(cert.get()), "node_abc");
  // -1 means that the extension is absent.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
  EXPECT_TRUE(Chains(root.get(), cert.get(), X509_PURPOSE_SSL_CLIENT));
  // The same chain fails for the server purpose, since the certificate allows clientAuth only.
  EXPECT_FALSE(Chains(root.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_EQ(signed_cert->NotAfter, now_ + 90 * 86400);
  EXPECT_EQ(NotAfter(cert.get()), signed_cert->NotAfter);
  Result<std::string> fp = Fingerprint(signed_cert->CertPEM);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(*fp, signed_cert->Fingerprint);
  EXPECT_EQ(fp->size(), 64u);
}

// Each case spoils one input and leaves the rest valid, so the expected error can come only from
// that input.
TEST_F(CATest, RefusedRequestsAndRoots) {
  Ptr<EVP_PKEY> key = NewKey(), other = NewKey();
  std::string good = MakeCSR(key.get(), key.get());
  struct Case {
    std::string name, cert, key, csr, cn;
    Error want;
  } cases[] = {
      {"wrong pem type", root_.CertPEM, root_.KeyPEM, MakeCSR(key.get(), key.get(), "NEW CERTIFICATE REQUEST"), "n",
       ErrBadCSR},
      {"signed by another key", root_.CertPEM, root_.KeyPEM, MakeCSR(key.get(), other.get()), "n", ErrCSRSignature},
      {"no pem", root_.CertPEM, root_.KeyPEM, "garbage", "n", ErrBadCSR},
      {"empty common name", root_.CertPEM, root_.KeyPEM, good, "", ErrCommonNameRequired},
      {"root cert not a certificate", root_.KeyPEM, root_.KeyPEM, good, "n", ErrBadRootCert},
      {"root key missing", root_.CertPEM, "", good, "n", ErrBadRootKey},
  };
  for (const Case& c : cases) {
    Result<SignedCert> r = SignCSR(c.cert, c.key, c.csr, c.cn, std::chrono::hours(1), now_);
    // Is() also finds a wrapped error, which the signature case needs, as its message has the
    // cause added.
    EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
}

TEST_F(CATest, PublicKeyHashIgnoresThePemTypeButNotTheSignature) {
  Ptr<EVP_PKEY> key = NewKey(), other = NewKey();
  Result<std::string> a = CSRPublicKeyHash(MakeCSR(key.get(), key.get()));
  // The label and the signature differ from the first request, but the key is the same.
  Result<std::string> b = CSRPublicKeyHash(MakeCSR(key.get(), key.get(), "SOMETHING ELSE"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);  // same key, a retry is recognised
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *CSRPublicKeyHash(MakeCSR(other.get(), other.get())));
  EXPECT_TRUE(Is(CSRPublicKeyHash("no pem here").error(), ErrMissingCSR));
  // A request signed by another key is refused, so nobody can obtain the hash for a key by
  // presenting its public half alone.
  EXPECT_TRUE(Is(CSRPublicKeyHash(MakeCSR(key.get(), other.get())).error(), ErrCSRSignature));
}

// Mixes IPv4, IPv6, DNS and empty names to cover each branch of the SAN list; the empty one must
// not break it.
TEST_F(CATest, ServerCertificateNamesAndChain) {
  Result<ServerPair> pair = ServerCert(root_.CertPEM, root_.KeyPEM,
                                       {"203.0.113.7", "127.0.0.1", "", "localhost", "::1", "control.example.com"},
                                       std::chrono::seconds(0), now_);
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  Ptr<X509> cert = ParseCert(pair->CertPEM);
  Ptr<X509> root = ParseCert(root_.CertPEM);
  EXPECT_EQ(CN(cert.get()), "Quarnel control plane");
  EXPECT_TRUE(Chains(root.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "control.example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "127.0.0.1", 0, 0, nullptr), 0);  // an IP, not a DNS name
  // The LL suffix makes the product 64-bit: 3650 days are 315360000 seconds.
  EXPECT_EQ(NotAfter(cert.get()), now_ + 3650LL * 86400);
  // The returned key is the certificate's.
  Ptr<BIO> bio(BIO_new_mem_buf(pair->KeyPEM.data(), static_cast<int>(pair->KeyPEM.size())));
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

// Both roots share CN and O, but their keys and random OU differ, so a certificate from one must
// not verify under the other.
TEST_F(CATest, CertificatesOfAnotherRootDoNotChain) {
  Result<Root> other = GenerateRoot(now_);
  ASSERT_TRUE(other.ok());
  Result<ServerPair> pair = ServerCert(other->CertPEM, other->KeyPEM, {"localhost"}, std::chrono::hours(1), now_);
  ASSERT_TRUE(pair.ok());
  // The parsed certificates are temporaries that live until the end of the whole expression, so
  // the raw pointers stay valid during the call.
  EXPECT_FALSE(Chains(ParseCert(root_.CertPEM).get(), ParseCert(pair->CertPEM).get(), X509_PURPOSE_SSL_SERVER));
}

TEST(CA, ValidityFollowsTheTimeGivenNotTheClock) {
  const int64_t now = 1893456000;  // 2030-01-01T00:00:00Z
  Result<Root> root = GenerateRoot(now);
  ASSERT_TRUE(root.ok()) << root.error().message();
  Ptr<X509> root_cert = ParseCert(root->CertPEM);
  // The five minutes of clock skew are 300 seconds.
  EXPECT_EQ(NotBefore(root_cert.get()), now - 300);
  // The span is 3652 days, as 2032 and 2036 are leap years; 3650 days would end two days earlier.
  EXPECT_EQ(NotAfter(root_cert.get()), 2208988800);  // 2040-01-01T00:00:00Z

  Ptr<EVP_PKEY> key = NewKey();
  Result<SignedCert> agent =
      SignCSR(root->CertPEM, root->KeyPEM, MakeCSR(key.get(), key.get()), "node_t", std::chrono::hours(2), now);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  // Two hours are 7200 seconds, counted from `now` and not from the start 300 seconds before it.
  EXPECT_EQ(agent->NotAfter, now + 7200);
  EXPECT_EQ(NotBefore(ParseCert(agent->CertPEM).get()), now - 300);

  Result<ServerPair> server = ServerCert(root->CertPEM, root->KeyPEM, {"localhost"}, std::chrono::hours(3), now);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Ptr<X509> server_cert = ParseCert(server->CertPEM);
  EXPECT_EQ(NotBefore(server_cert.get()), now - 300);
  // Three hours from `now`, so an explicit validity replaces the default of 3650 days.
  EXPECT_EQ(NotAfter(server_cert.get()), now + 10800);
}

}  // namespace
}  // namespace quarnel::ca
