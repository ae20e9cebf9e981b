// UTF-8 helpers shared by quoting, JSON and logging. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel::utf8 {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when the
// first byte does not begin one (overlong forms and surrogates are refused).
size_t ValidSequenceLength(std::string_view s);

// Decodes the sequence at s (which ValidSequenceLength accepted).
uint32_t Decode(std::string_view s, size_t length);

void AppendCodePoint(std::string& out, uint32_t cp);

bool Valid(std::string_view s);

// At most max_bytes of s, cut before a sequence that would not fit whole, so
// a cut of valid text stays valid.
std::string_view Truncate(std::string_view s, size_t max_bytes);

// ASCII-only case folding, as the system compares names and keys.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Case folding of ASCII, Latin-1, Greek and Cyrillic letters (plus the Kelvin
// sign and long s, which fold to ASCII), used
// where a comparison must ignore letter case beyond ASCII (JSON keys).
bool EqualFold(std::string_view a, std::string_view b);

// The text with every letter folded as EqualFold folds it, so that two texts
// are EqualFold exactly when their Fold()s are equal (keys of unique indexes).
std::string Fold(std::string_view s);

// Unicode's simple lower-case mapping of every code point (Unicode 14.0,
// utf8_lower.cc): the one lower-casing of texts that are ordered ignoring
// case. Unlike Fold it leaves the Kelvin sign and long s to their own
// mappings, and it never changes length in code points. Bytes that are not
// UTF-8 stay as they are.
std::string Lower(std::string_view s);

}  // namespace quarnel::utf8
