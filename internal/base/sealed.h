// Authenticated encryption of small secrets at rest (AES-256-GCM) under a key
// kept outside the database, in a 0600 file created once. A sealed text names
// its format, so a value stored in the clear by an older build still reads.
// Stateless apart from the key; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::sealed {

inline const Error ErrUnseal = Error::New("sealed: value cannot be decrypted with this key");

constexpr std::string_view kPrefix = "sealed:v1:";

class Key {
 public:
  // Reads the 32-byte key at path, or creates it (0600, written through a
  // temporary file and rename) when the file does not exist. Any other
  // failure, and a file of the wrong size, is an error: a lost key must never
  // be replaced silently, or every sealed value would be unreadable.
  static Result<Key> LoadOrCreate(const std::string& path);
  static Key FromBytes(std::string bytes);  // 32 bytes; for tests

  // kPrefix + base64(nonce | ciphertext | tag); `context` (the setting's name)
  // is authenticated too, so a value moved to another key does not open.
  Result<std::string> Seal(std::string_view plaintext, std::string_view context) const;
  // Opens a sealed text; text without kPrefix is returned as it is (legacy
  // clear value). A sealed text that fails to open is ErrUnseal, never empty.
  Result<std::string> Open(std::string_view text, std::string_view context) const;

 private:
  explicit Key(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

bool IsSealed(std::string_view text);

}  // namespace quarnel::sealed
