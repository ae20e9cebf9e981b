/*
 * Checks Ed25519 signatures over SHA-256 digests against one public key, and builds the exact
 * messages that manifest and UI script signatures cover. VerifyManifest and VerifyUI compose their
 * message and pass it to Verify, which reduces the detailed answer of Check to one error. The
 * signer calls the same message functions, so a change to their bytes makes existing signatures
 * stop verifying.
 */
#include "trust/trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/openssl.h"

namespace quarnel::trust {

namespace {
constexpr size_t kSignatureBytes = 64;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string Digest(std::string_view data) { return ossl::Sha256(data); }

std::string DigestText(std::string_view data) { return "sha256:" + ossl::Sha256Hex(data); }

std::string ManifestMessage(std::string_view manifest, std::string_view module_digest) {
  std::string msg;
  msg.reserve(manifest.size() + 1 + module_digest.size());
  msg.append(manifest).append("\n").append(module_digest);
  return msg;
}

std::string UIMessage(std::string_view ui_script, std::string_view ext_id, std::string_view version) {
  std::string msg = "ui ";
  msg.append(ext_id).append("@").append(version).append("\n").append(DigestText(ui_script));
  return msg;
}

Result<Verifier> Verifier::FromBase64(std::string_view key) {
  std::optional<std::string> raw = Base64Decode(key);
  Key bytes;
  // The size is tested before the copy, which would otherwise overrun or only partly fill the
  // 32-byte array.
  if (!raw || raw->size() != bytes.size()) return ErrBadRootKey;
  std::copy(raw->begin(), raw->end(), bytes.begin());
  return Verifier(bytes);
}

// Tells the failures apart in order: no text, then text that is not base64 of 64 bytes, then a
// signature that does not match. The first two are settled without calling OpenSSL's verification.
// A failure to set up the OpenSSL objects also ends as kMismatch, so the check fails closed.
Failure Verifier::Check(std::string_view data, std::string_view signature) const {
  if (signature.empty()) return Failure::kEmpty;
  std::optional<std::string> sig = Base64Decode(signature);
  if (!sig || sig->size() != kSignatureBytes) return Failure::kMalformed;
  const std::string digest = Digest(data);
  ossl::Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_.data(), key_.size()));
  ossl::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // A plain Ed25519 verification: no digest named, no context string.
  bool ok = pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(md.get(), Bytes(*sig), sig->size(), Bytes(digest), digest.size()) == 1;
  if (ok) return Failure::kNone;
  ERR_clear_error();  // a refused signature is an answer, not a fault for the next caller to find
  return Failure::kMismatch;
}

Error Verifier::Verify(std::string_view data, std::string_view signature) const {
  return Check(data, signature) == Failure::kNone ? Error() : ErrSignature;
}

Error Verifier::VerifyManifest(std::string_view manifest, std::string_view module_digest,
                               std::string_view signature) const {
  return Verify(ManifestMessage(manifest, module_digest), signature);
}

Error Verifier::VerifyUI(std::string_view ui_script, std::string_view ext_id, std::string_view version,
                         std::string_view signature) const {
  return Verify(UIMessage(ui_script, ext_id, version), signature);
}

}  // namespace quarnel::trust
