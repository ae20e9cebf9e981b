// The publisher's side of release signatures: an Ed25519 private key and the
// signatures the trust rule verifies (trust.h). For the bundle tool and tests;
// the engine and the agent never sign. Immutable; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl.h"

namespace quarnel::trust {

class Signer {
 public:
  // A fresh key from the system's random source.
  static Result<Signer> Generate();
  // A PKCS#8 PEM private key ("BEGIN PRIVATE KEY"), as PrivatePEM writes it.
  static Result<Signer> FromPEM(std::string_view pem);

  std::string PrivatePEM() const;
  // Standard base64 of the 32-byte public key: the release key text.
  std::string PublicBase64() const;

  // Standard base64 of the signature over Digest(data).
  Result<std::string> Sign(std::string_view data) const;
  // Sign over ManifestMessage(manifest, module_digest).
  Result<std::string> SignManifest(std::string_view manifest, std::string_view module_digest) const;
  // Sign over UIMessage(ui_script, ext_id, version).
  Result<std::string> SignUI(std::string_view ui_script, std::string_view ext_id, std::string_view version) const;

 private:
  explicit Signer(ossl::Ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Reads the key at path, or creates it (0600) with its public half beside it
// (path + ".pub", the release key text) when there is none; an existing key
// is never replaced, and its public half is written again.
Result<Signer> LoadOrCreateKeyPair(const std::string& path);

}  // namespace quarnel::trust
