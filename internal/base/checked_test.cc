/*
 * Pins the edges of the checked arithmetic: results that just fit int64, results one step outside
 * it, and 128-bit chains that may leave int64 and return but can't recover after leaving 128 bits.
 */
#include "base/checked.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarnel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Checked, ProductsAndSumsOutsideInt64AreEmpty) {
  EXPECT_EQ(CheckedMul(3, -4), -12);
  EXPECT_EQ(CheckedMul(kMax, 1), kMax);
  EXPECT_EQ(CheckedMul(kMax, 2), std::nullopt);
  // Negating kMin gives 2^63, one more than kMax.
  EXPECT_EQ(CheckedMul(kMin, -1), std::nullopt);
  EXPECT_EQ(CheckedAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(CheckedAdd(kMax, 1), std::nullopt);
  EXPECT_EQ(CheckedAdd(kMin, -1), std::nullopt);
}

TEST(Int128Acc, MiddleStepsMayLeaveInt64) {
  EXPECT_EQ(Int128Acc(kMax).Mul(12000).Div(12000).Get(), kMax);
  EXPECT_EQ(Int128Acc(kMax).AddProduct(kMax, -1).Get(), 0);
  // kMax squared is just under 2^126, so it fits; the second product cancels it to 0 before 5 is
  // added.
  EXPECT_EQ(Int128Acc().AddProduct(kMax, kMax).AddProduct(kMax, -kMax).Add(5).Get(), 5);
  EXPECT_EQ(Int128Acc(-7).Div(2).Get(), -3);  // toward zero
  EXPECT_EQ(Int128Acc(kMin).Get(), kMin);

  Int128Acc big(kMax);
  big.Add(1);
  EXPECT_FALSE(big.Fits());
  EXPECT_EQ(big.Add(-1).Get(), kMax);  // back inside: the value was exact all along
}

TEST(Int128Acc, LostOnceOutside128BitsOrDividedByZero) {
  Int128Acc huge(kMax);
  // Just under 2^126 times 4 is just under 2^128, past the signed limit of 2^127 - 1.
  huge.Mul(kMax).Mul(4);
  EXPECT_FALSE(huge.Fits());
  EXPECT_FALSE(huge.Div(kMax).Div(kMax).Get().has_value());  // stays lost

  Int128Acc zero(10);
  EXPECT_FALSE(zero.Div(0).Mul(0).Fits());
}

}  // namespace
}  // namespace quarnel
