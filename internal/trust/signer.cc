/*
 * Makes, loads and stores an Ed25519 private key and signs with it. The signing methods all end in
 * Sign, which signs the SHA-256 digest of a message; the manifest and UI variants first build that
 * message with the same functions the Verifier uses, so both sides must change together.
 * LoadOrCreateKeyPair ties the key to a file: it reads the key or makes one, then writes the
 * public half beside it.
 */
#include "trust/signer.h"

#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/files.h"
#include "trust/trust.h"

namespace quarnel::trust {

namespace {
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

// Keygen allocates the key into a raw pointer, and the returned Signer takes ownership of it.
Result<Signer> Signer::Generate() {
  ossl::Ptr<EVP_PKEY_CTX> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1) {
    return ossl::LastError("trust: generate key");
  }
  return Signer(ossl::Ptr<EVP_PKEY>(key));
}

Result<Signer> Signer::FromPEM(std::string_view pem) {
  // The BIO reads the caller's bytes in place without copying them, so pem must outlive it, as it
  // does within this call.
  ossl::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::Ptr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return ossl::LastError("trust: read private key");
  // PEM can hold other key types, such as RSA, which would load without error, so the type is
  // checked before a Signer exists.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error::New("trust: the private key is not Ed25519");
  return Signer(std::move(key));
}

std::string Signer::PrivatePEM() const {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the PEM is written unencrypted, so whoever stores it must
  // protect it by file mode.
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before the BIO is freed on
  // return.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Signer::PublicBase64() const {
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key_.get(), pub, &len);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

Result<std::string> Signer::Sign(std::string_view data) const {
  const std::string digest = Digest(data);
  unsigned char sig[64];
  size_t len = sizeof sig;
  ossl::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // Ed25519 takes no digest name here: OpenSSL wants a null one and the one-shot EVP_DigestSign.
  // The SHA-256 step is done by hand above, and its 32 raw bytes are the message.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, Bytes(digest), digest.size()) != 1) {
    return ossl::LastError("trust: sign");
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

Result<std::string> Signer::SignManifest(std::string_view manifest, std::string_view module_digest) const {
  return Sign(ManifestMessage(manifest, module_digest));
}

Result<std::string> Signer::SignUI(std::string_view ui_script, std::string_view ext_id,
                                   std::string_view version) const {
  return Sign(UIMessage(ui_script, ext_id, version));
}

namespace {
FileWriteOptions PublicFile() {
  FileWriteOptions o;
  o.mode = 0644;
  return o;
}
}  // namespace

Result<Signer> LoadOrCreateKeyPair(const std::string& path) {
  Result<std::string> pem = ReadFile(path);
  // Only a missing file leads to a new key. Any other read error is returned, so a key that exists
  // but cannot be read is not mistaken for an absent one.
  if (!pem.ok() && !Is(pem.error(), ErrNoSuchFile)) return pem.error();
  if (!pem.ok()) {
    Result<Signer> fresh = Signer::Generate();
    if (!fresh.ok()) return fresh.error();
    // Exclusive, so two builds making the pair at once keep one key.
    Error err = CreateFileExclusive(path, fresh->PrivatePEM(), FileWriteOptions());
    if (err && !Is(err, ErrFileExists)) return err;
    // The file is read back even after a successful create, so a caller that lost the race goes on
    // with the winner's key and not with its own fresh one.
    pem = ReadFile(path);
    if (!pem.ok()) return pem.error();
  }
  Result<Signer> signer = Signer::FromPEM(*pem);
  if (!signer.ok()) return Errorf("%s: %w", path, signer.error());
  if (Error err = WriteFileAtomic(path + ".pub", signer->PublicBase64() + "\n", PublicFile())) return err;
  return signer;
}

}  // namespace quarnel::trust
