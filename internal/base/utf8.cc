/*
 * Checks, decodes, encodes, cuts and case-folds UTF-8 held in byte strings. The code-point walkers
 * step by ValidSequenceLength, whose nonzero answer is what makes Decode's unchecked byte reads
 * valid; zero marks one bad byte, which each walker handles in its own way. EqualFold and Fold
 * share FoldCodePoint, so a change to that mapping alters comparisons and folded texts alike.
 */
#include "base/utf8.h"

namespace quarnel::utf8 {

size_t ValidSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  // Leads end at F4, and the two second-byte checks keep the result within U+10000 to U+10FFFF: F0
  // 80 would be overlong, F4 90 would pass the top.
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

uint32_t Decode(std::string_view s, size_t n) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  // n has to be the nonzero length ValidSequenceLength gave; the default branch reads four bytes
  // without looking at n.
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view Truncate(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Since end is below s.size() here, s[end] is readable. Backing off continuation bytes lands on
  // a lead byte, which the cut then excludes: C3 A9 cut at 1 gives an empty view.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

uint32_t FoldCodePoint(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // D7 is the multiplication sign, which has no case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;   // Latin-1
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  // This block sits 80 below its small letters: U+0401 becomes U+0451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c == 0x212A) return 'k';  // Kelvin sign
  if (c == 0x17F) return 's';   // long s
  return c;
}

uint32_t NextFolded(std::string_view s, size_t& i) {
  size_t n = ValidSequenceLength(s.substr(i));
  if (n == 0) return 0xFFFD + (static_cast<unsigned char>(s[i++]) << 8);  // distinct per bad byte
  uint32_t cp = Decode(s.substr(i), n);
  i += n;
  return FoldCodePoint(cp);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Letters that fold alike may differ in byte length, so the sizes can't be compared up front;
  // both texts must run out together.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string Fold(std::string_view s) {
  std::string out;
  // No folding here lengthens a sequence (the Kelvin sign shrinks from three bytes to one), so
  // this reserve suffices.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = ValidSequenceLength(s.substr(i));
    if (n == 0) {
      out.push_back(s[i++]);  // bad bytes stay as they are, so distinct texts stay distinct
      continue;
    }
    AppendCodePoint(out, FoldCodePoint(Decode(s.substr(i), n)));
    i += n;
  }
  return out;
}

}  // namespace quarnel::utf8
