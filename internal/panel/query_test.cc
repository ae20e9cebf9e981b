// The query-string readers of the list endpoints.
#include "panel/query.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::panel {
namespace {

TEST(QueryReaders, AtoiDefaultTakesOnlyNonNegativeDecimals) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The default of 10 differs from every successfully parsed value here, so a fallback cannot pass
  // for a parse. "+-3" loses its plus, parses as -3 and reaches the default only through the
  // negative check.
  const Case cases[] = {
      {"", 10},   {"0", 0},   {"25", 25},  {"+7", 7}, {"-1", 10},  {"ten", 10},
      {"5x", 10}, {" 5", 10}, {"1.5", 10}, {"+", 10}, {"+-3", 10}, {"99999999999999999999", 10},
      {"007", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(atoiDefault(c.text, 10), c.want) << '"' << c.text << '"';
}

TEST(QueryReaders, ListLimitKeepsOneToTwoHundred) {
  // Unparsable and negative text takes the default of 25, while "0" takes the cap of 200.
  const std::pair<std::string, int64_t> cases[] = {
      {"", 25}, {"abc", 25}, {"-3", 25}, {"1", 1}, {"200", 200}, {"0", 200}, {"201", 200}, {"500", 200},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(listLimit(text), want) << '"' << text << '"';
}

TEST(QueryReaders, MsParamAndWindows) {
  struct Case {
    std::string text;
    int64_t value;
    bool valid;
  };
  // The two longest numbers straddle the int64_t maximum: the first still fits, and one more
  // overflows.
  const Case cases[] = {
      {"", 0, true},
      {"0", 0, true},
      {"1700000000000", 1700000000000, true},
      {"9223372036854775807", 9223372036854775807, true},
      {"9223372036854775808", 0, false},
      {"-5", 0, false},
      {"soon", 0, false},
  };
  for (const Case& c : cases) {
    MsValue v = msParam(c.text);
    EXPECT_EQ(v.value, c.value) << c.text;
    EXPECT_EQ(v.valid, c.valid) << c.text;
  }
  // An empty bound is valid and reads as 0, the same as an explicit "0".
  MsWindow both = windowParams("100", "");
  EXPECT_TRUE(both.valid);
  EXPECT_EQ(both.from, 100);
  EXPECT_EQ(both.to, 0);
  MsWindow bad = windowParams("100", "later");
  EXPECT_FALSE(bad.valid);
  // The good bound survives although the window as a whole is invalid.
  EXPECT_EQ(bad.from, 100);
  EXPECT_FALSE(windowParams("-1", "5").valid);
}

}  // namespace
}  // namespace quarnel::panel
