/*
 * Checks planChangeAmount with tables of exact results and refused inputs, then pins the operation
 * keys and the SQL text of an operation row. No database is needed, as the functions under test
 * return plain values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "billing/plan_operations_store.h"
#include "invoicing/cancellation.h"
#include "planchange/attempt.h"
#include "store/errors.h"

namespace quarnel::planchange {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(PlanChangeAmountTest, ExactOnTheDoublesValue) {
  struct Case {
    int64_t a, b, c;
    double x;
    int64_t want;
  };
  // The quotient is cut to an integer before x is applied: 1000 × 30 / 90 gives 333, not 333.33.
  // With a third, an ordinary double product would round 3000 × x up to 1000, while the exact one
  // stays just below it and gives 999. The smallest denormal needs a shift far beyond 128 bits and
  // so takes the early return of zero.
  const Case cases[] = {
      {1000, 1, 1, 0.5, 500},
      {1000, 30, 90, 1, 333},
      {1000, 30, 90, 0.5, 166},  // 333 × 0.5 = 166.5
      {3000, 1, 1, 1.0 / 3, 999},  // the double is just below a third
      {60000, 30, 360, 1, 5000},
      {1000, 1, 1, 0, 0},
      {0, 1, 1, 0.7, 0},
      {1000, 1, 1, std::numeric_limits<double>::denorm_min(), 0},
      // 2^53 × the largest double below 1 is exactly 2^53 − 1.
      {int64_t{1} << 53, 1, 1, std::nextafter(1.0, 0.0), (int64_t{1} << 53) - 1},
      // The middle product leaves int64, the quotient does not.
      {kMax, 3, 3, 1, kMax},
      {kMax, 2, 4, 1, kMax / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.c << " " << c.x);
    auto got = planChangeAmount(c.a, c.b, c.c, c.x);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PlanChangeAmountTest, Refusals) {
  struct Case {
    int64_t a, b, c;
    double x;
  };
  // Each row but the last breaks one input rule. The last passes them all and fails only once the
  // quotient, twice the int64 maximum, is found not to fit.
  const Case cases[] = {
      {-1, 1, 1, 1},
      {1000, 0, 1, 1},
      {1000, 1, 0, 1},
      {1000, 1, 1, 1.5},
      {1000, 1, 1, -0.1},
      {1000, 1, 1, std::nan("")},
      {1000, 1, 1, std::numeric_limits<double>::infinity()},
      {kMax, 2, 1, 1},  // the quotient is above int64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " " << c.c << " " << c.x);
    auto got = planChangeAmount(c.a, c.b, c.c, c.x);
    ASSERT_FALSE(got.ok());
    // Bad input and overflow give the same error with the same message, so a caller cannot tell
    // them apart.
    EXPECT_TRUE(Is(got.error(), store::ErrInvalidPlanSpec));
    EXPECT_EQ(got.error().message(), "store: invalid plan spec");
  }
}

// The expected statement fixes how values are written: the quote in o'brien is doubled, an empty
// list of resource keys becomes '[]' and Done becomes 1. The key formats are pinned too, since a
// changed format would no longer match rows stored under the old one.
TEST(PlanChangeOperationTest, KeysAndTheRowInsert) {
  EXPECT_EQ(planOperationKey("sub_1", "req-1"), "plan:sub_1:req-1");
  EXPECT_EQ(invoicing::cancelOperationKey("sub_1"), "cancel:sub_1");
  EXPECT_EQ(billing::planChangeOperationInsert({.Xid = {},
                                                .Key = "plan:sub_1:r",
                                                .SubID = "sub_1",
                                                .TargetPlan = "plan_b",
                                                .InvoiceID = {},
                                                .Actor = "o'brien",
                                                .ResourceKeys = {},
                                                .Done = true,
                                                .Created = 7}),
            "INSERT INTO plan_change_operations (operation_key, sub_id, target_plan, invoice_id, resource_keys, done, "
            "actor, created) VALUES ('plan:sub_1:r','sub_1','plan_b','','[]',1,'o''brien',7)");
}

}  // namespace
}  // namespace quarnel::planchange
