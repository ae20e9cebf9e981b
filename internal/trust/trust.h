// Release signatures of extension bundles: a plain Ed25519 signature (no
// pre-hashing, no context) over the 32-byte SHA-256 of what is signed, under
// one release key. A Verifier holds its decoded key; it is immutable and safe
// to use from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::trust {

// One text for every way a signature can fail, so no caller learns which
// step failed.
inline const Error ErrSignature =
    Error::New("trust: bundle signature does not verify against the release key", ErrorKind::kForbidden);
inline const Error ErrBadRootKey = Error::New("trust: bad embedded root public key", ErrorKind::kInternal);

// SHA-256 of data: 32 raw bytes.
std::string Digest(std::string_view data);
// "sha256:" and the 64 lower-case hexadecimal digits of Digest(data).
std::string DigestText(std::string_view data);

// What a manifest signature covers: the manifest's bytes exactly as carried,
// a line feed and the digest text of the module it was signed for, so a
// manifest is accepted only beside that module.
std::string ManifestMessage(std::string_view manifest, std::string_view module_digest);

// What a UI script signature covers: "ui ", the extension's id, "@", its
// version, a line feed and the digest text of the script, so a script is
// accepted only with the bundle of that id and version. The id holds no
// "@" (installs refuse one) and the digest text has a fixed length, so no
// two triples give one message.
std::string UIMessage(std::string_view ui_script, std::string_view ext_id, std::string_view version);

// Why a signature does not verify; callers with texts of their own (the
// node agent) tell them apart, everyone else answers ErrSignature.
enum class Failure { kNone, kEmpty, kMalformed, kMismatch };

class Verifier {
 public:
  // The standard base64 of a 32-byte Ed25519 public key; anything else is
  // ErrBadRootKey.
  static Result<Verifier> FromBase64(std::string_view key);

  // The signature text is standard base64 of 64 bytes, used as given.
  Failure Check(std::string_view data, std::string_view signature) const;
  // Nothing when the signature verifies; ErrSignature otherwise.
  Error Verify(std::string_view data, std::string_view signature) const;
  // Verify over ManifestMessage(manifest, module_digest).
  Error VerifyManifest(std::string_view manifest, std::string_view module_digest, std::string_view signature) const;
  // Verify over UIMessage(ui_script, ext_id, version).
  Error VerifyUI(std::string_view ui_script, std::string_view ext_id, std::string_view version,
                 std::string_view signature) const;

 private:
  using Key = std::array<unsigned char, 32>;
  explicit Verifier(const Key& key) : key_(key) {}
  Key key_;  // the raw public key
};

}  // namespace quarnel::trust
