/*
 * Builds and signs X.509 certificates with OpenSSL: a self-signed P-256 root, client certificates
 * made from signing requests, and server certificates with a fresh key. Each signing path parses
 * its PEM inputs, gets a blank certificate from NewCert, adds names, public key and extensions,
 * and signs last, because a later change would not be covered by the signature. The root is parsed
 * anew on each call, so nothing is kept between calls. The hashing functions at the end work on
 * DER, so PEM labels and line breaks do not affect their results.
 */
#include "ca/ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/openssl.h"
#include "base/random.h"

namespace quarnel::ca {

namespace {

using ossl::Ptr;

constexpr std::string_view kRootCN = "Quarnel control-plane CA";
constexpr std::string_view kRootOrg = "Quarnel";
constexpr std::string_view kServerCN = "Quarnel control plane";
// Certificates start this much before `now`, so a peer whose clock runs up to five minutes slow
// still accepts a new one.
constexpr auto kSkew = std::chrono::minutes(5);

// Owns both halves of the root; OpenSSL pointers borrowed from it are valid only while it lives.
struct ParsedRoot {
  Ptr<X509> cert;
  Ptr<EVP_PKEY> key;
};

// Takes the first PEM block of each text. The certificate's label must match, while for the key
// the decoding as an EC key decides.
Result<ParsedRoot> parseRoot(std::string_view cert_pem, std::string_view key_pem) {
  ossl::PemBlock block;
  if (!ossl::FirstPemBlock(cert_pem, block) || block.type != "CERTIFICATE") return ErrBadRootCert;
  // The d2i functions advance the pointer they are given, so they get a copy and not the block's
  // own pointer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
  ParsedRoot root;
  root.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
  if (!root.cert) return ossl::LastError("ca: parse root certificate");
  if (!ossl::FirstPemBlock(key_pem, block)) return ErrBadRootKey;
  p = reinterpret_cast<const unsigned char*>(block.der.data());
  root.key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(block.der.size())));
  if (!root.key) return ossl::LastError("ca: parse root key");
  return root;
}

// A request whose self-signature verified; type_checked false skips the PEM
// type check (the public-key hash does not look at it).
Result<Ptr<X509_REQ>> parseCSR(std::string_view pem, bool type_checked) {
  ossl::PemBlock block;
  // The two callers report a text without PEM differently: "bad CSR" when signing, "missing CSR"
  // when hashing.
  if (!ossl::FirstPemBlock(pem, block)) return type_checked ? ErrBadCSR : ErrMissingCSR;
  if (type_checked && block.type != "CERTIFICATE REQUEST") return ErrBadCSR;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block.der.data());
  Ptr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block.der.size())));
  if (!req) return ossl::LastError("ca: parse CSR");
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  // X509_REQ_verify returns 0 for a mismatch and a negative value for an error, so only 1 counts
  // as verified. This proves that the requester holds the private key.
  if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) {
    Error cause = ossl::LastError("signature does not verify");
    // %w keeps ErrCSRSignature findable with Is() while the text carries the cause.
    return Errorf("%w: %s", ErrCSRSignature, cause.message());
  }
  return req;
}

// Uniform in [0, 2^128): 16 random bytes as a non-negative integer.
Result<Ptr<ASN1_INTEGER>> randomSerial() {
  // When the top bit is set, DER puts a zero byte in front, giving 17 bytes at most, within the 20
  // that RFC 5280 allows for a serial.
  uint8_t bytes[16];
  if (Error err = SystemRandom().Fill(bytes)) return err;
  Ptr<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return ossl::LastError("ca: serial");
  Ptr<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return ossl::LastError("ca: serial");
  return serial;
}

Result<Ptr<EVP_PKEY>> NewP256Key() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return ossl::LastError("ca: generate key");
  return key;
}

// Parses `value` in OpenSSL's extension configuration syntax. The context carries both
// certificates because key identifiers are computed from them: the subject's public key must be
// set before "hash", and the issuer needs its own key identifier before "keyid:always".
Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // The position -1 appends. X509_add_ext stores a copy, so `ext` is still freed here.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return ossl::LastError("ca: extension");
  return Error();
}

// ASN1_TIME_set picks the encoding by year: UTCTime up to 2049, GeneralizedTime from 2050.
Error SetValidity(X509* cert, time_t not_before, time_t not_after) {
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), not_before) || !ASN1_TIME_set(X509_getm_notAfter(cert), not_after))
    return ossl::LastError("ca: validity");
  return Error();
}

