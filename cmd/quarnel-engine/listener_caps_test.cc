/*
 * Checks the split against a table that covers both upper bounds, the floors and the unlimited
 * case.
 */
#include "listener_caps.h"

#include <gtest/gtest.h>

#include "base/file_limit.h"

namespace quarnel::engine {
namespace {

TEST(ListenerCaps, TheControlListenerTakesWhatTheLimitLeaves) {
  struct Case {
    const char* label;
    uint64_t soft;
    size_t wanted;
    ListenerCaps want;
  };
  // The first row by hand: 1024 / 16 is 64, raised to 256; that leaves 768, of which the console
  // gets a quarter, 192, and the control listener 576.
  const Case cases[] = {
      {"the usual 1024", 1024, 20000, {192, 576, 256}},
      {"this kind of host's 20,000", 20000, 20000, {4096, 14654, 1250}},
      {"a limit that holds the whole wish", 1 << 20, 20000, {4096, 20000, 65536}},
      {"a smaller wish", 20000, 500, {4096, 500, 1250}},
      {"too small a limit still serves", 64, 20000, {8, 8, 256}},
      {"no limit", FileLimit::kUnlimited, 20000, {4096, 20000, 0}},
  };
  for (const Case& c : cases) {
    ListenerCaps got = SplitFileLimit(c.soft, c.wanted);
    EXPECT_EQ(got.console, c.want.console) << c.label;
    EXPECT_EQ(got.control, c.want.control) << c.label;
    EXPECT_EQ(got.kept, c.want.kept) << c.label;
    // The row with a limit of 64 is left out of the sum check, since the kept 256 alone exceeds
    // it.
    if (c.soft != FileLimit::kUnlimited && c.soft > 256) {
      EXPECT_LE(got.console + got.control + got.kept, c.soft) << c.label << ": the three fit in the limit";
    }
  }
}

}  // namespace
}  // namespace quarnel::engine
