/*
 * Checks the encoders against known text and the decoders against both good and malformed input.
 * The base64 table runs each row through both alphabets in both directions, with the last row
 * chosen so that its text differs between them.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(Base64, Rfc4648VectorsBothAlphabets) {
  struct Case {
    std::string_view raw, std64, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std64);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64Decode(c.std64), std::string(c.raw));
    EXPECT_EQ(Base64URLDecode(c.url), std::string(c.raw));
  }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // In order: padding, a lone character, spare bits that are not zero, the other alphabet, a
  // space, and a stray '!'.
  const char* bad_url[] = {"Zg==", "Z", "Zh", "+/8", "a b", "Zm9v!"};
  for (const char* t : bad_url) EXPECT_EQ(Base64URLDecode(t), std::nullopt) << t;
  EXPECT_EQ(Base64Decode("Zg="), std::nullopt);
}

TEST(Hex, RoundTripAndRefusals) {
  // The explicit length is needed because the literal starts with a zero byte.
  EXPECT_EQ(HexDecode("00ffA5"), std::string("\x00\xff\xa5", 3));
  EXPECT_EQ(HexDecode("abc"), std::nullopt);
  EXPECT_EQ(HexDecode("zz"), std::nullopt);
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab", 2)), "01ab");
}

TEST(ConstantTimeEqual, LengthAndContent) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace quarnel
