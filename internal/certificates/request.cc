/*
 * Makes a P-256 key and a signed certificate request for one host name, returning the key as PEM
 * and the request as DER. NewKeyRequest puts the public key and the name extension into the
 * request before signing, since the signature covers both. Smart pointers own the OpenSSL objects
 * between steps, so an early error return frees what was built so far.
 */
#include "certificates/request.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/openssl.h"

namespace quarnel::certificates {

namespace {

using ossl::Ptr;

struct FreeNames {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// Frees the stack and the extensions in it, so a pushed extension must have no other owner.
struct FreeExtensions {
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};

// The subject-alternative-name extension holding host alone, built from its
// parts rather than from configuration text, so no character of the name is
// read as syntax.
Result<Ptr<X509_EXTENSION>> OneDNSName(std::string_view host) {
  std::unique_ptr<GENERAL_NAMES, FreeNames> names(GENERAL_NAMES_new());
  Ptr<ASN1_STRING> ia5(ASN1_IA5STRING_new());
  // The length is passed along, so host needs no terminating zero; the bytes are copied.
  if (!names || !ia5 || ASN1_STRING_set(ia5.get(), host.data(), static_cast<int>(host.size())) != 1) {
    return ossl::LastError("certificate request name");
  }
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (name == nullptr) return ossl::LastError("certificate request name");
  // The set0 call takes over the string, hence the release. Until the push succeeds nothing else
  // owns name, so the failure path frees it by hand, string included.
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5.release());
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return ossl::LastError("certificate request name");
  }
  // The 0 leaves the extension non-critical. It holds an encoded copy of the names, so names is
  // still freed here.
  Ptr<X509_EXTENSION> ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return ossl::LastError("certificate request name");
  return ext;
}

Result<std::string> PKCS8(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ossl::LastError("certificate key");
  }
  char* p = nullptr;
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

Result<KeyRequest> NewKeyRequest(std::string_view host) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return ossl::LastError("certificate key");
  Ptr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return ossl::LastError("certificate request");
  }
  Result<Ptr<X509_EXTENSION>> san = OneDNSName(host);
  if (!san.ok()) return san.error();
  std::unique_ptr<STACK_OF(X509_EXTENSION), FreeExtensions> exts(sk_X509_EXTENSION_new_null());
  if (!exts || sk_X509_EXTENSION_push(exts.get(), san->get()) <= 0) return ossl::LastError("certificate request");
  // Given up only after the push worked: earlier would leak the extension on failure, and not at
  // all would free it twice.
  san->release();
  // X509_REQ_sign returns the signature's size, not 1, so success is any positive value.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return ossl::LastError("certificate request");
  }
  // A null pointer makes i2d_X509_REQ allocate the buffer, which is freed once copied.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return ossl::LastError("certificate request");
  std::string csr(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  Result<std::string> pem = PKCS8(key.get());
  if (!pem.ok()) return pem.error();
  return KeyRequest{std::move(*pem), std::move(csr)};
}

}  // namespace quarnel::certificates
