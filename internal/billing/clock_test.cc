/*
 * Brackets a billing clock reading between two NowMillis readings, with a lower bound that a value
 * in seconds would fail.
 */
#include "billing/clock.h"

#include <gtest/gtest.h>

namespace quarnel::billing {
namespace {

TEST(BillingClock, IsTheWallClockInMilliseconds) {
  int64_t before = NowMillis();
  int64_t now = billingNowMillis();
  int64_t after = NowMillis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1700000000000);
}

}  // namespace
}  // namespace quarnel::billing
