#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::utf8 {
namespace {

TEST(Utf8Lower, MapsEveryScriptBySimpleMapping) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Sub_ABC-09", "sub_abc-09"},
      {"\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},                                                             // ŁÓDŹ, beyond Fold's Latin-1
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},  // ÄÖÜß: ß stays
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"},                                  // ΑΣ: σ, never the final form
      {"\xD0\x81\xD0\xAF", "\xD1\x91\xD1\x8F"},                                  // ЁЯ
      {"\xD4\xB1", "\xD5\xA1"},                                                  // Armenian Ա
      {"\xE1\x82\xA0", "\xE2\xB4\x80"},                                          // Georgian Ⴀ
      {"\xE2\x84\xAA", "k"},                                                     // Kelvin sign
      {"\xC4\xB0", "i"},                         // İ: the simple mapping, one code point
      {"\xC5\xBF", "\xC5\xBF"},                  // long s is lower case already
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // fullwidth Ａ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the basic plane
      {"\xC7\x85", "\xC7\x86"},                  // title case ǅ
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // stray bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

TEST(Utf8Lower, KeepsValidTextValidAndIsIdempotent) {
  std::string all;
  for (uint32_t cp = 0x20; cp < 0x20000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    AppendCodePoint(all, cp);
  }
  const std::string once = Lower(all);
  EXPECT_TRUE(Valid(once));
  EXPECT_EQ(Lower(once), once);
}

}  // namespace
}  // namespace quarnel::utf8
