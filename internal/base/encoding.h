// Byte-to-text encodings used across the system. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnel {

// Lower-case hexadecimal, high half first.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Either case; nullopt for odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view text);

// RFC 4648 base32, standard alphabet, no padding.
std::string Base32Encode(std::span<const uint8_t> bytes);

// RFC 4648 base64 (standard alphabet, padded) and base64url without padding.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes);
// Strict: only the URL alphabet, no padding, no trailing bits set.
std::optional<std::string> Base64URLDecode(std::string_view text);

// Compares every byte whatever the contents (lengths must match).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quarnel