Error SetName(X509_NAME* name, std::initializer_list<std::pair<const char*, std::string_view>> parts) {
  for (const auto& [field, value] : parts) {
    // The explicit length means that the string_view needs no terminating zero. The last two
    // arguments append each entry as a name component of its own, in the order given.
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
      return ossl::LastError("ca: subject");
  }
  return Error();
}

// A new certificate with version, serial, validity and subject filled in.
Result<Ptr<X509>> NewCert(time_t not_before, time_t not_after) {
  Ptr<X509> cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions require. Subject,
  // issuer, public key and extensions are left to the caller.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return ossl::LastError("ca: certificate");
  Result<Ptr<ASN1_INTEGER>> serial = randomSerial();
  if (!serial) return serial.error();
  if (X509_set_serialNumber(cert.get(), serial->get()) != 1) return ossl::LastError("ca: serial");
  if (Error err = SetValidity(cert.get(), not_before, not_after)) return err;
  return cert;
}

// Must come after every other change to the certificate. X509_sign returns the signature's length,
// so zero or less is a failure.
Result<std::string> SignAndEncode(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return ossl::LastError("ca: sign");
  // With a null pointer i2d_X509 allocates the buffer itself; it is copied into the string and
  // then released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return ossl::LastError("ca: encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// No cipher is passed, so the key comes out unencrypted.
Result<std::string> KeyPEM(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1 ("EC PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return ossl::LastError("ca: encode key");
  char* p = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Works in UTC, so the host's time zone has no effect. timegm normalises a date that does not
// exist: 29 February 2028 plus 10 years becomes 1 March 2038.
time_t AddCalendarYears(time_t t, int years) {
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

// The 16 bytes hold an IPv6 address, the larger of the two; only the success of the parse matters,
// not the address.
bool IsIPAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

Result<Root> GenerateRoot(int64_t now) {
  Result<Ptr<EVP_PKEY>> key = NewP256Key();
  if (!key) return key.error();
  // The ten years count from `now`, not from the earlier start.
  Result<Ptr<X509>> cert = NewCert(now - std::chrono::seconds(kSkew).count(), AddCalendarYears(now, 10));
  if (!cert) return cert.error();
  // Four bytes become eight hex digits, as in "inst-0a1b2c3d", so that separate roots get
  // different subject names.
  uint8_t inst[4];
  if (Error err = SystemRandom().Fill(inst)) return err;
  X509_NAME* name = X509_get_subject_name(cert->get());
  if (Error err = SetName(name, {{"CN", kRootCN}, {"O", kRootOrg}, {"OU", "inst-" + HexEncode(inst)}})) return err;
  // The name is both subject and issuer, which makes the root self-issued. It must be complete
  // here, because the issuer is set as a copy.
  if (X509_set_issuer_name(cert->get(), name) != 1) return ossl::LastError("ca: issuer");
  if (X509_set_pubkey(cert->get(), key->get()) != 1) return ossl::LastError("ca: public key");
  // pathlen:0 lets the root sign end certificates but no further CA below it.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error err = AddExtension(cert->get(), cert->get(), nid, value)) return err;
  }
  Result<std::string> der = SignAndEncode(cert->get(), key->get());
  if (!der) return der.error();
  Result<std::string> key_pem = KeyPEM(key->get());
  if (!key_pem) return key_pem.error();
  return Root{ossl::PemEncode("CERTIFICATE", *der), *key_pem};
}

Result<SignedCert> SignCSR(std::string_view root_cert_pem, std::string_view root_key_pem, std::string_view csr_pem,
                           std::string_view common_name, std::chrono::seconds validity, int64_t now) {
  Result<ParsedRoot> root = parseRoot(root_cert_pem, root_key_pem);
  if (!root) return root.error();
  Result<Ptr<X509_REQ>> req = parseCSR(csr_pem, true);
  if (!req) return req.error();
  // Checked after the root and the request, so their errors are reported first.
  if (common_name.empty()) return ErrCommonNameRequired;
  if (validity.count() <= 0) validity = std::chrono::hours(24 * 90);
  // Counts from `now`: with a validity of 7200 seconds the certificate spans 7500, including the
  // 300 before `now`.
  time_t not_after = now + validity.count();
  Result<Ptr<X509>> cert = NewCert(now - std::chrono::seconds(kSkew).count(), not_after);
  if (!cert) return cert.error();
  if (Error err = SetName(X509_get_subject_name(cert->get()), {{"CN", common_name}})) return err;
  // Verifiers find the issuer by name, so this must equal the root's subject.
  if (X509_set_issuer_name(cert->get(), X509_get_subject_name(root->cert.get())) != 1)
    return ossl::LastError("ca: issuer");
  // The key is all that is taken over; the subject and any extensions in the request are not
  // copied.
  if (X509_set_pubkey(cert->get(), X509_REQ_get0_pubkey(req->get())) != 1) return ossl::LastError("ca: public key");
  // clientAuth alone keeps an agent from using its certificate as a server.
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        std::pair{NID_ext_key_usage, "clientAuth"}, std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (Error err = AddExtension(cert->get(), root->cert.get(), nid, value)) return err;
  }
  Result<std::string> der = SignAndEncode(cert->get(), root->key.get());
  if (!der) return der.error();
  // Hashes the same DER that goes into the PEM, so Fingerprint() on the returned text gives the
  // same value.
  return SignedCert{ossl::PemEncode("CERTIFICATE", *der), ossl::Sha256Hex(*der), static_cast<int64_t>(not_after)};
}

Result<ServerPair> ServerCert(std::string_view root_cert_pem, std::string_view root_key_pem,
                              const std::vector<std::string>& names, std::chrono::seconds validity, int64_t now) {
  Result<ParsedRoot> root = parseRoot(root_cert_pem, root_key_pem);
  if (!root) return root.error();
  Result<Ptr<EVP_PKEY>> key = NewP256Key();
  if (!key) return key.error();
  if (validity.count() <= 0) validity = std::chrono::hours(24 * 3650);
  Result<Ptr<X509>> cert = NewCert(now - std::chrono::seconds(kSkew).count(), now + validity.count());
  if (!cert) return cert.error();
  if (Error err = SetName(X509_get_subject_name(cert->get()), {{"CN", kServerCN}})) return err;
  if (X509_set_issuer_name(cert->get(), X509_get_subject_name(root->cert.get())) != 1)
    return ossl::LastError("ca: issuer");
  if (X509_set_pubkey(cert->get(), key->get()) != 1) return ossl::LastError("ca: public key");
  std::string san;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    // Names come from our own settings, but a comma would split the list.
    if (n.find_first_of(",\n") != std::string::npos) return Errorf("ca: invalid server name %q", n);
    if (!san.empty()) san += ",";
    san += (IsIPAddress(n) ? "IP:" : "DNS:") + n;
  }
  for (auto [nid, value] :
       {std::pair{NID_key_usage, std::string("critical,digitalSignature,keyEncipherment")},
        std::pair{NID_ext_key_usage, std::string("serverAuth")},
        std::pair{NID_authority_key_identifier, std::string("keyid:always")}, std::pair{NID_subject_alt_name, san}}) {
    // Only the name list can be empty, when no usable name was given; the certificate then has no
    // SAN extension.
    if (value.empty()) continue;
    if (Error err = AddExtension(cert->get(), root->cert.get(), nid, value.c_str())) return err;
  }
  Result<std::string> der = SignAndEncode(cert->get(), root->key.get());
  if (!der) return der.error();
  Result<std::string> key_pem = KeyPEM(key->get());
  if (!key_pem) return key_pem.error();
  return ServerPair{ossl::PemEncode("CERTIFICATE", *der), *key_pem};
}

// Depends on the key alone, so a new request made with the same key gives the same hash, whatever
// its subject.
Result<std::string> CSRPublicKeyHash(std::string_view csr_pem) {
  Result<Ptr<X509_REQ>> req = parseCSR(csr_pem, false);
  if (!req) return req.error();
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_REQ_get0_pubkey(req->get()), &der);
  if (n <= 0) return ossl::LastError("ca: encode public key");
  std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return ossl::Sha256Hex(spki);
}

// Checks the label but does not parse the DER as a certificate.
Result<std::string> Fingerprint(std::string_view cert_pem) {
  ossl::PemBlock block;
  if (!ossl::FirstPemBlock(cert_pem, block) || block.type != "CERTIFICATE")
    return Error::New("ca: bad certificate PEM");
  return ossl::Sha256Hex(block.der);
}

namespace {
int64_t WallSeconds() { return NowMillis() / 1000; }
}  // namespace

// The overloads without `now` read the clock once and pass it on, so both ends of the validity
// come from the same instant.
Result<Root> GenerateRoot() { return GenerateRoot(WallSeconds()); }

Result<SignedCert> SignCSR(std::string_view root_cert_pem, std::string_view root_key_pem, std::string_view csr_pem,
                           std::string_view common_name, std::chrono::seconds validity) {
  return SignCSR(root_cert_pem, root_key_pem, csr_pem, common_name, validity, WallSeconds());
}

Result<ServerPair> ServerCert(std::string_view root_cert_pem, std::string_view root_key_pem,
                              const std::vector<std::string>& names, std::chrono::seconds validity) {
  return ServerCert(root_cert_pem, root_key_pem, names, validity, WallSeconds());
}

}  // namespace quarnel::ca
