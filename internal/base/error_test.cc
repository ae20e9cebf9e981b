/*
 * Pins down how errors keep their identity, cause, mark and kind through wrapping, how the
 * formatter renders its verbs, and how a Result holds a value or an error. The error tests build
 * chains from sentinels with Errorf and Marked, then query them with Is, KindOf, Unwrap and
 * message.
 */
#include "base/error.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "base/format.h"

namespace quarnel {
namespace {

const Error ErrNotFound = Error::New("store: no such plan");

TEST(Error, EmptyIsOkAndSentinelsCompareByIdentity) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  Error same_words = Error::New("store: no such plan");
  EXPECT_FALSE(Is(same_words, ErrNotFound));
  EXPECT_TRUE(Is(ErrNotFound, ErrNotFound));
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(ErrNotFound, Error()));
}

TEST(Error, WrapKeepsTheCauseThroughSeveralLayers) {
  Error inner = Errorf("plan group %q: %w", "gold", ErrNotFound);
  Error outer = Errorf("config %s: %w", "/etc/q.json", inner);
  EXPECT_EQ(outer.message(), "config /etc/q.json: plan group \"gold\": store: no such plan");
  // The chain is outer, inner, ErrNotFound, so Is has to go two causes deep, while one Unwrap
  // stops at inner.
  EXPECT_TRUE(Is(outer, ErrNotFound));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_EQ(outer.Unwrap(), inner);
  // %v prints an error's text without making it the cause.
  Error printed = Errorf("saw %v", ErrNotFound);
  EXPECT_EQ(printed.message(), "saw store: no such plan");
  EXPECT_FALSE(Is(printed, ErrNotFound));
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Besides the plain verbs, the rows fix what misuse prints: a verb without an argument, an
  // argument without a verb and an unknown verb each leave a marker in the text. The smallest
  // int64_t is written as a subtraction because its digits alone do not fit the signed type.
  Case cases[] = {
      {Format("%s=%d", "n", 42), "n=42"},
      {Format("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Format("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {Format("%q", "héllo"), "\"héllo\""},
      {Format("%q", std::string("\xff")), "\"\\xff\""},
      {Format("%q", "\t\r\b\f\a\v\x7f"), "\"\\t\\r\\b\\f\\a\\v\\x7f\""},
      {Format("%v %v", true, 1.5), "true 1.5"},
      {Format("%v", std::chrono::seconds(30)), "30s"},
      {Format("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Format("%v", std::chrono::milliseconds(250)), "250ms"},
      {Format("%v", std::chrono::seconds(3723)), "1h2m3s"},
      {Format("100%%"), "100%"},
      {Format("%s %s", "one"), "one %!s(MISSING)"},
      {Format("%s", "a", 2), "a%!(EXTRA 2)"},
      {Format("%c", 'x'), "%!c(x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Expects no more digits than reading the value back needs, so 100 has no fraction. Very large and
// very small values switch to an exponent of at least two digits.
TEST(Format, DoublesAreShortestAndReadBack) {
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(100), "100");
  EXPECT_EQ(FormatDouble(1e21), "1e+21");
  EXPECT_EQ(FormatDouble(1e-7), "1e-07");
  EXPECT_EQ(FormatDouble(-2.5), "-2.5");
}

TEST(Format, MinorAmountsHaveTwoDigitsAndOneSign) {
  EXPECT_EQ(FormatMinor(1234), "12.34");
  EXPECT_EQ(FormatMinor(500), "5.00");
  EXPECT_EQ(FormatMinor(5), "0.05");
  EXPECT_EQ(FormatMinor(0), "0.00");
  EXPECT_EQ(FormatMinor(-1234), "-12.34");
  // The whole part of -5 is 0, which cannot carry a sign, so the minus has to be written
  // separately.
  EXPECT_EQ(FormatMinor(-5), "-0.05");
  // INT64_MIN has no positive counterpart in int64_t; plainly negating it would overflow.
  EXPECT_EQ(FormatMinor(INT64_MIN), "-92233720368547758.08");
}

TEST(Error, MarkedKeepsTextCauseAndAddsIdentity) {
  const Error cls = Error::New("class");
  const Error base = Error::New("root cause");
  Error got = Error::Marked(Errorf("server said: %w", base), cls);
  EXPECT_EQ(got.message(), "server said: root cause");
  EXPECT_TRUE(Is(got, cls));
  EXPECT_TRUE(Is(got, base));
  // Marking adds a layer: the first Unwrap gives the Errorf error, the second its cause.
  EXPECT_EQ(got.Unwrap().Unwrap(), base);
  // The mark is found through further wrapping too, and marks nothing else.
  Error outer = Errorf("store: %w", got);
  EXPECT_TRUE(Is(outer, cls));
  EXPECT_FALSE(Is(outer, Error::New("class")));
  // Marking an empty error leaves it empty, so a success cannot turn into a failure.
  EXPECT_TRUE(Error::Marked(Error(), cls).ok());
}

TEST(Error, KindTravelsThroughWrappingAndMarks) {
  const Error missing = Error::New("store: no such node", ErrorKind::kNotFound);
  const Error busy = Error::New("store: unavailable", ErrorKind::kUnavailable);
  EXPECT_EQ(KindOf(Error()), ErrorKind::kUnknown);
  EXPECT_EQ(KindOf(Error::New("plain")), ErrorKind::kUnknown);
  EXPECT_EQ(KindOf(Errorf("delete: %w", missing)), ErrorKind::kNotFound);
  // A raw failure marked with a classified sentinel takes the sentinel's kind.
  EXPECT_EQ(KindOf(Error::Marked(Error::New("connection refused"), busy)), ErrorKind::kUnavailable);
  // The outermost classification decides: a mark outranks what it marks.
  const Error invalid = Error::New("bad id", ErrorKind::kInvalid);
  // The mark is searched before the cause, so kInvalid is met before the kNotFound of missing.
  EXPECT_EQ(KindOf(Error::Marked(Errorf("x: %w", missing), invalid)), ErrorKind::kInvalid);
  // The outer record has neither kind nor mark; the search moves to its cause and finds the kind
  // on that one's mark.
  EXPECT_EQ(KindOf(Errorf("y: %w", Error::Marked(Error::New("x"), invalid))), ErrorKind::kInvalid);
}

Result<int> Half(int n) {
  // Both returns rely on Result's implicit constructors, one taking an Error and one the value.
  if (n % 2 != 0) return Errorf("half of %d: odd", n);
  return n / 2;
}

TEST(Result, ValueOrError) {
  Result<int> a = Half(8);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 4);
  EXPECT_TRUE(a.error().ok());
  Result<int> b = Half(3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "half of 3: odd");
  // Reading *b here would throw, as std::get refuses the alternative that is not held.
  EXPECT_EQ(b.value_or(-1), -1);
}

}  // namespace
}  // namespace quarnel
