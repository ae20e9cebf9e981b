#include "certificates/material.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

namespace quarnel::certificates {

namespace {

using ossl::Ptr;

Ptr<BIO> ReadOnlyBio(std::string_view text) {
  return Ptr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every CERTIFICATE block of text in order, other blocks passed over; false
// when a block does not decode.
bool ParseChain(std::string_view text, std::vector<Ptr<X509>>& out) {
  Ptr<BIO> bio = ReadOnlyBio(text);
  if (!bio) return false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool ok = true;
    if (std::string_view(name) == PEM_STRING_X509) {
      const unsigned char* p = data;
      Ptr<X509> cert(d2i_X509(nullptr, &p, len));
      ok = cert != nullptr && p == data + len;
      if (ok) out.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) {
      ERR_clear_error();
      return false;
    }
  }
  // The loop ends at the first read that finds no further block; anything
  // else (a broken block) is a failure.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  return ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
}

// Never asks for a pass phrase: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return 0; }

// OpenSSL 3.0 spends most of reading a key on building its decoder and on
// trying every key type. The keys stored here are EC keys in PKCS#8, read on
// every fast-path call, so each thread keeps one decoder for exactly those;
// any other key takes the general path.
class ECKeyDecoder {
 public:
  ECKeyDecoder()
      : ctx_(OSSL_DECODER_CTX_new_for_pkey(&out_, "DER", "PrivateKeyInfo", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr)) {}
  ECKeyDecoder(const ECKeyDecoder&) = delete;
  ECKeyDecoder& operator=(const ECKeyDecoder&) = delete;
  ~ECKeyDecoder() {
    OSSL_DECODER_CTX_free(ctx_);
    EVP_PKEY_free(out_);
  }

  Ptr<EVP_PKEY> Decode(std::string_view der) {
    out_ = nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    size_t left = der.size();
    const bool ok = ctx_ != nullptr && OSSL_DECODER_from_data(ctx_, &p, &left) == 1 && left == 0;
    Ptr<EVP_PKEY> key(out_);
    out_ = nullptr;
    ERR_clear_error();
    return ok ? std::move(key) : nullptr;
  }

 private:
  EVP_PKEY* out_ = nullptr;  // where ctx_ puts each key it reads
  OSSL_DECODER_CTX* ctx_;
};

Ptr<EVP_PKEY> ParseKey(std::string_view text) {
  ossl::PemBlock block;
  if (ossl::FirstPemBlock(text, block) && block.type == PEM_STRING_PKCS8INF) {
    thread_local ECKeyDecoder decoder;
    if (Ptr<EVP_PKEY> key = decoder.Decode(block.der)) return key;
  }
  Ptr<BIO> bio = ReadOnlyBio(text);
  if (!bio) return nullptr;
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

bool UnixMillis(const ASN1_TIME* t, int64_t& out) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  out = static_cast<int64_t>(timegm(&tm)) * 1000;
  return true;
}

}  // namespace

Result<LeafCert> Material::Leaf(std::string_view host, int64_t now_millis) const {
  std::vector<Ptr<X509>> chain;
  if (!ParseChain(CertPEM, chain)) return ErrInvalidKeyPair;
  Ptr<EVP_PKEY> key = ParseKey(KeyPEM);
  if (!key) return ErrInvalidKeyPair;
  if (chain.empty()) return ErrEmptyChain;
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return ErrInvalidKeyPair;
  }
  LeafCert leaf{std::move(chain.front())};
  // An empty name would make OpenSSL measure it with strlen.
  if (host.empty() || X509_check_host(leaf.cert.get(), host.data(), host.size(), 0, nullptr) != 1) {
    ERR_clear_error();
    return Errorf("certificate is not valid for %q", host);
  }
  if (!UnixMillis(X509_get0_notBefore(leaf.cert.get()), leaf.NotBefore) ||
      !UnixMillis(X509_get0_notAfter(leaf.cert.get()), leaf.NotAfter)) {
    return ossl::LastError("certificate validity");
  }
  if (now_millis < leaf.NotBefore || now_millis >= leaf.NotAfter) return ErrNotCurrentlyValid;
  return leaf;
}

}  // namespace quarnel::certificates
